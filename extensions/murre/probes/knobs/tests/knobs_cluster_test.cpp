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
#include "extensions/murre/cluster/service/node_services.hpp"

namespace {

namespace fs = std::filesystem;
constexpr const char* kCatalog = "00000000-0000-4000-8000-000000000042";

int FreePort() {
    return qm::testing::FreeLoopbackPort();
}

// The number after "key=" in a key=value text.
long Field(const std::string& text, const std::string& key) {
    auto at = text.find("," + key + "=");
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 2));
}

class knobs_cluster : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        duckdb::MurreInstallClusterNodeServices();
        dir = fs::temp_directory_path() / ("murre-knobs-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto certs = (dir / "certs").string();
        ASSERT_EQ(std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + certs).c_str()), 0);
        uri = "murre:127.0.0.1:" + std::to_string(FreePort());
        con = std::make_unique<duckdb::Connection>(db);
        Ok("SET murre_enable_test_probes = true");
        Ok("FROM murre_cluster_serve('" + uri +
           "', token := 'token1', node_id := 'n0', role := 'voter', peers := 'n0=" + uri +
           "', group_id := 'g1', raft_log_dir := '" + (dir / "log").string() + "', cert_file := '" + certs +
           "/n0.pem', key_file := '" + certs + "/n0.key', client_ca_file := '" + certs +
           "/ca.pem', require_client_cert := true)");
        Ok("ATTACH '" + uri + "' AS c (TYPE murre, TOKEN 'token1', cert_file '" + certs + "/n1.pem', key_file '" +
           certs + "/n1.key', client_ca_file '" + certs + "/ca.pem', catalog_id '" + kCatalog + "', tenant_id '7')");
        Ok("CREATE TABLE c.main.t (id BIGINT, value VARCHAR)");
    }

    void TearDown() override {
        con.reset();
        fs::remove_all(dir);
    }

    std::string One(const std::string& sql) {
        auto result = con->Query(sql);
        EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    }
    void Ok(const std::string& sql) {
        auto result = con->Query(sql);
        ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
    }
    std::string Error(const std::string& sql) {
        auto result = con->Query(sql);
        return result->HasError() ? result->GetError() : "answered " + result->ToString();
    }
    // Every child gets the tenant and catalog of the attached table; "" leaves one element empty.
    std::string Append(int count, int first_id, const std::string& hole = "'x'") {
        std::string catalogs, tenants;
        for (int i = 0; i < count; ++i) {
            catalogs += std::string(i ? "," : "") + "'" + kCatalog + "'";
            tenants += std::string(i ? "," : "") + (i == count - 1 ? (hole == "'x'" ? "'7'" : hole) : "'7'");
        }
        return "SELECT murre_replicated_batch_append_probe('__base__', [" + catalogs + "], [" + tenants +
               "], 'main', 't', " + std::to_string(count) + ", " + std::to_string(first_id) + ")";
    }

    duckdb::DuckDB db{nullptr};
    std::unique_ptr<duckdb::Connection> con;
    fs::path dir;
    std::string uri;
};

TEST_F(knobs_cluster, TargetGroupStartsAreCountedAndTheListenerStops) {
    EXPECT_EQ(One("SELECT murre_target_group_async_probe_status('" + uri + "')"),
              "started=0,completed=0,last_group=,last_operation=,last=");
    EXPECT_EQ(One("SELECT murre_target_group_read_barrier_start_probe('" + uri + "', '')"), "target_group_required");
    EXPECT_EQ(One("SELECT murre_target_group_read_barrier_start_probe('" + uri + "', 'g1')"),
              "started,group=g1,operation=read_barrier,count=1");
    EXPECT_NE(
        Error("SELECT murre_target_group_direct_cas_start_probe('" + uri + "','c','t','','main','t','r1',1,'a','b','')")
            .find("ReplicatedEntry group_id must not be empty"),
        std::string::npos);
    EXPECT_EQ(One("SELECT murre_serial_epoch_append_start_probe('" + uri + "', '" + kCatalog +
                  "', '7', 'g1', 'main', 't', 'r9', 100, 'v', '')"),
              "started,group=g1,operation=direct_append_chunk,count=2");
    EXPECT_EQ(One("SELECT murre_target_group_stop_raft_listener_probe('" + uri + "')"), "stopped");
}

