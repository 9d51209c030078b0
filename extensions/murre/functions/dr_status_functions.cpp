/*
 * Provides three table functions: Raft status and snapshot DR status as key and value texts, and
 * the DR metrics as typed columns. The two status scans produce their rows through MurreScanRows.
 * The metrics scan keeps its own state: InitDRMetrics reads the status and builds the metrics
 * once, then threads claim chunk numbers from a shared counter and copy their slice of rows into
 * the output. InstallDRStatusBodies ties binds, inits and scans together and registers them.
 */
#include "extensions/murre/functions/dr_status_functions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "extensions/murre/functions/dr_metrics.hpp"
#include "extensions/murre/functions/row_scan.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/server/murre_storage_extension.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"

namespace duckdb::murre {
namespace {

using KeyValue = std::pair<std::string, std::string>;

void WriteKeyValue(DataChunk& output, idx_t row, const KeyValue& kv) {
    MurreSetText(output, 0, row, kv.first);
    MurreSetText(output, 1, row, kv.second);
}

struct RaftStatusData : public TableFunctionData {
    bool detailed = false;
};

unique_ptr<FunctionData> RaftStatusBind(ClientContext&, TableFunctionBindInput& input, vector<LogicalType>& types,
                                        vector<string>& names) {
    names = {"key", "value"};
    types = {LogicalType::VARCHAR, LogicalType::VARCHAR};
    auto data = make_uniq<RaftStatusData>();
    // The overload without an argument and a NULL argument both leave detailed at false.
    if (!input.inputs.empty() && !input.inputs[0].IsNull()) data->detailed = BooleanValue::Get(input.inputs[0]);
    return data;
}

void RaftStatusScan(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    bool detailed = input.bind_data->Cast<RaftStatusData>().detailed;
    MurreScanRows<KeyValue>(
        input, output,
        [&] {
            // When no storage info is found the query still succeeds, with the one row
            // raft_started = false.
            auto info = FindMurreStorageInfo(*context.db);
            if (!info) return std::vector<KeyValue>{{"raft_started", "false"}};
            return info->Servers().RaftInfo(detailed);
        },
        WriteKeyValue);
}

std::vector<KeyValue> FetchDRStatus(ClientContext& context) {
    return MurreSnapshotDRStatus(*context.db);
}

unique_ptr<FunctionData> DRStatusBind(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& types,
                                      vector<string>& names) {
    names = {"key", "value"};
    types = {LogicalType::VARCHAR, LogicalType::VARCHAR};
    return make_uniq<TableFunctionData>();
}

void DRStatusScan(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    MurreScanRows<KeyValue>(
        input, output, [&] { return FetchDRStatus(context); }, WriteKeyValue);
}

unique_ptr<FunctionData> DRMetricsBind(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& types,
                                       vector<string>& names) {
    // DRMetricsScan writes these columns by position through typed pointers, so order and types
    // must match it: column 1 as double, the others as string_t.
    names = {"metric_name", "value", "group_id", "catalog_id", "tenant_id", "source"};
    types = {LogicalType::VARCHAR, LogicalType::DOUBLE,  LogicalType::VARCHAR,
             LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR};
    return make_uniq<TableFunctionData>();
}

uint64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The status and the metrics built from it, once; the chunks are then written by as many
// threads as there are chunks, each chunk's index its batch so that the rows keep their order.
struct DRMetricsState : public GlobalTableFunctionState {
    // The metrics hold views into this status, so both live in one state. Status is declared first
    // and thus destroyed last, and must not change once the metrics are built.
    MurreSnapshotDRStatusRecords status;
    MurreSnapshotDRMetrics metrics;
    std::atomic<idx_t> next_chunk{0};
    idx_t chunks = 0;
    // At least 1, so that an empty result still has a thread to run the scan.
    idx_t MaxThreads() const override { return std::max<idx_t>(chunks, 1); }
};

struct DRMetricsLocalState : public LocalTableFunctionState {
    idx_t chunk = 0;
};

unique_ptr<GlobalTableFunctionState> InitDRMetrics(ClientContext& context, TableFunctionInitInput&) {
    auto state = make_uniq<DRMetricsState>();
    // Read into its final place before the build, since the metrics will point into it.
    state->status = MurreReadSnapshotDRStatusRecords(*context.db);
    state->metrics = MurreBuildSnapshotDRMetrics(state->status, NowMicros());
    // Rounds up: with vectors of 2048 rows, 5000 rows give (5000 + 2047) / 2048 = 3 chunks.
    state->chunks = (state->metrics.rows.size() + STANDARD_VECTOR_SIZE - 1) / STANDARD_VECTOR_SIZE;
    return state;
}

unique_ptr<LocalTableFunctionState> InitDRMetricsLocal(ExecutionContext&, TableFunctionInitInput&,
                                                       GlobalTableFunctionState*) {
    return make_uniq<DRMetricsLocalState>();
}

// DuckDB uses this batch index to put chunks from different threads back in order; it is the one
// the thread's latest DRMetricsScan call claimed.
OperatorPartitionData DRMetricsPartition(ClientContext&, TableFunctionGetPartitionInput& input) {
    return OperatorPartitionData(input.local_state->Cast<DRMetricsLocalState>().chunk);
}

void DRMetricsScan(ClientContext&, TableFunctionInput& input, DataChunk& output) {
    auto& state = input.global_state->Cast<DRMetricsState>();
    auto& local = input.local_state->Cast<DRMetricsLocalState>();
    // The atomic increment hands a chunk to one thread. No lock is needed, as the scan only reads
    // the status and metrics.
    local.chunk = state.next_chunk++;
    auto& rows = state.metrics.rows;
    // A claim past the end is clamped to first = rows.size() and count = 0, the empty chunk that
    // ends this thread's scan. With 5000 rows and 2048 per chunk, chunk 2 starts at 4096 and holds
    // 904 rows; chunk 3 is empty.
    const idx_t first = std::min<idx_t>(local.chunk * STANDARD_VECTOR_SIZE, rows.size());
    const idx_t count = std::min<idx_t>(STANDARD_VECTOR_SIZE, rows.size() - first);
    // A text repeated within the chunk is stored in it once: the metric names, and the labels
    // of the target whose rows follow one another.
    string_t names[MurreSnapshotDRMetrics::kProcess];
    bool named[MurreSnapshotDRMetrics::kProcess] = {};
    uint32_t labelled = UINT32_MAX;
    string_t labels[3];
    auto add = [](Vector& vector, std::string_view text) {
        // Copies the text into this vector's string heap. The returned string_t may be reused
        // within the same vector and chunk but not beyond, which is why the caches are locals.
        return StringVector::AddString(vector, text.data(), text.size());
    };
    auto* name = FlatVector::GetData<string_t>(output.data[0]);
    auto* value = FlatVector::GetData<double>(output.data[1]);
    auto* group = FlatVector::GetData<string_t>(output.data[2]);
    auto* catalog = FlatVector::GetData<string_t>(output.data[3]);
    auto* tenant = FlatVector::GetData<string_t>(output.data[4]);
    auto* source = FlatVector::GetData<string_t>(output.data[5]);
    for (idx_t i = 0; i < count; ++i) {
        auto& row = rows[first + i];
        value[i] = row.value;
        // Must come before the cache lookup: kProcess is 6, one past the last slot of names and
        // named, and ref here indexes process_names, not targets.
        if (row.metric == MurreSnapshotDRMetrics::kProcess) {
            name[i] = add(output.data[0], state.metrics.process_names[row.ref]);
            group[i] = catalog[i] = tenant[i] = string_t();
            source[i] = string_t("process");
            continue;
        }
        if (!named[row.metric]) {
            names[row.metric] = add(output.data[0], MurreSnapshotDRMetrics::Names()[row.metric]);
            named[row.metric] = true;
        }
        name[i] = names[row.metric];
        // Compares with the previous target only. If a target's rows were not adjacent, its labels
        // would be stored again but still be right.
        if (row.ref != labelled) {
            auto& target = state.metrics.targets[row.ref];
            labels[0] = add(output.data[2], target.group_id);
            labels[1] = add(output.data[3], target.catalog_id);
            labels[2] = add(output.data[4], target.tenant_id);
            labelled = row.ref;
        }
        group[i] = labels[0];
        catalog[i] = labels[1];
        tenant[i] = labels[2];
        source[i] = string_t("duckdb");
    }
    output.SetCardinality(count);
}

template <class Row>
TableFunctionSet One(const char* name, vector<LogicalType> arguments, table_function_t scan,
                     table_function_bind_t bind) {
    TableFunctionSet set(name);
    set.AddFunction(TableFunction(name, std::move(arguments), scan, bind, MurreInitRowScan<Row>));
    return set;
}

}  // namespace

void InstallDRStatusBodies() {
    TableFunctionSet raft("murre_raft_status");
    raft.AddFunction(
        TableFunction("murre_raft_status", {}, RaftStatusScan, RaftStatusBind, MurreInitRowScan<KeyValue>));
    raft.AddFunction(TableFunction("murre_raft_status", {LogicalType::BOOLEAN}, RaftStatusScan, RaftStatusBind,
                                   MurreInitRowScan<KeyValue>));
    RegisterTableBody("murre_raft_status", raft);
    RegisterTableBody("murre_snapshot_dr_status",
                      One<KeyValue>("murre_snapshot_dr_status", {}, DRStatusScan, DRStatusBind));
    TableFunctionSet metrics("murre_snapshot_dr_metrics");
    TableFunction scan("murre_snapshot_dr_metrics", {}, DRMetricsScan, DRMetricsBind, InitDRMetrics,
                       InitDRMetricsLocal);
    // Set before AddFunction, which takes the function by value; a later change would not reach
    // the set.
    scan.get_partition_data = DRMetricsPartition;
    metrics.AddFunction(scan);
    RegisterTableBody("murre_snapshot_dr_metrics", metrics);
}

}  // namespace duckdb::murre
