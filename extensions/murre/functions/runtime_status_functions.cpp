#include "extensions/murre/functions/runtime_status_functions.hpp"

#include <string_view>

#include "extensions/murre/apply/dml/dml_live_switch.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/functions/row_scan.hpp"
#include "extensions/murre/runtime/status_sources.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {
namespace {

using RuntimeRow = MurreMultiRaftRuntimeStatusRow;
using KeyValue = std::pair<std::string, std::string>;

LogicalType ColumnType(std::string_view name) {
    if (name == "VARCHAR") return LogicalType::VARCHAR;
    if (name == "BOOLEAN") return LogicalType::BOOLEAN;
    if (name == "BIGINT") return LogicalType::BIGINT;
    if (name == "UTINYINT") return LogicalType::UTINYINT;
    return LogicalType::UBIGINT;
}

void WriteRuntimeRow(DataChunk& output, idx_t row, const RuntimeRow& r) {
    MurreSetText(output, 0, row, r.raft_group_id);
    MurreSetText(output, 1, row, r.state);
    MurreSetCell<uint64_t>(output, 2, row, r.configured_max_batch_size);
    MurreSetCell<uint64_t>(output, 3, row, r.configured_max_batch_bytes);
    MurreSetCell<uint64_t>(output, 4, row, r.configured_max_pending_proposals);
    MurreSetCell<uint64_t>(output, 5, row, r.configured_max_completed_request_results);
    MurreSetCell<uint64_t>(output, 6, row, r.configured_coalescing_window_us);
    MurreSetCell<uint64_t>(output, 7, row, r.configured_max_inflight_batches);
    MurreSetCell<uint64_t>(output, 8, row, r.pending_count);
    MurreSetCell<uint64_t>(output, 9, row, r.pending_bytes);
    MurreSetCell<uint64_t>(output, 10, row, r.pending_oldest_age_micros);
    MurreSetCell<uint64_t>(output, 11, row, r.inflight_batch_count);
    MurreSetCell<uint64_t>(output, 12, row, r.applied_index);
    MurreSetCell<uint64_t>(output, 13, row, r.durable_index);
    MurreSetCell<uint64_t>(output, 14, row, r.last_log_index);
    MurreSetCell<uint64_t>(output, 15, row, r.applied_lag);
    MurreSetCell<uint64_t>(output, 16, row, r.undurable_log_entries);
    MurreSetCell<uint64_t>(output, 17, row, r.applied_request_count);
    MurreSetCell<uint64_t>(output, 18, row, r.committed_batch_count);
    MurreSetCell<uint64_t>(output, 19, row, r.log_append_count);
    MurreSetCell<uint64_t>(output, 20, row, r.apply_count);
    MurreSetCell<uint64_t>(output, 21, row, r.duplicate_request_count);
    MurreSetCell<uint64_t>(output, 22, row, r.completed_request_result_count);
    MurreSetCell<uint64_t>(output, 23, row, r.reject_count);
    MurreSetCell<uint64_t>(output, 24, row, r.admission_accept_count);
    MurreSetCell<uint64_t>(output, 25, row, r.admission_queue_count);
    MurreSetCell<uint64_t>(output, 26, row, r.admission_reject_count);
    MurreSetCell<uint64_t>(output, 27, row, r.admission_hard_reject_count);
    MurreSetCell<bool>(output, 28, row, r.admission_enforce);
    MurreSetText(output, 29, row, r.governor_level);
    MurreSetCell<uint64_t>(output, 30, row, r.governor_utilization_pct);
    MurreSetCell<uint64_t>(output, 31, row, r.governor_inflight_total);
    MurreSetCell<uint64_t>(output, 32, row, r.last_batch_size);
    MurreSetCell<uint64_t>(output, 33, row, r.max_batch_size_observed);
    MurreSetCell<uint64_t>(output, 34, row, r.max_proposal_latency_micros);
    MurreSetCell<uint64_t>(output, 35, row, r.avg_proposal_latency_micros);
    MurreSetCell<uint64_t>(output, 36, row, r.apply_lock_wait_count);
    MurreSetCell<uint64_t>(output, 37, row, r.apply_lock_wait_total_micros);
    MurreSetCell<uint64_t>(output, 38, row, r.apply_lock_wait_max_micros);
    MurreSetCell<uint64_t>(output, 39, row, r.apply_lock_wait_avg_micros);
    MurreSetCell<uint8_t>(output, 40, row, r.quiesce_state);
    MurreSetCell<uint64_t>(output, 41, row, r.configured_max_applied_request_ids);
    MurreSetCell<bool>(output, 42, row, r.is_leader);
    MurreSetCell<int64_t>(output, 43, row, r.leader_raft_id);
    MurreSetText(output, 44, row, r.local_node_id);
    MurreSetCell<uint64_t>(output, 45, row, r.local_raft_id);
    MurreSetCell<uint64_t>(output, 46, row, r.last_snapshot_index);
    MurreSetCell<uint64_t>(output, 47, row, r.log_start_index);
    MurreSetCell<uint64_t>(output, 48, row, r.applied_history_size);
    MurreSetCell<bool>(output, 49, row, r.log_quarantined);
    MurreSetText(output, 50, row, r.log_quarantine_reason);
    MurreSetCell<uint64_t>(output, 51, row, r.commit_index);
    MurreSetCell<uint64_t>(output, 52, row, r.data_applied_index);
    MurreSetCell<uint64_t>(output, 53, row, r.current_term);
    MurreSetCell<uint64_t>(output, 54, row, r.leader_bootstrap_index);
    MurreSetCell<uint64_t>(output, 55, row, r.last_log_term);
    MurreSetCell<uint64_t>(output, 56, row, r.min_peer_match_index);
    MurreSetCell<uint64_t>(output, 57, row, r.max_peer_match_index);
    MurreSetCell<uint64_t>(output, 58, row, r.max_peer_response_age_micros);
    MurreSetCell<uint64_t>(output, 59, row, r.apply_transaction_commit_count);
    MurreSetCell<uint64_t>(output, 60, row, r.apply_transaction_rollback_count);
    MurreSetCell<uint64_t>(output, 61, row, r.snapshot_exports_active);
    MurreSetCell<uint64_t>(output, 62, row, r.snapshot_exports_queued);
    MurreSetCell<uint64_t>(output, 63, row, r.snapshot_exports_peak_active);
    MurreSetCell<uint64_t>(output, 64, row, r.snapshot_exports_peak_queued);
    MurreSetCell<uint64_t>(output, 65, row, r.snapshot_exports_submitted);
    MurreSetCell<uint64_t>(output, 66, row, r.snapshot_exports_rejected);
    MurreSetCell<bool>(output, 67, row, r.resident);
    MurreSetCell<bool>(output, 68, row, r.hibernated);
    MurreSetCell<uint64_t>(output, 69, row, r.hibernation_count);
    MurreSetCell<uint64_t>(output, 70, row, r.reactivation_count);
    MurreSetCell<uint64_t>(output, 71, row, r.last_activity_tick);
    MurreSetCell<uint64_t>(output, 72, row, r.follower_read_lease_grants_received);
    MurreSetCell<uint64_t>(output, 73, row, r.follower_read_lease_local_serves);
    MurreSetCell<uint64_t>(output, 74, row, r.follower_read_lease_fallbacks);
    MurreSetText(output, 75, row, r.follower_read_lease_last_refusal);
    MurreSetCell<uint64_t>(output, 76, row, r.follower_read_lease_grants_issued);
    MurreSetCell<uint64_t>(output, 77, row, r.follower_read_lease_write_fence_wait_count);
    MurreSetCell<uint64_t>(output, 78, row, r.follower_read_lease_write_fence_wait_micros);
    MurreSetCell<uint64_t>(output, 79, row, r.follower_read_lease_leader_term_grace_count);
    MurreSetCell<uint64_t>(output, 80, row, r.follower_read_lease_grant_attempt_count);
    MurreSetCell<uint64_t>(output, 81, row, r.follower_read_lease_proof_build_count);
    MurreSetCell<uint64_t>(output, 82, row, r.follower_read_lease_active_demand_targets);
    MurreSetCell<uint64_t>(output, 83, row, r.follower_read_lease_write_fence_slow_path_count);
    MurreSetCell<uint64_t>(output, 84, row, r.follower_read_lease_proof_cache_hit_count);
    MurreSetText(output, 85, row, r.physical_catalog_alias);
    MurreSetText(output, 86, row, r.physical_catalog_path);
    MurreSetCell<bool>(output, 87, row, r.physical_catalog_open);
    MurreSetCell<bool>(output, 88, row, r.physical_catalog_attached);
    MurreSetCell<bool>(output, 89, row, r.physical_catalog_detach_pending);
    MurreSetCell<uint64_t>(output, 90, row, r.physical_catalog_active_readers);
    MurreSetCell<uint64_t>(output, 91, row, r.physical_catalog_attach_count);
    MurreSetCell<uint64_t>(output, 92, row, r.physical_catalog_detach_count);
    MurreSetCell<uint64_t>(output, 93, row, r.physical_catalog_detach_failures);
    MurreSetCell<uint64_t>(output, 94, row, r.follower_read_lease_revocations_requested);
    MurreSetCell<uint64_t>(output, 95, row, r.follower_read_lease_revocations_acknowledged);
    MurreSetCell<uint64_t>(output, 96, row, r.follower_read_lease_revocation_expiry_fallbacks);
    MurreSetCell<uint64_t>(output, 97, row, r.follower_read_lease_pending_revocations);
    MurreSetCell<uint64_t>(output, 98, row, r.follower_read_lease_holder_count);
    MurreSetCell<uint64_t>(output, 99, row, r.async_worker_failure_count);
}

unique_ptr<FunctionData> RuntimeStatusBind(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& types,
                                           vector<string>& names) {
    for (size_t i = 0; i < MURRE_MULTIRAFT_RUNTIME_STATUS_COLUMNS; ++i) {
        names.emplace_back(kMurreMultiRaftRuntimeStatusColumnNames[i]);
        types.push_back(ColumnType(kMurreMultiRaftRuntimeStatusColumnTypes[i]));
    }
    return make_uniq<TableFunctionData>();
}

// The rows stream from the source's cursor, opened at the first call: a chunk is filled a few
// hundred rows at a time, so the scan holds only those, not every group's row.
struct RuntimeStatusState : public GlobalTableFunctionState {
    MurreRuntimeStatusCursor cursor;
    bool done = false;
    std::vector<RuntimeRow> page;
};

unique_ptr<GlobalTableFunctionState> InitRuntimeStatus(ClientContext&, TableFunctionInitInput&) {
    return make_uniq<RuntimeStatusState>();
}

void RuntimeStatusScan(ClientContext&, TableFunctionInput& input, DataChunk& output) {
    constexpr idx_t kPage = 256;
    auto& state = input.global_state->Cast<RuntimeStatusState>();
    if (!state.cursor) state.cursor = MurreOpenMultiRaftRuntimeStatusRows();
    idx_t count = 0;
    while (!state.done && count < STANDARD_VECTOR_SIZE) {
        state.page.clear();
        state.cursor(std::min<idx_t>(kPage, STANDARD_VECTOR_SIZE - count), state.page);
        state.done = state.page.empty();
        for (auto& row : state.page) WriteRuntimeRow(output, count++, row);
    }
    state.page.clear();
    output.SetCardinality(count);
}

unique_ptr<FunctionData> KeyValueBind(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& types,
                                      vector<string>& names) {
    names = {"key", "value"};
    types = {LogicalType::VARCHAR, LogicalType::VARCHAR};
    return make_uniq<TableFunctionData>();
}

void ContractScan(ClientContext&, TableFunctionInput& input, DataChunk& output) {
    MurreScanRows<KeyValue>(input, output, MurreSqlContractRows, [](DataChunk& out, idx_t row, const KeyValue& kv) {
        MurreSetText(out, 0, row, kv.first);
        MurreSetText(out, 1, row, kv.second);
    });
}

struct GroupingsData : public TableFunctionData {
    Value catalog;
};

struct GroupingsState : public MurreRowScanState<MurreSqlTableGrouping> {
    bool execution_active = false;
};

unique_ptr<GlobalTableFunctionState> InitGroupings(ClientContext&, TableFunctionInitInput&) {
    return make_uniq<GroupingsState>();
}

template <bool kStatus>
unique_ptr<FunctionData> GroupingsBind(ClientContext&, TableFunctionBindInput& input, vector<LogicalType>& types,
                                       vector<string>& names) {
    if (kStatus) {
        names = {"table_name", "group_name", "mode", "shard_key", "groups", "shard_epoch", "execution_active", "state"};
        types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR,
                 LogicalType::INTEGER, LogicalType::BIGINT,  LogicalType::BOOLEAN, LogicalType::VARCHAR};
    } else {
        names = {"table_name", "mode", "group_name", "shard_key", "initial_groups", "shard_epoch"};
        types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR,
                 LogicalType::VARCHAR, LogicalType::INTEGER, LogicalType::BIGINT};
    }
    auto data = make_uniq<GroupingsData>();
    data->catalog = input.inputs[0];
    return data;
}

