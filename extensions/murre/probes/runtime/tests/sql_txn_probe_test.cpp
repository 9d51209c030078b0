// The SQL transaction probe with one member in this process (single voters need no Raft intake):
// the plain cross-group INSERT, the injected abort, the rolling-upgrade refusal, a held phase, a
// verify-only run that never writes, and the refusals before any file exists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/probes/runtime/lane_worker.hpp"
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"
#include "extensions/murre/probes/runtime/node/runtime_sql_txn_probe.hpp"
#include "extensions/murre/probes/tests/node_probe_suite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qm::testing::read_file;

// Each test has its own directory and in-memory database, but the DML switches belong to the
// process. A run that left them set would affect later tests, hence the ExpectReset calls.
class SqlTxnProbe : public NodeProbeSuite {
   protected:
    // The answer, or the error; `log` names the Raft log directory (shard files sit beside it).
    std::string Probe(const std::string& node, const std::string& raft_id, const std::string& shards,
                      const std::string& timeout, const std::string& markers, const std::string& log) {
        duckdb::Connection con(db);
        con.Query("SET murre_enable_test_probes=true");
        const auto d = certs_->path().string();
        // The node is always listed as its own single peer, so a probe under another name still
        // starts and leads its groups. As in any spliced SQL here, the arguments must hold no
        // single quote.
        auto r = con.Query("SELECT murre_raft_multiraft_http_runtime_sql_txn_node_probe('" + node + "', " + raft_id +
                           ", 'murre:127.0.0.1:1', '" + node + "=1=murre:127.0.0.1:1', 'tx', " + shards + ", '" + d +
                           "/n0.pem', '" + d + "/n0.key', '" + d + "/ca.pem', '" + (dir / log).string() + "', " +
                           timeout + ", '" + markers + "')");
        return r->HasError() ? r->GetError() : r->GetValue(0, 0).ToString();
    }

    // A fresh marker directory holding the given switches.
    std::string Markers(const std::string& name, std::initializer_list<const char*> switches) {
        const auto m = dir / name;
        fs::create_directories(m);
        // The files are empty, so this suits switches that work by merely existing. A switch whose
        // content matters has to be written by the test itself.
        for (const auto* s : switches) qm::testing::write_file(m / s, "");
        return m.string();
    }

    static void ExpectReset() {
        // Starts as true, so the check fails if the call leaves the flag untouched.
        bool active = true;
        duckdb::MurreMultiRaftDmlLiveConfigCopy(active);
        EXPECT_FALSE(active);
        EXPECT_FALSE(duckdb::MurreMultiRaftSqlMultiShardEnabled());
        EXPECT_EQ(duckdb::MurreMultiRaftSqlMultiShardCapabilityVersion(), 0u);
    }

    qm::testing::TempDir dir{"murre-sql-txn"};
    duckdb::DuckDB db{nullptr};
};

TEST(SqlTxnProbeText, StatementQuotesAndRowChecksum) {
    // Row i takes the id txn-row-i, the i-th key and value-i. A quote within a key is doubled, so
    // it's becomes 'it''s' and the literal does not end early.
    EXPECT_EQ(duckdb::MurreSqlTxnProbeStatement({"txn-key-3", "it's"}),
              "INSERT INTO orders(id, shard_key, value) VALUES ('txn-row-0', 'txn-key-3', 'value-0'), "
              "('txn-row-1', 'it''s', 'value-1')");
    // Vectors computed apart from this code (python3).
    EXPECT_EQ(duckdb::MurreSqlTxnRowChecksum({}), 14695981039346656037ULL);
    EXPECT_EQ(duckdb::MurreSqlTxnRowChecksum({{"a"}}), 620310408636712809ULL);
    // Covers a quote, an empty cell and two bytes above 0x7f. Where char is signed, such bytes
    // turn negative if they are widened without a cast, which would change the sum.
    EXPECT_EQ(duckdb::MurreSqlTxnRowChecksum({{"txn-row-0", "k'1", "value-0"}, {"", "\xc3\xa9", "x"}}),
              8041491149306091858ULL);
}

