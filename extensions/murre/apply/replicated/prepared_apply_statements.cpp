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

uint64_t MurreChangedRowCount(QueryResult& result) {
    auto chunk = result.Fetch();
    if (!chunk || chunk->size() != 1 || chunk->ColumnCount() != 1) {
        throw InvalidInputException("replicated apply statement did not report its changed rows");
    }
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

}  // namespace duckdb
