/*
 * Runs a raft server inside the simulator behind the SimNode interface and supplies the scenarios
 * that use it. A client request is refused, answered from local state, or appended to the log; on
 * commit the key-value machine applies the command, and its answer comes back through the result
 * handler to the callback kept in waiting_. Each applied entry also extends a running digest that
 * is reported to the environment.
 */
#include "extensions/murre/raft/sim/core_node.hpp"

#include <charconv>
#include <map>
#include <unordered_map>

#include "common/fnv1a.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/raft/sim/invariants.hpp"
#include "extensions/murre/raft/sim/kv_payload.hpp"

namespace murre::sim {

namespace {

using nuraft::buffer;
using nuraft::ptr;

// Answers: "1"/"0" for a compare-and-set, the value or "-" for a barrier read.
std::vector<std::string_view> words(std::string_view s) {
    // The views point into s and live no longer than its bytes. Two spaces in a row give an empty
    // word, while a trailing space adds none.
    std::vector<std::string_view> out;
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
    // from_chars leaves out untouched when no number leads the text or the value overflows, so
    // both give 0; "12x" gives 12.
    std::int64_t out = 0;
    std::from_chars(v.data(), v.data() + v.size(), out);
    return out;
}

class KvMachine final : public nuraft::state_machine {
   public:
    explicit KvMachine(SimNodeEnv& env) : env_(env) {}