TEST_F(SqlTxnProbe, PlainAbortAndRollingUpgradeOutcomes) {
    struct Case {
        const char* name;
        std::initializer_list<const char*> switches;
        const char* expected;  // the answer up to the checksums
    };
    // The transaction is all or nothing: the two groups hold one row each or none at all.
    // `proposed` is true even for the aborted and the refused run, so it says that the write was
    // tried, not that it was committed.
    const Case cases[] = {
        {"plain",
         {},
         "ok,node=n0,raft_id=1,groups=2,proposed=true,aborted=false,fail_closed=false,rows=tx-g0:1|tx-g1:1"},
        {"abort",
         {"abort_txn_at_prepare"},
         "ok,node=n0,raft_id=1,groups=2,proposed=true,aborted=true,fail_closed=false,rows=tx-g0:0|tx-g1:0"},
        {"legacy",
         {"legacy_capability"},
         "ok,node=n0,raft_id=1,groups=2,proposed=true,aborted=false,fail_closed=true,rows=tx-g0:0|tx-g1:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = Markers(c.name, c.switches);
        // A log directory per case keeps the rows of the plain run out of the two cases that
        // expect none.
        const auto answer = Probe("n0", "1", "2", "30000", m, std::string("log-") + c.name);
        // If the answer is an error, the search finds nothing and substr returns the whole text,
        // so the mismatch shows the full error.
        EXPECT_EQ(answer.substr(0, answer.find(",checksums=")), c.expected) << answer;
        EXPECT_TRUE(fs::exists(fs::path(m) / "n0.ready"));
        // Checked after each case, since the aborted and the refused run must restore the switches
        // just as the successful one does.
        ExpectReset();
    }
    // A plain run with no marker directory reads no switch and still writes its rows.
    EXPECT_NE(Probe("n0", "1", "2", "30000", "", "log-quiet")
                  .find(",proposed=true,aborted=false,fail_closed=false,"
                        "rows=tx-g0:1|tx-g1:1,"),
              std::string::npos);
    EXPECT_EQ(read_file(dir / "legacy" / "fail_closed"), "n0\n");
    // The refusal has its own word here, whereas the aborted run records a text containing
    // "failed:".
    EXPECT_EQ(read_file(dir / "legacy" / "n0.dml_done"), "fail_closed\n");
    EXPECT_EQ(read_file(dir / "plain" / "n0.dml_start"), "initial\n");
    EXPECT_EQ(read_file(dir / "plain" / "n0.rows_visible"), "2\n");
    // The abort was refused at the participant's prepare, not taken as a success.
    EXPECT_NE(read_file(dir / "abort" / "n0.dml_done").find("failed:"), std::string::npos);
}

TEST_F(SqlTxnProbe, AHeldPhaseWaitsForItsRelease) {
    const auto m = Markers("hold", {});
    // Markers() could not set this up: it writes empty files, and this switch is read by its line.
    qm::testing::write_file(fs::path(m) / "hold_txn_phase", "\n");  // an empty line holds the commit
    // The probe blocks in the held commit, so it runs on another thread. `run` is declared after
    // `m` and its destructor waits for the probe, so `m` stays valid even if the assertion below
    // ends the test early.
    auto run = std::async(std::launch::async, [&] { return Probe("n0", "1", "3", "30000", m, "log-hold"); });
    const auto phase = fs::path(m) / "txn_phase";
    // Waits at most 800 * 25 ms = 20 s, which is less than the probe's 30 s time-out.
    for (int i = 0; i < 800 && !fs::exists(phase); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(phase));
    std::this_thread::sleep_for(100ms);
    // Rows may not be reported visible while the commit is held.
    EXPECT_FALSE(fs::exists(fs::path(m) / "n0.rows_visible"));
    qm::testing::write_file(fs::path(m) / "release_txn_phase", "");
    const auto answer = run.get();
    // The marker names the phase and the group at which the run stopped. Once released, the commit
    // must reach all three groups, not only the one named here.
    EXPECT_EQ(read_file(phase), "commit:tx-g0\n");
    EXPECT_NE(answer.find("rows=tx-g0:1|tx-g1:1|tx-g2:1,"), std::string::npos) << answer;
}

TEST_F(SqlTxnProbe, MembersThatNeverWriteWaitForTheRowsUntilTheDeadline) {
    // Verify-only on the coordinator, and a member that is not the coordinator, on empty shards.
    EXPECT_EQ(Probe("n0", "1", "2", "1500", Markers("verify", {"verify_only"}), "log-verify"),
              "Invalid Input Error: Multi-Raft SQL txn probe timed out on n0; proposed=false proposal_error=");
    // The node id n2 makes this member a non-coordinator, although its raft id is 1 and it is
    // alone in its peer list. It waits for rows that nobody writes. `proposal_error` is empty in
    // both runs because neither tried to write.
    EXPECT_EQ(Probe("n2", "1", "2", "1500", "", "log-other"),
              "Invalid Input Error: Multi-Raft SQL txn probe timed out on n2; proposed=false proposal_error=");
    ExpectReset();
}

TEST_F(SqlTxnProbe, RefusalsTouchNoFile) {
    const auto m = Markers("refused", {});
    const std::string invalid =
        "Invalid Input Error: murre_raft_multiraft_http_runtime_sql_txn_node_probe received invalid arguments";
    struct Case {
        const char* node;
        const char* raft_id;
        const char* shards;
        // Shard counts 1 and 17 are both refused, while other tests here run with 2 and 3. The
        // remaining rows each spoil the node id, the raft id or the time-out.
        const char* timeout;
    } cases[] = {{"n0", "1", "1", "1000"}, {"n0", "1", "17", "1000"},  {"../x", "1", "2", "1000"},
                 {"", "1", "2", "1000"},   {"n0", "0", "2", "1000"},   {"n0", "2147483648", "2", "1000"},
                 {"n0", "1", "2", "0"},    {"n0", "1", "2", "3600001"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + "/" + c.raft_id + "/" + c.shards + "/" + c.timeout);
        // A peer list naming this node, so that only the argument is wrong.
        duckdb::Connection con(db);
        con.Query("SET murre_enable_test_probes=true");
        const auto d = certs_->path().string();
        // Probe() is no use here, since it copies the node id into the peer list and a bad id
        // would then spoil two arguments at once.
        auto r = con.Query(std::string("SELECT murre_raft_multiraft_http_runtime_sql_txn_node_probe('") + c.node +
                           "', " + c.raft_id + ", 'murre:127.0.0.1:1', 'n0=1=murre:127.0.0.1:1', 'tx', " + c.shards +
                           ", '" + d + "/n0.pem', '" + d + "/n0.key', '" + d + "/ca.pem', '" +
                           (dir / "log-refused").string() + "', " + c.timeout + ", '" + m + "')");
        EXPECT_EQ(r->HasError() ? r->GetError() : r->GetValue(0, 0).ToString(), invalid);
    }
    {
        // Another probe holds the process-wide DML switches: refused at once.
        duckdb::MurreProbeDmlLease other("other probe");
        // The arguments are valid this time, so the lease held by `other` is the only reason for
        // the refusal.
        EXPECT_EQ(Probe("n0", "1", "2", "1000", m, "log-refused"),
                  "Invalid Input Error: murre_raft_multiraft_http_runtime_sql_txn_node_probe refused: another "
                  "multi-Raft probe holds the process-wide DML switches");
    }
    // These checks follow both kinds of refusal, so the argument check and the lease must both
    // come before the first marker or log file is created.
    EXPECT_TRUE(fs::is_empty(m));
    // "../x" as a marker prefix would have written its file here, outside the marker directory.
    EXPECT_FALSE(fs::exists(dir / "x.ready"));
    EXPECT_FALSE(fs::exists(dir / "log-refused"));
    // `other` has gone out of scope by now, and neither it nor the refused runs may leave a switch
    // set.
    ExpectReset();
}

}  // namespace
