/*
 * Runs one replica of a store of integer registers on NuRaft, driven by short text commands over
 * TCP. Writes and barriers are appended to the Raft log, applied in log order by the state
 * machine, and answered once the result is ready. Plain reads skip the log: they wait until the
 * local registers have caught up with the commit index and are served under the leader lease. The
 * state machine keeps its latest snapshot both in a file and in memory, for restarts and for
 * followers that need it. The listener can call in before the server is built, so a flag set at
 * the end of construction holds commands back until then.
 */
#include "extensions/murre/testing/kv/kv_node.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/testing/core/threaded_cluster.hpp"
#include "extensions/murre/testing/kv/file_log.hpp"
#include "extensions/murre/testing/kv/tcp_transport.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"

namespace murre::kv {

using namespace nuraft;

namespace {

// Splits at spaces and gives no empty words, so "P  a 5" yields "P", "a" and "5". The views point
// into s, which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t j = s.find(' ', i);
        const std::size_t end = j == std::string_view::npos ? s.size() : j;
        if (end > i) out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// The whole text must be a number that fits 64 signed bits; a sign as in "-3" is taken, while an
// empty text, a tail or an overflow gives nullopt.
std::optional<std::int64_t> number(std::string_view v) {
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
}

// Bytes of state sent per snapshot object, 1 MiB. The reading side derives offsets from it, while
// the receiving side just appends what comes.
constexpr std::size_t kSnapshotObject = 1 << 20;

// Log entries are "P key value" and "B key"; a barrier answers with the register. Its
// snapshot, "key=value" lines behind the snapshot's own form, is kept in "snapshot" in the
// node's folder and read back at start, so that the log before it can go.
class Registers final : public state_machine {
   public:
    // A missing file means a fresh node with no registers. Damage throws instead of starting
    // empty, because the log entries the snapshot covers may already be gone.
    explicit Registers(std::filesystem::path dir) : file_(std::move(dir) / "snapshot") {
        if (!std::filesystem::exists(file_)) return;
        auto r = qm::read_regular_file(file_, 1ull << 32);
        if (!r) throw std::runtime_error(r.error().message);
        const std::string& bytes = *r;
        std::uint32_t len = 0;
        if (bytes.size() < 4) throw std::runtime_error("the snapshot file is cut short");
        std::memcpy(&len, bytes.data(), 4);
        // The length is widened before the addition, so a damaged value near 2^32 cannot wrap
        // round and pass the size test.
        auto snp = bytes.size() >= 4 + std::size_t{len}
                       ? snapshot::deserialize(*buffer::from_string(bytes.substr(4, len)))
                       : nullptr;
        // The min keeps substr from throwing when the length points past the end; that case has
        // left snp null and is reported below.
        std::string state = bytes.substr(std::min<std::size_t>(bytes.size(), 4 + std::size_t{len}));
        auto kv = snp ? parse(state) : std::nullopt;
        if (!kv) throw std::runtime_error("the snapshot file is damaged");
        kv_ = std::move(*kv);
        // Raft learns this index through last_commit_index and goes on with the entry after it, so
        // entries already inside the snapshot are not applied again.
        applied_ = snp->get_last_log_idx();
        snp_ = snp;
        snp_state_ = std::move(state);
    }

