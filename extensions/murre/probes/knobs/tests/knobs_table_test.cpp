// Every knob called with its edge values on a database without a cluster: the answer or refusal,
// then the owner's state read back. After each row every knob is turned off again.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/probes/knobs/node/knob_owners_node.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace {

// One query and the outcome it must have. The flag decides how the expected text is compared: an
// answer must match in full, while a refusal only has to contain it, because the engine puts its
// own prefix before the message.
struct Step {
    std::string sql;
    std::string want;  // the answer, or a part of the error text
    bool error = false;
};

Step Answer(std::string sql, std::string want) {
    return {std::move(sql), std::move(want), false};
}
Step Refusal(std::string sql, std::string part) {
    return {std::move(sql), std::move(part), true};
}

// A named sequence of steps. State set by one step is still there for the next, so a row can arm a
// knob, send a bad value and then read back what the owner kept. The name only labels failures.
struct Row {
    const char* name;
    std::vector<Step> steps;
};

// The call that returns each listed knob to its idle state: a zero, an empty group or prefix,
// false, or 'off'. Each must succeed whatever the row before it did. A knob left armed would carry
// into later rows and change answers such as "previous=0", so a new knob with an off form needs
// its call here.
constexpr const char* kOff[] = {
    "SELECT murre_replicated_apply_commit_delay_probe(0)",
    "SELECT murre_target_group_apply_hold_probe('', 0)",
    "SELECT murre_target_group_precommit_hold_probe('', 0)",
    "SELECT murre_replicated_internal_table_init_hold_probe('', 0)",
    "SELECT murre_group_hibernation_hold_probe('', 0)",
    "SELECT murre_catalog_group_reactivation_hold_probe('', 0)",
    "SELECT murre_catalog_group_ready_hold_probe('', 0)",
    "SELECT murre_read_post_snapshot_hold_probe(0)",
    "SELECT murre_dynamic_group_residency_proposal_hold_probe('')",
    "SELECT murre_snapshot_dr_schedule_start_failure_probe(0)",
    "SELECT murre_group_start_teardown_failure_probe(0, 0)",
    "SELECT murre_multiraft_fence_stop_probe(0)",
    "SELECT murre_dynamic_group_activation_fail_probe(0)",
    "SELECT murre_multiraft_apply_failure_probe(0)",
    "SELECT murre_multiraft_epoch_skew_probe(0)",
    "SELECT murre_multiraft_quarantine_persist_fail_probe(0)",
    "SELECT murre_multiraft_malformed_commit_probe(0)",
    "SELECT murre_warm_admission_leader_unknown_probe(false)",
    "SELECT murre_follower_read_lease_revocation_ack_drop_probe(false)",
    "SELECT murre_read_lease_peer_freshness_delta_probe(0, false)",
    "SELECT murre_machine_error_response_probe('off')",
    "SELECT murre_replicated_batch_child_rejection_probe(0)",
    "SELECT murre_replicated_batch_commit_hold_probe('')",
};

// Runs tables of knob calls against an in-memory database. Each test gets its own database and
// connection, but the owners' state belongs to the process and outlives both. That is why Run
// resets the knobs after each completed row instead of relying on a new fixture.
class knobs_table : public ::testing::Test {
   protected:
    void SetUp() override {
        // The variable and the setting are both needed: the setting alone leaves the knobs
        // refusing with the process text. The last argument makes setenv replace a value that is
        // already there.
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        duckdb::MurreInstallNodeKnobOwners();
        con = std::make_unique<duckdb::Connection>(db);
        ASSERT_FALSE(con->Query("SET murre_enable_test_probes = true")->HasError());
    }

    // Every knob off, and the process-wide retention override cleared.
    void TurnEverythingOff() {
        for (auto sql : kOff) {
            auto result = con->Query(sql);
            ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
        }
        // This override is cleared directly because its knob has no off value: it accepts only 1
        // to 1024 and refuses 0.
        duckdb::MurreDurableDedupRetentionOverride.store(0);
    }

