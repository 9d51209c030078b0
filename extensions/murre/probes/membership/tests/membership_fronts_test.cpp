// The membership knobs and operations from SQL in a process with the runtime's owner installed
// but no activation running.
#include <gtest/gtest.h>

#include <cstdlib>

#include "duckdb.hpp"
#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/loader/node/murre_node_loader.hpp"
#include "extensions/murre/probes/membership/runtime/membership_runtime_owner.hpp"

namespace duckdb {
namespace {

// Opens a fresh in-memory database for each test, while the hooks and knobs installed in SetUp
// belong to the process. A test that changes a knob should therefore put it back.
class MembershipFronts : public ::testing::Test {
   protected:
    void SetUp() override {
        // The environment variable is set before the database opens, and the session setting is
        // turned on once a connection exists.
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        MurreInstallMembershipRuntimeOwner();
        MurreInstallClusterNodeServices();  // the connection seams the prune probe binds through
        MurreInstallNodeTestSeam();
        db = make_uniq<DuckDB>(nullptr);
        con = make_uniq<Connection>(*db);
        ASSERT_FALSE(con->Query("SET murre_enable_test_probes = true")->HasError());
    }
    // Errors come back with a leading exclamation mark, so one string can carry either outcome.
    // For a success, only the first column of the first row is read.
    std::string Run(const std::string& sql) {
        auto result = con->Query(sql);
        return result->HasError() ? "!" + result->GetError() : result->GetValue(0, 0).ToString();
    }
    void ExpectAll(const std::vector<std::pair<std::string, std::string>>& cases) {
        for (auto& [sql, outcome] : cases) {
            auto answer = Run("SELECT " + sql);
            // An expected outcome that starts with the mark is searched for without it, because
            // the real message has the exception type in front. Other outcomes must match exactly.
            if (outcome[0] == '!') {
                EXPECT_NE(answer.find(outcome.substr(1)), std::string::npos) << sql << ": " << answer;
            } else {
                EXPECT_EQ(answer, outcome) << sql;
            }
        }
    }
    // The database is declared before the connection, so the connection is destroyed first.
    unique_ptr<DuckDB> db;
    unique_ptr<Connection> con;
};

// A mode that does not fit a byte's two record kinds is refused, never wrapped to another mode.
TEST_F(MembershipFronts, PublishRecordModesAndLimits) {
    const std::string modes = "!SQL-group publication probe supports only default and named records";
    // Cut to one byte, 256 would become 0 and 257 would become 1, both valid kinds, so the check
    // has to see the wide value. Mode 2 fits in a byte but names no kind. The limits 0 and 100001
    // lie just outside the range, while 1 and 100000 pass the range check and fail later because
    // no activation is running.
    ExpectAll({
        {"murre_sql_group_publish_record_probe('t','c','k',-1,'g',1)", modes},
        {"murre_sql_group_publish_record_probe('t','c','k',2,'g',1)", modes},
        {"murre_sql_group_publish_record_probe('t','c','k',256,'g',1)", modes},
        {"murre_sql_group_publish_record_probe('t','c','k',257,'g',1)", modes},
        {"murre_completed_result_limit_probe(0)", "!completed-result limit probe requires a limit in [1, 100000]"},
        {"murre_completed_result_limit_probe(100001)", "!completed-result limit probe requires a limit in [1, 100000]"},
        {"murre_completed_result_limit_probe(1)", "!base Raft group is not active"},
        {"murre_completed_result_limit_probe(100000)", "!base Raft group is not active"},
    });
    // A NULL group name is a real argument here: the probe must answer with a text, not with NULL.
    // Either publication result is accepted.
    for (const char* mode : {"0", "1"}) {
        auto answer = Run(std::string("SELECT murre_sql_group_publish_record_probe('t','c','k',") + mode + ",NULL,1)");
        EXPECT_TRUE(answer == "ok" || answer == "degraded") << mode << ": " << answer;
    }
}

TEST_F(MembershipFronts, KnobsAndOperationsWithoutARuntime) {
    // The cases run in order and share process state. The publication failure knob answers with
    // its previous value, so setting 3 gives 0 and setting 0 then gives 3. The reconcile pause and
    // the evicted lookup knobs answer with the new value instead. Each armed knob is reset within
    // the list.
    ExpectAll({
        {"murre_group_membership_status_probe('')",
         "!murre_group_membership_status_probe requires an addressed group id"},
        {"murre_group_membership_status_probe('g')", "!multi-group runtime is not active"},
        {"murre_add_learner_to_group_probe('g','n3',4,'murre:127.0.0.1:1')", "runtime_not_active"},
        {"murre_remove_server_from_group_probe('g','n3',4)", "runtime_not_active"},
        {"murre_membership_reconcile_pause_probe(5)", "after_groups=5,completed_groups=0,reached=false"},
        {"murre_membership_reconcile_pause_status()", "after_groups=5,completed_groups=0,reached=false"},
        {"murre_membership_reconcile_pause_probe(0)", "after_groups=0,completed_groups=0,reached=false"},
        {"murre_sql_group_publication_fail_probe(3)", "0"},
        {"murre_sql_group_publication_fail_probe(0)", "3"},
        {"murre_sql_group_publication_pause_probe(true)", "armed"},
        {"murre_sql_group_publication_pause_status()", "armed"},
        {"murre_sql_group_publication_pause_probe(false)", "disarmed"},
        {"murre_sql_group_reconcile_pause_status()", "disarmed"},
        {"murre_catalog_group_lifecycle_join_probe('cg','')", "catalog_group=cg,join_probe=off"},
        {"murre_evicted_duplicate_lookup_fail_probe(2)", "evicted_duplicate_lookup_failures=2"},
        {"murre_evicted_duplicate_lookup_fail_probe(0)", "evicted_duplicate_lookup_failures=0"},
        {"murre_multiraft_tuning_pressure_probe(true)", "true"},
        {"murre_multiraft_tuning_pressure_probe(false)", "false"},
    });
    // The three rows give the argument three values, and the probe must refuse them instead of
    // acting on the first.
    auto varying = Run("SELECT murre_group_membership_status_probe(g) FROM (VALUES ('a'), ('b'), ('c')) t(g)");
    EXPECT_NE(varying.find("murre_group_membership_status_probe expects a constant group id"), std::string::npos);
}

TEST_F(MembershipFronts, TombstonePruneKeepsTheRetentionHorizon) {
    // The horizon must be above 0 and below the current index of 100. The last case has valid
    // arguments and fails later because the table does not exist yet, so this list has to run
    // before the CREATE.
    const std::string horizon = "!tombstone prune probe requires an owner and an elapsed retention horizon";
    ExpectAll({
        {"murre_sql_group_tombstone_prune_probe('g', 100, 0)", horizon},
        {"murre_sql_group_tombstone_prune_probe('g', 100, 100)", horizon},
        {"murre_sql_group_tombstone_prune_probe('', 100, 40)", horizon},
        {"murre_sql_group_tombstone_prune_probe('g', 100, 40)", "!tombstone prune probe failed: "},
    });
    ASSERT_FALSE(con->Query("CREATE TABLE __murre_sql_group_map (owner_group_id VARCHAR, mode INTEGER, "
                            "commit_index UBIGINT)")
                     ->HasError());
    // With index 100 and retention 40 the cutoff is 60. Rows 50 and 60 of owner g go and 61 stays.
    // The mode 1 row and the row of owner h stay although their index is only 10.
    ASSERT_FALSE(con->Query("INSERT INTO __murre_sql_group_map VALUES ('g', 0, 50), ('g', 0, 60), ('g', 0, 61), "
                            "('g', 1, 10), ('h', 0, 10)")
                     ->HasError());
    // A quote in the owner stays part of the literal.
    EXPECT_EQ(Run("SELECT murre_sql_group_tombstone_prune_probe('g'' OR ''1''=''1', 100, 40)"), "ok");
    // The quoted text matches no owner, so all five rows remain. Had it ended the literal, the
    // condition would have matched other rows.
    EXPECT_EQ(Run("SELECT count(*) FROM __murre_sql_group_map"), "5");
    EXPECT_EQ(Run("SELECT murre_sql_group_tombstone_prune_probe('g', 100, 40)"), "ok");
    // Each item reads as owner, mode, colon and commit index, so g1:10 is owner g, mode 1, index
    // 10.
    EXPECT_EQ(Run("SELECT string_agg(owner_group_id || mode || ':' || commit_index, ' ' ORDER BY owner_group_id, "
                  "commit_index) FROM __murre_sql_group_map"),
              "g1:10 g0:61 h0:10");
}

}  // namespace
}  // namespace duckdb