    // Runs on every replica in log order, so the outcome may depend on nothing but the entry and
    // the registers. The buffer returned for a barrier is what answer() hands to the waiting
    // client.
    ptr<buffer> commit(std::uint64_t idx, buffer& data) override {
        const auto w = words(data.view());
        std::lock_guard lk(mu_);
        // The index moves on even for an entry that changes nothing; otherwise it would fall
        // behind the log.
        applied_ = idx;
        if (w.size() == 3 && w[0] == "P") {
            if (auto v = number(w[2])) kv_[std::string(w[1])] = *v;
        } else if (w.size() == 2 && w[0] == "B") {
            auto it = kv_.find(std::string(w[1]));
            return buffer::from_string(it == kv_.end() ? "NONE" : "VAL " + std::to_string(it->second));
        }
        return nullptr;
    }
    void commit_config(std::uint64_t idx, ptr<cluster_config>&) override {
        std::lock_guard lk(mu_);
        // Configuration entries take log indexes too. If they were not counted, a snapshot due at
        // such an entry would fail the equality test in create_snapshot.
        applied_ = idx;
    }
    std::uint64_t last_commit_index() override {
        std::lock_guard lk(mu_);
        return applied_;
    }
    ptr<snapshot> last_snapshot() override {
        std::lock_guard lk(mu_);
        return snp_;
    }
    // Runs on the commit executor, so the registers stand at the snapshot's index; it counts
    // once the file is synced.
    void create_snapshot(snapshot& s, async_result<bool>::handler_type& done) override {
        bool ok = false;
        ptr<std::exception> err;
        {
            std::lock_guard lk(mu_);
            // Registers standing at another index must not be saved under this one, so a mismatch
            // reports false and keeps the earlier snapshot.
            if (s.get_last_log_idx() == applied_) {
                auto made = cs_new<snapshot>(s);
                std::string state = dump_locked();
                made->set_size(state.size());
                // The file comes first and the members change only on success, so memory and disk
                // describe the same snapshot. The lock is held during the write, so commits and
                // reads wait for it.
                ok = store(*made, state);
                if (ok) snp_ = made, snp_state_ = std::move(state);
            }
        }
        done(ok, err);
    }
    // Serves pieces of the frozen text, not of the live registers, which commits keep changing. A
    // state of 2,500,000 bytes goes out as objects 0, 1 and 2; the third starts at 2,097,152,
    // holds 402,848 bytes and is marked last.
    int read_logical_snp_obj(snapshot& s, void*&, std::uint64_t obj, ptr<buffer>& out, bool& last) override {
        std::lock_guard lk(mu_);
        // The kept snapshot may have been replaced since the transfer began; mixing pieces of two
        // states would give the follower registers that never existed together.
        if (!snp_ || s.get_last_log_idx() != snp_->get_last_log_idx()) return -1;
        const std::size_t at = obj * kSnapshotObject;
        // An empty state still has object 0, sent empty and marked last. A state of exactly 1 MiB
        // ends with object 0, and object 1 is refused.
        if (at > snp_state_.size() || (at == snp_state_.size() && obj > 0)) return -1;
        out = buffer::from_string(snp_state_.substr(at, kSnapshotObject));
        last = at + kSnapshotObject >= snp_state_.size();
        return static_cast<int>(out->size());
    }
    // Pieces are joined in the order they arrive, and raising obj asks for the next one. The first
    // piece drops what a broken-off transfer left behind; the registers stay untouched until
    // apply_snapshot.
    void save_logical_snp_obj(snapshot&, std::uint64_t& obj, buffer& data, bool first, bool) override {
        std::lock_guard lk(mu_);
        if (first) receiving_.clear();
        receiving_ += data.view();
        ++obj;
    }
    bool apply_snapshot(snapshot& s) override {
        std::lock_guard lk(mu_);
        std::string state = std::move(receiving_);
        receiving_.clear();
        auto made = cs_new<snapshot>(s);
        auto kv = parse(state);
        // Parsing and storing come before any change to the registers, so a bad or unsaved
        // snapshot leaves the old state whole. The received bytes are gone by then, and a new
        // attempt has to send them again.
        if (!kv || !store(*made, state)) return false;
        kv_ = std::move(*kv);
        applied_ = s.get_last_log_idx();
        ++installed_;
        snp_ = made;
        snp_state_ = std::move(state);
        return true;
    }

    // Gives the same text as a barrier does in commit(). It says nothing about how fresh the value
    // is; handle() checks leadership, progress and lease around it.
    std::string read(const std::string& key) const {
        std::lock_guard lk(mu_);
        auto it = kv_.find(key);
        return it == kv_.end() ? "NONE" : "VAL " + std::to_string(it->second);
    }
    std::string dump() const {
        std::lock_guard lk(mu_);
        return dump_locked();
    }
    int installed() const {
        std::lock_guard lk(mu_);
        return installed_;
    }