    // Runs the rows in order on one connection. A failed ASSERT returns from Run, so the remaining
    // steps and rows are skipped, while a failed EXPECT is recorded and the row goes on. That is
    // why wrong text is an EXPECT, but a query that succeeds or fails against expectation is an
    // ASSERT.
    void Run(const std::vector<Row>& rows) {
        for (auto& row : rows) {
            for (auto& step : row.steps) {
                auto result = con->Query(step.sql);
                if (step.error) {
                    ASSERT_TRUE(result->HasError())
                        << row.name << ": " << step.sql << " answered " << result->ToString();
                    EXPECT_NE(result->GetError().find(step.want), std::string::npos)
                        << row.name << ": " << step.sql << "\n  got: " << result->GetError();
                } else {
                    ASSERT_FALSE(result->HasError()) << row.name << ": " << step.sql << ": " << result->GetError();
                    // Only the first column of the first row is compared, as text, so a boolean
                    // result is expected as "true" or "false". A query over several rows has to
                    // aggregate them itself.
                    auto answer = result->GetValue(0, 0).ToString();
                    // Generations count every arming in the process; "generation=G" takes any.
                    if (step.want.find("generation=G") != std::string::npos) {
                        // For example "armed=true,generation=17" becomes
                        // "armed=true,generation=G". The replacement depends on the expected text,
                        // so a step that spells out a number is still compared with the real one.
                        answer = std::regex_replace(answer, std::regex("generation=[0-9]+"), "generation=G");
                    }
                    EXPECT_EQ(answer, step.want) << row.name << ": " << step.sql;
                }
            }
            // The reset comes after the whole row, not after each step, or a status query could
            // never see what the step before it armed.
            TurnEverythingOff();
        }
    }

    // Declared before the connection so that it is destroyed after it.
    duckdb::DuckDB db{nullptr};
    std::unique_ptr<duckdb::Connection> con;
};