    ptr<buffer> commit(std::uint64_t idx, buffer& data) override {
        const std::string_view s = data.view();
        // Noted before parsing, so an entry that is malformed or changes nothing still moves the
        // applied index and digest.
        note(idx, 1, s);
        const auto w = words(s);
        if (w.size() < 3) return nullptr;
        const std::string key(w[2]);
        if (w[0] == "P" && w.size() >= 4) {
            kv_[key] = number(w[3]);
            return nullptr;
        }
        if (w[0] == "C" && w.size() >= 5) {
            auto it = kv_.find(key);
            // With k at 3, "C 9 k 3 5" stores 5 and answers "1"; repeated, it finds 5 and answers
            // "0". An absent key fails the comparison, even against 0, and is not created.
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
    bool apply_snapshot(nuraft::snapshot&) override { return false; }
    ptr<nuraft::snapshot> last_snapshot() override { return nullptr; }
    std::uint64_t last_commit_index() override { return applied_; }
    void create_snapshot(nuraft::snapshot&, nuraft::async_result<bool>::handler_type& done) override {
        bool ok = false;
        ptr<std::exception> err;
        done(ok, err);
    }

    std::optional<std::int64_t> read(const std::string& key) const {
        auto it = kv_.find(key);
        return it == kv_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    }
    SimNodeProbe::Applied applied() const { return {applied_, applied_term_, digest_}; }

   private:
    // Chains the previous digest with index, term, type and bytes, so equal digests at an index
    // mean, barring a hash collision, the same history up to it. The type, 1 for data and 2 for a
    // configuration, keeps equal bytes of the two apart. The term comes from the log, so the entry
    // must still be there.
    void note(std::uint64_t idx, std::uint64_t type, std::string_view bytes) {
        const std::uint64_t term = env_.log->term_at(idx);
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
};

class CoreNode final : public SimNode {
   public:
    // The machine keeps a reference to the member env_, not to the argument, so env_ has to stay
    // declared ahead of machine_. The machine enters the context before the server is built from
    // it.
    explicit CoreNode(SimNodeEnv& env) : env_(env), machine_(std::make_shared<KvMachine>(env_)) {
        env_.context->state_machine_ = machine_;
        nuraft::raft_server::fault_switches f;
        f.answer_arrival_lease = env.bug == "lease-350";
        f.no_vote_refusal = env.bug == "no-vote-refusal";
        f.count_appended = env.bug == "commit-appended";
        server_ = std::make_shared<nuraft::raft_server>(env_.context);
        server_->set_fault_switches(f);
    }

    std::uint64_t term() const override { return server_->get_term(); }
    Role role() const override {
        switch (server_->get_role()) {
            case nuraft::raft_server::role::leader:
                return Role::leader;
            case nuraft::raft_server::role::candidate:
                return Role::candidate;
            default:
                return Role::follower;
        }
    }
    std::int32_t voted_for() const override { return server_->get_voted_for(); }
    std::uint64_t commit_index() const override { return server_->get_committed_log_idx(); }
    Applied applied() const override { return machine_->applied(); }
    std::uint64_t log_start() const override { return env_.log->start_index(); }
    std::uint64_t log_next() const override { return env_.log->next_slot(); }
    std::uint64_t log_term(std::uint64_t i) const override { return env_.log->term_at(i); }
    std::uint64_t log_digest(std::uint64_t i) const override {
        auto e = env_.log->entry_at(i);
        return e ? entry_digest(*e) : 0;
    }
    std::uint64_t leader_lease_expiry_us() const override { return server_->leader_lease_expiry_us(); }

    void start() override {
        // The log stores this callback; the weak pointer keeps the log from holding the server
        // alive.
        std::weak_ptr<nuraft::raft_server> weak = server_;
        env_.log->on_durable([weak] {
            if (auto s = weak.lock()) s->notify_log_durable();
        });
        server_->start_server(false);
    }

    void stop() override {
        // A vanishing process answers nobody: results completed by the shutdown are dropped.
        waiting_.clear();
        // Handlers hold a weak pointer to the old flag. Replacing it before the shutdown expires
        // them, so those fired by it return before touching waiting_.
        alive_ = std::make_shared<bool>(false);
        env_.log->on_durable(nullptr);
        server_->shutdown();
    }

    // Calls done at most once: immediately for a refusal or a local read, later for a logged
    // request, and not at all when the outcome stays unknown or the node stops.
    void client_request(const ClientOp& op, std::function<void(const ClientReply&)> done) override {
        const std::int32_t me = env_.id;
        if (!server_->is_leader()) return done(ClientReply{false, std::nullopt, server_->get_leader()});
        if (op.kind == ClientOp::get) {
            // A lease read: no other leader exists, and every acknowledged write is applied.
            const std::uint64_t expiry = server_->leader_lease_expiry_us();
            // If the lease has run out or applying lags behind the commit index, the read goes
            // through the log like a write.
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
        // Stored before the handler is registered, so a handler that runs at once finds it. Ids
        // must be unique among waiting requests, as a repeated id replaces the earlier callback.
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
            // A failed comparison is a completed request with ok false. For a get, "42" gives the
            // value 42, and "-" gives ok with no value.
            if (kind == ClientOp::cas) r.ok = text == "1";
            if (kind == ClientOp::get && text != "-" && !text.empty()) r.value = number(text);
            cb(r);
        });
    }

   private:
    SimNodeEnv env_;
    std::shared_ptr<KvMachine> machine_;
    std::shared_ptr<nuraft::raft_server> server_;
    std::unordered_map<std::uint64_t, std::function<void(const ClientReply&)>> waiting_;
    // Declared last and so destroyed first: handlers that fire while server_ is torn down find it
    // expired.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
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
    // The move happens inside the assignment, after s.name has picked the slot. A scenario already
    // stored under that name is replaced.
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
    // Five rounds, 1.2 s apart, go round the ring. The first splits off nodes 1 and 2, crashes 1
    // after 0.3 s, heals after 0.6 s and restarts it after 0.8 s; the last does the same with 5
    // and 1.
    fig8.script =
        "at 1s partition 1,2|3,4,5\nat 1.3s crash 1\nat 1.6s heal\nat 1.8s restart 1\n"
        "at 2.2s partition 2,3|1,4,5\nat 2.5s crash 2\nat 2.8s heal\nat 3s restart 2\n"
        "at 3.4s partition 3,4|1,2,5\nat 3.7s crash 3\nat 4s heal\nat 4.2s restart 3\n"
        "at 4.6s partition 4,5|1,2,3\nat 4.9s crash 4\nat 5.2s heal\nat 5.4s restart 4\n"
        "at 5.8s partition 5,1|2,3,4\nat 6.1s crash 5\nat 6.4s heal\nat 6.6s restart 5\n";
    fig8.disk_latency_min_us = 5000;
    fig8.disk_latency_max_us = 80000;
    add(fig8);

    // Power cuts under load: each disk keeps only what was synced (and a torn record).
    ScenarioSpec unflushed = base("crash-unflushed", 3, 8);
    std::string cuts;
    // Cuts fall at 1.2, 2.3 and so on to 6.7 s, each with restarts 0.3 s later. Separate loops
    // keep the script's times from decreasing: a single loop over the nodes would put a restart at
    // 1.5 s ahead of the next node's cut at 1.2 s. The torn lines precede the crashes because that
    // fault acts on the next crash.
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

    ScenarioSpec prio = base("priorities", 5, 8);
    prio.priorities = {1, 2, 5, 3, 0};
    // From 5 s to 6.5 s nodes 3 and 4 are both down, which leaves three of five, still a majority.
    prio.script = "at 3s crash 3\nat 5s crash 4\nat 6.5s restart 3\n";
    add(prio);

    ScenarioSpec kv = base("kv-linearizable", 5, 15);
    kv.nemesis = true;
    kv.clients.ops_per_second = 300;
    add(kv);
}

}  // namespace murre::sim
