#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"

#include <unordered_map>

#include "duckdb.hpp"
#include "duckdb/main/client_context_state.hpp"

namespace duckdb {
namespace {

struct PreparedApplyStatements : ClientContextState {
    std::unordered_map<std::string, unique_ptr<PreparedStatement>> statements;
};

}  // namespace

unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values) {
    auto& cache = *connection.context->registered_state->GetOrCreate<PreparedApplyStatements>(
        "murre_replicated_apply_prepared");
    auto found = cache.statements.find(sql);
    if (found == cache.statements.end() || found->second->HasError()) {
        auto prepared = connection.Prepare(sql);
        if (prepared->HasError()) return make_uniq<MaterializedQueryResult>(prepared->error);
        found = cache.statements.insert_or_assign(sql, std::move(prepared)).first;
    }
    return found->second->Execute(values, false);
}

}  // namespace duckdb