   private:
    // The caller holds mu_, which is not recursive. The map is sorted by key, so replicas with
    // equal registers give identical text.
    std::string dump_locked() const {
        std::string out;
        for (const auto& [k, v] : kv_) out += k + "=" + std::to_string(v) + "\n";
        return out;
    }
    // Writes the length of the serialized snapshot in four bytes of host order, then that form,
    // then the register lines. With a form of 40 bytes and the state "a=1\n" the file has 48
    // bytes. The constructor reads this layout, so both must change together.
    bool store(const snapshot& s, const std::string& state) {
        const std::string form(s.serialize()->view());
        std::string bytes(4, '\0');
        const auto len = static_cast<std::uint32_t>(form.size());
        std::memcpy(bytes.data(), &len, 4);
        bytes += form;
        bytes += state;
        return qm::write_file_atomic(file_, bytes).has_value();
    }
    // The registers `state` holds, unless a line of it does not parse.
    static std::optional<std::map<std::string, std::int64_t>> parse(const std::string& state) {
        std::map<std::string, std::int64_t> kv;
        std::size_t at = 0;
        while (at < state.size()) {
            const std::size_t nl = state.find('\n', at);
            // Each line must end in a newline, so text cut off inside its last line is refused. An
            // empty text is valid and gives no registers.
            if (nl == std::string::npos) return std::nullopt;
            const std::string_view line(state.data() + at, nl - at);
            const std::size_t eq = line.find('=');
            const auto v = eq == std::string_view::npos ? std::nullopt : number(line.substr(eq + 1));
            if (!v || eq == 0) return std::nullopt;
            kv[std::string(line.substr(0, eq))] = *v;
            at = nl + 1;
        }
        return kv;
    }

    const std::filesystem::path file_;
    // Guards all the fields below, which are reached from Raft's threads and from those serving
    // clients.
    mutable std::mutex mu_;
    std::map<std::string, std::int64_t> kv_;
    std::uint64_t applied_ = 0;
    ptr<snapshot> snp_;
    // The text that belongs to snp_, replaced together with it.
    std::string snp_state_;
    std::string receiving_;
    int installed_ = 0;  // snapshots received from a leader since the start
};

// One group, "kv", in an encrypted shared log engine on the node's directory, recovered.
ptr<log_store> engine_log(const NodeOptions& o) {
    const char* key = std::getenv("RAFT_KV_LOG_KEY");
    // The exception reaches run_node, which prints it and ends the process with 1.
    if (!key || !*key) throw std::runtime_error("log=engine needs the encryption key in RAFT_KV_LOG_KEY");
    auto files = duckdb::FileSystem::CreateLocal();
    auto engine = duckdb::MurreCreateDuckDBMultiRaftLogEngine(*files, (o.dir / "raft-log").string(), key);
    auto log = cs_new<duckdb::MurreMultiRaftGroupLogStore>("kv", engine);
    if (!engine->Recover()) throw std::runtime_error("the engine log could not be recovered");
    return log;
}

// The group's log in a single-group store of the node's directory.
ptr<log_store> single_log(const NodeOptions& o) {
    static auto files = duckdb::FileSystem::CreateLocal();  // the stores borrow it
    // Any other name is taken as the duckdb store, so a new kind of log needs its own branch
    // before that.
    if (o.single_log == "segmented")
        return duckdb::MurreMakeDurableSegmentedLogStore(*files, (o.dir / "raft-log-segments").string());
    const char* key = std::getenv("RAFT_KV_LOG_KEY");
    if (!key || !*key) throw std::runtime_error("log=duckdb needs the encryption key in RAFT_KV_LOG_KEY");
    return cs_new<duckdb::MurreDuckDBLogStore>(*files, (o.dir / "raft-log-duckdb").string(), key);
}

// The callbacks given to the listener and the Murre server capture this, so a Node must stay at
// one address for as long as they can run.
class Node {
   public:
    explicit Node(const NodeOptions& o) : machine_(cs_new<Registers>(o.dir)), params_(params_of(o)) {
        // A node beyond the first `members` starts outside the cluster, with no configuration.
        auto config = cs_new<cluster_config>();
        // With four ports and members=3, nodes 1 to 3 each list servers 1, 2 and 3, while node 4
        // lists none and waits for the leader to get "J 4".
        if (o.id <= o.members)
            for (int i = 1; i <= o.members; ++i) config->get_servers().push_back(cs_new<srv_config>(i, endpoint(o, i)));
        auto mgr = cs_new<FileStateMgr>(o.id, o.dir, config,
                                        o.engine_log            ? engine_log(o)
                                        : !o.single_log.empty() ? single_log(o)
                                                                : nullptr);
        // The cast gives null when the log is of another kind, and the status then shows 0 packs.
        file_log_ = std::dynamic_pointer_cast<FileLog>(mgr->load_log_store());
        listener_ = cs_new<TcpListener>(o.ports.at(static_cast<std::size_t>(o.id - 1)),
                                        [this](std::string_view c) { return handle(c); });
        // By default the port for client commands carries the Raft traffic as well. serve_murre
        // replaces both variables through its references, and the command port then stays with
        // listener_.
        ptr<rpc_listener> raft_listener = listener_;
        ptr<rpc_client_factory> clients = cs_new<TcpClientFactory>();
        if (o.murre_transport) serve_murre(o, raft_listener, clients);
        auto ctx = cs_new<context>(mgr, machine_, raft_listener, nullptr, clients, scheduler(), params_);
        server_ = cs_new<raft_server>(ctx);
        server_->start_server(false);
        for (std::size_t i = 0; i < o.ports.size(); ++i) endpoints_.push_back(endpoint(o, static_cast<int>(i + 1)));
        // Must stay last. The release store pairs with the acquire load in handle(), so a thread
        // that sees true also sees server_ and endpoints_ complete.
        ready_.store(true, std::memory_order_release);
    }

