#pragma once
// The bookkeeping statements of replicated apply run once per entry: each is prepared once per
// connection and then executed with its values bound, which also keeps every byte of a value.
#include <string>

#include "duckdb/common/types/value.hpp"
#include "duckdb/common/vector.hpp"
#include "duckdb/main/query_result.hpp"

namespace duckdb {

class Connection;

// The result, or a result carrying the error; never null.
unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values);

}  // namespace duckdb