// Holds treat a value that is too large in one of two ways. Some refuse it: 6000 is accepted and
// 6001 is an error. Others lower it: 40000 becomes 30000, and the read hold turns 5000 into 1000.
// A refusal must leave the earlier arming alone, which the pre-commit row shows: after 6001 is
// refused, the status still reports hold_ms=6000 and armed=true.
TEST_F(knobs_table, HoldsAnswerTheirOwnersAndKeepTheirBounds) {
    // The value 18446744073709551615 is the largest UBIGINT, so it shows that the cap is applied
    // without wrapping. The 1 MiB and NUL rows compare inside SQL with LIKE, so the step only has
    // to expect "true"; an answer cut at the NUL byte would not match, since the pattern continues
    // with 'b' after it. The snapshot holds refuse 0 as well as 10001, and their accepted ends are
    // 1 and 10000.
    Run({
        {"commit delay bound",
         {Answer("SELECT murre_replicated_apply_commit_delay_probe(6000)", "apply_commit_delay_ms=6000"),
          Refusal("SELECT murre_replicated_apply_commit_delay_probe(6001)",
                  "replicated apply commit delay must be <= 6000ms"),
          Answer("SELECT murre_replicated_apply_commit_delay_active_probe()", "active=false")}},
        {"pre-commit hold bound",
         {Answer("SELECT murre_target_group_precommit_hold_probe('g', 6000)",
                 "group=g,hold_ms=6000,armed=true,generation=G"),
          Refusal("SELECT murre_target_group_precommit_hold_probe('g', 6001)",
                  "target-group pre-commit hold must be <= 6000ms"),
          Answer("SELECT murre_target_group_precommit_hold_status()",
                 "group=g,hold_ms=6000,armed=true,active=false,generation=G,entered=0,completed=0")}},
        {"internal-table hold bound",
         {Refusal("SELECT murre_replicated_internal_table_init_hold_probe('g', 6001)",
                  "replicated internal-table initialization hold must be <= 6000ms")}},
        {"apply hold takes the largest value, capped by its owner",
         {Answer("SELECT murre_target_group_apply_hold_probe('g', 18446744073709551615)",
                 "group=g,hold_ms=30000,armed=true,generation=G"),
          Answer("SELECT murre_target_group_apply_hold_probe('g', 0)", "group=g,hold_ms=0,armed=false,generation=G")}},
        {"hibernation hold capped by its owner",
         {Answer("SELECT murre_group_hibernation_hold_probe('g1', 40000)",
                 "group=g1,hold_ms=30000,armed=true,generation=G"),
          Answer("SELECT murre_group_hibernation_hold_probe('', 0)", "group=,hold_ms=0,armed=false,generation=G"),
          Answer("SELECT murre_group_hibernation_hold_status()",
                 "group=,hold_ms=0,armed=false,generation=G,entered=0,completed=0")}},
        {"a group of 1 MiB or with a NUL byte is answered whole",
         {Answer("SELECT murre_group_hibernation_hold_probe(repeat('g', 1048576), 5) LIKE 'group=' || "
                 "repeat('g', 1048576) || ',hold_ms=5,armed=true,generation=%'",
                 "true"),
          Answer("SELECT murre_group_hibernation_hold_status() LIKE '%,entered=0,completed=0'", "true"),
          Answer("SELECT murre_group_hibernation_hold_probe('a' || chr(0) || 'b', 5) LIKE 'group=a' || chr(0) || "
                 "'b,hold_ms=5,%'",
                 "true")}},
        {"catalog-group holds capped by their owner",
         {Answer("SELECT murre_catalog_group_reactivation_hold_probe('cg', 40000)",
                 "catalog_group=cg,hold_ms=30000,armed=true,generation=G"),
          Answer("SELECT murre_catalog_group_ready_hold_probe('cg', 5)",
                 "catalog_group=cg,hold_ms=5,armed=true,generation=G")}},
        {"read after snapshot hold answers what it replaced",
         {Answer("SELECT murre_read_post_snapshot_hold_probe(5000)", "previous=0,armed=1000"),
          Answer("SELECT murre_read_post_snapshot_hold_probe(0)", "previous=1000,armed=0"),
          Answer("SELECT murre_read_post_snapshot_hold_status()", "holding=false")}},
        {"snapshot holds refused by their owner at the edges",
         {Refusal("SELECT murre_group_snapshot_materialization_hold_probe('g', 0)",
                  "group snapshot materialization hold requires a group id and 1..10000 ms"),
          Refusal("SELECT murre_group_snapshot_materialization_hold_probe('g', 10001)",
                  "group snapshot materialization hold requires a group id and 1..10000 ms"),
          Refusal("SELECT murre_group_snapshot_materialization_hold_probe('', 5)",
                  "group snapshot materialization hold requires a group id and 1..10000 ms"),
          Answer("SELECT murre_group_snapshot_materialization_hold_probe('g', 10000)", "armed,group=g,hold_ms=10000"),
          Refusal("SELECT murre_snapshot_dr_schedule_attempt_hold_probe('g', 10001)",
                  "snapshot DR schedule attempt hold requires a group id and 1..10000 ms"),
          Answer("SELECT murre_snapshot_dr_schedule_attempt_hold_probe('g', 1)", "armed,group=g,hold_ms=1")}},
        {"residency proposal hold armed by any prefix",
         {Answer("SELECT murre_dynamic_group_residency_proposal_hold_probe('/nonexistent/p')",
                 "residency_proposal_hold=armed"),
          Answer("SELECT murre_dynamic_group_residency_proposal_hold_probe('')", "residency_proposal_hold=off")}},
    });
}

