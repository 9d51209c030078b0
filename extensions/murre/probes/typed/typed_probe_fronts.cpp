#include "extensions/murre/probes/typed/typed_probe_fronts.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/loader/murre_body_registry.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/raft/trace_state_machine_probe.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"

namespace duckdb::murre {
namespace typed_probe_fronts {

using Routine = std::string (*)(ClientContext&, const std::vector<Value>&);

std::uint64_t U64(const Value& value) {
    return UBigIntValue::Get(value.DefaultCastAs(LogicalType::UBIGINT));
}
std::string Text(const Value& value) {
    return StringValue::Get(value.DefaultCastAs(LogicalType::VARCHAR));
}

template <const char* kName, Routine kRoutine>
void Front(DataChunk& args, ExpressionState& state, Vector& result) {
    auto values = ConstantProbeArgs(kName, args, result);
    if (!values) return;
    std::string text;
    try {
        text = kRoutine(state.GetContext(), *values);
    } catch (const InternalException& e) {
        throw IOException(ErrorData(e).RawMessage());
    }
    SetProbeText(result, text);
}

DatabaseInstance& Db(ClientContext& context) {
    return DatabaseInstance::GetDatabase(context);
}

std::string Protocol(ClientContext&, const std::vector<Value>& in) {
    return MurreProbeTypedMutationProtocol(U64(in[0]));
}
std::string Idempotence(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationIdempotence(Db(context), U64(in[0]));
}
std::string TenantIsolation(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationTenantIsolation(Db(context), U64(in[0]));
}
std::string Workload(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationWorkload(Db(context), U64(in[0]), U64(in[1]), U64(in[2]), U64(in[3]), U64(in[4]));
}
std::string Trace(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationTrace(Db(context), U64(in[0]), Text(in[1]));
}
std::string TraceStateMachine(ClientContext& context, const std::vector<Value>& in) {
    return ProbeTypedMutationTraceStateMachine(Db(context), U64(in[0]), Text(in[1]));
}
std::string TransactionBatch(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationTransactionBatch(Db(context), U64(in[0]));
}
std::string ApplyTarget(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeReplicatedEntryApplyTarget(Db(context), U64(in[0]));
}

constexpr char kProtocol[] = "murre_typed_mutation_protocol_boundary_probe";
constexpr char kIdempotence[] = "murre_typed_mutation_idempotence_boundary_probe";
constexpr char kTenantIsolation[] = "murre_typed_mutation_tenant_isolation_boundary_probe";
constexpr char kWorkload[] = "murre_typed_mutation_workload_boundary_probe";
constexpr char kTrace[] = "murre_typed_mutation_trace_boundary_probe";
constexpr char kTraceStateMachine[] = "murre_typed_mutation_trace_state_machine_probe";
constexpr char kTransactionBatch[] = "murre_typed_mutation_transaction_batch_boundary_probe";
constexpr char kApplyTarget[] = "murre_replicated_entry_multiraft_apply_target_probe";

}  // namespace typed_probe_fronts

void InstallTypedProbeFronts() {
    using namespace typed_probe_fronts;
    RegisterScalarBody(kProtocol, Front<kProtocol, Protocol>);
    RegisterScalarBody(kIdempotence, Front<kIdempotence, Idempotence>);
    RegisterScalarBody(kTenantIsolation, Front<kTenantIsolation, TenantIsolation>);
    RegisterScalarBody(kWorkload, Front<kWorkload, Workload>);
    RegisterScalarBody(kTrace, Front<kTrace, Trace>);
    RegisterScalarBody(kTraceStateMachine, Front<kTraceStateMachine, TraceStateMachine>);
    RegisterScalarBody(kTransactionBatch, Front<kTransactionBatch, TransactionBatch>);
    RegisterScalarBody(kApplyTarget, Front<kApplyTarget, ApplyTarget>);
}

}  // namespace duckdb::murre
