#include "extensions/murre/functions/dr_status_functions.hpp"

#include <chrono>

#include "extensions/murre/functions/dr_metrics.hpp"
#include "extensions/murre/functions/row_scan.hpp"
#include "extensions/murre/loader/murre_body_registry.hpp"
#include "extensions/murre/loader/murre_storage_extension.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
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
    if (!input.inputs.empty() && !input.inputs[0].IsNull()) data->detailed = BooleanValue::Get(input.inputs[0]);
    return data;
}

void RaftStatusScan(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    bool detailed = input.bind_data->Cast<RaftStatusData>().detailed;
    MurreScanRows<KeyValue>(
        input, output,
        [&] {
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
    names = {"metric_name", "value", "group_id", "catalog_id", "tenant_id", "source"};
    types = {LogicalType::VARCHAR, LogicalType::DOUBLE,  LogicalType::VARCHAR,
             LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR};
    return make_uniq<TableFunctionData>();
}

uint64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void DRMetricsScan(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    MurreScanRows<MurreSnapshotDRMetricRow>(
        input, output,
        [&] { return MurreSnapshotDRMetricRows(FetchDRStatus(context), NowMicros()); },
        [](DataChunk& out, idx_t row, const MurreSnapshotDRMetricRow& m) {
            MurreSetText(out, 0, row, m.metric_name);
            FlatVector::GetData<double>(out.data[1])[row] = m.value;
            MurreSetText(out, 2, row, m.group_id);
            MurreSetText(out, 3, row, m.catalog_id);
            MurreSetText(out, 4, row, m.tenant_id);
            MurreSetText(out, 5, row, m.source);
        });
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
    RegisterTableBody("murre_snapshot_dr_metrics",
                      One<MurreSnapshotDRMetricRow>("murre_snapshot_dr_metrics", {}, DRMetricsScan, DRMetricsBind));
}

}  // namespace duckdb::murre
