// The write path of a cluster node over the scripted service, in process: a typed mutation
// through the ingress handler and a forwarded one through its handler, each against the same
// service calls made alone; the shared proposal path under 16 concurrent appends to one group;
// topic-frontier applies on one connection against a keyed SELECT; a load of 10,000 frontiers.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/net/murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_session.hpp"
#include "extensions/murre/testing/cluster/scripted_cluster_service.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace {

using namespace duckdb;
using qm::bench::Clock;

// The mutations, the frontier applies and the keyed SELECT share this id. A SELECT with another id
// would match no row and time an empty look-up.
constexpr const char* kCatalog = "11111111-1111-1111-1111-111111111111";

double MicrosPer(Clock::duration d, uint64_t n) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
}

// The verified peer a transport would report.
class PeerServer final : public MurreServer {
   public:
    PeerServer(weak_ptr<DatabaseInstance> db, std::shared_ptr<MurreClusterNode> node)
        : MurreServer(std::move(db), MurreUri("murre:localhost:0", true), nullptr, std::move(node)) {}
    // Reports n1, the script's member 2, as the peer without any TLS connection behind it.
    std::string CurrentVerifiedPeerNodeId() const override { return "n1"; }
};

// The validation and binding owned elsewhere do nothing here: only this node's path is timed.
void InstallIdleSeams() {
    // To be installed before the first mutation. With these in place a proposal meets no refusal
    // from validation, and binding always reports success, so what remains to be timed is the
    // node's own code and the service.
    MurreClusterWriteSeams seams;
    seams.bind_internal_connection = [](const MurreClusterCatalogLease&, Connection&) {};
    seams.bind_connection_to_default = [](const MurreClusterCatalogLease&, Connection&) { return true; };
    seams.classify_proposal_lock = [](Connection&, const std::string&, const std::string&, uint32_t type,
                                      const std::string&) {
        // The type number alone decides the lock. The handler stages send type 4 and get the
        // exclusive mode; the 16-thread stage sends type 3 and gets the shared one, which lets its
        // appends overlap.
        return type == 3 ? MurreTypedMutationProposalLockMode::shared : MurreTypedMutationProposalLockMode::exclusive;
    };
    seams.validate_pre_proposal = [](Connection&, const std::string&, const std::string&, const std::string&,
                                     const std::string&, uint32_t, const std::string&, const std::string&,
                                     MurreTypedMutationProposalLockMode, const std::string&) {};
    MurreInstallClusterWriteSeams(seams);
}

// The calls a leader's typed mutation makes of its service, made alone.
void ServiceCallsOfOneMutation(MurreClusterRaftService& s, const std::string& entry) {
    // This sequence is the baseline subtracted from the handler's time, so it has to mirror what
    // the handler asks of the service, repeats included. Dropping a call that looks redundant,
    // such as one IsStarted of a pair, would shift its cost onto the node.
    bool leader = false;
    s.IsStarted();
    s.ClusterGroupId();
    s.IsRaftGroupOfCatalogGroup("g", "");
    s.MutationIngressRefusal("g", leader);
    s.IsLeader("g");
    s.ApplyQuarantineRefusal("g");
    // Held in a local until the function returns, so the wait and the append below both run under
    // the lease.
    auto lease = s.AcquirePhysicalCatalogReadLease("g");
    s.WaitForProposalCoalescerIdle("g", 30000);
    s.IsStarted();
    s.IsStarted();
    s.AppendReplicatedEntry(entry, 30000);
}

// The pipeline is derived from the topic, so a topic always maps to the same key: topic 10 gives
// 10 % 3 = 1. The keyed SELECTs repeat this formula and must change along with it.
MurreTopicFrontier Frontier(uint64_t topic, uint64_t cold, uint64_t mark) {
    MurreTopicFrontier f;
    f.topic_id = topic;
    f.pipeline = static_cast<uint8_t>(topic % 3);
    f.cold_boundary = cold;
    f.sequence_high_watermark = mark;
    return f;
}

}  // namespace

