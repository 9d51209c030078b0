#pragma once
// A confined connection creates nothing under the name of one of the engine's own functions,
// views, tables or types: an unqualified name finds the connection's schemas before the system
// catalog, so such an entry would stand in for the engine's own in everyone's SQL that reaches
// the schema, the host's and the server's included.
#include <string>

#include "duckdb/main/client_context.hpp"
#include "duckdb/planner/logical_operator.hpp"
#include "engine/confinement/function_classes.hpp"

namespace duckdb {

// The refusal of the first entry `plan` creates or renames under a built-in name, or empty.
std::string BuiltInNameRefusal(ClientContext& context, Confinement kind, LogicalOperator& plan);

}  // namespace duckdb
