/*
 * Connects SQL scalar functions to the C++ boundary probes. InstallBoundaryProbeFronts registers
 * each body under its SQL name; when the function runs, the body reads its arguments through
 * ConstantProbeArgs, calls the probe and writes one answer for the whole chunk. Two bodies take no
 * arguments and skip the reading step. The name given to ConstantProbeArgs repeats the registered
 * one, so the two have to be changed together.
 */
#include "extensions/murre/probes/boundary/boundary_fronts.hpp"

#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/probes/boundary/boundary_probes.hpp"
#include "extensions/murre/probes/boundary/typed_mutation_boundary.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb::murre {
namespace {

void BoundaryGoldenHexBody(DataChunk&, ExpressionState&, Vector& result) {
    SetProbeText(result, MurreReplicatedEntryGoldenHex());
}

void BoundaryAbiBody(DataChunk&, ExpressionState&, Vector& result) {
    bool passed = MurreReplicatedEntryAbiSelfTest();
    // The self-test runs once per call of the body, and a constant vector lets the single bool at
    // index 0 stand for every row of the chunk.
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = passed;
}

void BoundaryClusterConfigBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto v = ConstantProbeArgs("murre_cluster_config_boundary_probe", args, result);
    // ConstantProbeArgs gets the result vector as well, so when it returns nothing the body leaves
    // without touching that vector. The other bodies with arguments follow the same rule.
    if (!v) return;
    SetProbeText(result, MurreClusterConfigBoundaryProbe((*v)[0].ToString(), (*v)[1].ToString(), (*v)[2].ToString()));
}

void BoundaryDeterministicSimBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto v = ConstantProbeArgs("murre_deterministic_sim_boundary_probe", args, result);
    if (!v) return;
    // The seed is read as an unsigned 64-bit number, so even 18446744073709551615 arrives
    // unchanged.
    SetProbeText(result, MurreDeterministicSimBoundaryProbe((*v)[0].GetValue<uint64_t>()));
}

void BoundaryPhysicalSchemaBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto v = ConstantProbeArgs("murre_test_replicated_physical_schema", args, result);
    if (!v) return;
    SetProbeText(result,
                 MurreReplicatedPhysicalSchemaNameForScope((*v)[0].ToString(), (*v)[1].ToString(), (*v)[2].ToString()));
}

void BoundaryTypedApplyBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto v = ConstantProbeArgs("murre_typed_mutation_apply_boundary_probe", args, result);
    if (!v) return;
    // The instance comes from the context of the running query, so the probe changes the caller's
    // own database, but over a separate connection and thus outside the caller's transaction.
    SetProbeText(result, MurreTypedMutationApplyBoundaryProbe(DatabaseInstance::GetDatabase(state.GetContext()),
                                                              (*v)[0].GetValue<uint64_t>()));
}

void BoundaryTypedReplaceBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto v = ConstantProbeArgs("murre_typed_mutation_replace_boundary_probe", args, result);
    if (!v) return;
    SetProbeText(result, MurreTypedMutationReplaceBoundaryProbe(DatabaseInstance::GetDatabase(state.GetContext()),
                                                                (*v)[0].GetValue<uint64_t>()));
}

}  // namespace

// The bodies are local to this file, so one without a line here cannot be reached from SQL.
void InstallBoundaryProbeFronts() {
    RegisterScalarBody("murre_replicated_entry_golden_hex", BoundaryGoldenHexBody);
    RegisterScalarBody("murre_replicated_entry_abi_probe", BoundaryAbiBody);
    RegisterScalarBody("murre_cluster_config_boundary_probe", BoundaryClusterConfigBody);
    RegisterScalarBody("murre_deterministic_sim_boundary_probe", BoundaryDeterministicSimBody);
    RegisterScalarBody("murre_test_replicated_physical_schema", BoundaryPhysicalSchemaBody);
    RegisterScalarBody("murre_typed_mutation_apply_boundary_probe", BoundaryTypedApplyBody);
    RegisterScalarBody("murre_typed_mutation_replace_boundary_probe", BoundaryTypedReplaceBody);
}

}  // namespace duckdb::murre