// The stages build on one another. The frontier rows inserted first are the ones later moved
// forward, left alone, selected and loaded, so reordering the loops changes what they measure.
int main() {
    // Line buffering shows each result as its stage ends, even when the output goes to a pipe. The
    // C library requires this call before anything is written to the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("murre_cluster_writes (%s)\n", qm::bench::LoadAverage().c_str());
    {
        // The engine's own per-statement cost on a fresh database, the baseline of the applies.
        DuckDB fresh(nullptr);
        Connection plain(fresh);
        auto s = Clock::now();
        for (int i = 0; i < 5000; ++i) {
            // Prepared anew in each round, as in the tableless loop further down, so the two
            // figures compare a fresh database with the one the bench has filled.
            auto prepared = plain.Prepare("SELECT ?::UBIGINT");
            vector<Value> values{Value::UBIGINT(i)};
            // Passing false asks for a materialized result rather than a streaming one, so the
            // statement has run to its end inside the timer.
            prepared->Execute(values, false)->Fetch();
        }
        std::printf("fresh database: a tableless prepared SELECT %.2f us\n", MicrosPer(Clock::now() - s, 5000));
    }
    DuckDB db(nullptr);
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    // Two groups with the same members, both led by n0. The mutations go to "g", so this node
    // handles them as the leader and has nothing to forward.
    MurreInstallScriptedClusterService(ParseMurreClusterScript(
        "group msg\nmember msg n0 1\nmember msg n1 2\nleader msg 1\nmember g n0 1\nmember g n1 2\nleader g 1\n"
        "bind msg\nbind g\n"));
    InstallIdleSeams();
    MurreClusterOptions options;
    options.enabled = true;
    options.group_id = "msg";
    options.node_id = "n0";
    options.role = "voter";
    options.require_client_cert = true;
    options.peers = ParseMurreClusterPeers("n0=murre:localhost:7000,n1=murre:localhost:7001");
    AssignDeterministicMurreRaftIds(options);
    auto node = std::make_shared<MurreClusterNode>(db.instance, options);
    PeerServer server(db.instance, node);
    node->StartRaft();
    // Taken from the node itself, so the baseline calls reach the same service object as the
    // handlers.
    auto& service = *node->Service();
    MurreSession session;
    session.session_id = "S1";
    session.verified_member_peer = true;
    // Encoded once and reused, which keeps the payload's encoding out of the timings.
    const auto payload = MurreEncodeDropTablePayload("main", "t");

    // One typed mutation through the ingress handler, against its service calls alone.
    const int n = 20000;
    // Untimed warm-up. The prefixes w here, r and f in the timed loops and a in the threaded stage
    // keep the ids distinct, so no request repeats an earlier one.
    for (int i = 0; i < 2000; ++i) {
        TypedMutationRequestMessage request("S1", 4, "w" + std::to_string(i), payload, kCatalog, "7", "g", "");
        node->HandleTypedMutation(request, session);
    }
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        TypedMutationRequestMessage request("S1", 4, "r" + std::to_string(i), payload, kCatalog, "7", "g", "");
        auto reply = node->HandleTypedMutation(request, session);
        // Anything but a success ends the run, so the mean never mixes in refusals, which could
        // return early and look fast.
        if (reply->header.type != MessageType::SUCCESS_RESPONSE) return 1;
    }
    const double handler = MicrosPer(Clock::now() - start, n);
    // Filler of the payload's size plus 120 bytes. The baseline append needs an entry of a
    // plausible length, not one that can be decoded.
    const std::string entry(payload.size() + 120, 'e');
    start = Clock::now();
    for (int i = 0; i < n; ++i) ServiceCallsOfOneMutation(service, entry);
    const double calls = MicrosPer(Clock::now() - start, n);
    // The difference is the node's own share: a handler at 30 us against calls at 12 us would give
    // 18 us and a ratio of 2.5.
    std::printf(
        "typed mutation via HandleTypedMutation: %.2f us, service calls alone %.2f us, "
        "apart from the service %.2f us (aim <= 50), ratio %.2f\n",
        handler, calls, handler - calls, handler / calls);

    // A forwarded typed mutation through its handler.
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        ForwardedTypedMutationRequestMessage request("n1", kCatalog, "7", "S9", 4, "f" + std::to_string(i), payload,
                                                     "g", "", 5000);
        auto reply = node->HandleForwardedTypedMutation(request);
        if (reply->header.type != MessageType::SUCCESS_RESPONSE) return 1;
    }
    const double forwarded = MicrosPer(Clock::now() - start, n);
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        // The forwarded path has a longer baseline: the peer's identity check and the leader
        // look-up come before the calls shared with a local mutation.
        service.CheckCommittedPeerIdentity("g", "n1", 0, 0, false);
        service.LeaderId("g");
        ServiceCallsOfOneMutation(service, entry);
    }
    const double forwarded_calls = MicrosPer(Clock::now() - start, n);
    std::printf(
        "forwarded typed mutation: %.2f us, service calls alone %.2f us, apart from the service %.2f us "
        "(aim <= 50), ratio %.2f\n",
        forwarded, forwarded_calls, forwarded - forwarded_calls, forwarded / forwarded_calls);

    // The shared path: 16 threads appending to one group at once.
    const int per_thread = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    start = Clock::now();
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // The thread and loop numbers make the id unique, as in "a5-17" for thread 5. The
                // second argument runs from "1" to "16", one value per thread, while all of them
                // append to group "g".
                auto outcome = node->ProposeTypedMutationOnLeader(kCatalog, std::to_string(t + 1), "S1", 3,
                                                                  "a" + std::to_string(t) + "-" + std::to_string(i),
                                                                  "chunk", "g", "", 0);
                // rfind with position 0 can match only at the start, so this tests for the prefix
                // "ok" and accepts whatever follows it. Refusals are counted rather than ending
                // the run.
                if (outcome.rfind("ok", 0) != 0) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    auto shared = Clock::now() - start;
    // The time per append is wall time over 16 * 2,000 = 32,000 appends, so it reflects
    // throughput. A single append may take up to about 16 times as long.
    std::printf(
        "16 concurrent appends to one group: %.2f us per append, %.0f appends/s, %d refused, "
        "%llu validation connections\n",
        MicrosPer(shared, 16 * per_thread), 16.0 * per_thread / std::chrono::duration<double>(shared).count(),
        failed.load(), static_cast<unsigned long long>(node->ValidationConnectionsCreated()));

    // Topic frontiers on one connection.
    Connection con(db);
    // Has to run before the applies and before the SELECTs that read
    // murre_internal.topic_frontiers.
    MurreEnsureReplicatedInternalTables(con);
    // QM_BENCH_APPLIES scales the applies down for a quick look.
    const int keys = 10000;
    // The default makes ten passes over the 10,000 keys. The inserts below do not depend on it, so
    // the row-count checks at the end hold for a scaled-down run too.
    const int applies = std::getenv("QM_BENCH_APPLIES") ? std::atoi(std::getenv("QM_BENCH_APPLIES")) : 100000;
    start = Clock::now();
    for (int k = 0; k < keys; ++k) MurreApplyTopicFrontier(con, "g", kCatalog, "70", "shared", Frontier(k, 1, 2));
    const double inserts = MicrosPer(Clock::now() - start, keys);
    start = Clock::now();
    for (int i = 0; i < applies; ++i) {
        // Integer division raises the step once per pass: i = 0 to 9,999 apply (2, 3), i = 10,000
        // applies (3, 4), and the last default pass applies (11, 12). The inserts left (1, 2), so
        // each apply finds a lower frontier and moves it.
        const uint64_t step = 2 + i / keys;
        MurreApplyTopicFrontier(con, "g", kCatalog, "70", "shared", Frontier(i % keys, step, step + 1));
    }
    const double forward = MicrosPer(Clock::now() - start, applies);
    start = Clock::now();
    for (int i = 0; i < applies; ++i) {
        // (0, 0) lies below what any key holds after the inserts, so nothing advances and only the
        // look-up and comparison are paid for.
        MurreApplyTopicFrontier(con, "g", kCatalog, "70", "shared", Frontier(i % keys, 0, 0));
    }
    const double noop = MicrosPer(Clock::now() - start, applies);
    start = Clock::now();
    for (int i = 0; i < applies; ++i) {
        // Preparing inside the loop is deliberate work here: parsing and planning are part of this
        // figure. The later block prepares the same text once, and the gap between the two is the
        // cost of preparing.
        auto prepared = con.Prepare(
            "SELECT cold_boundary FROM murre_internal.topic_frontiers WHERE catalog_id = ? AND topic_id = ? AND "
            "pipeline = ?");
        // (i % keys) % 3 is the pipeline Frontier gave that topic, so the look-up hits one
        // existing row.
        vector<Value> values{Value(kCatalog), Value::UBIGINT(i % keys), Value::UTINYINT((i % keys) % 3)};
        prepared->Execute(values, false)->Fetch();
    }
    const double keyed = MicrosPer(Clock::now() - start, applies);
    // Stage: a statement that reads no table, to tell the engine's per-statement cost from the scan.
    start = Clock::now();
    for (int i = 0; i < applies; ++i) {
        auto prepared = con.Prepare("SELECT ?::UBIGINT");
        vector<Value> values{Value::UBIGINT(i)};
        prepared->Execute(values, false)->Fetch();
    }
    const double bare = MicrosPer(Clock::now() - start, applies);
    {
        auto prepared = con.Prepare(
            "SELECT cold_boundary FROM murre_internal.topic_frontiers WHERE catalog_id = ? AND topic_id = ? AND "
            "pipeline = ?");
        auto s = Clock::now();
        for (int i = 0; i < applies; ++i) {
            vector<Value> values{Value(kCatalog), Value::UBIGINT(i % keys), Value::UTINYINT((i % keys) % 3)};
            prepared->Execute(values, false)->Fetch();
        }
        std::printf("keyed SELECT prepared once: %.2f us\n", MicrosPer(Clock::now() - s, applies));
    }
    std::printf(
        "topic frontier apply (%d): %.2f us inserting, %.2f us moving forward, %.2f us no-op (aim <= 30), "
        "keyed SELECT %.2f us, ratios %.2f and %.2f; a tableless prepared SELECT %.2f us\n",
        applies, inserts, forward, noop, keyed, forward / keyed, noop / keyed, bare);
    if (std::getenv("QM_BENCH_THREADS")) {
        // Stage: the same applies with the engine's scheduler on one thread.
        con.Query(std::string("SET threads = ") + std::getenv("QM_BENCH_THREADS"));
        start = Clock::now();
        for (int i = 0; i < applies; ++i) {
            MurreApplyTopicFrontier(con, "g", kCatalog, "70", "shared", Frontier(i % keys, 0, 0));
        }
        std::printf("  no-op apply with threads = %s: %.2f us\n", std::getenv("QM_BENCH_THREADS"),
                    MicrosPer(Clock::now() - start, applies));
    }
    std::vector<double> loads;
    for (int i = 0; i < 20; ++i) {
        auto s = Clock::now();
        auto frontiers = MurreLoadTopicFrontiers(con, "g", kCatalog, "70", "shared");
        // One row per topic is expected: the applies must have updated rows in place, and an extra
        // or missing row ends the run.
        if (frontiers.size() != static_cast<size_t>(keys)) return 1;
        loads.push_back(qm::bench::Ms(Clock::now() - s));
    }
    std::vector<double> scans;
    for (int i = 0; i < 20; ++i) {
        auto s = Clock::now();
        // The table holds only this bench's single catalog and group, so the plain scan returns
        // the same 10,000 rows as the load and is a fair yardstick for it.
        auto rows = con.Query("SELECT * FROM murre_internal.topic_frontiers ORDER BY topic_id, pipeline");
        if (rows->RowCount() != static_cast<idx_t>(keys)) return 1;
        scans.push_back(qm::bench::Ms(Clock::now() - s));
    }
    std::printf("load of %d frontiers: median %.2f ms (aim <= 20), ordered SELECT * %.2f ms, ratio %.2f\n", keys,
                qm::bench::Median(loads), qm::bench::Median(scans),
                qm::bench::Median(loads) / qm::bench::Median(scans));
    std::printf("(%s)\n", qm::bench::LoadAverage().c_str());
    return 0;
}
