#pragma once
// The engine side of the function rule for read-only queries (see
// duckdb_cpp_read_only_function_use).
#include <string>

#include "duckdb-ffi/cpp_api.h"
#include "duckdb.hpp"

namespace cpp_bridge {

// 1 allowed, 0 refused, -1 unclassified.
int read_only_function_use(const std::string& name);

// Why the statement as written may not run, or empty: a function that is not allowed, a
// remote path given to a table function, or a file named in FROM. Nothing is bound.
std::string read_only_function_refusal(duckdb::SQLStatement& statement);

}  // namespace cpp_bridge
