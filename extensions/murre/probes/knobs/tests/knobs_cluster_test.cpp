// The knobs on a single-node cluster served in this process: the target-group starts and the Raft
// listener, the batch knobs and the append probe consumed by the real apply path, and the
// authorization-revision model written by typed mutations.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/testing/free_port.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/cluster/group_identity.hpp"
#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/loader/node/murre_node_loader.hpp"

namespace {

namespace fs = std::filesystem;
// Used both in ATTACH and in the probe calls, so rows appended through a probe land in the scope
// that c.main.t reads.
constexpr const char* kCatalog = "00000000-0000-4000-8000-000000000042";

int FreePort() {
    return qm::testing::FreeLoopbackPort();
}

// The number after "key=" in a key=value text.
long Field(const std::string& text, const std::string& key) {
    // The leading comma anchors the key to a whole field, so "completed" does not match inside
    // "persistence_completed". It also means that the first field of a text is not found.
    auto at = text.find("," + key + "=");
    // The extra 2 skips the comma and the equals sign: for "accepted" that is 8 + 2 = 10
    // characters. std::stol stops at the first non-digit, so "2,rejected=0" gives 2. A missing key
    // gives -1, which a test expecting 0 can tell from a real zero.
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 2));
}

// Gives a test its own in-memory database, a one-node cluster served from it, and table t attached
// through that node as c.main.t. GoogleTest builds a new fixture object for each test, so counters
// kept per database or server start afresh.
class knobs_cluster : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        duckdb::MurreInstallClusterNodeServices();
        duckdb::MurreInstallNodeTestSeam();
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the path, so leftovers are removed before the directory is made.
        dir = fs::temp_directory_path() / ("murre-knobs-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto certs = (dir / "certs").string();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its certificates.
        ASSERT_EQ(std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + certs).c_str()), 0);
        // The same uri is the address served, the node's own entry in the peer list, the ATTACH
        // target and the first argument of many probes.
        uri = "murre:127.0.0.1:" + std::to_string(FreePort());
        con = std::make_unique<duckdb::Connection>(db);
        Ok("SET murre_enable_test_probes = true");
        // The peer list holds this node alone, so the group needs no other voter. ServeOptions is
        // virtual and is called from SetUp rather than from a constructor, so a derived fixture's
        // override takes effect.
        Ok("FROM murre_cluster_serve('" + uri +
           "', token := 'token1', node_id := 'n0', role := 'voter', peers := 'n0=" + uri +
           "', group_id := 'g1', raft_log_dir := '" + (dir / "log").string() + "', cert_file := '" + certs +
           "/n0.pem', key_file := '" + certs + "/n0.key', client_ca_file := '" + certs +
           "/ca.pem', require_client_cert := true" + ServeOptions() + ")");
        // The server requires a client certificate, so the attachment presents its own pair, n1,
        // signed for the same ca.pem. Catalog id and tenant '7' have to match what the probe calls
        // pass.
        Ok("ATTACH '" + uri + "' AS c (TYPE murre, TOKEN 'token1', cert_file '" + certs + "/n1.pem', key_file '" +
           certs + "/n1.key', client_ca_file '" + certs + "/ca.pem', catalog_id '" + kCatalog + "', tenant_id '7')");
        Ok("CREATE TABLE c.main.t (id BIGINT, value VARCHAR)");
    }

    // Runs after a failed test as well, so the next test in this process does not inherit its
    // files.
    void TearDown() override {
        con.reset();
        fs::remove_all(dir);
    }

    // Further murre_cluster_serve arguments, each with its leading comma.
    virtual std::string ServeOptions() { return ""; }

    // Asks until the answer holds `part`, for at most `seconds`; the last answer.
    std::string Await(const std::string& sql, const std::string& part, int seconds = 30) {
        // The query is asked once before the deadline is looked at. Running out of time is no
        // failure here: the last answer goes back to the caller, whose own expectation then
        // reports it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        auto answer = One(sql);
        while (answer.find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            answer = One(sql);
        }
        return answer;
    }
    // Asks until the number answered reaches `at_least`, for at most `seconds`; the last number.
    long AwaitNumber(const std::string& sql, long at_least, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The query has to answer a number. std::stol throws on other text, including the error
        // message that One returns for a failed query.
        auto number = std::stol(One(sql));
        while (number < at_least && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            number = std::stol(One(sql));
        }
        return number;
    }
    // Expected to answer "ok," and the group's Raft id. Tests use it both to create a catalog
    // group and to bring a hibernated one back.
    std::string Ensure(const std::string& catalog_group) {
        return One("SELECT murre_ensure_catalog_group_probe('" + uri + "', '" + catalog_group + "')");
    }

    // Reads the first column of the first row as text, so a boolean query answers "true" or
    // "false", which Await can search for. A failed query is recorded without ending the test, and
    // its error text is returned in place of a value.
    std::string One(const std::string& sql) {
        auto result = con->Query(sql);
        EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    }
    // The fatal assertion leaves this helper alone; a calling test body goes on with the failure
    // recorded.
    void Ok(const std::string& sql) {
        auto result = con->Query(sql);
        ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
    }
    // Records no failure itself. The "answered " prefix marks a statement that unexpectedly
    // succeeded, so the caller's search for an error text misses and the test fails with what was
    // returned.
    std::string Error(const std::string& sql) {
        auto result = con->Query(sql);
        return result->HasError() ? result->GetError() : "answered " + result->ToString();
    }
    // A lone proposal goes at once: entries that should share a batch queue behind one whose apply
    // is held, and wait out the coalescing window together.
    void QueueBehindAHeldEntry() {
        // The window is in microseconds, 200 ms here, while the hold below is in milliseconds.
        // Both are set before the entry starts, as an entry applied before the hold is armed would
        // pass without pausing.
        Ok("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 200000)");
        Ok("SELECT murre_target_group_apply_hold_probe('g1', 1000)");
        // The start returns while the append is still in progress. count=1 means that this has to
        // be the first asynchronous start of the test. The entry writes a row with id 1, which is
        // why callers filter their row counts by id.
        EXPECT_EQ(One("SELECT murre_serial_epoch_append_start_probe('" + uri + "', '" + kCatalog +
                      "', '7', 'g1', 'main', 't', 'busy', 1, 'v', '')"),
                  "started,group=g1,operation=direct_append_chunk,count=1");
        const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Until entered=1 shows, the entry may not have reached its pause, and whatever a caller
        // queued could be applied ahead of it.
        while (One("SELECT murre_target_group_apply_hold_status()").find("entered=1") == std::string::npos &&
               std::chrono::steady_clock::now() < held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Every child gets the tenant and catalog of the attached table; "" leaves one element empty.
    std::string Append(int count, int first_id, const std::string& hole = "'x'") {
        std::string catalogs, tenants;
        for (int i = 0; i < count; ++i) {
            catalogs += std::string(i ? "," : "") + "'" + kCatalog + "'";
            // The default 'x' stands for no hole. Otherwise the last child's tenant is replaced: a
            // count of 2 with hole NULL yields the list ['7',NULL], so the first child still has a
            // complete scope.
            tenants += std::string(i ? "," : "") + (i == count - 1 ? (hole == "'x'" ? "'7'" : hole) : "'7'");
        }
        // The last two arguments are the number of children and the id of the first row; ids run
        // upwards from there, so (2, 100) writes rows 100 and 101.
        return "SELECT murre_replicated_batch_append_probe('__base__', [" + catalogs + "], [" + tenants +
               "], 'main', 't', " + std::to_string(count) + ", " + std::to_string(first_id) + ")";
    }

    // Declared before con, so the connection is destroyed first if SetUp or TearDown did not get
    // to release it. A null path makes the database in-memory.
    duckdb::DuckDB db{nullptr};
    std::unique_ptr<duckdb::Connection> con;
    fs::path dir;
    std::string uri;
};

TEST_F(knobs_cluster, TargetGroupStartsAreCountedAndTheListenerStops) {
    EXPECT_EQ(One("SELECT murre_target_group_async_probe_status('" + uri + "')"),
              "started=0,completed=0,last_group=,last_operation=,last=");
    // An empty group is refused with an answer, not an SQL error, and takes no number: the next
    // start is still count=1.
    EXPECT_EQ(One("SELECT murre_target_group_read_barrier_start_probe('" + uri + "', '')"), "target_group_required");
    EXPECT_EQ(One("SELECT murre_target_group_read_barrier_start_probe('" + uri + "', 'g1')"),
              "started,group=g1,operation=read_barrier,count=1");
    // This probe reports an empty group as an SQL error instead. It is not counted either, since
    // the append after it gets count=2.
    EXPECT_NE(
        Error("SELECT murre_target_group_direct_cas_start_probe('" + uri + "','c','t','','main','t','r1',1,'a','b','')")
            .find("ReplicatedEntry group_id must not be empty"),
        std::string::npos);
    // The count is shared by the different operations: the read barrier was 1, this append is 2.
    EXPECT_EQ(One("SELECT murre_serial_epoch_append_start_probe('" + uri + "', '" + kCatalog +
                  "', '7', 'g1', 'main', 't', 'r9', 100, 'v', '')"),
              "started,group=g1,operation=direct_append_chunk,count=2");
    // Stopped last, so that the starts above were made with the listener still up.
    EXPECT_EQ(One("SELECT murre_target_group_stop_raft_listener_probe('" + uri + "')"), "stopped");
}

TEST_F(knobs_cluster, TheBatchKnobsAndTheAppendProbeReachTheApplyPath) {
    // The window is echoed back for 1 and for 1000000 microseconds, a range from one microsecond
    // to a full second.
    EXPECT_EQ(One("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 1)"),
              "group=__base__,window_us=1");
    EXPECT_EQ(One("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 1000000)"),
              "group=__base__,window_us=1000000");
    // Brought down to 1 ms so that the appends below do not wait out the one-second window set
    // just before.
    Ok("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 1000)");

    // The first 38 characters end inside the name of the p50 field, which leaves out the measured
    // times that differ from run to run.
    EXPECT_EQ(One(Append(2, 100)).substr(0, 38), "ok,count=2,accepted=2,rejected=0,p50_u");
    EXPECT_EQ(One("SELECT string_agg(id || ':' || value, ',' ORDER BY id) FROM c.main.t"),
              "100:after_100,101:after_101");

    // A refused call submits nothing.
    EXPECT_NE(Error(Append(2, 200, "''")).find("batch append probe child scope must not be empty"), std::string::npos);
    // A NULL element must be refused like an empty string, not skipped or taken as a default.
    EXPECT_NE(Error(Append(2, 200, "NULL")).find("batch append probe child scope must not be empty"),
              std::string::npos);
    // The first child of both refused calls had a complete scope, so an unchanged count shows that
    // the scopes are checked before anything is submitted.
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t"), "2");

    // An injected child refusal is counted as rejected, and a rejected child writes no row.
    EXPECT_EQ(One("SELECT murre_replicated_batch_child_rejection_probe(1)"), "batch_child_rejections=1");
    auto answer = One(Append(2, 300));
    const auto accepted = Field(answer, "accepted"), rejected = Field(answer, "rejected");
    EXPECT_GE(rejected, 1) << answer;
    // The sum may stay below 2: a child turned away with the retry text counts neither as accepted
    // nor as rejected.
    EXPECT_LE(accepted + rejected, 2) << answer;
    // Compared with the reported number instead of a constant, because how many children were
    // accepted can vary. The filter leaves out rows 100 and 101.
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id >= 300"), std::to_string(accepted));
}

TEST_F(knobs_cluster, TheCommitHoldKeepsABatchFromCommittingUntilReleased) {
    // A path prefix, not a file: the held batch announces itself by creating hold.entered and goes
    // on once hold.release exists.
    const auto hold = (dir / "hold").string();
    EXPECT_EQ(One("SELECT murre_replicated_batch_commit_hold_probe('" + hold + "')"), "batch_commit_hold=armed");
    QueueBehindAHeldEntry();
    // The append blocks until its batch commits, so it needs its own thread and connection.
    // std::launch::async matters: a deferred task would start at get(), and the wait for the
    // .entered file would run out.
    auto insert = std::async(std::launch::async, [&] {
        duckdb::Connection writer(db);
        return writer.Query(Append(2, 700))->HasError();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(hold + ".entered") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(hold + ".entered"));
    // A future still pending after 200 ms shows that the call does not return while the commit is
    // held; without this check, a hold that merely announced itself would pass.
    EXPECT_EQ(insert.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the append is waited for.
    std::ofstream(hold + ".release") << "go\n";
    EXPECT_FALSE(insert.get());
    EXPECT_EQ(One("SELECT murre_replicated_batch_commit_hold_probe('')"), "batch_commit_hold=off");
    // The filter leaves out row 1, written by the entry that QueueBehindAHeldEntry started.
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id >= 700"), "2");
}

TEST_F(knobs_cluster, TheRevisionModelAdvancesOneBatchAtATime) {
    auto setup = "SELECT murre_authorization_revision_setup_probe('" + uri + "', '" + kCatalog +
                 "', '7', 'auth', 'rev', 'audit', 'setup', 'g1', '')";
    EXPECT_EQ(One(setup), "ok,schema=1,revision_table=1,audit_table=1,seed=1");
    // The number passed is the revision the caller believes the table holds. An accepted batch
    // raises it by one, so the calls below pass 0, 1 and 2.
    auto batch = [&](const std::string& id, int revision) {
        return One("SELECT murre_authorization_revision_batch_probe('" + uri + "', '" + kCatalog +
                   "', '7', 'auth', 'rev', 'audit', '" + id + "', " + std::to_string(revision) + ", 'g1', '')");
    };
    EXPECT_EQ(batch("b0", 0).substr(0, 3), "ok,");
    EXPECT_EQ(batch("b1", 1).substr(0, 3), "ok,");
    // A revision the table does not hold fails as a whole.
    EXPECT_NE(batch("bx", 7).find("old-row%20precondition%20failed"), std::string::npos);
    // That revision 2 is still accepted shows that the refused batch did not advance the table.
    EXPECT_EQ(batch("b2", 2).substr(0, 3), "ok,");

    // The group's catalog: the rows, and the request ledger of the ordered epoch.
    const auto catalog = duckdb::MurrePhysicalCatalogNameForGroup("g1");
    // The physical schema name is derived from catalog, tenant and schema together, and is quoted
    // because it is used as an identifier in the queries below.
    const auto schema =
        catalog + ".\"" + duckdb::MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", "auth") + "\"";
    // Three accepted batches leave three rows each, so the ids run to 9; a row from the refused
    // batch would break the sequence.
    EXPECT_EQ(One("SELECT string_agg(id::VARCHAR, ',' ORDER BY id) FROM " + schema + ".audit"), "1,2,3,4,5,6,7,8,9");
    // Ids 7 to 9 belong to the third batch. It was called with revision 2 and raised it to 3, and
    // its rows carry the new number.
    EXPECT_EQ(One("SELECT value FROM " + schema + ".audit WHERE id = 7"), "revision_3_insert_1");
    EXPECT_EQ(One("SELECT revision FROM " + schema + ".rev"), "3");
    const auto ledger = catalog + ".murre_internal.";
    const std::string epoch = "jseq:t144-authorization-watermark";
    // Request ids have the form epoch:sequence, and the epoch itself contains a colon, so the
    // sequence is the third part. The cast gives numeric order; as text, 10 would sort before 2.
    // An unbroken run to 13 shows that the refused batch left no gap.
    EXPECT_EQ(One("SELECT string_agg(split_part(request_id, ':', 3), ',' ORDER BY split_part(request_id, ':', 3)::INT) "
                  "FROM " +
                  ledger + "result_cache WHERE starts_with(request_id, '" + epoch +
                  ":') "
                  "AND outcome_code = 'ok'"),
              "1,2,3,4,5,6,7,8,9,10,11,12,13");
    // The watermark has to equal the highest sequence in the result cache, 13.
    EXPECT_EQ(One("SELECT request_sequence FROM " + ledger + "dedup_watermark WHERE request_epoch = '" + epoch + "'"),
              "13");
    // The refused batch is recorded as refused and took no sequence.
    EXPECT_EQ(One("SELECT string_agg(request_id || '=' || outcome_code, ',' ORDER BY request_id) FROM " + ledger +
                  "result_cache WHERE request_id IN ('b0', 'b1', 'bx', 'b2')"),
              "b0=ok,b1=ok,b2=ok,bx=precondition_failed");
}

TEST_F(knobs_cluster, ActivationKnobsAnswerFromTheRunningGroup) {
    EXPECT_EQ(One("SELECT murre_group_runtime_mutex_hold_probe('g1', 10)"), "group=g1,hold_ms=10,generation=1");
    // Read once without polling: the 10 ms hold is expected to have been entered and finished by
    // the time this status answers.
    EXPECT_EQ(One("SELECT murre_group_runtime_mutex_hold_status()"),
              "group=g1,hold_ms=10,generation=1,entered=1,completed=1");
    // Zero injects no failure; the answer also reports the count set before, which is 0 in a new
    // fixture.
    EXPECT_EQ(One("SELECT murre_proposal_worker_flush_failure_probe('__base__', 0)"),
              "proposal_worker_flush_failures=0,previous=0");
    EXPECT_EQ(One("SELECT murre_read_lease_proof_probe('g1')"), "leader=true,term=1,fresh=true");
    EXPECT_EQ(One("SELECT murre_group_runtime_registered_probe('g1')"), "true");
    // An empty group name is refused by an answer, so One sees ordinary text and not an error.
    EXPECT_EQ(One("SELECT murre_preferred_leader_convergence_hold_probe('', true)"), "invalid_catalog_group");
    // This node was served without live DML routing, so the well-formed request is expected to be
    // rejected with that reason.
    EXPECT_EQ(One("SELECT murre_multiraft_grouped_table_reconcile_probe('7', '" + std::string(kCatalog) +
                  "', 'main', 't', 'value', 2, 1)"),
              "code=rejected,reason=live DML routing is disabled for this runtime activation");
    EXPECT_EQ(One("SELECT murre_dedup_default_append_probe('" + std::string(kCatalog) +
                  "', '7', 'main', 't', 's', 'dd1', 900, 'v')"),
              "ok");
    // The same request id and row are sent again. The repeat must answer ok like the first call,
    // while the count below stays at 1 because it writes no second row.
    EXPECT_EQ(One("SELECT murre_dedup_default_append_probe('" + std::string(kCatalog) +
                  "', '7', 'main', 't', 's', 'dd1', 900, 'v')"),
              "ok");
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id = 900"), "1");
}

TEST_F(knobs_cluster, TheApplyHoldsAreConsumedOnceByATypedInsert) {
    // The apply hold and the precommit hold keep separate generations, so both answer 1 although
    // they are armed one after the other.
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_probe('g1', 50)"),
              "group=g1,hold_ms=50,armed=true,generation=1");
    EXPECT_EQ(One("SELECT murre_target_group_precommit_hold_probe('g1', 50)"),
              "group=g1,hold_ms=50,armed=true,generation=1");
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    // The first insert has used up both holds, so this one passes them. Had it paused as well,
    // entered and completed would read 2 below.
    Ok("INSERT INTO c.main.t VALUES (2, 'b')");
    // No polling is needed: the inserts have returned, so the entries that passed through the
    // holds are already applied.
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_status()"),
              "group=g1,hold_ms=50,armed=false,generation=1,entered=1,completed=1");
    EXPECT_EQ(One("SELECT murre_target_group_precommit_hold_status()"),
              "group=g1,hold_ms=50,armed=false,active=false,generation=1,entered=1,completed=1");
}

TEST_F(knobs_cluster, TheLedgerProbeCountsWhatTypedWritesLeftInTheGroupsCatalog) {
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    Ok("INSERT INTO c.main.t VALUES (2, 'b')");
    const auto base = One("SELECT murre_physical_catalog_ledger_probe('__base__')");
    // '__base__' and 'g1' name the same group on this node. The two answers are equal only if no
    // write happens between the reads, so keep these lines together.
    EXPECT_EQ(base, One("SELECT murre_physical_catalog_ledger_probe('g1')"));
    // rfind with position 0 tests whether the text starts with the given prefix.
    EXPECT_EQ(base.rfind("result_rows=", 0), 0u) << base;
    // Finding nothing is the expected outcome: after two typed inserts, the applied index must
    // have moved off zero.
    EXPECT_EQ(base.find("applied_index=0,"), std::string::npos) << base;
    EXPECT_NE(Error("SELECT murre_physical_catalog_ledger_probe('no-such-group')")
                  .find("physical catalog ledger probe cannot acquire group no-such-group"),
              std::string::npos);
}

TEST_F(knobs_cluster, AnInjectedApplyFailureFailsTheNextWrite) {
    // A write that succeeds first shows that the later error comes from the injected failure and
    // not from a broken setup.
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    EXPECT_EQ(One("SELECT murre_multiraft_apply_failure_probe(1)"), "apply_failures=1");
    const auto error = Error("INSERT INTO c.main.t VALUES (2, 'b')");
    EXPECT_NE(error.find("injected%20committed%20replicated-entry%20apply"), std::string::npos) << error;
}

TEST_F(knobs_cluster, ReArmingDuringAPauseStartsANewGenerationAndTheOldPauseEndsUncounted) {
    // The pause has to outlast the polling and the second arming below; 1500 ms leaves room for
    // both.
    Ok("SELECT murre_target_group_apply_hold_probe('g1', 1500)");
    auto insert = std::async(std::launch::async, [&] {
        duckdb::Connection writer(db);
        return writer.Query("INSERT INTO c.main.t VALUES (1, 'a')")->HasError();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (One("SELECT murre_target_group_apply_hold_status()").find("entered=1") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Armed for a group that the insert does not touch, so nothing can consume the new hold and
    // its counters must stay at zero.
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_probe('other', 5)"),
              "group=other,hold_ms=5,armed=true,generation=2");
    // The insert still succeeds: replacing the hold affects the pause, not the write caught in it.
    EXPECT_FALSE(insert.get());
    // The insert entered under generation 1. Its end must not be added to generation 2, or
    // completed would read 1 with entered at 0.
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_status()"),
              "group=other,hold_ms=5,armed=true,generation=2,entered=0,completed=0");
}

TEST_F(knobs_cluster, ResidencyChangesConsumeTheHibernationAndCatalogGroupHolds) {
    // Derived from the base group and the catalog group's name. The hibernation hold is armed by
    // this Raft id, whereas the reactivation and ready holds below take the plain name "sales".
    const auto rid = duckdb::MurreCatalogGroupRaftIdFor("g1", "sales");
    EXPECT_EQ(Ensure("sales"), "ok," + rid);
    EXPECT_EQ(One("SELECT murre_group_hibernation_hold_probe('" + rid + "', 100)"),
              "group=" + rid + ",hold_ms=100,armed=true,generation=1");
    EXPECT_EQ(One("SELECT murre_set_catalog_group_residency_probe('" + uri + "', 'sales', 1000, false)").substr(0, 3),
              "ok,");
    // Polled, because the residency change may answer before the hibernation it causes has passed
    // the hold.
    EXPECT_EQ(Await("SELECT murre_group_hibernation_hold_status()", "completed=1"),
              "group=" + rid + ",hold_ms=100,armed=false,generation=1,entered=1,completed=1");
    EXPECT_EQ(
        Await("SELECT hibernated FROM murre_multiraft_runtime_status() WHERE raft_group_id = '" + rid + "'", "true"),
        "true");

    // Bringing it back re-activates it, then waits for it to be ready.
    EXPECT_EQ(One("SELECT murre_catalog_group_reactivation_hold_probe('sales', 100)"),
              "catalog_group=sales,hold_ms=100,armed=true,generation=1");
    EXPECT_EQ(One("SELECT murre_catalog_group_ready_hold_probe('sales', 100)"),
              "catalog_group=sales,hold_ms=100,armed=true,generation=1");
    // Arming for another group and then for sales again shows that the generation counts armings,
    // not groups: 1, 2, 3. The last arming decides which group is held.
    EXPECT_EQ(One("SELECT murre_catalog_group_ready_hold_probe('other', 100)"),
              "catalog_group=other,hold_ms=100,armed=true,generation=2");
    EXPECT_EQ(One("SELECT murre_catalog_group_ready_hold_probe('sales', 100)"),
              "catalog_group=sales,hold_ms=100,armed=true,generation=3");
    // The group is hibernated at this point, so this call passes through both holds before it
    // answers. That is why the two statuses below are read without polling.
    EXPECT_EQ(Ensure("sales"), "ok," + rid);
    EXPECT_EQ(One("SELECT murre_catalog_group_reactivation_hold_status()"),
              "catalog_group=sales,hold_ms=100,armed=false,generation=1,entered=1,completed=1");
    EXPECT_EQ(One("SELECT murre_catalog_group_ready_hold_status()"),
              "catalog_group=sales,hold_ms=100,armed=false,generation=3,entered=1,completed=1");
    EXPECT_EQ(One("SELECT state FROM murre_multiraft_runtime_status() WHERE raft_group_id = '" + rid + "'"), "running");
}

// A path paused by a long hold goes on as soon as the hold is disarmed or armed again, well before
// the pause would have ended, and the pause so ended is not counted as completed.
TEST_F(knobs_cluster, DisarmingAHoldEndsItsPause) {
    using Clock = std::chrono::steady_clock;
    const auto rid = duckdb::MurreCatalogGroupRaftIdFor("g1", "sales");
    ASSERT_EQ(Ensure("sales"), "ok," + rid);
    const auto residency = [&](bool resident) {
        return "SELECT murre_set_catalog_group_residency_probe('" + uri + "', 'sales', 1000, " +
               (resident ? "true" : "false") + ")";
    };
    // One hold and the statements that drive it: arm sets it, path is the statement that runs into
    // it, entered turns true once path is paused, disarm lifts it, and done turns true once the
    // paused work has taken effect. hold_ms is the full length of the pause.
    struct Case {
        std::string name, arm, path, entered, disarm, done;
        long hold_ms;
    };
    // The order matters: the hibernation case leaves sales hibernated, which is the state the
    // reactivation case needs. The inserted row belongs to the commit delay case alone, so its
    // done query expects exactly one row.
    const std::vector<Case> cases = {
        {"hibernation", "SELECT murre_group_hibernation_hold_probe('" + rid + "', 30000)", residency(false),
         "SELECT murre_group_hibernation_hold_status() LIKE '%entered=1%'",
         "SELECT murre_group_hibernation_hold_probe('', 0)",
         "SELECT hibernated FROM murre_multiraft_runtime_status() WHERE raft_group_id = '" + rid + "'", 30000},
        {"reactivation", "SELECT murre_catalog_group_reactivation_hold_probe('sales', 30000)",
         "SELECT murre_ensure_catalog_group_probe('" + uri + "', 'sales') LIKE 'ok,%'",
         "SELECT murre_catalog_group_reactivation_hold_status() LIKE '%entered=1%'",
         "SELECT murre_catalog_group_reactivation_hold_probe('', 0)",
         "SELECT NOT hibernated FROM murre_multiraft_runtime_status() WHERE raft_group_id = '" + rid + "'", 30000},
        {"commit delay", "SELECT murre_replicated_apply_commit_delay_probe(6000)",
         "INSERT INTO c.main.t VALUES (1, 'a')",
         "SELECT murre_replicated_apply_commit_delay_active_probe() = 'active=true'",
         "SELECT murre_replicated_apply_commit_delay_probe(0)", "SELECT count(*) = 1 FROM c.main.t WHERE id = 1", 6000},
    };
    for (auto& c : cases) {
        if (c.name == "reactivation") {
            // The group comes back from hibernation through the held reactivation.
            ASSERT_EQ(
                Await("SELECT hibernated FROM murre_multiraft_runtime_status() WHERE raft_group_id = '" + rid + "'",
                      "true"),
                "true");
        }
        One(c.arm);
        // Read before the path starts, so the time measured at the end covers the whole pause and
        // the limit cannot be met by a pause that ran its full length.
        const auto armed = Clock::now();
        // The path blocks while it is held, so it runs on its own connection and leaves con free
        // for polling and disarming. It returns the error text, so a failed path shows its reason
        // in the assertion.
        auto path = std::async(std::launch::async, [&] {
            duckdb::Connection other(db);
            auto result = other.Query(c.path);
            return result->HasError() ? result->GetError() : std::string("ran");
        });
        // Disarming before the path is paused would let it run straight through and prove nothing
        // about ending a pause.
        ASSERT_EQ(Await(c.entered, "true"), "true") << c.name;
        One(c.disarm);
        EXPECT_EQ(path.get(), "ran") << c.name;
        // Still polled after the path has returned, as its statement may answer before the effect
        // shows, as with hibernation.
        EXPECT_EQ(Await(c.done, "true"), "true") << c.name;
        EXPECT_LT(Clock::now() - armed, std::chrono::milliseconds(c.hold_ms)) << c.name;
    }
    // Field gives -1 for a missing key, so 0 shows both that the counter is reported and that the
    // shortened pause was not added to it.
    EXPECT_EQ(Field(One("SELECT murre_group_hibernation_hold_status()"), "completed"), 0);
    EXPECT_EQ(Field(One("SELECT murre_catalog_group_reactivation_hold_status()"), "completed"), 0);
}

TEST_F(knobs_cluster, TheInternalTableHoldPausesTheFirstInitialisationOfAGroupsCatalog) {
    const auto rid = duckdb::MurreCatalogGroupRaftIdFor("g1", "stock");
    // The physical catalog name follows from the group's Raft id, so the hold can be armed before
    // the group exists.
    const auto catalog = duckdb::MurrePhysicalCatalogNameForGroup(rid);
    EXPECT_EQ(One("SELECT murre_replicated_internal_table_init_hold_probe('" + rid + "', 300)"),
              "group=" + rid + ",catalog=" + catalog + ",hold_ms=300,armed=true,generation=1");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Ensure("stock"), "ok," + rid);
    // A lower bound is enough: creating the group cannot take less than the 300 ms pause if its
    // initialisation really waited.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    const auto status = One("SELECT murre_replicated_internal_table_init_hold_status()");
    // The text is cut before the counters, because the number of times initialisation enters the
    // hold is not fixed.
    EXPECT_EQ(status.substr(0, status.find(",entered=")),
              "catalog=" + catalog + ",hold_ms=300,armed=false,generation=1");
    EXPECT_GE(Field(status, "entered"), 1) << status;
    // Whatever the number of entries, they must all have finished by now; together with active=0
    // below, this shows that no thread is left in the hold.
    EXPECT_EQ(Field(status, "completed"), Field(status, "entered")) << status;
    EXPECT_EQ(Field(status, "active"), 0) << status;
}

TEST_F(knobs_cluster, ASnapshotConsumesTheMaterializationHold) {
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    EXPECT_EQ(One("SELECT murre_group_snapshot_materialization_hold_probe('g1', 200)"), "armed,group=g1,hold_ms=200");
    // The snapshot runs in the background, so its progress is followed through the status queries.
    EXPECT_EQ(One("SELECT murre_target_group_snapshot_start_probe('" + uri + "', 'g1')"),
              "started,group=g1,operation=create_snapshot,count=1");
    // The commas on both sides are needed: the same status also has a persistence_completed field,
    // which a bare "completed=1" would match.
    const auto status = Await("SELECT murre_group_snapshot_materialization_status()", ",completed=1,");
    EXPECT_EQ(status.rfind("group=g1,armed=0,entered=1,completed=1,", 0), 0u) << status;
    EXPECT_GT(Field(status, "materialized_bytes"), 0) << status;
    // The snapshot then waits in its persistence hold until released.
    const auto parked = dir / "log" / ".murre-snapshot-persistence-hold";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(parked) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(parked));
    std::ofstream(dir / "log" / ".murre-snapshot-persistence-release") << "go\n";
    // The start counts as completed only after persistence, so this is asked after the release
    // file is written; before that it would wait in vain.
    const auto done = Await("SELECT murre_target_group_async_probe_status('" + uri + "')", ",completed=1,");
    EXPECT_EQ(done.rfind("started=1,completed=1,last_group=g1,last_operation=create_snapshot,last=ok,g1,", 0), 0u)
        << done;
    const auto persisted = One("SELECT murre_group_snapshot_materialization_status()");
    EXPECT_NE(persisted.find(",persistence_armed=0,persistence_entered=1,persistence_completed=1,"), std::string::npos)
        << persisted;
}

