// The SQL faces of the write path's probes: the two leader fences of a named server, the machine
// ErrorResponse switch, typed-mutation proposals by endpoint and the start of entries a server
// thread appends.
#include "extensions/murre/probes/cluster/cluster_write_bodies.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/cluster/cluster_serve_function.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

constexpr uint32_t kWriteProbeReplaceRows = 13;

// The arguments as texts once per call; false when one is NULL (the answer is NULL then).
bool ConstantTexts(const char* name, DataChunk& args, Vector& result, std::vector<std::string>& texts) {
    auto values = murre::ConstantProbeArgs(name, args, result);
    if (!values) return false;
    for (auto& value : *values) texts.push_back(value.ToString());
    return true;
}

template <bool kExclusive>
void FenceProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    const char* name =
        kExclusive ? "murre_target_group_exclusive_fence_probe" : "murre_target_group_validation_fence_probe";
    std::vector<std::string> texts;
    if (!ConstantTexts(name, args, result, texts)) return;
    auto& registry = MurreServerRegistry::GetState(*state.GetContext().db);
    MurreUri target(texts[0], true);
    const auto timeout = args.data[2].GetValue(0).GetValue<uint64_t>();
    murre::SetProbeText(
        result, kExclusive
                    ? registry.LeaderExclusiveProposalFenceProbe(target, kWriteProbeReplaceRows, texts[1], timeout)
                    : registry.LeaderAppliedValidationFenceProbe(target, kWriteProbeReplaceRows, texts[1], timeout));
}

void MachineErrorProbeBody(DataChunk& args, ExpressionState&, Vector& result) {
    std::vector<std::string> texts;
    if (!ConstantTexts("murre_machine_error_response_probe", args, result, texts)) return;
    murre::SetProbeText(result, MurreSetMachineErrorResponseProbeForTesting(texts[0]));
}

constexpr uint32_t kWriteProbeAppendChunk = 3;

// One row (id BIGINT, value VARCHAR).
void RowChunk(DataChunk& chunk, int64_t id, const std::string& value) {
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR}, 1);
    chunk.SetValue(0, 0, Value::BIGINT(id));
    chunk.SetValue(1, 0, Value(value));
    chunk.SetCardinality(1);
}

std::string ReplaceRowPayload(const std::string& schema, const std::string& table, int64_t id,
                              const std::string& old_value, const std::string& new_value) {
    DataChunk old_rows, new_rows;
    RowChunk(old_rows, id, old_value);
    RowChunk(new_rows, id, new_value);
    return MurreEncodeReplaceRowsPayload(schema, table, old_rows, new_rows);
}

MurreServerRegistry& Registry(ExpressionState& state) {
    return MurreServerRegistry::GetState(*state.GetContext().db);
}

// endpoint, catalog_id, tenant_id, schema, table, request_id, group_id, catalog_group
void TypedDdlProposeProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    std::vector<std::string> t;
    if (!ConstantTexts("murre_typed_ddl_propose_probe", args, result, t)) return;
    auto& registry = Registry(state);
    murre::SetProbeText(result,
                        registry.ProposeTypedDdlProbe(MurreUri(t[0], true), t[1], t[2], t[3], t[4], t[5], t[6], t[7]));
}

// endpoint, catalog_id, tenant_id, schema, table, mode, request_id, id, value, new_value, group_id,
// catalog_group
void HotPathProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    std::vector<std::string> t;
    if (!ConstantTexts("murre_typed_mutation_hot_path_probe", args, result, t)) return;
    const auto id = args.data[7].GetValue(0).GetValue<int64_t>();
    uint32_t kind;
    std::string payload;
    if (t[5] == "append") {
        DataChunk row;
        RowChunk(row, id, t[8]);
        payload = MurreEncodeAppendChunkPayload(t[3], t[4], row);
        kind = kWriteProbeAppendChunk;
    } else if (t[5] == "cas") {
        payload = ReplaceRowPayload(t[3], t[4], id, t[8], t[9]);
        kind = kWriteProbeReplaceRows;
    } else {
        throw InvalidInputException("murre_typed_mutation_hot_path_probe mode must be append or cas");
    }
    auto& registry = Registry(state);
    murre::SetProbeText(
        result, registry.ProposeTypedMutationProbe(MurreUri(t[0], true), t[1], t[2], "t125-hot-path-probe", kind, t[6],
                                                   payload, t[10], t[11]));
}

