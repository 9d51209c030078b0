// Every registered function called with constants of its types, on plain, tenant and remote
// session connections, with the test gate closed and open.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "extensions/murre/loader/tests/murre_test_support.hpp"

namespace {

using namespace murre_test;

constexpr const char* kNotAvailable = "is not available in this build";

// Test knobs that answer the sweep's constants in a process without a node runtime (the knobs whose
// owners live above the engine library are not available there).
bool KnobAnswers(const std::string& name) {
    return name == "murre_multiraft_epoch_skew_probe" || name == "murre_multiraft_apply_failure_probe" ||
           name == "murre_replicated_batch_child_rejection_probe" ||
           name == "murre_replicated_batch_commit_hold_probe" || name == "murre_replicated_apply_commit_delay_probe" ||
           name == "murre_replicated_apply_commit_delay_active_probe" ||
           name == "murre_replicated_internal_table_init_hold_probe" ||
           name == "murre_replicated_internal_table_init_hold_status" ||
           name == "murre_snapshot_dr_schedule_start_failure_probe" || name == "murre_target_group_apply_hold_probe" ||
           name == "murre_target_group_apply_hold_status" || name == "murre_target_group_precommit_hold_probe" ||
           name == "murre_target_group_precommit_hold_status" ||
           name == "murre_physical_catalog_lifecycle_isolation_probe" ||
           name == "murre_read_post_snapshot_hold_probe" || name == "murre_read_post_snapshot_hold_status" ||
           name == "murre_follower_read_safe_window_probe" || name == "murre_leader_response_fence_probe" ||
           name == "murre_group_runtime_mutex_hold_probe" ||
           name == "murre_group_snapshot_materialization_hold_probe" ||
           name == "murre_group_snapshot_materialization_status" ||
           name == "murre_snapshot_dr_schedule_attempt_hold_probe" ||
           name == "murre_snapshot_dr_schedule_attempt_hold_status" ||
           name == "murre_multiraft_quarantine_persist_fail_probe" ||
           name == "murre_dynamic_group_activation_fail_probe" || name == "murre_dedup_retention_entries_probe" ||
           name == "murre_multiraft_grouped_append_probe" || name == "murre_dynamic_group_registration_capacity_probe";
}

// Functions whose bodies this build has: they answer instead of refusing.
bool HasBody(const std::string& name) {
    return name == "murre_check_token" || name == "murre_nop_authorization" || name == "murre_identify" ||
           name == "murre_http2_priority_scheduler_probe" || name == "murre_http2_ssl_error_handling_probe" ||
           name == "murre_http2_live_priority_scheduler_probe" || name == "murre_active_connections" ||
           name == "murre_server_list" || name == "murre_clear_catalog_admission_hooks_probe" ||
           name == "murre_clear_cache" || name == "murre_raft_status" ||
           name == "murre_multiraft_encrypted_duckdb_log_store_probe" || name == "murre_multiraft_group_commit_probe" ||
           name == "murre_raft_async_completion_contract_probe" ||
           name == "murre_raft_client_factory_readdress_probe" || name == "murre_multiraft_http_transport_probe" ||
           name == "murre_raft_completion_dispatch_probe" || name == "murre_membership_intent_protocol_probe" ||
           name == "murre_multiraft_runtime_status" || name == "murre_multiraft_sql_contract_status" ||
           name == "murre_raft_propose_sql_group_map" || name == "murre_raft_promotion_readiness" ||
           name == "murre_raft_add_learner" || name == "murre_raft_add_configured_learner" ||
           name == "murre_raft_promote_learner" || name == "murre_raft_promote_learner_with_readiness" ||
           name == "murre_raft_remove_server" || name == "murre_raft_remove_configured_server" ||
           name == "murre_raft_promote_configured_server" || name == "murre_raft_append_probe" ||
           name == "murre_raft_append_probe_many" || name == "murre_raft_append_probe_coalesced" ||
           name == "murre_raft_append_probe_coalesced_many" || name == "murre_raft_inject_unsupported_probe" ||
           name == "murre_raft_set_peer_abi_probe" || name == "murre_raft_replace_table_probe" ||
           name == "murre_multiraft_sql_enable_probe" || name == "murre_multiraft_sql_set_enabled" ||
           name == "murre_raft_completion_stop_hold_probe" || name == "murre_raft_production_profile_manifest" ||
           name == "murre_raft_snapshot_boundary_probe" || KnobAnswers(name) ||
           name == "murre_multiraft_fullrow_precondition_probe" ||
           name == "murre_typed_mutation_transaction_batch_boundary_probe" ||
           name == "murre_typed_mutation_workload_boundary_probe" || name == "murre_snapshot_dr_status" ||
           name == "murre_snapshot_dr_metrics" || name == "murre_duckdb_snapshot_object_upload_best_effort" ||
           name == "murre_duckdb_snapshot_object_upload_async" ||
           name == "murre_duckdb_snapshot_object_upload_async_wait" ||
           name == "murre_duckdb_snapshot_object_upload_async_reap_all" ||
           name == "murre_duckdb_snapshot_object_upload_schedule_wait" ||
           name == "murre_duckdb_snapshot_object_upload_schedule_stop" ||
           name == "murre_duckdb_snapshot_object_upload_schedule_stop_all" || name == "murre_raft_transport_probe" ||
           name == "murre_replicated_entry_golden_hex" || name == "murre_replicated_entry_abi_probe" ||
           name == "murre_deterministic_sim_boundary_probe" || name == "murre_test_replicated_physical_schema" ||
           name == "murre_disk_sync_probe" || name == "murre_typed_mutation_apply_boundary_probe" ||
           name == "murre_typed_mutation_replace_boundary_probe" || name == "murre_raft_replace_rows_cas_probe" ||
           name == "murre_raft_transaction_batch_probe" || name == "murre_raft_read_barrier_probe_many" ||
           name == "murre_forward_read_index_probe" || name == "murre_raft_create_snapshot_probe" ||
           name == "murre_membership_reconcile_pause_probe" || name == "murre_membership_reconcile_pause_status" ||
           name == "murre_sql_group_publication_fail_probe" || name == "murre_sql_group_publication_pause_probe" ||
           name == "murre_sql_group_publication_pause_status" || name == "murre_evicted_duplicate_lookup_fail_probe" ||
           name == "murre_add_learner_to_group_probe" || name == "murre_remove_server_from_group_probe";
}

constexpr const char* kObjectPrefix =
    "DuckDB snapshot object prefix must include group_id, catalog_id, and tenant_id as ordered path components";

// The bodies' own refusals of the sweep's constants.
const char* BodyRefusal(const std::string& name, const std::string& connection) {
    static const std::map<std::string, const char*> refusals = {
        {"murre_canonical_table_hash", "canonical table hash query failed in catalog memory"},
        {"murre_attached_transaction_batch_mode", "Attached database \"x\" was not found"},
        {"murre_attached_transaction_batch_count", "Attached database \"x\" was not found"},
        {"murre_attached_transaction_batch_watermark", "Attached database \"x\" was not found"},
        {"murre_attached_durability_barrier", "Attached database \"x\" was not found"},
        {"murre_current_transaction_batch_count", "requires trusted canonical request scope"},
        {"murre_current_transaction_batch_watermark", "requires trusted canonical request scope"},
        {"murre_attached_read_consistency", "consistency must be 'linearizable' or 'stale'"},
        {"murre_connection_id", "Failed to find attached database \"x\""},
        {"murre_table_groups", "Failed to find attached database \"x\""},
        {"murre_group_status", "Failed to find attached database \"x\""},
        {"murre_register_catalog_group", "requires trusted typed lifecycle admission"},
        {"murre_activate_catalog_group", "requires trusted typed lifecycle admission"},
        {"murre_ensure_catalog_group_probe", "needs to start with 'murre:'"},
        {"murre_ensure_catalog_group_wave_probe", "needs to start with 'murre:'"},
        {"murre_set_catalog_group_residency_probe", "needs to start with 'murre:'"},
        {"murre_fence_catalog_group_residency_read_probe", "needs to start with 'murre:'"},
        // No artifact directory 'x' holds a manifest.
        {"murre_duckdb_snapshot_install", "DuckDB snapshot manifest is missing"},
        // The export refuses the sweep's scope; with probes open an earlier probe already made 'x'.
        {"murre_duckdb_snapshot_export", "DuckDB snapshot export"},
        {"murre_duckdb_snapshot_file_swap_install", "DuckDB snapshot manifest is missing"},
        {"murre_duckdb_snapshot_quiesced_file_swap_install", "DuckDB snapshot manifest is missing"},
        {"murre_base_control_snapshot_bootstrap", "base-control snapshot bootstrap requires a canonical catalog UUID"},
        {"murre_catalog_group_metadata_write_intent", "Attached database \"x\" was not found"},
        // The object prefix 'x' names no group, catalog and tenant.
        {"murre_duckdb_snapshot_object_upload", kObjectPrefix},
        {"murre_duckdb_snapshot_object_upload_schedule", kObjectPrefix},
        {"murre_duckdb_snapshot_object_export_upload_schedule", kObjectPrefix},
        // With probes open an earlier probe already made 'x', which a download refuses first.
        {"murre_duckdb_snapshot_object_download", "DuckDB snapshot object"},
        {"murre_duckdb_snapshot_object_file_swap_install", "DuckDB snapshot object"},
        {"murre_duckdb_snapshot_object_quiesced_file_swap_install", kObjectPrefix},
        // Its URI is checked first; no program here installs the activation itself.
        {"murre_multiraft_serve_activate", "needs to start with 'murre:'"},
        {"murre_topic_frontier_upsert_probe", "topic_frontier_status=3,"},
        // The sweep's count 1 is below the log probes' smallest count.
        {"murre_durable_log_store_probe", "probe count must be between 4 and 10000"},
        {"murre_duckdb_log_store_probe", "probe count must be between 4 and 10000"},
        {"murre_encrypted_duckdb_log_store_probe", "probe count must be between 4 and 10000"},
        // The shared-log probe's 'x' holds files no probe marked as its scratch.
        {"murre_durable_state_manager_probe", "directory was not made by a Murre probe: x"},
        {"murre_encrypted_duckdb_state_manager_probe", "directory was not made by a Murre probe: x"},
        {"murre_durable_replay_probe", "directory was not made by a Murre probe: x"},
        {"murre_duckdb_native_snapshot_reseed_probe", "directory was not made by a Murre probe: x"},
        {"murre_duckdb_snapshot_object_tier_reseed_probe", "directory was not made by a Murre probe: x"},
        {"murre_duckdb_snapshot_dr_status_persistence_probe", "directory was not made by a Murre probe: x"},
        {"murre_duckdb_native_snapshot_file_swap_probe", "directory was not made by a Murre probe: x"},
        {"murre_duckdb_native_nuraft_snapshot_install_probe", "directory was not made by a Murre probe: x"},
        {"murre_raft_coalescer_plan_manifest", "coalescer payload size is not an unsigned integer: x"},
        {"murre_group_membership_auth_request_probe", "unknown group membership auth probe mode 'x'"},
        // No multi-group runtime runs in this program.
        {"murre_group_membership_status_probe", "multi-group runtime is not active"},
        {"murre_completed_result_limit_probe", "base Raft group is not active"},
        {"murre_sql_group_tombstone_prune_probe",
         "tombstone prune probe requires an owner and an elapsed retention horizon"},
        {"murre_cluster_config_boundary_probe",
         "murre_cluster_serve peers entries must use node_id[:role]=murre:host:port"},
        // The transaction-batch probe, which runs first, already brought group g1 past the indexes
        // this probe applies at, so its schema never appears; 'x' is no trace entry.
        {"murre_typed_mutation_idempotence_boundary_probe", "typed mutation idempotence boundary query failed"},
        // The first apply after the apply-failure knob armed one failure meets it.
        {"murre_typed_mutation_tenant_isolation_boundary_probe", "injected committed replicated-entry apply"},
        {"murre_typed_mutation_trace_boundary_probe", "typed mutation trace boundary entry must have 6 fields: x"},
        // The group runtime, which supplies the request identity, is above this test's library.
        {"murre_typed_mutation_protocol_boundary_probe", "request identity is not available in this build"},
        {"murre_replicated_entry_multiraft_apply_target_probe",
         "the group runtime behind the replicated-entry apply target probe is not available in this build"},
        {"murre_typed_mutation_trace_state_machine_probe",
         "typed mutation state-machine trace entry must have 6 fields: x"},
        {"murre_topic_frontier_read_probe", "topic_frontier_status=3,"},
        // The test knobs' own refusals of the sweep's constants, without a node runtime.
        {"murre_replicated_batch_coalescing_window_probe", "catalog group 'x' is not active"},
        {"murre_replicated_batch_append_probe",
         "batch append probe requires one canonical catalog_id and storage-owner tenant_id per child"},
        {"murre_rejection_present_probe", "murre rejection presentation probe requires a canonical rejection envelope"},
        {"murre_read_lease_proof_probe", "cannot inspect read-lease proof for group 'x'"},
        {"murre_preferred_leader_convergence_hold_probe", "multi-group runtime is not active"},
        {"murre_group_leadership_yield_probe", "cannot yield leadership for group 'x'"},
        {"murre_dedup_default_append_probe", "murre_dedup_default_append_probe requires a running Raft group"},
        {"murre_multiraft_grouped_table_reconcile_probe",
         "grouped table reconcile probe requires an active multi-group runtime"},
        {"murre_physical_catalog_ledger_probe", "physical catalog ledger probe requires a running cluster server"},
        {"murre_replicated_apply_retention_probe",
         "murre_replicated_apply_retention_probe retention must be in [4, 1024]"},
    };
    if (name.find("managed_file_swap_install") != std::string::npos) return "needs to start with 'murre:'";
    if (name == "murre_enter_catalog_group_metadata_lease" || name == "murre_finish_catalog_group_metadata_lease") {
        return connection == "remote" ? "" : "requires a remote Murre session";
    }
    auto it = refusals.find(name);
    return it == refusals.end() ? nullptr : it->second;
}

// Open functions that no confined connection may call: listings of what the process serves,
// its cache, and a test probe.
bool OpenButProcessWide(const std::string& name) {
    static const std::set<std::string> kNames = {"murre_clear_cache",
                                                 "murre_group_status",
                                                 "murre_multiraft_runtime_status",
                                                 "murre_multiraft_sql_contract_status",
                                                 "murre_snapshot_dr_metrics",
                                                 "murre_snapshot_dr_status",
                                                 "murre_table_groups",
                                                 "murre_typed_mutation_protocol_boundary_probe"};
    return kNames.count(name) > 0;
}

// Tenants call no protocol function; remote sessions connect nowhere.
bool RefusedToTenants(const FixtureRow& row) {
    return row.access == 'R' || OpenButProcessWide(row.name);
}

bool RefusedToRemoteSessions(const FixtureRow& row) {
    return row.name == "murre_query" || row.name == "murre_query_by_name" || row.name.starts_with("murre_attached_") ||
           OpenButProcessWide(row.name);
}

std::string Expected(const FixtureRow& row, const std::string& connection, bool setting_on, bool process_on) {
    bool restricted = row.access == 'L' || row.access == 'G' || row.access == 'X';
    if ((restricted || RefusedToTenants(row)) && connection == "tenant")
        return row.name + " is not allowed for tenant connections";
    if ((restricted || RefusedToRemoteSessions(row)) && connection == "remote")
        return row.name + " is not allowed on a remote Murre session";
    if (row.access == 'G' || row.access == 'X') {
        if (!setting_on) return kGateText;
        if (!process_on) return kProcessText;
        if (row.access == 'X') return "murre process-exit test probes require process-start test authorization";
    }
    // The constant 'x' is no Murre URI: the body's own refusal shows that it ran.
    if (row.name == "murre_query" || row.name == "murre_stop" ||
        row.name == "murre_raft_transport_http_registered_probe" || row.name == "murre_raft_transport_http_probe" ||
        row.name == "murre_raft_multiraft_http_registered_probe" ||
        row.name == "murre_target_group_exclusive_fence_probe" ||
        row.name == "murre_target_group_validation_fence_probe" || row.name == "murre_typed_ddl_propose_probe" ||
        row.name == "murre_target_group_cas_probe" || row.name == "murre_target_group_direct_cas_start_probe" ||
        row.name == "murre_target_group_locked_cas_start_probe" ||
        row.name == "murre_target_group_async_probe_status" || row.name == "murre_authorization_revision_setup_probe" ||
        row.name == "murre_authorization_revision_batch_probe" || row.name == "murre_serial_epoch_append_start_probe" ||
        row.name == "murre_target_group_read_barrier_start_probe" ||
        row.name == "murre_target_group_snapshot_start_probe" ||
        row.name == "murre_target_group_stop_raft_listener_probe") {
        return "Invalid DuckDB Murre RPC URI, needs to start with 'murre:'";
    }
    if (row.name == "murre_serve") return "murre_serve requires mutual TLS";
    // Without a mode the lifecycle probe builds a service, which this program cannot make.
    if (row.name == "murre_raft_lifecycle_probe") {
        return row.arguments.empty() ? "this build has no cluster Raft service"
                                     : "unknown murre_raft_lifecycle_probe mode 'x'";
    }
    if (row.name == "murre_machine_error_response_probe") return "unknown machine ErrorResponse probe mode 'x'";
    if (row.name == "murre_typed_mutation_hot_path_probe") {
        return "murre_typed_mutation_hot_path_probe mode must be append or cas";
    }
    // The sweep's 1 is below the smallest number of attempts.
    if (row.name == "murre_raft_transport_byte_budget_probe") {
        return "murre_raft_transport_byte_budget_probe bulk_attempts must be in [2, 4095]";
    }
    // Its bind checks the listen URI first, and asks for a node id when there is none.
    if (row.name == "murre_cluster_serve") {
        return row.arguments.empty() ? "murre_cluster_serve requires node_id"
                                     : "Invalid DuckDB Murre RPC URI, needs to start with 'murre:'";
    }
    // No artifact directory 'x' holds a manifest.
    if (row.name == "murre_duckdb_snapshot_seed_nuraft_metadata") return "DuckDB snapshot manifest is missing";
    // No database is attached as 'x'.
    if (row.name == "murre_query_by_name") return "Failed to find attached database \"x\"";
    // The shared-log probe, which runs first, left its log in 'x' under another probe key.
    if (row.name == "murre_multiraft_group_commit_crash_recovery_probe") {
        return "Wrong encryption key used to open the database file";
    }
    if (auto refusal = BodyRefusal(row.name, connection)) return refusal;
    return HasBody(row.name) ? "" : row.name + " " + kNotAvailable;
}

class MurreAccess : public ::testing::Test {
   protected:
    void Sweep(bool setting_on, bool process_on) {
        // Probes that write logs get 'x' as their directory: a fresh one under a scratch folder.
        auto scratch = std::filesystem::temp_directory_path() / ("murre-access-" + std::to_string(::getpid()));
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        std::filesystem::current_path(scratch);
        duckdb::DuckDB db(nullptr);
        duckdb::Connection admin(db);
        if (setting_on) {
            ASSERT_EQ(Error(admin, "SET murre_enable_test_probes = true"), "");
        }
        auto tenant = TenantConnection(db, "acme");
        duckdb::Connection remote(db);
        MakeRemoteSession(remote);
        std::map<std::string, duckdb::Connection*> connections = {
            {"plain", &admin}, {"tenant", tenant.get()}, {"remote", &remote}};
        for (auto& row : LoadFixture()) {
            if (row.name == "murre_uri_parser") continue;  // a URI parser; its own tests cover it
            // The lifecycle probe works in a root that exists; earlier probes may have removed 'x'.
            if (row.name == "murre_physical_catalog_lifecycle_isolation_probe")
                std::filesystem::create_directories("x");
            for (auto& [kind, con] : connections) {
                auto sql = Call(row);
                auto error = Error(*con, sql);
                auto expected = Expected(row, kind, setting_on, process_on);
                if (expected.empty()) {
                    EXPECT_EQ(error, "") << kind << ": " << sql;
                } else {
                    EXPECT_TRUE(Contains(error, expected)) << kind << ": " << sql << "\n  got: " << error;
                }
            }
            // The disk-sync probe made the file 'x'; later probes take 'x' as their directory.
            if (row.name == "murre_disk_sync_probe") std::filesystem::remove("x");
        }
        // No refusal invalidated the database.
        EXPECT_EQ(One(admin, "SELECT 42"), "42");
        std::filesystem::remove_all(scratch);
    }
};

TEST_F(MurreAccess, GateClosed) {
    Sweep(false, false);
}

TEST_F(MurreAccess, SettingAloneDoesNotOpenTheGate) {
    unsetenv("MURRE_ENABLE_TEST_PROBES");
    Sweep(true, false);
}

// ctest runs each test in a process of its own, so the variable is set before its first read.
TEST_F(MurreAccess, ProcessAuthorizedGateOpen) {
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    Sweep(true, true);
}

TEST(MurreAccessTenant, TenantCannotChangeMurreSettings) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto acme = TenantConnection(db, "acme");
    for (const char* sql : {"SET GLOBAL murre_authentication_function = 'x'", "SET murre_enable_test_probes = true",
                            "RESET murre_authorization_function", "SET whoami_name = 'n'"}) {
        EXPECT_NE(Error(*acme, sql), "") << sql;
    }
    EXPECT_TRUE(Contains(Error(*acme, "FROM murre_identify(name:='n')"),
                         "murre_identify is not allowed for tenant connections"));
    EXPECT_EQ(One(admin, "SELECT current_setting('murre_authentication_function')"), "murre_check_token");
    EXPECT_EQ(One(admin, "SELECT current_setting('whoami_name')"), "");
    EXPECT_EQ(One(admin, "SELECT current_setting('murre_enable_test_probes')"), "false");
}

}  // namespace