// Each arming, also one that disarms, starts the next generation; the status keeps it.
TEST_F(knobs_table, EveryArmingStartsANewGeneration) {
    // Runs a query and returns the number after "generation=" in its answer.
    auto generation = [&](const std::string& sql) {
        std::smatch match;
        // The text needs a name of its own because the match keeps iterators into it, and they are
        // read again after the search.
        auto text = con->Query(sql)->GetValue(0, 0).ToString();
        EXPECT_TRUE(std::regex_search(text, match, std::regex("generation=([0-9]+)"))) << text;
        return std::stoull(match[1]);
    };
    // Each triple arms a hold, disarms it and reads its status. The disarming calls differ on
    // purpose: one keeps the group and passes 0 ms, the others also clear the group, and both
    // forms must count as an arming.
    for (auto [arm, disarm, status] : {
             std::array<const char*, 3>{"SELECT murre_group_hibernation_hold_probe('g1', 40000)",
                                        "SELECT murre_group_hibernation_hold_probe('', 0)",
                                        "SELECT murre_group_hibernation_hold_status()"},
             std::array<const char*, 3>{"SELECT murre_target_group_apply_hold_probe('g', 5)",
                                        "SELECT murre_target_group_apply_hold_probe('g', 0)",
                                        "SELECT murre_target_group_apply_hold_status()"},
             std::array<const char*, 3>{"SELECT murre_catalog_group_ready_hold_probe('cg', 5)",
                                        "SELECT murre_catalog_group_ready_hold_probe('', 0)",
                                        "SELECT murre_catalog_group_ready_hold_status()"},
         }) {
        // The starting number is read, not assumed, because other tests in the same process may
        // have armed the hold already. If arming answers 7, disarming must answer 8.
        const auto first = generation(arm);
        EXPECT_EQ(generation(disarm), first + 1) << disarm;
        // Still one more than the first: reading the status must not start a generation itself.
        EXPECT_EQ(generation(status), first + 1) << status;
    }
}

// Most of these knobs answer with the value they replaced, so a second call proves that the first
// was stored: 2 and then 0 must give "previous=2". The echoing counters report only the new value.
// A first answer of "previous=0" also depends on the reset after the row before it.
TEST_F(knobs_table, CountersAndSwitchesAnswerWhatTheyReplaced) {
    // The start and teardown counts are set to different values, 1 and 2, so a swap between them
    // would show in the second answer. Mode names are matched exactly: 'Off' and 'off ' are
    // refused, and the following 'off' still reports previous=2, so neither refusal changed the
    // mode. The largest UBIGINT and the smallest BIGINT must come back unchanged, which a narrower
    // or wrongly signed type would not manage.
    Run({
        {"DR start failures 2 then 0",
         {Answer("SELECT murre_snapshot_dr_schedule_start_failure_probe(2)", "snapshot_dr_start_failures=2,previous=0"),
          Answer("SELECT murre_snapshot_dr_schedule_start_failure_probe(0)",
                 "snapshot_dr_start_failures=0,previous=2")}},
        {"start and teardown pair twice",
         {Answer("SELECT murre_group_start_teardown_failure_probe(1, 2)",
                 "group_start_failures=1,teardown_failures=2,previous_start=0,previous_teardown=0"),
          Answer("SELECT murre_group_start_teardown_failure_probe(1, 2)",
                 "group_start_failures=1,teardown_failures=2,previous_start=1,previous_teardown=2")}},
        {"fence stops",
         {Answer("SELECT murre_multiraft_fence_stop_probe(3)", "fence_stops=3,previous=0"),
          Answer("SELECT murre_multiraft_fence_stop_probe(0)", "fence_stops=0,previous=3")}},
        {"activation failures",
         {Answer("SELECT murre_dynamic_group_activation_fail_probe(18446744073709551615)",
                 "dynamic_group_activation_failures=18446744073709551615,previous=0")}},
        {"echoing counters",
         {Answer("SELECT murre_multiraft_apply_failure_probe(2)", "apply_failures=2"),
          Answer("SELECT murre_multiraft_epoch_skew_probe(18446744073709551615)", "epoch_skew=18446744073709551615"),
          Answer("SELECT murre_multiraft_quarantine_persist_fail_probe(1)", "quarantine_persist_failures=1"),
          Answer("SELECT murre_multiraft_malformed_commit_probe(1)", "malformed_committed_entries=1"),
          Answer("SELECT murre_replicated_batch_child_rejection_probe(3)", "batch_child_rejections=3")}},
        {"warm admission zeroes its observations",
         {Answer("SELECT murre_warm_admission_leader_unknown_probe(true)", "forced_unknown=true,previous=false"),
          Answer("SELECT murre_warm_admission_leader_unknown_status()", "observations=0"),
          Answer("SELECT murre_warm_admission_leader_unknown_probe(false)", "forced_unknown=false,previous=true")}},
        {"revocation acknowledgement drop",
         {Answer("SELECT murre_follower_read_lease_revocation_ack_drop_probe(true)", "drop=true,previous=false"),
          Answer("SELECT murre_follower_read_lease_revocation_ack_drop_probe(false)", "drop=false,previous=true")}},
        {"freshness delta at its most negative",
         {Answer("SELECT murre_read_lease_peer_freshness_delta_probe(-9223372036854775808, true)",
                 "enabled=true,delta_micros=-9223372036854775808")}},
        {"machine error modes",
         {Answer("SELECT murre_machine_error_response_probe('forward_read_index_terminal')",
                 "machine_error_response_probe=forward_read_index_terminal,previous=0"),
          Refusal("SELECT murre_machine_error_response_probe('Off')", "unknown machine ErrorResponse probe mode 'Off'"),
          Refusal("SELECT murre_machine_error_response_probe('off ')",
                  "unknown machine ErrorResponse probe mode 'off '"),
          Answer("SELECT murre_machine_error_response_probe('off')", "machine_error_response_probe=off,previous=2")}},
        {"batch commit hold",
         {Answer("SELECT murre_replicated_batch_commit_hold_probe('/nonexistent/p')", "batch_commit_hold=armed"),
          Answer("SELECT murre_replicated_batch_commit_hold_probe('')", "batch_commit_hold=off")}},
    });
}