// The compare-and-swap probes: endpoint, catalog_id, tenant_id, group_id, schema, table,
// request_id, id, old_value, new_value, catalog_group.
struct TargetGroupCas {
    std::string endpoint, catalog_id, tenant_id, group, catalog_group, request_id, payload;
};

bool ReadTargetGroupCas(const char* name, DataChunk& args, Vector& result, TargetGroupCas& cas) {
    std::vector<std::string> t;
    if (!ConstantTexts(name, args, result, t)) return false;
    const auto id = args.data[7].GetValue(0).GetValue<int64_t>();
    cas = {t[0], t[1], t[2], t[3], t[10], t[6], ReplaceRowPayload(t[4], t[5], id, t[8], t[9])};
    return true;
}

void TargetGroupCasProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    TargetGroupCas cas;
    if (!ReadTargetGroupCas("murre_target_group_cas_probe", args, result, cas)) return;
    auto& registry = Registry(state);
    murre::SetProbeText(
        result, registry.ProposeTypedMutationProbe(MurreUri(cas.endpoint, true), cas.catalog_id, cas.tenant_id,
                                                   "t124-target-fence-probe", kWriteProbeReplaceRows, cas.request_id,
                                                   cas.payload, cas.group, cas.catalog_group));
}

template <bool kLocked>
void TargetGroupCasStartProbeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    const char* name =
        kLocked ? "murre_target_group_locked_cas_start_probe" : "murre_target_group_direct_cas_start_probe";
    TargetGroupCas cas;
    if (!ReadTargetGroupCas(name, args, result, cas)) return;
    auto entry =
        MurreEncodeTypedMutationRequest(cas.group, cas.catalog_id, cas.tenant_id,
                                        kLocked ? "t124-target-fence-locked-probe" : "t124-target-fence-direct-probe",
                                        kWriteProbeReplaceRows, cas.request_id, cas.payload, cas.catalog_group);
    auto& registry = Registry(state);
    MurreUri target(cas.endpoint, true);
    murre::SetProbeText(result, kLocked ? registry.StartTargetGroupLockedEntryProbe(target, entry)
                                        : registry.StartTargetGroupDirectEntryProbe(target, entry));
}

void AsyncProbeStatusBody(DataChunk& args, ExpressionState& state, Vector& result) {
    std::vector<std::string> t;
    if (!ConstantTexts("murre_target_group_async_probe_status", args, result, t)) return;
    auto& registry = Registry(state);
    murre::SetProbeText(result, registry.TargetGroupAsyncProbeStatus(MurreUri(t[0], true)));
}

}  // namespace

void InstallMurreClusterWriteBodies() {
    murre::RegisterScalarBody("murre_target_group_async_probe_status", AsyncProbeStatusBody);
    murre::RegisterScalarBody("murre_typed_ddl_propose_probe", TypedDdlProposeProbeBody);
    murre::RegisterScalarBody("murre_typed_mutation_hot_path_probe", HotPathProbeBody);
    murre::RegisterScalarBody("murre_target_group_cas_probe", TargetGroupCasProbeBody);
    murre::RegisterScalarBody("murre_target_group_direct_cas_start_probe", TargetGroupCasStartProbeBody<false>);
    murre::RegisterScalarBody("murre_target_group_locked_cas_start_probe", TargetGroupCasStartProbeBody<true>);
    murre::RegisterScalarBody("murre_target_group_exclusive_fence_probe", FenceProbeBody<true>);
    murre::RegisterScalarBody("murre_target_group_validation_fence_probe", FenceProbeBody<false>);
    murre::RegisterScalarBody("murre_machine_error_response_probe", MachineErrorProbeBody);
}

}  // namespace duckdb
