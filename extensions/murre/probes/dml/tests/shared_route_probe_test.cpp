// Live DML routing probes on one node in this process: single-voter groups over the real
// transport, log engine and consensus, with the node's probe bodies installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/dml/dml_live_switch.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/probes/runtime/lane_worker.hpp"
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"
#include "extensions/murre/probes/tests/node_probe_suite.hpp"

namespace {

using namespace std::chrono_literals;

// Helpers that build the probe SQL and turn each answer into one string, plus a database and
// directory for each test. The certificates come from the base suite.
class NodeProbes : public NodeProbeSuite {
   protected:
    static void SetUpTestSuite() {
        // The base suite goes first, as it provides what the tests share. The timings are then
        // read, changed in one field and written back, which keeps the other values in use.
        NodeProbeSuite::SetUpTestSuite();
        // A cross-group statement that cannot publish gives up after 3 s instead of a minute.
        auto timings = duckdb::MurreLiveSubmitTimingsInUse();
        timings.publish_retry_budget_ms = 3000;
        duckdb::MurreSetLiveSubmitTimingsForTesting(timings);
    }

    // The TLS files of n0, quoted for SQL.
    static std::string Files() {
        // The order is certificate, key, CA, as the probe functions take them. The outer quotes
        // are included, so callers paste the result straight into an argument list.
        const auto d = certs_->path().string();
        return "'" + d + "/n0.pem', '" + d + "/n0.key', '" + d + "/ca.pem'";
    }
    std::unique_ptr<duckdb::Connection> Open() {
        auto con = std::make_unique<duckdb::Connection>(db);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_FALSE(con->Query("SET murre_enable_test_probes=true")->HasError());
        return con;
    }
    // The answer, or "error: " and the error.
    static std::string Run(duckdb::Connection& con, const std::string& sql) {
        auto r = con.Query(sql);
        // An error becomes text like any other answer, so a test can compare a refusal and a
        // success in the same way.
        if (r->HasError()) return "error: " + r->GetError();
        return r->GetValue(0, 0).ToString();
    }
    std::string Route(duckdb::Connection& con, const std::string& groups, const std::string& column,
                      const std::string& rows, const std::string& raft_id = "1", const std::string& log = "") {
        // The column arrives as a finished SQL literal with its quotes, which lets a test choose
        // any text. An empty log name means a new directory for the run; a given name lets several
        // runs share one.
        return Run(con, "SELECT murre_multiraft_shared_route_probe('n0', " + raft_id + ", 'murre:127.0.0.1:1', " +
                            groups + ", " + column + ", " + rows + ", '" +
                            (log.empty() ? Fresh("route") : (dir / log).string()) + "', " + Files() + ")");
    }
    std::string Reshard(duckdb::Connection& con, const std::string& groups) {
        return Run(con, "SELECT murre_multiraft_shared_reshard_probe('n0', 1, 'murre:127.0.0.1:1', " + groups + ", '" +
                            Fresh("reshard") + "', " + Files() + ")");
    }
    std::string Lane(duckdb::Connection& con, const std::string& node, const std::string& markers,
                     const std::string& threads, const std::string& duration = "800") {
        return Run(con, "SELECT murre_multiraft_lane_tps_node_probe('" + node +
                            "', 1, 'murre:127.0.0.1:1', 'n0=1=murre:127.0.0.1:1', 'p', 2, " + Files() + ", '" +
                            Fresh("lane") + "', " + duration + ", '" + markers + "', " + threads + ", 4, 1000, 64, 4)");
    }
    // A Raft log directory of its own for each run.
    std::string Fresh(const std::string& name) { return (dir / (name + std::to_string(++runs))).string(); }
    static bool TableExists(duckdb::Connection& con, const std::string& name) {
        // The name goes into the SQL as it stands, so it must hold no quote. The comparison with
        // "1" also means that tables of the same name in two schemas would read as absent.
        return con.Query("SELECT count(*) FROM duckdb_tables() WHERE table_name = '" + name + "'")
                   ->GetValue(0, 0)
                   .ToString() == "1";
    }

