#include "extensions/murre/probes/dml/dml_probe_fronts.hpp"

#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/probes/dml/precondition_support.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {
namespace {

void FullRowPreconditionBody(DataChunk&, ExpressionState& state, Vector& result) {
    SetProbeText(result, MurreFullRowPreconditionProbe(DatabaseInstance::GetDatabase(state.GetContext())));
}

}  // namespace

void InstallDmlProbeFronts() {
    RegisterScalarBody("murre_multiraft_fullrow_precondition_probe", FullRowPreconditionBody);
}

}  // namespace duckdb::murre
