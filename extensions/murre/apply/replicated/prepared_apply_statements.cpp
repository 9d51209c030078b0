#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"

#include "duckdb.hpp"

namespace duckdb {

unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values) {
    // Not kept between calls: a kept plan keeps its connection's context alive.
    auto prepared = connection.Prepare(sql);
    if (prepared->HasError()) return make_uniq<MaterializedQueryResult>(prepared->error);
    return prepared->Execute(values, false);
}

}  // namespace duckdb
