#pragma once
// The filters of a scan as an index query that narrows the documents read. The rows are checked
// afterwards against every filter the engine does not apply itself, so the query only has to
// match a superset; it is exact where the index holds the values exactly.
#include "duckdb.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "tantivy-client/src/query/query.hpp"

namespace duckdb {

struct TantivyNarrowing {
    tantivy_client::query::QueryPtr query;  // null: every document
    bool exact = true;                      // the query matches exactly the rows the filters keep
};

TantivyNarrowing TranslateTantivyFilters(const LogicalGet& get, const tantivy_client::fts::Schema& schema,
                                         const vector<unique_ptr<Expression>>& filters);

// The filters the engine pushed into a scan. It drops them from its plan, and the index narrows
// only approximately, so every one is checked again on the rows the scan returns. Optional
// filters (an IN list, an OR of comparisons) stay in the engine's plan too and are left to it:
// testing a row against an IN list here costs a comparison per value.
class TantivyResidualFilter {
   public:
    TantivyResidualFilter(ClientContext& context, optional_ptr<TableFilterSet> filters);
    bool Empty() const { return !required_; }
    // Keeps the rows of `chunk` (the scan's columns, in order) that pass every filter.
    void Apply(DataChunk& chunk);

   private:
    ClientContext& context_;
    optional_ptr<TableFilterSet> filters_;
    bool required_ = false;  // some filter is the scan's to apply
    unique_ptr<Expression> expression_;
    unique_ptr<ExpressionExecutor> executor_;  // built on the first chunk, from its column types
    SelectionVector sel_{STANDARD_VECTOR_SIZE};
};

}  // namespace duckdb
