// A lane writer thread's statements, its stop flag and a statement that throws; the forwarder's
// time-out cap; the process-wide lease of the DML switches.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/probes/runtime/lane_worker.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace {

using namespace duckdb;
using murre_testing::ErrorOf;

// `execute` is left empty here, so a test that runs the worker must set it first; the statement
// and request-id builders are called without it. `stop` and `committed_rows` are shared pointers,
// so a copy of the returned struct still sees the same flag and counter.
MurreProbeLaneStart Start(std::uint64_t thread, std::uint64_t keys, std::uint64_t rows) {
    MurreProbeLaneStart s;
    s.thread_index = thread;
    s.stop = std::make_shared<std::atomic<bool>>(false);
    s.key_count = keys;
    s.rows_per_statement = rows;
    s.node_id = "n0";
    s.committed_rows = std::make_shared<std::atomic<std::uint64_t>>(0);
    return s;
}

TEST(LaneWorker, StatementsAndRequestIds) {
    struct Case {
        std::uint64_t thread, keys, rows, i;
        std::string sql, request_id;
    };
    const std::string insert = "INSERT INTO bench(id, shard_key, value) VALUES ";
    // Row ids read node-thread-statement-row. The expected keys fit thread * 1000003 + i, reduced
    // modulo `keys`: thread 1, statement 0 gives 1000003 mod 8 = 3, and thread 0, statement 9
    // gives 9 mod 8 = 1. With `keys` 0 nothing is reduced, so 2 * 1000003 + 5 = 2000011. Both rows
    // of one statement share a key.
    const std::vector<Case> cases = {
        {1, 8, 2, 0, insert + "('n0-1-0-0', 'k3', 'v'), ('n0-1-0-1', 'k3', 'v')", "lane-tps/n0/1/0"},
        {0, 8, 1, 9, insert + "('n0-0-9-0', 'k1', 'v')", "lane-tps/n0/0/9"},
        {2, 0, 1, 5, insert + "('n0-2-5-0', 'k2000011', 'v')", "lane-tps/n0/2/5"},
    };
    for (const auto& c : cases) {
        const auto s = Start(c.thread, c.keys, c.rows);
        EXPECT_EQ(MurreProbeLaneStatement(s, c.i), c.sql);
        EXPECT_EQ(MurreProbeLaneRequestId(s, c.i), c.request_id);
    }
}

TEST(LaneWorker, CountsAppliedRowsAndSurvivesAThrowingStatement) {
    auto s = Start(0, 4, 3);
    std::atomic<int> calls{0};
    // The lambda captures `s` by reference and raises its shared stop flag, so the script ends the
    // worker from within.
    s.execute = [&](const std::string& sql, const std::string& request_id) -> MurreProbeStatementOutcome {
        const int n = ++calls;
        if (n == 2) throw std::runtime_error("statement blew up");
        // A false third flag alone must keep the statement's three rows out of the count.
        if (n == 3) return {true, true, false};
        // The flag goes up while the sixth statement is still running. That statement finishes and
        // its rows count, but no seventh may start.
        if (n >= 6) s.stop->store(true);
        EXPECT_NE(sql.find("'n0-0-"), std::string::npos);
        EXPECT_EQ(request_id.rfind("lane-tps/n0/0/", 0), 0u);
        return {true, true, true};
    };
    MurreProbeLaneTpsWorker(s);
    EXPECT_EQ(calls.load(), 6);
    EXPECT_EQ(s.committed_rows->load(), 4u * 3u);  // calls 1, 4, 5 and 6

    auto stopped = Start(0, 4, 3);
    // The flag is up before the worker starts, so it has to be read ahead of the first statement,
    // not only between statements.
    stopped.stop->store(true);
    stopped.execute = [&](const std::string&, const std::string&) -> MurreProbeStatementOutcome {
        ADD_FAILURE() << "ran after stop";
        return {};
    };
    MurreProbeLaneTpsWorker(stopped);
    EXPECT_EQ(stopped.committed_rows->load(), 0u);
}

TEST(LaneWorker, ForwarderCapsTheTimeOut) {
    std::uint64_t seen = 0;
    MurreProbeForwarderCapture capture{"n0", "c", "k", "a", {}};
    capture.forward = [&](const MurreMultiRaftPeer& peer, const std::string& node, const std::string& cert,
                          const std::string& key, const std::string& ca, const MurreMultiRaftProposalInput& p,
                          std::uint64_t timeout) {
        seen = timeout;
        // Joining the distinct short values checks each argument's position in one comparison: n1,
        // n0, c, k, a and r give "n1n0ckar", and two swapped arguments would change the text.
        EXPECT_EQ(peer.node_id + node + cert + key + ca + p.request_id, "n1n0ckar");
        MurreMultiRaftProposalResult r;
        r.code = MurreMultiRaftProposalCode::plan_rejected;
        r.reason = "passed through";
        return r;
    };
    MurreMultiRaftPeer leader{"n1", "murre:h:1", 2, false, 1};
    MurreMultiRaftProposalInput proposal;
    proposal.request_id = "r";
    EXPECT_EQ(MurreProbeForwardProposal(capture, leader, proposal, 60000).reason, "passed through");
    // 60000 is cut to 5000, while the 100 below passes unchanged: the cap never lengthens a short
    // time-out.
    EXPECT_EQ(seen, 5000u);
    MurreProbeForwardProposal(capture, leader, proposal, 100);
    EXPECT_EQ(seen, 100u);
}

TEST(LaneWorker, OneProbeHoldsTheDmlSwitches) {
    {
        MurreProbeDmlLease first("p1");
        std::string error;
        // The second lease is tried on another thread because the hold must cover the process, not
        // just the holder's thread. The join comes before `error` is read and while `first` is
        // still alive.
        std::thread other([&] { error = ErrorOf([] { MurreProbeDmlLease second("p2"); }); });
        other.join();
        EXPECT_EQ(error, "p2 refused: another multi-Raft probe holds the process-wide DML switches");
    }
    { MurreProbeDmlLease again("p3"); }  // released with its holder

    // A live configuration someone else installed.
    MurreMultiRaftDmlLiveConfig config;
    config.shard_catalog_cache = std::make_shared<MurreShardCatalogCache>();
    config.runtime_registry = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    MurreSetMultiRaftDmlLiveConfig(true, config);
    // No lease is held at this point, so the installed configuration alone causes the refusal.
    // Once it is cleared, a lease can be taken again.
    EXPECT_EQ(ErrorOf([] { MurreProbeDmlLease lease("p4"); }),
              "p4 refused: a live multi-Raft DML configuration is installed");
    MurreClearMultiRaftDmlLiveConfig();
    { MurreProbeDmlLease after("p5"); }
}

}  // namespace