// With no runtime active, some knobs answer with a neutral result, such as "runtime-not-active" or
// "registered" being false, and others raise an error. Callers can tell the two apart, so moving a
// knob from one kind to the other changes its contract.
TEST_F(knobs_table, WithoutARuntimeTheActivationKnobsAnswerOrRefuse) {
    // The refusal text shows how far a call got. For the coalescing window, 0, 1000001 and an
    // empty group fail the argument check, while 1 and 1000000 pass it and fail only because the
    // group is not active. The append rows break one condition after another: counts of 65 and 1,
    // lists whose lengths differ from the count, and an empty string in place of 'main'. Only the
    // last call, with two entries in each list and a count of 2, reaches the leadership check.
    Run({
        {"safe window",
         {Answer("SELECT murre_follower_read_safe_window_probe('g', 3, 5, 2000000)",
                 "armed=false,target=3,minimum=5,hold_micros=1000000")}},
        {"fence and mutex hold",
         {Answer("SELECT murre_leader_response_fence_probe('g')", "fenced=false,elapsed_ms=0"),
          Answer("SELECT murre_group_runtime_mutex_hold_probe('g', 10)", "runtime-not-active")}},
        {"refusals",
         {Refusal("SELECT murre_read_lease_proof_probe('g')", "cannot inspect read-lease proof for group 'g'"),
          Refusal("SELECT murre_group_leadership_yield_probe('g')", "cannot yield leadership for group 'g'"),
          Refusal("SELECT murre_preferred_leader_convergence_hold_probe('cg', true)",
                  "multi-group runtime is not active"),
          Refusal("SELECT murre_proposal_worker_flush_failure_probe('__base__', 1)",
                  "catalog group '__base__' is not active"),
          Refusal("SELECT murre_multiraft_grouped_table_reconcile_probe('t', 'c', 'main', 't', 'v', 1, 1)",
                  "grouped table reconcile probe requires an active multi-group runtime")}},
        {"coalescing window",
         {Refusal("SELECT murre_replicated_batch_coalescing_window_probe('g', 0)",
                  "batch coalescing probe requires a group and window in [1, 1000000]us"),
          Refusal("SELECT murre_replicated_batch_coalescing_window_probe('g', 1000001)",
                  "batch coalescing probe requires a group and window in [1, 1000000]us"),
          Refusal("SELECT murre_replicated_batch_coalescing_window_probe('', 5)",
                  "batch coalescing probe requires a group and window in [1, 1000000]us"),
          Refusal("SELECT murre_replicated_batch_coalescing_window_probe('__base__', 1)",
                  "catalog group '__base__' is not active"),
          Refusal("SELECT murre_replicated_batch_coalescing_window_probe('g', 1000000)",
                  "catalog group 'g' is not active")}},
        {"append probe refusals",
         {Refusal("SELECT murre_replicated_batch_append_probe('g', ['c'], ['t'], 'main', 't', 65, 1)",
                  "batch append probe requires one canonical catalog_id and storage-owner tenant_id per child"),
          Refusal("SELECT murre_replicated_batch_append_probe('g', ['c'], ['t'], 'main', 't', 1, 1)",
                  "batch append probe requires one canonical catalog_id and storage-owner tenant_id per child"),
          Refusal("SELECT murre_replicated_batch_append_probe('g', ['c'], ['t', 't'], 'main', 't', 2, 1)",
                  "batch append probe requires one canonical catalog_id and storage-owner tenant_id per child"),
          Refusal("SELECT murre_replicated_batch_append_probe('g', ['c', 'c', 'c'], ['t', 't'], 'main', 't', 2, 1)",
                  "batch append probe requires one canonical catalog_id and storage-owner tenant_id per child"),
          Refusal("SELECT murre_replicated_batch_append_probe('g', ['c', 'c'], ['t', 't'], '', 't', 2, 1)",
                  "batch append probe requires one canonical catalog_id and storage-owner tenant_id per child"),
          Refusal("SELECT murre_replicated_batch_append_probe('g', ['c', 'c'], ['t', 't'], 'main', 't', 2, 1)",
                  "catalog group 'g' is not led by this process")}},
        {"grouped append with routing off",
         {Answer("SELECT murre_multiraft_grouped_append_probe('t', 'c', 'main', 't', 'r', 1, 'v')",
                 "enabled=false,handled=false,ok=false,rows=0,reason=")}},
        {"runtime registry", {Answer("SELECT murre_group_runtime_registered_probe('g')", "false")}},
    });
}

