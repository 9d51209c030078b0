#pragma once
// The filters of a scan as an index query that narrows the documents read. The engine keeps
// every filter and checks it on the returned rows, so the query only has to match a superset;
// it is exact where the index holds the values exactly.
#include "duckdb.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "tantivy-client/src/query/query.hpp"

namespace duckdb {

struct TantivyNarrowing {
    tantivy_client::query::QueryPtr query;  // null: every document
    bool exact = true;                      // the query matches exactly the rows the filters keep
};

TantivyNarrowing TranslateTantivyFilters(const LogicalGet& get, const tantivy_client::fts::Schema& schema,
                                         const vector<unique_ptr<Expression>>& filters);

}  // namespace duckdb
