#pragma once
// The functions a bound plan calls: table functions, scalar functions, aggregates and the
// aggregates of window expressions, views and macros already expanded.
#include <functional>
#include <string>

#include "duckdb/planner/logical_operator.hpp"

namespace duckdb {

// Calls `visit` with the lower-case name of each function of `plan`, once per use.
void ForEachPlanFunction(LogicalOperator& plan, const std::function<void(const std::string&)>& visit);

}  // namespace duckdb