TEST_F(knobs_cluster, ArmingTheMaterializationHoldAgainLetsTheHeldSnapshotGoOn) {
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    // Ten seconds is far longer than the steps below need, so finishing under it can be put down
    // to the second arming.
    EXPECT_EQ(One("SELECT murre_group_snapshot_materialization_hold_probe('g1', 10000)"),
              "armed,group=g1,hold_ms=10000");
    const auto armed = std::chrono::steady_clock::now();
    EXPECT_EQ(One("SELECT murre_target_group_snapshot_start_probe('" + uri + "', 'g1')"),
              "started,group=g1,operation=create_snapshot,count=1");
    // Arming again before the snapshot has entered would replace the hold without ever testing a
    // pause in progress.
    Await("SELECT murre_group_snapshot_materialization_status()", ",entered=1,");
    // Armed for another group: neither this snapshot's materialization nor its persistence waits.
    One("SELECT murre_group_snapshot_materialization_hold_probe('other', 10000)");
    const auto done = Await("SELECT murre_target_group_async_probe_status('" + uri + "')", ",completed=1,");
    EXPECT_EQ(done.rfind("started=1,completed=1,last_group=g1,last_operation=create_snapshot,last=ok,g1,", 0), 0u)
        << done;
    EXPECT_LT(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(10000));
    // The interrupted pause is not counted, and the new hold for "other" has met no snapshot.
    EXPECT_EQ(Field(One("SELECT murre_group_snapshot_materialization_status()"), "completed"), 0);
}

