#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"

#include <unordered_map>
#include <unordered_set>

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
    // Texts whose parameters bind only with their values: the engine would plan those afresh at
    // every run anyway, so they are prepared with each run as before.
    std::unordered_set<std::string> unkept;
    // The engine plans a kept statement afresh for the run when the catalog changed since it was
    // bound, but does not keep that plan: the stale one is dropped and prepared again next time.
    PreparedStatementData* running = nullptr;
    bool stale = false;

    RebindQueryInfo OnExecutePrepared(ClientContext&, PreparedStatementCallbackInfo& info,
                                      RebindQueryInfo current_rebind) override {
        if (&info.prepared_statement == running && current_rebind == RebindQueryInfo::ATTEMPT_TO_REBIND) stale = true;
        return RebindQueryInfo::DO_NOT_REBIND;
    }
};

// Bookkeeping uses a few dozen texts; a connection that runs many others stays bounded.
constexpr size_t kMaxKeptPlans = 256;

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

unique_ptr<QueryResult> RunOnce(Connection& connection, const std::string& sql, vector<Value>& values) {
    auto prepared = connection.Prepare(sql);
    if (prepared->HasError()) return make_uniq<MaterializedQueryResult>(prepared->error);
    return prepared->Execute(values, false);
}

}  // namespace

unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values) {
    auto& context = *connection.context;
    auto& kept = Kept(connection);
    auto key = KeyOf(context, sql);
    auto found = kept.plans.find(key);
    if (found == kept.plans.end()) {
        if (kept.unkept.count(key)) return RunOnce(connection, sql, values);
        auto prepared = connection.Prepare(sql);
        if (prepared->HasError()) return make_uniq<MaterializedQueryResult>(prepared->error);
        auto& properties = prepared->data->properties;
        if (!properties.bound_all_parameters || properties.always_require_rebind ||
            prepared->named_param_map.size() != values.size()) {
            if (kept.unkept.size() < kMaxKeptPlans) kept.unkept.insert(std::move(key));
            return prepared->Execute(values, false);
        }
        if (kept.plans.size() >= kMaxKeptPlans) kept.plans.clear();
        found = kept.plans.emplace(std::move(key), prepared->data).first;
    }
    case_insensitive_map_t<BoundParameterData> bound;
    for (idx_t i = 0; i < values.size(); i++) bound[std::to_string(i + 1)] = BoundParameterData(std::move(values[i]));
    PendingQueryParameters parameters;
    parameters.parameters = &bound;
    parameters.allow_stream_result = false;
    kept.running = found->second.get();
    kept.stale = false;
    auto result = context.Execute(sql, found->second, parameters);
    kept.running = nullptr;
    if (kept.stale || !result || result->HasError()) kept.plans.erase(found);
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

size_t MurreUnkeptApplyStatementCount(Connection& connection) {
    return Kept(connection).unkept.size();
}

}  // namespace duckdb
