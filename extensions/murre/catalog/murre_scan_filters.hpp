#pragma once
// The filters of an attached table's scan that the server applies itself: they travel as the
// WHERE clause of the table read, so only matching rows cross the wire.
#include "duckdb/function/table_function.hpp"

namespace duckdb {

// `value` as an SQL constant that reads back as the same value of the same type, or empty when
// its type has no such text here.
std::string MurreSqlConstant(const Value& value);

// Takes out of `filters` every one the server can evaluate exactly as this engine would, and adds
// its SQL text to the scan's bind record; the rest stay for the engine to apply.
void MurrePushdownFilters(ClientContext& context, LogicalGet& get, FunctionData* bind_data,
                          vector<unique_ptr<Expression>>& filters);

}  // namespace duckdb