TEST_F(knobs_cluster, ANinthStartWhileEightAreBusyIsRefused) {
    // The first entry's apply pauses; the seven behind it wait for it.
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_probe('g1', 3000)"),
              "group=g1,hold_ms=3000,armed=true,generation=1");
    // All eight starts and the two checks after them have to fit into the 3000 ms pause. Request
    // ids and row ids differ from one start to the next, so none is taken as a repeat of another.
    for (int i = 1; i <= 8; ++i) {
        EXPECT_EQ(One("SELECT murre_serial_epoch_append_start_probe('" + uri + "', '" + kCatalog + "', '7', 'g1', " +
                      "'main', 't', 'busy" + std::to_string(i) + "', " + std::to_string(i) + ", 'v', '')"),
                  "started,group=g1,operation=direct_append_chunk,count=" + std::to_string(i));
    }
    // The limit covers different operations together: eight appends are enough to turn away a read
    // barrier.
    EXPECT_EQ(One("SELECT murre_target_group_read_barrier_start_probe('" + uri + "', 'g1')"), "probe_overloaded,max=8");
    // Confirms that all eight were still unfinished when the ninth was refused, so the refusal
    // came from the limit being reached.
    EXPECT_EQ(Field(One("SELECT murre_target_group_async_probe_status('" + uri + "')"), "completed"), 0);
    const auto status = Await("SELECT murre_target_group_async_probe_status('" + uri + "')", ",completed=8,");
    // The refused start leaves no trace: started stays at 8 and the last operation is still the
    // append.
    EXPECT_EQ(status.rfind("started=8,completed=8,last_group=g1,last_operation=direct_append_chunk,last=ok", 0), 0u)
        << status;
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t"), "8");
}