   private:
    static ptr<delayed_task_scheduler> scheduler() { return cs_new<testing::ThreadScheduler>(); }
    static std::string endpoint(const NodeOptions& o, int id) {
        const int port = o.ports.at(static_cast<std::size_t>(id - 1));
        if (o.murre_transport) return "murre:127.0.0.1:" + std::to_string(port + kMurrePortOffset);
        return "127.0.0.1:" + std::to_string(port);
    }
    static constexpr int kMurrePortOffset = 1000;
    // This name is both the stem of the certificate files, as in r2.pem, and the identity expected
    // from a peer.
    static std::string murre_node(int id) { return "r" + std::to_string(id); }

    // The Murre server on port + 1000 takes this node's Raft RPCs, each from the node that owns
    // its source raft id; peers are reached by their own Murre servers.
    void serve_murre(const NodeOptions& o, ptr<rpc_listener>& raft_listener, ptr<rpc_client_factory>& clients) {
        const std::string node = murre_node(o.id), certs = o.certs.string();
        if (certs.empty()) throw std::runtime_error("transport=murre needs certs=DIR");
        std::vector<duckdb::MurreRaftPeerEndpoint> peers;
        // Covers every port and not just the first members, so a node that joins later can already
        // be reached.
        for (std::size_t i = 0; i < o.ports.size(); ++i)
            peers.push_back({i + 1, murre_node(static_cast<int>(i + 1)), endpoint(o, static_cast<int>(i + 1))});
        if (o.murre_multi) {
            // Here one shared object supplies both the listener and the client factory; the other
            // branch builds the two separately.
            multi_transport_ = std::make_shared<duckdb::MurreMultiRaftHttpTransport>(
                static_cast<std::uint64_t>(o.id), certs + "/" + node + ".pem", certs + "/" + node + ".key",
                certs + "/ca.pem", nullptr);
            std::vector<duckdb::MurreMultiRaftPeer> group_peers;
            for (const auto& peer : peers) group_peers.push_back({peer.node_id, peer.uri, peer.raft_id});
            clients = multi_transport_->CreateClientFactory("kv");
            multi_transport_->SetGroupPeers("kv", group_peers);
            raft_listener = multi_transport_->GetListener("kv");
        } else {
            clients = cs_new<duckdb::MurreRaftClientFactory>("kv", static_cast<std::uint64_t>(o.id), peers,
                                                             certs + "/" + node + ".pem", certs + "/" + node + ".key",
                                                             certs + "/ca.pem");
            raft_listener = cs_new<duckdb::MurreRaftListener>("kv", static_cast<std::uint64_t>(o.id));
        }
        duckdb::MurreTlsOptions tls{certs + "/" + node + ".pem", certs + "/" + node + ".key", certs + "/ca.pem", true};
        const int port = o.ports.at(static_cast<std::size_t>(o.id - 1)) + kMurrePortOffset;
        murre_server_ = std::make_unique<duckdb::HttpMurreServer>(
            duckdb::weak_ptr<duckdb::DatabaseInstance>(),
            duckdb::MurreUri("murre:127.0.0.1:" + std::to_string(port), true), tls, [this](const std::string& body) {
                // A request can arrive before make_unique has returned and murre_server_ is set,
                // so the callback goes through this atomic pointer. Until it is published the peer
                // name is empty, which equals no "r" + id.
                auto* server = murre_server_ready_.load(std::memory_order_acquire);
                const std::string peer = server ? server->CurrentVerifiedPeerNodeId() : std::string();
                return duckdb::MurreDispatchRaftRpcMessage(
                    body, peer, [](const std::string& group, std::uint64_t raft_id, const std::string& sender) {
                        // Ties the claimed raft id to the verified name: id 2 is accepted from
                        // "r2" and from no other node.
                        return group == "kv" && sender == murre_node(static_cast<int>(raft_id));
                    });
            });
        murre_server_ready_.store(murre_server_.get(), std::memory_order_release);
    }
    static raft_params params_of(const NodeOptions& o) {
        raft_params p = standard_raft_params();
        p.snapshot_distance = o.snapshot_distance;
        p.reserved_log_items = o.reserved_log_items;
        p.snapshot_sync_ctx_timeout_ms = o.snapshot_timeout_ms;
        // Zero keeps the library's values for both settings below.
        if (o.stale_log_gap > 0) {
            p.stale_log_gap = o.stale_log_gap;
            p.log_sync_batch_size = 500;
        }
        return p;
    }

