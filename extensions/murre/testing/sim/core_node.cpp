#include "extensions/murre/testing/sim/core_node.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/fnv1a.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/testing/sim/invariants.hpp"
#include "extensions/murre/testing/sim/kv_payload.hpp"
#include "extensions/murre/testing/sim/membership_scenarios.hpp"
#include "extensions/murre/testing/sim/raft_server_node.hpp"

namespace murre::sim {

namespace {

using nuraft::buffer;
using nuraft::ptr;

// Answers: "1"/"0" for a compare-and-set, the value or "-" for a barrier read.
std::vector<std::string_view> answer_words(std::string_view s) {
    std::vector<std::string_view> out;
    out.reserve(6);  // a command has at most five
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find(' ', i);
        if (j == std::string_view::npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::int64_t number(std::string_view v) {
    std::int64_t out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
}

constexpr std::size_t kSnapshotObject = 1 << 20;

class KvMachine final : public nuraft::state_machine {
   public:
    // A restarted node starts from the snapshot on its disk, if one was made durable.
    explicit KvMachine(SimNodeEnv& env) : env_(env) {
        if (!env_.disk.exists("snapshot")) return;
        const std::string& bytes = env_.disk.read("snapshot");
        std::uint32_t len = 0;
        if (bytes.size() < 4) return;
        std::memcpy(&len, bytes.data(), 4);
        if (bytes.size() - 4 < len) return;
        auto snp = nuraft::snapshot::deserialize(*buffer::from_string(bytes.substr(4, len)));
        // The state is kept beside it too: it is what the node sends a follower that needs it.
        if (snp && restore(bytes.substr(4 + len))) snapshot_ = snp, snapshot_state_ = bytes.substr(4 + len);
    }

    ptr<buffer> commit(std::uint64_t idx, buffer& data) override {
        const std::string_view s = data.view();
        note(idx, 1, s);
        const auto w = answer_words(s);
        if (w.size() < 3) return nullptr;
        const std::string key(w[2]);
        if (w[0] == "P" && w.size() >= 4) {
            kv_[key] = number(w[3]);
            return nullptr;
        }
        if (w[0] == "C" && w.size() >= 5) {
            auto it = kv_.find(key);
            const bool ok = it != kv_.end() && it->second == number(w[3]);
            if (ok) it->second = number(w[4]);
            return buffer::from_string(ok ? "1" : "0");
        }
        if (w[0] == "B") {
            auto it = kv_.find(key);
            return buffer::from_string(it == kv_.end() ? "-" : std::to_string(it->second));
        }
        return nullptr;
    }
    void commit_config(std::uint64_t idx, ptr<nuraft::cluster_config>& conf) override {
        note(idx, 2, conf ? conf->serialize()->view() : std::string_view());
    }
    ptr<nuraft::snapshot> last_snapshot() override { return snapshot_; }
    std::uint64_t last_commit_index() override { return applied_; }
    // The state goes to the disk; the snapshot counts once that write is synced.
    void create_snapshot(nuraft::snapshot& s, nuraft::async_result<bool>::handler_type& done) override {
        auto made = nuraft::cs_new<nuraft::snapshot>(s);
        const std::string state = state_bytes();
        made->set_size(state.size());
        env_.disk.replace("snapshot", snapshot_file(*made, state));
        std::weak_ptr<bool> alive = alive_;
        env_.disk.request_sync("snapshot", [this, alive, made, state, done] {
            if (alive.expired()) return;
            snapshot_ = made;
            snapshot_state_ = state;
            bool ok = true;
            ptr<std::exception> err;
            done(ok, err);
        });
    }
    int read_logical_snp_obj(nuraft::snapshot& s, void*&, std::uint64_t obj, ptr<buffer>& out, bool& last) override {
        if (!snapshot_ || s.get_last_log_idx() != snapshot_->get_last_log_idx()) return -1;
        const std::size_t at = obj * kSnapshotObject;
        if (at > snapshot_state_.size() || (at == snapshot_state_.size() && obj > 0)) return -1;
        out = buffer::from_string(snapshot_state_.substr(at, kSnapshotObject));
        last = at + kSnapshotObject >= snapshot_state_.size();
        return static_cast<int>(out->size());
    }
    void save_logical_snp_obj(nuraft::snapshot&, std::uint64_t& obj, buffer& data, bool first, bool) override {
        if (first) receiving_.clear();
        receiving_ += data.view();
        ++obj;
    }
    bool apply_snapshot(nuraft::snapshot& s) override {
        const std::string state = std::move(receiving_);
        receiving_.clear();
        if (!restore(state, s.get_last_log_idx())) return false;
        snapshot_ = nuraft::cs_new<nuraft::snapshot>(s);
        snapshot_state_ = state;
        env_.disk.replace("snapshot", snapshot_file(*snapshot_, state));
        env_.disk.sync("snapshot");
        env_.note_applied(applied_, applied_term_, digest_);
        return true;
    }
    void stop() { alive_ = std::make_shared<bool>(false); }

    std::optional<std::int64_t> read(const std::string& key) const {
        auto it = kv_.find(key);
        return it == kv_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    }
    SimNodeProbe::Applied applied() const { return {applied_, applied_term_, digest_}; }

   private:
    // The descriptor's binary form behind its u32 length, then the state: the form may hold
    // any byte, a newline too.
    static std::string snapshot_file(const nuraft::snapshot& s, const std::string& state) {
        const std::string form(s.serialize()->view());
        std::string out(4, '\0');
        const auto len = static_cast<std::uint32_t>(form.size());
        std::memcpy(out.data(), &len, 4);
        return out + form + state;
    }
    // "applied term digest" then a "key value" line per key.
    std::string state_bytes() const {
        std::string out =
            std::to_string(applied_) + " " + std::to_string(applied_term_) + " " + std::to_string(digest_);
        for (const auto& [k, v] : kv_) out += "\n" + k + " " + std::to_string(v);
        return out;
    }
    // Leaves the state as it was unless the whole of `state` parses (at index `want`, when given).
    bool restore(const std::string& state, std::uint64_t want = 0) {
        std::vector<std::string_view> lines;
        std::string_view rest(state);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            lines.push_back(rest.substr(0, nl));
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        if (lines.empty()) return false;
        const auto head = answer_words(lines[0]);
        if (head.size() != 3 || (want && static_cast<std::uint64_t>(number(head[0])) != want)) return false;
        std::map<std::string, std::int64_t> kv;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto w = answer_words(lines[i]);
            if (w.size() != 2) return false;
            kv[std::string(w[0])] = number(w[1]);
        }
        kv_ = std::move(kv);
        applied_ = static_cast<std::uint64_t>(number(head[0]));
        applied_term_ = static_cast<std::uint64_t>(number(head[1]));
        std::uint64_t d = 0;
        std::from_chars(head[2].data(), head[2].data() + head[2].size(), d);
        digest_ = d;
        return true;
    }
    void note(std::uint64_t idx, std::uint64_t type, std::string_view bytes) {
        const std::uint64_t term = env_.raft_log->term_at(idx);
        qm::Fnv1a64 h;
        h.add_u64(digest_);
        h.add_u64(idx);
        h.add_u64(term);
        h.add_u64(type);
        h.add(bytes);
        digest_ = h.value();
        applied_ = idx;
        applied_term_ = term;
        env_.note_applied(idx, term, digest_);
    }

    SimNodeEnv& env_;
    std::map<std::string, std::int64_t> kv_;
    std::uint64_t applied_ = 0, applied_term_ = 0;
    std::uint64_t digest_ = qm::Fnv1a64::offset_basis;
    ptr<nuraft::snapshot> snapshot_;
    std::string snapshot_state_;
    std::string receiving_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class CoreNode final : public RaftServerNode {
   public:
    explicit CoreNode(SimNodeEnv& env) : RaftServerNode(env), machine_(std::make_shared<KvMachine>(env_)) {
        env_.context->state_machine_ = machine_;
        nuraft::raft_server::fault_switches f;
        f.answer_arrival_lease = env.bug == "lease-350";
        f.no_vote_refusal = env.bug == "no-vote-refusal";
        f.count_appended = env.bug == "commit-appended";
        f.change_before_own_term = env.bug == "change-before-own-term";
        f.promote_uncaught = env.bug == "promote-uncaught";
        f.compact_before_done = env.bug == "compact-before-done";
        f.commit_old_term = env.bug == "commit-old-term";
        f.stale_vote_grant = env.bug == "stale-vote-grant";
        f.stale_append_response = env.bug == "stale-append-response";
        f.truncate_every_append = env.bug == "truncate-every-append";
        f.transfer_lease_back = env.bug == "transfer-lease-back";
        f.one_timeout_election = env.bug == "one-timeout-election";
        server_ = std::make_shared<nuraft::raft_server>(env_.context);
        server_->set_fault_switches(f);
    }

    Applied applied() const override { return machine_->applied(); }
    // Checks ask after every step; the configuration changes seldom.
    Members members() const override {
        ptr<nuraft::cluster_config> conf = server_->get_config();
        if (conf != members_of_) {
            members_ = conf ? to_members(conf->get_servers()) : Members{};
            members_of_ = std::move(conf);
        }
        return members_;
    }
    std::optional<Members> log_members(std::uint64_t i) const override {
        auto e = env_.raft_log->entry_at(i);
        if (!e || e->get_val_type() != nuraft::log_val_type::conf || e->is_buf_null()) return std::nullopt;
        auto conf = nuraft::cluster_config::deserialize(e->get_buf());
        if (!conf) return std::nullopt;
        return to_members(conf->get_servers());
    }

    int membership(const MembershipOp& op) override {
        auto code = [](const ptr<nuraft::cmd_result<ptr<buffer>>>& r) {
            return r->has_result() ? r->get_result_code() : nuraft::RESULT_NOT_EXIST_YET;
        };
        const std::string endpoint = "sim:" + std::to_string(op.target);
        switch (op.kind) {
            case MembershipOp::add:
                return code(server_->add_srv(nuraft::srv_config(op.target, 0, endpoint, "", true, 0)));
            case MembershipOp::promote:
                return code(server_->flip_learner_flag(op.target, false));
            case MembershipOp::remove:
                return code(server_->remove_srv(op.target));
            case MembershipOp::transfer:
                return server_->yield_leadership(false, op.target ? op.target : -1) ? nuraft::OK : nuraft::BAD_REQUEST;
            case MembershipOp::self_join:
                ask_to_join(op.target, endpoint);
                return nuraft::OK;
        }
        return nuraft::BAD_REQUEST;
    }

    void stop() override {
        // A vanishing process answers nobody: results completed by the shutdown are dropped.
        waiting_.clear();
        alive_ = std::make_shared<bool>(false);
        machine_->stop();
        env_.raft_log->on_durable(nullptr);
        server_->shutdown();
    }

    void client_request(const ClientOp& op, std::function<void(const ClientReply&)> done) override {
        const std::int32_t me = env_.id;
        if (!server_->is_leader()) return done(ClientReply{false, std::nullopt, server_->get_leader()});
        if (op.kind == ClientOp::get) {
            // A lease read: no other leader exists, and every acknowledged write is applied.
            const std::uint64_t expiry = server_->leader_lease_expiry_us();
            if (expiry > env_.clock.monotonic_us() && server_->get_sm_commit_idx() == server_->get_committed_log_idx())
                return done(ClientReply{true, machine_->read(op.key), me});
        }
        const std::string payload = encode_client_op(op);
        auto result = server_->append_entries({buffer::from_string(payload)});
        if (result->has_result()) {
            // Refused at once: not applied.
            if (result->get_result_code() != nuraft::OK)
                return done(ClientReply{false, std::nullopt, server_->get_leader()});
        }
        waiting_[op.id] = std::move(done);
        const ClientOp::Kind kind = op.kind;
        const std::uint64_t id = op.id;
        std::weak_ptr<bool> alive = alive_;
        result->when_ready([this, alive, kind, id, result](ptr<buffer>& ret, ptr<std::exception>&) {
            if (alive.expired()) return;
            auto it = waiting_.find(id);
            if (it == waiting_.end()) return;
            auto cb = std::move(it->second);
            waiting_.erase(it);
            const nuraft::cmd_result_code code = result->get_result_code();
            // A timeout or a cancellation may still have applied: the client hears nothing.
            if (code == nuraft::TIMEOUT || code == nuraft::CANCELLED) return;
            if (code != nuraft::OK) return cb(ClientReply{false, std::nullopt, server_->get_leader()});
            ClientReply r{true, std::nullopt, env_.id};
            const std::string text = ret ? std::string(ret->view()) : std::string();
            if (kind == ClientOp::cas) r.compare_failed = text != "1";
            if (kind == ClientOp::get && text != "-" && !text.empty()) r.value = number(text);
            cb(r);
        });
    }

   private:
    static Members to_members(const std::vector<ptr<nuraft::srv_config>>& servers) {
        Members out;
        for (const auto& s : servers) out.push_back(Member{s->get_id(), s->is_learner(), s->get_priority()});
        std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
        return out;
    }

    // An outsider asking a member to let it in: a join request naming itself a voter and an
    // add request for itself as a voter.
    void ask_to_join(int member, const std::string& endpoint) {
        auto client = env_.context->rpc_cli_factory_->create_client(endpoint);
        if (!client) return;
        auto conf = nuraft::cs_new<nuraft::cluster_config>();
        conf->get_servers().push_back(
            nuraft::cs_new<nuraft::srv_config>(env_.id, 0, "sim:" + std::to_string(env_.id), "", false, 1));
        conf->get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(member, 0, endpoint, "", true, 0));
        const std::uint64_t term = server_->get_term() + 1;
        auto join =
            nuraft::cs_new<nuraft::req_msg>(term, nuraft::msg_type::join_cluster_request, env_.id, member, 0, 0, 0);
        join->log_entries().push_back(
            nuraft::cs_new<nuraft::log_entry>(term, conf->serialize(), nuraft::log_val_type::conf));
        auto add =
            nuraft::cs_new<nuraft::req_msg>(term, nuraft::msg_type::add_server_request, env_.id, member, 0, 0, 0);
        add->log_entries().push_back(nuraft::cs_new<nuraft::log_entry>(term, conf->get_servers()[0]->serialize(),
                                                                       nuraft::log_val_type::cluster_server));
        const int slot = next_join_++;
        joins_[slot] = client;
        std::weak_ptr<bool> alive = alive_;
        nuraft::rpc_handler done = [this, alive, slot](ptr<nuraft::resp_msg>&, ptr<nuraft::rpc_exception>&) {
            if (!alive.expired()) joins_.erase(slot);
        };
        nuraft::rpc_handler ignore = [](ptr<nuraft::resp_msg>&, ptr<nuraft::rpc_exception>&) {};
        client->send(join, ignore, 200);
        client->send(add, done, 200);
    }

    std::map<int, ptr<nuraft::rpc_client>> joins_;
    int next_join_ = 0;
    std::shared_ptr<KvMachine> machine_;
    std::unordered_map<std::uint64_t, std::function<void(const ClientReply&)>> waiting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    mutable ptr<nuraft::cluster_config> members_of_;
    mutable Members members_;
};

}  // namespace

std::shared_ptr<SimNode> make_core_node(SimNodeEnv& env) {
    return std::make_shared<CoreNode>(env);
}

}  // namespace murre::sim

namespace murre::sim {

void add_core_scenarios(std::map<std::string, ScenarioSpec>& into) {
    auto base = [](const std::string& name, int nodes, std::uint64_t seconds) {
        ScenarioSpec s;
        s.name = name;
        s.node = "core";
        s.nodes = nodes;
        s.duration_us = seconds * 1000000;
        s.invariants = raft_safety_invariants();
        return s;
    };
    auto add = [&](ScenarioSpec s) { into[s.name] = std::move(s); };

    ScenarioSpec elect = base("elect-basic", 3, 6);
    elect.script = "at 3s pause 1\nat 3.6s resume 1\nat 4.5s crash 2\nat 5s restart 2\n";
    add(elect);

    // Whoever leads is cut off now and then, alone or with a follower, or stops for a while.
    ScenarioSpec part = base("partition-leader", 5, 10);
    part.nemesis = true;
    add(part);

    // A node that hears nobody but can still send must not unseat a leader the rest hear.
    ScenarioSpec oneway = base("one-way-links", 5, 8);
    oneway.script =
        "at 1.5s oneway 1>2\nat 1.5s oneway 3>2\nat 1.5s oneway 4>2\nat 1.5s oneway 5>2\n"
        "at 4s heal\n"
        "at 5s oneway 1>4\nat 5s oneway 2>4\nat 5s oneway 3>4\nat 5s oneway 5>4\n"
        "at 7s heal\n";
    add(oneway);

    // Leaders come and go before their entries spread: entries of old terms must not commit
    // by counting alone.
    ScenarioSpec fig8 = base("figure-8", 5, 10);
    fig8.script =
        "at 1s partition 1,2|3,4,5\nat 1.3s crash 1\nat 1.6s heal\nat 1.8s restart 1\n"
        "at 2.2s partition 2,3|1,4,5\nat 2.5s crash 2\nat 2.8s heal\nat 3s restart 2\n"
        "at 3.4s partition 3,4|1,2,5\nat 3.7s crash 3\nat 4s heal\nat 4.2s restart 3\n"
        "at 4.6s partition 4,5|1,2,3\nat 4.9s crash 4\nat 5.2s heal\nat 5.4s restart 4\n"
        "at 5.8s partition 5,1|2,3,4\nat 6.1s crash 5\nat 6.4s heal\nat 6.6s restart 5\n";
    fig8.disk_latency_min_us = 5000;
    fig8.disk_latency_max_us = 80000;
    add(fig8);

    // The paper's figure 8 played out: node 1 leads, appends with node 2 alone and crashes;
    // node 5 leads the next term alone and crashes; node 1 returns, and it or node 2 leads
    // and sends the old entries one at a time; then 1 and 2 crash for good and node 5 returns
    // to lead over 3 and 4. An old entry that a majority held must not have been committed.
    // One entry per append and one append in flight keep the old entries apart.
    ScenarioSpec fig8s = base("figure-8-scripted", 5, 9);
    // Nodes 3 and 4 vote but do not stand while another can, so whoever leads is the one the
    // script means to; cut off for a moment first, they are behind node 5, which gets their votes.
    fig8s.priorities = {5, 4, 0, 0, 3};
    fig8s.max_append_size = 1;
    fig8s.max_appends_in_flight = 1;
    // Nodes 3 and 4 crash the moment 5 leads, so that nothing 5 sent reaches them.
    fig8s.script =
        "at 0.9s partition 1,2,5|3,4\n"
        "at 1s partition 1,2|3,4,5\nat 1.25s crash 1\nat 1.25s when 5 leads partition 5|3,4|1,2\n"
        "at 1.25s when 5 leads crash 3\nat 1.25s when 5 leads crash 4\n"
        "at 1.25s when 5 leads after 0.3s restart 3\nat 1.25s when 5 leads after 0.3s restart 4\n"
        "at 1.25s when 5 leads after 0.6s crash 5\nat 1.25s when 5 leads after 0.65s restart 1\n"
        "at 1.25s when 5 leads after 0.7s heal\n"
        "at 1.25s when 1 leads after 0.13s crash 1\nat 1.25s when 1 leads after 0.13s crash 2\n"
        "at 1.25s when 1 leads after 0.16s restart 5\n"
        "at 1.25s when 2 leads after 0.13s crash 1\nat 1.25s when 2 leads after 0.13s crash 2\n"
        "at 1.25s when 2 leads after 0.16s restart 5\n";
    // Many clients, each with one write waiting on node 1 while it is cut off: a long tail.
    fig8s.clients.clients = 60;
    fig8s.clients.ops_per_second = 600;
    fig8s.linearizability = false;  // most writes stay open: the safety checks judge this one
    fig8s.disk_latency_min_us = 10000;
    fig8s.disk_latency_max_us = 60000;
    add(fig8s);

    // Power cuts under load: each disk keeps only what was synced (and a torn record).
    ScenarioSpec unflushed = base("crash-unflushed", 3, 8);
    std::string cuts;
    for (int k = 0; k < 6; ++k) {
        const double at = 1.2 + k * 1.1;
        for (int n = 1; n <= 3; ++n) cuts += "at " + std::to_string(at) + "s disk " + std::to_string(n) + " torn\n";
        for (int n = 1; n <= 3; ++n) cuts += "at " + std::to_string(at) + "s crash " + std::to_string(n) + "\n";
        for (int n = 1; n <= 3; ++n) cuts += "at " + std::to_string(at + 0.3) + "s restart " + std::to_string(n) + "\n";
    }
    unflushed.script = cuts;
    unflushed.clients.ops_per_second = 400;
    unflushed.clients.get_percent = 20;
    add(unflushed);

    // Clock rates at the ends of the drift bound while leaders are cut off and paused.
    ScenarioSpec drift = base("drifting-clocks", 5, 10);
    drift.nemesis = true;
    drift.script = "at 0.5s drift 1 0.95\nat 0.5s drift 2 1.05\nat 0.5s drift 3 0.95\nat 0.5s drift 4 1.05\n";
    drift.clients.get_percent = 70;
    add(drift);

    // Twice, every save of term and vote turns slow (100-300 ms, often past the shortest
    // election timeout) and whoever leads stops for 5 s, longer than commits may pause: the two
    // others must elect a leader between them, though each vote waits on both their writes.
    ScenarioSpec slow_state = base("slow-state-writes", 3, 18);
    auto writes = [&](double at, const char* range) {
        for (int n = 1; n <= 3; ++n)
            slow_state.script +=
                "at " + std::to_string(at) + "s disk " + std::to_string(n) + " slowstate " + range + "\n";
    };
    for (double at : {3.0, 10.0}) {
        writes(at, "100 300");
        slow_state.script += "at " + std::to_string(at + 1) + "s pause leader\n";
        writes(at + 6, "0 0");
        slow_state.script += "at " + std::to_string(at + 6) + "s resume all\n";
    }
    slow_state.invariants.push_back("commit progress");
    add(slow_state);

    ScenarioSpec prio = base("priorities", 5, 8);
    prio.priorities = {1, 2, 5, 3, 0};
    prio.script = "at 3s crash 3\nat 5s crash 4\nat 6.5s restart 3\n";
    add(prio);

    // Followers cut off or down while the others snapshot and compact catch up by snapshot;
    // one is crashed again while installing.
    ScenarioSpec snp_part = base("snapshot-during-partition", 5, 10);
    snp_part.snapshot_distance = 200;
    snp_part.clients.ops_per_second = 400;
    snp_part.script = "at 1s partition 1,2,3|4,5\nat 4s heal\nat 5s partition 2,3,4|1,5\nat 8s heal\n";
    add(snp_part);

    ScenarioSpec snp_crash = base("snapshot-crash-mid-install", 3, 10);
    snp_crash.snapshot_distance = 150;
    snp_crash.clients.ops_per_second = 400;
    for (int k = 0; k < 4; ++k) {
        const int n = 1 + k % 3;
        const double at = 1 + k * 2.2;
        snp_crash.script += "at " + std::to_string(at) + "s crash " + std::to_string(n) + "\n";
        snp_crash.script += "at " + std::to_string(at + 1.2) + "s restart " + std::to_string(n) + "\n";
        snp_crash.script += "at " + std::to_string(at + 1.25) + "s crash " + std::to_string(n) + "\n";
        snp_crash.script += "at " + std::to_string(at + 1.4) + "s restart " + std::to_string(n) + "\n";
    }
    add(snp_crash);

    // A follower down for a while is fed by packs, not entry by entry.
    ScenarioSpec pack = base("lagging-follower-pack", 3, 8);
    pack.stale_log_gap = 50;
    pack.log_sync_batch_size = 100;
    pack.clients.ops_per_second = 400;
    pack.script = "at 1s crash 3\nat 3.5s restart 3\nat 4.5s crash 2\nat 6.5s restart 2\n";
    add(pack);

    // A node that hears only part of the cluster, the leader not among it: the others still
    // hear the leader and must not vote the node in while the leader's lease runs.
    ScenarioSpec partial = base("partial-partition", 5, 10);
    // Mostly lease reads: the cut-off node's log stays as long as the others'.
    partial.clients.get_percent = 97;
    partial.clients.put_percent = 3;
    partial.script =
        "at 2s oneway 1>3\nat 2s oneway 3>1\nat 2s oneway 2>3\nat 2s oneway 3>2\nat 3.5s heal\n"
        "at 4.5s oneway 4>1\nat 4.5s oneway 1>4\nat 4.5s oneway 5>1\nat 4.5s oneway 1>5\nat 6s heal\n"
        "at 7s oneway 2>5\nat 7s oneway 5>2\nat 7s oneway 3>5\nat 7s oneway 5>3\nat 8.5s heal\n";
    add(partial);

    // Power cuts while snapshots come every few dozen entries: a log compacted before its
    // snapshot is durable would leave entries in neither.
    ScenarioSpec cuts_snp = base("snapshot-power-cuts", 3, 8);
    cuts_snp.snapshot_distance = 20;
    cuts_snp.clients.ops_per_second = 400;
    for (int k = 0; k < 6; ++k) {
        const double at = 1.2 + k * 1.1;
        for (int n = 1; n <= 3; ++n)
            cuts_snp.script += "at " + std::to_string(at) + "s crash " + std::to_string(n) + "\n";
        for (int n = 1; n <= 3; ++n)
            cuts_snp.script += "at " + std::to_string(at + 0.3) + "s restart " + std::to_string(n) + "\n";
    }
    add(cuts_snp);

    // Leaders cut off, crashed and paused while a third of all messages come late, and half
    // of those answers still reach their sender: a grant or an append answer that outlived
    // its election or its term must count for nothing.
    ScenarioSpec late = base("late-answers", 3, 12);
    late.nemesis = true;
    late.script = "at 0.8s late 0.3 900\n";
    late.clients.ops_per_second = 300;
    late.invariants.push_back("quorum evidence");
    add(late);

    // An append answer that outlives its term: node 1 leads, and what it sends just before
    // it is cut off with node 2 comes late. Node 3 leads the next term with little of it;
    // node 1 rejoins, follows, and leads again while node 2, which still holds node 1's older
    // entries, hears nobody. Node 2's late answers then reach node 1: counted, they would
    // make node 2 a holder of node 1's new entries at the same indexes.
    ScenarioSpec stale = base("late-append-answer", 5, 6);
    stale.priorities = {5, 1, 4, 1, 1};
    stale.script =
        "at 0.9s partition 1,2|3,4,5\nat 1.1s late 1 3000 2>1\nat 1.3s late 0 3000 2>1\n"
        "at 1.3s when 3 leads partition 1,3,4,5|2\n"
        "at 1.3s when 3 leads after 0.3s partition 1,2,4,5|3\nat 1.3s when 3 leads after 0.3s oneway 1>2\n"
        "at 4.5s heal\n";
    // Writes only: every client then waits on node 1 until its time-out, so node 3's term
    // adds little to the log and node 1's new entries land where node 2 holds older ones.
    stale.clients.clients = 300;
    stale.clients.ops_per_second = 600;
    stale.clients.get_percent = 0;
    stale.clients.put_percent = 70;
    stale.invariants.push_back("quorum evidence");
    add(stale);

    ScenarioSpec kv = base("kv-linearizable", 5, 15);
    kv.nemesis = true;
    kv.clients.ops_per_second = 300;
    add(kv);
    add_membership_scenarios(into);
}

}  // namespace murre::sim