// Children of one scope carry ordered request ids of one epoch: while one of them is pending, the
// group refuses the others with the serial-epoch retry text, and they count neither accepted nor
// rejected. The child with sequence 0 has no ordered identity and is always taken.
TEST_F(knobs_cluster, ChildrenOfOneScopeShareOneSerialEpoch) {
    const auto hold = (dir / "hold").string();
    Ok("SELECT murre_replicated_batch_commit_hold_probe('" + hold + "')");
    // The children taken reach one apply batch, which the hold stops.
    QueueBehindAHeldEntry();
    auto append = std::async(std::launch::async, [&] {
        duckdb::Connection writer(db);
        // The 16 children write ids from 500 upwards, which makes the child with sequence 0 the
        // one that writes row 500.
        auto result = writer.Query(Append(16, 500));
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(hold + ".entered") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(hold + ".entered"));
    // The children were released together; give the last of them time to be answered before the
    // held one commits (a status read would wait for the held apply).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Sent only after the wait: once the pending child commits, another ordered child could be
    // taken and the totals below would shift.
    std::ofstream(hold + ".release") << "go\n";
    const auto answer = append.get();
    Ok("SELECT murre_replicated_batch_commit_hold_probe('')");
    // Two are accepted: the child with sequence 0 and one ordered child. The text is cut before
    // the measured times.
    EXPECT_EQ(answer.substr(0, answer.find(",p50_us=")), "ok,count=16,accepted=2,rejected=0") << answer;
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id >= 500"), "2");
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id = 500"), "1");
    // The other children were refused at admission: 16 - 2 = 14.
    EXPECT_EQ(One("SELECT admission_reject_count FROM murre_multiraft_runtime_status() WHERE raft_group_id = 'g1'"),
              "14");
}

// The same one-node cluster, served with an encrypted DuckDB log store and a snapshot upload
// schedule, so that disaster-recovery attempts run by themselves.
class knobs_cluster_dr : public knobs_cluster {
   protected:
    std::string ServeOptions() override {
        // SetUp calls this after it has created dir and before the serve statement runs, so the
        // work directory exists when the node starts.
        fs::create_directories(dir / "work");
        // The text starts with a comma because it is appended to an argument list. The object
        // prefix ends in group, catalog and tenant, the same values the fixture serves and
        // attaches with. An interval of 100 ms brings the attempts soon enough to poll for.
        return ", raft_log_store := 'duckdb_encrypted', raft_log_encryption_key := "
               "'k0123456789abcdef0123456789abcdef', "
               "snapshot_object_prefix := '" +
               (dir / "objects" / "g1" / kCatalog / "7").string() + "', snapshot_work_dir := '" +
               (dir / "work").string() + "', snapshot_catalog_id := '" + kCatalog +
               "', snapshot_tenant_id := '7', snapshot_upload_interval_ms := 100";
    }
};

TEST_F(knobs_cluster_dr, TheNodesDisasterRecoveryScheduleConsumesTheAttemptHold) {
    // Armed for a group this node does not run, then replaced by the arming for g1; the status
    // below must show g1 alone.
    EXPECT_EQ(One("SELECT murre_snapshot_dr_schedule_attempt_hold_probe('other', 100)"),
              "armed,group=other,hold_ms=100");
    EXPECT_EQ(One("SELECT murre_snapshot_dr_schedule_attempt_hold_probe('g1', 300)"), "armed,group=g1,hold_ms=300");
    EXPECT_EQ(Await("SELECT murre_snapshot_dr_schedule_attempt_hold_status()", "completed=1"),
              "group=g1,armed=0,entered=1,completed=1,hold_ms=300");
    // One attempt took it; later attempts pass.
    const auto attempts = "SELECT value FROM murre_snapshot_dr_status() WHERE key = 'dr_schedule_attempts'";
    const auto seen = std::stol(One(attempts));
    // Two more attempts than already seen: one could have been under way when the number was read,
    // but the second must have started afterwards.
    EXPECT_GE(AwaitNumber(attempts, seen + 2), seen + 2);
    // Unchanged after those attempts, so the hold was taken once and did not arm itself again.
    EXPECT_EQ(One("SELECT murre_snapshot_dr_schedule_attempt_hold_status()"),
              "group=g1,armed=0,entered=1,completed=1,hold_ms=300");
}

// A server's stop ends the pause of an armed hold at once instead of waiting it out behind it.
TEST_F(knobs_cluster_dr, AStopEndsTheScheduleAttemptHold) {
    EXPECT_EQ(One("SELECT murre_snapshot_dr_schedule_attempt_hold_probe('g1', 10000)"), "armed,group=g1,hold_ms=10000");
    const auto armed = std::chrono::steady_clock::now();
    // The stop has to find an attempt already inside the pause, or the elapsed time below would
    // say nothing about ending it.
    ASSERT_NE(Await("SELECT murre_snapshot_dr_schedule_attempt_hold_status()", "entered=1").find("entered=1"),
              std::string::npos);
    Ok("FROM murre_stop('" + uri + "')");
    EXPECT_LT(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(10000));
    // Unlike a disarmed hold elsewhere in these tests, a pause ended by the stop counts as
    // completed. The status is still readable because the query runs on the local connection, not
    // through the stopped server.
    EXPECT_EQ(One("SELECT murre_snapshot_dr_schedule_attempt_hold_status()"),
              "group=g1,armed=0,entered=1,completed=1,hold_ms=10000");
}

}  // namespace