void SetTextOrNull(DataChunk& output, idx_t column, idx_t row, const std::string& text) {
    if (text.empty()) {
        FlatVector::SetNull(output.data[column], row, true);
    } else {
        MurreSetText(output, column, row, text);
    }
}

template <bool kStatus>
void GroupingsScan(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    auto& state = input.global_state->Cast<GroupingsState>();
    auto fetch = [&] {
        auto& catalog = MurreCatalog::GetMurreCatalog(context, input.bind_data->Cast<GroupingsData>().catalog);
        if (kStatus) state.execution_active = MurreMultiRaftDmlLiveExecutionActive();
        // A copy of the catalog's records: the registry's lock is not held while rows are emitted.
        return MurreMultiRaftSqlGroupRegistry::Instance().ListForCatalog(catalog.ReplicatedTenantId(),
                                                                         catalog.ReplicatedCatalogId());
    };
    MurreScanRows<MurreSqlTableGrouping>(input, output, fetch,
                                         [&](DataChunk& out, idx_t row, const MurreSqlTableGrouping& g) {
                                             MurreSetText(out, 0, row, g.table_key);
                                             MurreSetText(out, kStatus ? 2 : 1, row, MurreSqlGroupModeName(g.mode));
                                             SetTextOrNull(out, kStatus ? 1 : 2, row, g.group_name);
                                             SetTextOrNull(out, 3, row, g.shard_key);
                                             MurreSetCell<int32_t>(out, 4, row, static_cast<int32_t>(g.initial_groups));
                                             MurreSetCell<int64_t>(out, 5, row, static_cast<int64_t>(g.shard_epoch));
                                             if (kStatus) {
                                                 MurreSetCell<bool>(out, 6, row, state.execution_active);
                                                 MurreSetText(out, 7, row, state.execution_active ? "live" : "pending");
                                             }
                                         });
}

}  // namespace