TEST_F(knobs_table, EndpointsInspectionsAndScenarios) {
    // The user-facing form of a rejection, as an error of the engine carries it.
    duckdb::MurreRejection rejection;
    std::vector<duckdb::MurreRejectionDetail> details{{"reason", "busy"}};
    rejection.present = true;
    rejection.rejection_class = 3;
    rejection.text = duckdb::MurreFormatRejection(3, details);
    const auto presented = duckdb::MurreFormatRejectionMessage(rejection);
    // The engine puts this prefix before the message of an invalid-input error. The probe is given
    // the prefixed text and must return the message without it.
    const auto text = "Invalid Input Error: " + presented;
    // Checks the input first: the message has to carry the bracketed envelope, or the presentation
    // row below would test nothing.
    ASSERT_NE(presented.find("[murre_rejection=" + rejection.text + "]"), std::string::npos);
    // The retention rows depend on the reset between them. The bounds row ends with the override
    // at 1024; if that stayed, the scenario with a window of 4 would fail just as the later row
    // shows on purpose. The scenario's result_cache may be anything from 0 to 4, so it is replaced
    // by C before comparing. An unreachable server is an answer, while a malformed endpoint is an
    // error: 99999 is above the highest port, 65535. ToSQLString quotes the rejection text so it
    // can stand as a literal.
    Run({
        {"endpoints",
         {Answer("SELECT murre_target_group_stop_raft_listener_probe('murre:localhost:9999')",
                 "server_not_found,murre:localhost:9999"),
          Answer("SELECT murre_target_group_read_barrier_start_probe('murre:localhost:9999', 'g')",
                 "server_not_found,murre:localhost:9999"),
          Refusal("SELECT murre_target_group_stop_raft_listener_probe('x')", "needs to start with 'murre:'"),
          Refusal("SELECT murre_target_group_snapshot_start_probe('murre:h:99999', 'g')", "Invalid Port \"99999\"")}},
        {"authorization setup against no server",
         {Answer("SELECT murre_authorization_revision_setup_probe('murre:localhost:9999', 'c', 't', 's', 'r', 'a', "
                 "'p', 'g', '')",
                 "setup_failed,step=schema,result=server_not_found,murre:localhost:9999")}},
        {"rejection presentation",
         {Refusal("SELECT murre_rejection_present_probe('plain failure')",
                  "murre rejection presentation probe requires a canonical rejection envelope"),
          Answer("SELECT murre_rejection_present_probe(" + duckdb::Value(text).ToSQLString() + ")", presented)}},
        {"default append without a Raft group",
         {Refusal("SELECT murre_dedup_default_append_probe('c', 't', 'main', 't', 's', 'r', 1, 'v')",
                  "murre_dedup_default_append_probe requires a running Raft group")}},
        {"retention override bounds",
         {Refusal("SELECT murre_dedup_retention_entries_probe(0)",
                  "murre_dedup_retention_entries_probe entries must be in [1, 1024]"),
          Refusal("SELECT murre_dedup_retention_entries_probe(1025)",
                  "murre_dedup_retention_entries_probe entries must be in [1, 1024]"),
          Answer("SELECT murre_dedup_retention_entries_probe(1)", "retention=1"),
          Answer("SELECT murre_dedup_retention_entries_probe(1024)", "retention=1024")}},
        {"retention scenario",
         {Refusal("SELECT murre_replicated_apply_retention_probe(7, 3)",
                  "murre_replicated_apply_retention_probe retention must be in [4, 1024]"),
          Refusal("SELECT murre_replicated_apply_retention_probe(7, 1025)",
                  "murre_replicated_apply_retention_probe retention must be in [4, 1024]"),
          Answer("SELECT regexp_replace(murre_replicated_apply_retention_probe(7, 4), 'result_cache=[0-4],', "
                 "'result_cache=C,')",
                 "ok,retention=4,rows=16,result_cache=C,index=20")}},
        {"an override of 1024 defeats the scenario's window of 4",
         {Answer("SELECT murre_dedup_retention_entries_probe(1024)", "retention=1024"),
          Refusal("SELECT murre_replicated_apply_retention_probe(8, 4)",
                  "T0.8 retention did not bound durable metadata")}},
        {"registration capacity",
         {Answer("SELECT murre_dynamic_group_registration_capacity_probe(3)",
                 "ok,counter=1,resident_rows=1,registry=registration_capacity_a_3:true:1,"
                 "registration_capacity_b_3:false:0")}},
    });
}