TEST_F(knobs_cluster, TheBatchKnobsAndTheAppendProbeReachTheApplyPath) {
    EXPECT_EQ(One("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 1)"),
              "group=__base__,window_us=1");
    EXPECT_EQ(One("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 1000000)"),
              "group=__base__,window_us=1000000");
    Ok("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 1000)");

    EXPECT_EQ(One(Append(2, 100)).substr(0, 38), "ok,count=2,accepted=2,rejected=0,p50_u");
    EXPECT_EQ(One("SELECT string_agg(id || ':' || value, ',' ORDER BY id) FROM c.main.t"),
              "100:after_100,101:after_101");

    // A refused call submits nothing.
    EXPECT_NE(Error(Append(2, 200, "''")).find("batch append probe child scope must not be empty"), std::string::npos);
    EXPECT_NE(Error(Append(2, 200, "NULL")).find("batch append probe child scope must not be empty"),
              std::string::npos);
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t"), "2");

    // An injected child refusal is counted as rejected, and a rejected child writes no row.
    EXPECT_EQ(One("SELECT murre_replicated_batch_child_rejection_probe(1)"), "batch_child_rejections=1");
    auto answer = One(Append(2, 300));
    const auto accepted = Field(answer, "accepted"), rejected = Field(answer, "rejected");
    EXPECT_GE(rejected, 1) << answer;
    EXPECT_LE(accepted + rejected, 2) << answer;
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id >= 300"), std::to_string(accepted));
}

TEST_F(knobs_cluster, TheCommitHoldKeepsABatchFromCommittingUntilReleased) {
    const auto hold = (dir / "hold").string();
    EXPECT_EQ(One("SELECT murre_replicated_batch_commit_hold_probe('" + hold + "')"), "batch_commit_hold=armed");
    auto insert = std::async(std::launch::async, [&] {
        duckdb::Connection writer(db);
        return writer.Query(Append(2, 700))->HasError();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(hold + ".entered") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(hold + ".entered"));
    EXPECT_EQ(insert.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    std::ofstream(hold + ".release") << "go\n";
    EXPECT_FALSE(insert.get());
    EXPECT_EQ(One("SELECT murre_replicated_batch_commit_hold_probe('')"), "batch_commit_hold=off");
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id >= 700"), "2");
}

TEST_F(knobs_cluster, TheRevisionModelAdvancesOneBatchAtATime) {
    auto setup = "SELECT murre_authorization_revision_setup_probe('" + uri + "', '" + kCatalog +
                 "', '7', 'auth', 'rev', 'audit', 'setup', 'g1', '')";
    EXPECT_EQ(One(setup), "ok,schema=1,revision_table=1,audit_table=1,seed=1");
    auto batch = [&](const std::string& id, int revision) {
        return One("SELECT murre_authorization_revision_batch_probe('" + uri + "', '" + kCatalog +
                   "', '7', 'auth', 'rev', 'audit', '" + id + "', " + std::to_string(revision) + ", 'g1', '')");
    };
    EXPECT_EQ(batch("b0", 0).substr(0, 3), "ok,");
    EXPECT_EQ(batch("b1", 1).substr(0, 3), "ok,");
    // A revision the table does not hold fails as a whole.
    EXPECT_NE(batch("bx", 7).find("old-row%20precondition%20failed"), std::string::npos);
    EXPECT_EQ(batch("b2", 2).substr(0, 3), "ok,");
}

TEST_F(knobs_cluster, ActivationKnobsAnswerFromTheRunningGroup) {
    EXPECT_EQ(One("SELECT murre_group_runtime_mutex_hold_probe('g1', 10)"), "group=g1,hold_ms=10,generation=1");
    EXPECT_EQ(One("SELECT murre_group_runtime_mutex_hold_status()"),
              "group=g1,hold_ms=10,generation=1,entered=1,completed=1");
    EXPECT_EQ(One("SELECT murre_proposal_worker_flush_failure_probe('__base__', 0)"),
              "proposal_worker_flush_failures=0,previous=0");
    EXPECT_EQ(One("SELECT murre_read_lease_proof_probe('g1')"), "leader=true,term=1,fresh=true");
    EXPECT_EQ(One("SELECT murre_group_runtime_registered_probe('g1')"), "true");
    EXPECT_EQ(One("SELECT murre_preferred_leader_convergence_hold_probe('', true)"), "invalid_catalog_group");
    EXPECT_EQ(One("SELECT murre_multiraft_grouped_table_reconcile_probe('7', '" + std::string(kCatalog) +
                  "', 'main', 't', 'value', 2, 1)"),
              "code=rejected,reason=live DML routing is disabled for this runtime activation");
    EXPECT_EQ(One("SELECT murre_dedup_default_append_probe('" + std::string(kCatalog) +
                  "', '7', 'main', 't', 's', 'dd1', 900, 'v')"),
              "ok");
    EXPECT_EQ(One("SELECT murre_dedup_default_append_probe('" + std::string(kCatalog) +
                  "', '7', 'main', 't', 's', 'dd1', 900, 'v')"),
              "ok");
    EXPECT_EQ(One("SELECT count(*) FROM c.main.t WHERE id = 900"), "1");
}

TEST_F(knobs_cluster, TheApplyHoldsAreConsumedOnceByATypedInsert) {
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_probe('g1', 50)"),
              "group=g1,hold_ms=50,armed=true,generation=1");
    EXPECT_EQ(One("SELECT murre_target_group_precommit_hold_probe('g1', 50)"),
              "group=g1,hold_ms=50,armed=true,generation=1");
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    Ok("INSERT INTO c.main.t VALUES (2, 'b')");
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_status()"),
              "group=g1,hold_ms=50,armed=false,generation=1,entered=1,completed=1");
    EXPECT_EQ(One("SELECT murre_target_group_precommit_hold_status()"),
              "group=g1,hold_ms=50,armed=false,active=false,generation=1,entered=1,completed=1");
}