std::vector<std::pair<std::string, std::string>> MurreSqlContractRows() {
    auto groups = MurreCountMultiRaftRuntimeStatusRows();
    bool enabled = MurreMultiRaftSqlMultiShardEnabled();
    std::string probe_only = enabled ? "probe_only" : "false";
    return {
        {"sql_contract_version", "1"},
        {"attach_semantics", "cluster_root_catalog"},
        {"default_grouping", "tenant_catalog_default_group"},
        {"catalog_group_sql", "true"},
        {"catalog_group_requires_manual_enable", "false"},
        {"virtual_buckets_reserved", "true"},
        {"manual_group_selection_sql", "false"},
        {"per_table_groups_sql", probe_only},
        {"initial_groups_sql", probe_only},
        {"shard_key_sql", probe_only},
        {"alter_add_shard_key_sql", "false"},
        {"multishard_sql_public", "false"},
        {"multishard_sql_probe_enabled", enabled ? "true" : "false"},
        {"multishard_sql_block_reason", enabled ? "" : MurreMultiRaftMultiShardBlockedReason()},
        {"live_runtime_group_count", std::to_string(groups)},
        {"many_group_sql_requires_quiesce_and_budget", "true"},
        {"normal_clients_route_groups_manually", "false"},
    };
}

void InstallRuntimeStatusBodies() {
    TableFunctionSet runtime("murre_multiraft_runtime_status");
    runtime.AddFunction(
        TableFunction("murre_multiraft_runtime_status", {}, RuntimeStatusScan, RuntimeStatusBind, InitRuntimeStatus));
    RegisterTableBody("murre_multiraft_runtime_status", runtime);
    TableFunctionSet contract("murre_multiraft_sql_contract_status");
    contract.AddFunction(TableFunction("murre_multiraft_sql_contract_status", {}, ContractScan, KeyValueBind,
                                       MurreInitRowScan<KeyValue>));
    RegisterTableBody("murre_multiraft_sql_contract_status", contract);
    for (bool status : {false, true}) {
        auto name = status ? "murre_group_status" : "murre_table_groups";
        TableFunctionSet set(name);
        set.AddFunction(TableFunction(name, {LogicalType::VARCHAR}, status ? GroupingsScan<true> : GroupingsScan<false>,
                                      status ? GroupingsBind<true> : GroupingsBind<false>, InitGroupings));
        RegisterTableBody(name, set);
    }
}

}  // namespace duckdb::murre