    // Declared before db, so it is destroyed after it: members go in reverse order and the
    // database closes while the directory object still exists.
    qm::testing::TempDir dir{"murre-node-probe"};
    int runs = 0;
    duckdb::DuckDB db{nullptr};
};

// The ten single-row INSERTs and the cross-group statement with ten more make total=20. The
// reshard with 4 groups routes 4 rows in the first epoch and 8 in the second, which makes 12.
TEST_F(NodeProbes, RouteAndReshardOnAnEmptyDatabase) {
    auto con = Open();
    // The single-row INSERTs, then one statement over every group as a cross-group transaction,
    // all while the probe's own statement keeps a transaction of the database open.
    EXPECT_EQ(Route(*con, "4", "'shard_key'", "10"), "ok routed=10 applied=10 xgroup=ok total=20 groups=4");
    // The switches belong to the process and not to the database, so a probe must put them back
    // even when it succeeds. Otherwise they would stay on for whatever runs next.
    EXPECT_FALSE(duckdb::MurreMultiRaftDmlLiveExecutionActive());
    EXPECT_FALSE(duckdb::MurreMultiRaftSqlMultiShardEnabled());
    EXPECT_EQ(duckdb::MurreMultiRaftSqlMultiShardCapabilityVersion(), 0u);

    // A second database, so that the reshard probe meets neither the orders table nor the applied
    // positions of the route probe.
    duckdb::DuckDB other(nullptr);
    duckdb::Connection fresh(other);
    ASSERT_FALSE(fresh.Query("SET murre_enable_test_probes=true")->HasError());
    EXPECT_EQ(Run(fresh, "SELECT murre_multiraft_shared_reshard_probe('n0', 1, 'murre:127.0.0.1:1', 4, '" +
                             (dir / "reshard").string() + "', " + Files() + ")"),
              "ok routed_e1=4 routed_e2=8 total=12 expected=12");
}

TEST_F(NodeProbes, InvalidArgumentsTouchNothing) {
    auto con = Open();
    const std::string route =
        "error: Invalid Input Error: murre_multiraft_shared_route_probe received invalid arguments";
    const std::string reshard =
        "error: Invalid Input Error: murre_multiraft_shared_reshard_probe received invalid arguments";
    // Group counts of 1 and 17 are both refused, while other tests here run the route probe with 2
    // and 4.
    EXPECT_EQ(Route(*con, "1", "'k'", "10"), route);
    EXPECT_EQ(Route(*con, "17", "'k'", "10"), route);
    EXPECT_EQ(Route(*con, "4", "''", "10"), route);
    EXPECT_EQ(Route(*con, "4", "'k'", "0"), route);
    EXPECT_EQ(Route(*con, "4", "'k'", "1000001"), route);  // one statement never holds more rows
    EXPECT_EQ(Route(*con, "4", "'k'", "10", "0"), route);
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold. The line before covers
    // the other end, 0.
    EXPECT_EQ(Route(*con, "4", "'k'", "10", "2147483648"), route);
    // The reshard probe has its own rule for groups: 2 is refused here although the route probe
    // accepts it, and 4 passes in the tests above and below.
    for (const auto* groups : {"2", "5", "18"}) EXPECT_EQ(Reshard(*con, groups), reshard) << groups;
    // Arguments have to be checked before any table is created, so after all these refusals there
    // must be no orders table.
    EXPECT_FALSE(TableExists(*con, "orders"));
    // For a wrong URI scheme the test asks only that the answer mentions "murre:", not for a fixed
    // text.
    EXPECT_NE(Run(*con, "SELECT murre_multiraft_shared_route_probe('n0', 1, 'http://x', 4, 'k', 1, 'd', 'a', 'b', 'c')")
                  .find("murre:"),
              std::string::npos);
}

TEST_F(NodeProbes, TheShardColumnIsOnlyEverAName) {
    auto con = Open();
    // This table is the witness: it would be gone if the column text below were run as SQL instead
    // of being quoted as a name.
    ASSERT_FALSE(con->Query("CREATE TABLE t(x INT)")->HasError());
    // Both runs keep one Raft log: the database remembers what its groups applied.
    const auto text = Route(*con, "2", "'k VARCHAR); DROP TABLE t; --'", "2", "1", "same");
    EXPECT_EQ(text.rfind("ok routed=", 0), 0u) << text;
    EXPECT_TRUE(TableExists(*con, "t"));
    // Reads the names back in declaration order. GetValue takes column, then row, so (0, 1) is the
    // name of the second column of orders, and it must be the whole odd text unchanged.
    auto columns =
        con->Query("SELECT column_name FROM duckdb_columns() WHERE table_name = 'orders' ORDER BY column_index");
    ASSERT_FALSE(columns->HasError());
    ASSERT_EQ(columns->RowCount(), 3u);
    EXPECT_EQ(columns->GetValue(0, 1).ToString(), "k VARCHAR); DROP TABLE t; --");
    // A quoted name keeps its quotes as part of the name.
    const auto quoted = Route(*con, "2", "'\"k\"'", "1", "1", "same");
    EXPECT_EQ(quoted.rfind("ok routed=", 0), 0u) << quoted;
}

TEST_F(NodeProbes, ASecondRunIsRefusedWhileOneHoldsTheSwitches) {
    auto first = Open();
    auto second = Open();
    // The first run is held once it holds the switches, until the second was refused.
    std::promise<void> entered, release;
    // A shared future, because the hook is stored as a copyable function and a plain future can't
    // be copied into it.
    auto released = release.get_future().share();
    duckdb::MurreSetProbeDmlLeaseHeldHookForTesting([&, released] {
        // The hook removes itself before it reports, so it serves one run. A second call would set
        // the same promise again, which throws.
        duckdb::MurreSetProbeDmlLeaseHeldHookForTesting({});
        entered.set_value();
        released.wait();
    });
    // The async policy forces a real thread. A deferred call would not start until get(), and the
    // wait for the first run would time out.
    auto running = std::async(std::launch::async, [&] { return Route(*first, "2", "'shard_key'", "2"); });
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready) << "the first run never held the switches";
    // Refused at once: the second run does not wait for the first, which stays held meanwhile.
    auto refused = std::async(std::launch::async, [&] { return Reshard(*second, "4"); });
    // The result is kept and the first run released before it is asserted. A failing assertion
    // returns from the test, and the destructor of an async future blocks until its thread ends.
    const bool answered = refused.wait_for(60s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "the second run waited for the first";
    EXPECT_EQ(refused.get(),
              "error: Invalid Input Error: murre_multiraft_shared_reshard_probe refused: another multi-Raft probe "
              "holds the process-wide DML switches");
    // The refused run must not have disturbed the first: its 2 single rows and 2 cross-group rows
    // still add up to total=4.
    const auto first_text = running.get();
    EXPECT_EQ(first_text, "ok routed=2 applied=2 xgroup=ok total=4 groups=2");
}

TEST_F(NodeProbes, LaneOnOneNode) {
    auto con = Open();
    const auto markers = (dir / "markers").string();
    // The test creates the marker directory itself; LaneRefusals shows that a run fails when it is
    // not there.
    std::filesystem::create_directories(markers);
    // Zero threads is accepted and comes back as threads=1 in the answer.
    const auto text = Lane(*con, "n0", markers, "0");
    ASSERT_EQ(text.rfind("ok node=n0 submitted=", 0), 0u) << text;
    EXPECT_NE(text.find(" threads=1 "), std::string::npos) << text;
    EXPECT_NE(text.find(" leaders=p-g0:1|p-g1:1 "), std::string::npos) << text;
    // Finds " key=" and reads the number after it; the +2 skips the space and the equals sign. For
    // " submitted=57 threads=1" the key submitted gives 57, as stoll stops at the space. The
    // leading space keeps a key from matching the end of a longer one, and -2 stands for a missing
    // key.
    const auto field = [&](const std::string& key) {
        const auto at = text.find(" " + key + "=");
        return at == std::string::npos ? -2 : std::stoll(text.substr(at + key.size() + 2));
    };
    // Must come before the equality below: if both fields were missing, both would be -2 and
    // compare equal.
    EXPECT_GT(field("submitted"), 0);
    EXPECT_EQ(field("applied_local"), field("submitted"));
    EXPECT_GT(field("committed_batches"), 0);
    EXPECT_TRUE(std::filesystem::exists(markers + "/n0.ready"));
    EXPECT_TRUE(std::filesystem::exists(markers + "/n0.done"));
    EXPECT_FALSE(duckdb::MurreMultiRaftDmlLiveExecutionActive());
    EXPECT_EQ(duckdb::MurreMultiRaftSqlMultiShardCapabilityVersion(), 0u);
}

TEST_F(NodeProbes, LaneRefusals) {
    auto con = Open();
    const std::string invalid =
        "error: Invalid Input Error: murre_multiraft_lane_tps_node_probe received invalid arguments";
    // This directory is not created anywhere in the test, which the last run depends on.
    const auto markers = (dir / "m").string();
    EXPECT_EQ(Lane(*con, "n0", markers, "257"), invalid);
    // The node id becomes part of the marker file name, as in n0.ready, so an id that contains a
    // path is refused.
    EXPECT_EQ(Lane(*con, "../x", markers, "1"), invalid);
    EXPECT_EQ(Lane(*con, "n0", "", "1"), invalid);
    EXPECT_EQ(Lane(*con, "n0", markers, "1", "0"), invalid);
    // One millisecond over an hour; the line before tests the lower end with 0.
    EXPECT_EQ(Lane(*con, "n0", markers, "1", "3600001"), invalid);
    // Has to be checked here, before the last call, because that one has valid arguments and gets
    // further into the run.
    EXPECT_FALSE(TableExists(*con, "bench"));
    // The marker directory does not exist: the run fails instead of reporting ok, and leaves
    // no switch behind.
    EXPECT_EQ(Lane(*con, "n0", markers, "1"),
              "error: Invalid Input Error: Multi-Raft HTTP runtime probe could not write marker n0.ready");
    // This run failed after its arguments were accepted, so the checks cover the error path: the
    // switches must be off again there too.
    EXPECT_FALSE(duckdb::MurreMultiRaftDmlLiveExecutionActive());
    EXPECT_EQ(duckdb::MurreMultiRaftSqlMultiShardCapabilityVersion(), 0u);
}

}  // namespace