TEST_F(knobs_table, ArgumentsMustBeConstantAndNullAnswersNull) {
    // A refused call must not have touched its owner. Had the varying call run for i + 1, the next
    // call would report a previous value other than 0. In the constant row, running once per input
    // row would give "previous=0" first and "previous=2" afterwards, so two distinct answers; a
    // count of 1 shows a single evaluation. The NULL row works the same way: the call with 5 still
    // finds previous=0.
    Run({
        {"varying arguments arm nothing",
         {Refusal("SELECT murre_multiraft_epoch_skew_probe(i::UBIGINT) FROM range(3) t(i)",
                  "murre_multiraft_epoch_skew_probe expects constant arguments"),
          Refusal("SELECT murre_snapshot_dr_schedule_start_failure_probe(i::UBIGINT + 1) FROM range(3) t(i)",
                  "expects constant arguments"),
          Answer("SELECT murre_snapshot_dr_schedule_start_failure_probe(0)",
                 "snapshot_dr_start_failures=0,previous=0")}},
        {"one constant answer for every row",
         {Answer("SELECT count(DISTINCT murre_multiraft_fence_stop_probe(2)) FROM range(3)", "1"),
          Answer("SELECT murre_multiraft_fence_stop_probe(0)", "fence_stops=0,previous=2")}},
        {"NULL leaves the owner alone",
         {Answer("SELECT murre_read_post_snapshot_hold_probe(NULL::UBIGINT) IS NULL", "true"),
          Answer("SELECT murre_read_post_snapshot_hold_probe(5)", "previous=0,armed=5")}},
    });
}

}  // namespace
