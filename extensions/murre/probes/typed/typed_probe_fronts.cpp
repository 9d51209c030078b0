/*
 * Binds eight SQL function names to the typed-mutation probes. Each small adapter unpacks the
 * argument values into numbers and text, calls one probe and returns its report as a string.
 * InstallTypedProbeFronts wraps every adapter in ProbeFront and registers it under its name, after
 * which calls arrive through the registry.
 */
#include "extensions/murre/probes/typed/typed_probe_fronts.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/raft/trace_state_machine_probe.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"

namespace duckdb::murre {
namespace typed_probe_fronts {

// Adapters hand a probe the database instance, not the calling client context.
DatabaseInstance& Db(ClientContext& context) {
    return DatabaseInstance::GetDatabase(context);
}

// This probe needs no database; the unnamed context is there only to fit the signature ProbeFront
// shares among the adapters.
std::string Protocol(ClientContext&, const std::vector<Value>& in) {
    return MurreProbeTypedMutationProtocol(ProbeU64(in[0]));
}
std::string Idempotence(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationIdempotence(Db(context), ProbeU64(in[0]));
}
std::string TenantIsolation(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationTenantIsolation(Db(context), ProbeU64(in[0]));
}
// Passes five numbers in SQL argument order. The adapters index `in` without checking its size, so
// the declared SQL signature must supply at least as many arguments as are read here.
std::string Workload(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationWorkload(Db(context), ProbeU64(in[0]), ProbeU64(in[1]), ProbeU64(in[2]), ProbeU64(in[3]), ProbeU64(in[4]));
}
std::string Trace(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationTrace(Db(context), ProbeU64(in[0]), ProbeText(in[1]));
}
// Takes the same number and text as Trace but runs a different probe.
std::string TraceStateMachine(ClientContext& context, const std::vector<Value>& in) {
    return ProbeTypedMutationTraceStateMachine(Db(context), ProbeU64(in[0]), ProbeText(in[1]));
}
std::string TransactionBatch(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeTypedMutationTransactionBatch(Db(context), ProbeU64(in[0]));
}
std::string ApplyTarget(ClientContext& context, const std::vector<Value>& in) {
    return MurreProbeReplicatedEntryApplyTarget(Db(context), ProbeU64(in[0]));
}

// These are named arrays because a string literal can't be a template argument, while an array
// with static storage can. The text is the key for registration, so it has to match the SQL
// function's name exactly.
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
    // The name appears twice on each line, as registry key and as template argument; both must be
    // the same constant, paired with its own adapter.
    RegisterScalarBody(kProtocol, ProbeFront<kProtocol, Protocol>);
    RegisterScalarBody(kIdempotence, ProbeFront<kIdempotence, Idempotence>);
    RegisterScalarBody(kTenantIsolation, ProbeFront<kTenantIsolation, TenantIsolation>);
    RegisterScalarBody(kWorkload, ProbeFront<kWorkload, Workload>);
    RegisterScalarBody(kTrace, ProbeFront<kTrace, Trace>);
    RegisterScalarBody(kTraceStateMachine, ProbeFront<kTraceStateMachine, TraceStateMachine>);
    RegisterScalarBody(kTransactionBatch, ProbeFront<kTransactionBatch, TransactionBatch>);
    RegisterScalarBody(kApplyTarget, ProbeFront<kApplyTarget, ApplyTarget>);
}

}  // namespace duckdb::murre
