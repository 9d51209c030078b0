#pragma once
// The bookkeeping statements of replicated apply run with their values bound rather than spliced
// into the text, which keeps every byte of a value (NUL included).
#include <cstdint>
#include <string>

#include "duckdb/common/types/value.hpp"
#include "duckdb/common/vector.hpp"
#include "duckdb/main/query_result.hpp"

namespace duckdb {

class Connection;

// The result, or a result carrying the error; never null. The plan of `sql` is kept on the
// connection for the catalog and schema it was bound in; after a catalog change, a new catalog
// scope binding, or when the statement failed, it is prepared afresh the next time. Plans are
// made to run again with other values (a parameter in a WHERE filter over a table stays a
// parameter; an index lookup takes each run's value) and depend on no table statistics. A plan
// whose parameter has no type without its value (cast it where nothing else gives one) is bound
// again at every run from its parsed statement. Kept plans go with their connection.
unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values);

// The connection's queries run one task of every event on their own thread rather than waking
// a worker for it: the many small statements of replicated apply and of the leader's validation
// then pay no hand-off to the engine's threads. Other connections keep the engine's scheduling.
void MurreRunOneTaskPerEventOnCaller(Connection& connection);

// The rows an INSERT, UPDATE or DELETE without RETURNING changed.
uint64_t MurreChangedRowCount(QueryResult& result);

struct MurreKeptApplyPlanCounts {
    size_t kept = 0;
    // Kept plans the engine binds again at every run (from their parsed statement).
    size_t rebinding = 0;
    // Prepares the runs of this connection needed so far.
    uint64_t prepares = 0;
};
MurreKeptApplyPlanCounts MurreKeptApplyPlanCountsOf(Connection& connection);

}  // namespace duckdb
