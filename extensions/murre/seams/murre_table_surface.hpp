#pragma once
// The SQL surface of the table functions whose bodies arrive with other parts of the extension
// (named parameters included, so that a call binds as it will once the body is there).
#include "duckdb/function/table_function.hpp"

namespace duckdb::murre {

// A table function without bind: the loader's access check answers that it is not available.
TableFunction PlaceholderTableFunction(const std::string& name, vector<LogicalType> arguments);

// A table function's execute that answers no rows.
void MurreNoRows(ClientContext& context, TableFunctionInput& input, DataChunk& output);

}  // namespace duckdb::murre
