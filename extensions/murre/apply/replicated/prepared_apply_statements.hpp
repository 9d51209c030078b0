#pragma once
// The bookkeeping statements of replicated apply run with their values bound rather than spliced
// into the text, which keeps every byte of a value (NUL included).
#include <string>

#include "duckdb/common/types/value.hpp"
#include "duckdb/common/vector.hpp"
#include "duckdb/main/query_result.hpp"

namespace duckdb {

class Connection;

// The result, or a result carrying the error; never null.
unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values);

// The rows an INSERT, UPDATE or DELETE without RETURNING changed.
uint64_t MurreChangedRowCount(QueryResult& result);

}  // namespace duckdb
