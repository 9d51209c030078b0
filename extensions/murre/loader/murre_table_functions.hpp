#pragma once
// The table functions the loader builds itself: murre_identify, and the SQL surface of those
// whose bodies arrive with other parts of the extension (named parameters included, so that a
// call binds as it will once the body is there).
#include "duckdb/function/table_function.hpp"

namespace duckdb::murre {

// A table function without bind: the loader's access check answers that it is not available.
TableFunction PlaceholderTableFunction(const std::string& name, vector<LogicalType> arguments);

// Sets the database-wide whoami_* settings from its named parameters when bound; no rows.
TableFunction MurreIdentifyFunction();

}  // namespace duckdb::murre
