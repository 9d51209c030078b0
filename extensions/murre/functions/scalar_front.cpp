#include "extensions/murre/functions/scalar_front.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/server/murre_context_states.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/server/murre_storage_extension.hpp"

namespace duckdb::murre {

void MurreRunTextFront(DataChunk& args, ExpressionState& state, Vector& result, const MurreFrontCall& call) {
    auto& context = state.GetContext();
    auto count = args.size();
    bool constant = args.AllConstant();
    if (constant) count = std::min<idx_t>(count, 1);
    result.SetVectorType(VectorType::FLAT_VECTOR);
    for (idx_t row = 0; row < count; ++row) {
        std::vector<Value> values;
        bool has_null = false;
        for (idx_t column = 0; column < args.ColumnCount(); ++column) {
            values.push_back(args.GetValue(column, row));
            has_null |= values.back().IsNull();
        }
        if (has_null) {
            FlatVector::SetNull(result, row, true);
            continue;
        }
        FlatVector::GetData<string_t>(result)[row] = StringVector::AddString(result, call(context, values));
    }
    if (constant) result.SetVectorType(VectorType::CONSTANT_VECTOR);
}

bool MurreOutsideRequestScope(ClientContext& context, const std::string& tenant_id, const std::string& catalog_id) {
    auto scope = MurreFindState<MurreCatalogRequestScopeContextState>(context, "murre_catalog_request_scope");
    return scope && (scope->tenant_id != tenant_id || scope->catalog_id != catalog_id);
}

MurreServerRegistry& MurreRegistryOf(ClientContext& context) {
    auto info = FindMurreStorageInfo(*context.db);
    if (!info) throw InvalidInputException("Fatal error: couldn't find rpc extension state.");
    return info->Servers();
}

std::string MurreForwardToService(ClientContext& context, MurreClusterRoute route, const MurreUri* target,
                                  const std::function<std::string(MurreClusterRaftService&)>& call) {
    std::string answer;
    auto error = MurreRegistryOf(context).WithClusterServer(route, target, [&](MurreClusterNode& node) {
        answer = node.Service() ? call(*node.Service()) : std::string("raft_not_started");
    });
    return error.empty() ? answer : error;
}

std::string MurreForwardToProbeService(ClientContext& context,
                                       const std::function<std::string(MurreClusterRaftProbeService&)>& call) {
    std::string answer;
    auto error = MurreRegistryOf(context).WithClusterServer(
        MurreClusterRoute::kFirstUnderLock, nullptr, [&](MurreClusterNode& node) {
            auto probes = node.ProbeService();
            answer = probes ? call(*probes) : std::string("raft_not_started");
        });
    return error.empty() ? answer : error;
}

}  // namespace duckdb::murre