    // Waits for a result the server answers asynchronously; `value` gives an answer's text.
    std::string answer(const ptr<cmd_result<ptr<buffer>>>& result, bool value) {
        // The handler shares ownership of the promise, because it may run after this call has
        // timed out and its frame is gone.
        auto done = std::make_shared<std::promise<void>>();
        auto fut = done->get_future();
        result->when_ready([done](ptr<buffer>&, ptr<std::exception>&) { done->set_value(); });
        // Two seconds beyond Raft's own request timeout, so that its result normally comes first.
        // TIMEOUT leaves the outcome open: the entry may still be committed.
        const auto wait = std::chrono::milliseconds(params_.client_req_timeout_ms + 2000);
        if (fut.wait_for(wait) != std::future_status::ready) return "TIMEOUT";
        switch (result->get_result_code()) {
            case OK: {
                if (!value) return "OK";
                auto ret = result->get();
                return ret ? std::string(ret->view()) : "NONE";
            }
            case NOT_LEADER:
                return not_leader();
            case TIMEOUT:
            case CANCELLED:
                return "TIMEOUT";
            default:
                return "FAIL " + std::to_string(static_cast<int>(result->get_result_code()));
        }
    }

    // "J id" adds a learner, "L id" promotes it, "R id" removes a server.
    std::string change(std::string_view verb, std::string_view id_text) {
        const auto id = number(id_text);
        // The id must have a known address, so it may not exceed the number of ports given at
        // start.
        if (!id || *id < 1 || static_cast<std::size_t>(*id) > endpoints_.size()) return "FAIL bad command";
        if (!server_->is_leader()) return not_leader();
        const auto target = static_cast<std::int32_t>(*id);
        if (verb == "J")
            return answer(
                server_->add_srv(srv_config(target, 0, endpoints_[static_cast<std::size_t>(target - 1)], "", true, 0)),
                false);
        if (verb == "L") return answer(server_->flip_learner_flag(target, false), false);
        // Reached for "R" alone, since handle() lets no other verb through.
        return answer(server_->remove_srv(target), false);
    }

    // Adds the id of the leader this node knows of, so the client can turn to it; NuRaft gives -1
    // when there is none.
    std::string not_leader() const { return "NOTLEADER " + std::to_string(server_->get_leader()); }

