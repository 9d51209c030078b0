#pragma once
// The bookkeeping statements of replicated apply run with their values bound rather than spliced
// into the text, which keeps every byte of a value (NUL included). Their plans are kept per
// connection: the engine's fixed cost of preparing a statement would otherwise be paid by every
// statement of every entry.
#include <string>

#include "duckdb/common/types/value.hpp"
#include "duckdb/common/vector.hpp"
#include "duckdb/main/query_result.hpp"

namespace duckdb {

class Connection;

// The result, or a result carrying the error; never null. The plan of `sql` is kept on the
// connection for the catalog and schema it was bound in; after a catalog change, or when the
// statement failed, it is prepared afresh the next time. A plan is kept only when
// every parameter has a type without its value (cast it where nothing else gives one): the engine
// plans any other afresh at every run.
unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values);

// The rows an INSERT, UPDATE or DELETE without RETURNING changed.
uint64_t MurreChangedRowCount(QueryResult& result);

// The number of plans kept on the connection, and of texts prepared at every run because their
// parameters take their types only from the values.
size_t MurreKeptApplyStatementCount(Connection& connection);
size_t MurreUnkeptApplyStatementCount(Connection& connection);

}  // namespace duckdb