TEST_F(knobs_cluster, TheLedgerProbeCountsWhatTypedWritesLeftInTheGroupsCatalog) {
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    Ok("INSERT INTO c.main.t VALUES (2, 'b')");
    const auto base = One("SELECT murre_physical_catalog_ledger_probe('__base__')");
    EXPECT_EQ(base, One("SELECT murre_physical_catalog_ledger_probe('g1')"));
    EXPECT_EQ(base.rfind("result_rows=", 0), 0u) << base;
    EXPECT_EQ(base.find("applied_index=0,"), std::string::npos) << base;
    EXPECT_NE(Error("SELECT murre_physical_catalog_ledger_probe('no-such-group')")
                  .find("physical catalog ledger probe cannot acquire group no-such-group"),
              std::string::npos);
}

TEST_F(knobs_cluster, AnInjectedApplyFailureFailsTheNextWrite) {
    Ok("INSERT INTO c.main.t VALUES (1, 'a')");
    EXPECT_EQ(One("SELECT murre_multiraft_apply_failure_probe(1)"), "apply_failures=1");
    const auto error = Error("INSERT INTO c.main.t VALUES (2, 'b')");
    EXPECT_NE(error.find("injected%20committed%20replicated-entry%20apply"), std::string::npos) << error;
}

TEST_F(knobs_cluster, ReArmingDuringAPauseStartsANewGenerationAndTheOldPauseEndsUncounted) {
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
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_probe('other', 5)"),
              "group=other,hold_ms=5,armed=true,generation=2");
    EXPECT_FALSE(insert.get());
    EXPECT_EQ(One("SELECT murre_target_group_apply_hold_status()"),
              "group=other,hold_ms=5,armed=true,generation=2,entered=0,completed=0");
}

}  // namespace