    std::string handle(std::string_view command) {
        const auto w = words(command);
        if (w.empty()) return "FAIL bad command";
        // The listener answers from its first accept, before the server exists.
        if (!ready_.load(std::memory_order_acquire)) return w[0] == "S" ? "STARTING" : "TIMEOUT";
        if (w[0] == "S") {
            static constexpr const char* roles[] = {"follower", "candidate", "leader"};
            // Eight fields told apart by position. In "leader 3 1 120 118 100 0 0" the term is 3,
            // the leader 1, the log committed to 120 and applied to 118, the last snapshot at 100,
            // with no snapshot installed and no pack applied.
            return std::string(roles[static_cast<int>(server_->get_role())]) + " " +
                   std::to_string(server_->get_term()) + " " + std::to_string(server_->get_leader()) + " " +
                   std::to_string(server_->get_committed_log_idx()) + " " +
                   std::to_string(server_->get_sm_commit_idx()) + " " +
                   std::to_string(server_->get_last_snapshot_idx()) + " " + std::to_string(machine_->installed()) +
                   " " + std::to_string(file_log_ ? file_log_->packs_applied() : 0);
        }
        if ((w[0] == "J" || w[0] == "L" || w[0] == "R") && w.size() == 2) return change(w[0], w[1]);
        // Answered in any role and without a lease, so a follower may show registers that lag
        // behind the leader's.
        if (w[0] == "A") return machine_->dump();
        // Hands leadership to the named server.
        if (w[0] == "Y" && w.size() == 2) {
            const auto to = number(w[1]);
            if (!to) return "FAIL bad command";
            if (!server_->is_leader()) return not_leader();
            return server_->yield_leadership(false, static_cast<std::int32_t>(*to)) ? "OK" : "FAIL no successor";
        }
        if (w[0] == "G" && w.size() == 2) {
            if (!server_->is_leader()) return not_leader();
            // Nothing acknowledged may be missing from what the read sees.
            const std::uint64_t committed = server_->get_committed_log_idx();
            // With 120 committed and 118 applied, the read waits for two more entries. Losing
            // leadership also ends the loop, as the entries might then not arrive; the lease check
            // below decides whether the value is served.
            while (server_->get_sm_commit_idx() < committed && server_->is_leader())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            const std::string value = machine_->read(std::string(w[1]));
            const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                            std::chrono::steady_clock::now().time_since_epoch())
                                                            .count());
            // The lease is checked after the read: a read that outlived it is not served.
            if (server_->leader_lease_expiry_us() <= now) return "NOLEASE";
            return value;
        }
        // The value is checked before the append, so a malformed put takes no log entry; commit()
        // would skip it without telling the client.
        const bool put = w[0] == "P" && w.size() == 3 && number(w[2]);
        const bool barrier = w[0] == "B" && w.size() == 2;
        if (!put && !barrier) return "FAIL bad command";
        if (!server_->is_leader()) return not_leader();
        // The command text itself becomes the log entry, so a change to the syntax of P or B also
        // changes what commit() meets in logs already on disk.
        return answer(server_->append_entries({buffer::from_string(command)}), barrier);
    }

    ptr<Registers> machine_;
    ptr<FileLog> file_log_;  // null when the log lives in another store
    const raft_params params_;
    // Entry id - 1 belongs to server id. It is filled before ready_ is set and only read
    // afterwards, so it needs no lock.
    std::vector<std::string> endpoints_;
    ptr<TcpListener> listener_;
    std::shared_ptr<duckdb::MurreMultiRaftHttpTransport> multi_transport_;
    std::unique_ptr<duckdb::HttpMurreServer> murre_server_;
    std::atomic<duckdb::HttpMurreServer*> murre_server_ready_{nullptr};
    ptr<raft_server> server_;
    std::atomic<bool> ready_{false};
};

}  // namespace

// Returns 2 for an id without a port and 1 when starting throws; a replica that has started runs
// until its process is killed.
int run_node(const NodeOptions& options) {
    if (options.id < 1 || static_cast<std::size_t>(options.id) > options.ports.size()) {
        std::fprintf(stderr, "raft-kv: node id %d is not in the configuration\n", options.id);
        return 2;
    }
    NodeOptions o = options;
    // Zero or too large a number means that every listed port is a founding member: four ports
    // without members=N form a cluster of four.
    if (o.members <= 0 || static_cast<std::size_t>(o.members) > o.ports.size())
        o.members = static_cast<int>(o.ports.size());
    try {
        // The folder must exist before Node opens the snapshot and the log beneath it.
        std::filesystem::create_directories(o.dir);
        Node node(o);
        // The work is done on other threads; this one just keeps node alive.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "raft-kv: node %d: %s\n", options.id, e.what());
        return 1;
    }
}

}  // namespace murre::kv
