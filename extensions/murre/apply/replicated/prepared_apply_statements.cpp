#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"

#include <unordered_map>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/prepared_statement_data.hpp"

namespace duckdb {
namespace {

// Only the plan is kept, never a PreparedStatement: that one holds its context, and the context
// holds this state, so the connection would never be freed.
struct KeptApplyStatements : ClientContextState {
    std::unordered_map<std::string, shared_ptr<PreparedStatementData>> plans;
};

KeptApplyStatements& Kept(Connection& connection) {
    return *connection.context->registered_state->GetOrCreate<KeptApplyStatements>("murre_kept_apply_statements");
}

// A plan binds its unqualified names in the connection's default catalog and schema.
std::string KeyOf(ClientContext& context, const std::string& sql) {
    auto& search = ClientData::Get(context).catalog_search_path->GetDefault();
    std::string key;
    key.reserve(search.catalog.size() + search.schema.size() + sql.size() + 2);
    key.append(search.catalog).push_back('\0');
    key.append(search.schema).push_back('\0');
    key.append(sql);
    return key;
}

}  // namespace

unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values) {
    auto& context = *connection.context;
    auto& kept = Kept(connection);
    auto key = KeyOf(context, sql);
    auto found = kept.plans.find(key);
    if (found == kept.plans.end()) {
        auto prepared = connection.Prepare(sql);
        if (prepared->HasError()) return make_uniq<MaterializedQueryResult>(prepared->error);
        if (prepared->named_param_map.size() != values.size()) return prepared->Execute(values, false);
        found = kept.plans.emplace(std::move(key), prepared->data).first;
    }
    case_insensitive_map_t<BoundParameterData> bound;
    for (idx_t i = 0; i < values.size(); i++) bound[std::to_string(i + 1)] = BoundParameterData(std::move(values[i]));
    PendingQueryParameters parameters;
    parameters.parameters = &bound;
    parameters.allow_stream_result = false;
    // Execute rebinds the plan in place when the catalog changed since it was bound.
    auto result = context.Execute(sql, found->second, parameters);
    if (!result || result->HasError()) kept.plans.erase(found);
    return result;
}

uint64_t MurreChangedRowCount(QueryResult& result) {
    auto chunk = result.Fetch();
    if (!chunk || chunk->size() != 1 || chunk->ColumnCount() != 1) {
        throw InvalidInputException("replicated apply statement did not report its changed rows");
    }
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

size_t MurreKeptApplyStatementCount(Connection& connection) {
    return Kept(connection).plans.size();
}

}  // namespace duckdb
