#pragma once
// The engine side of the function rule for read-only queries (see
// duckdb_cpp_set_read_only_function_filter).
#include <string>

#include "duckdb-ffi/cpp_api.h"
#include "duckdb.hpp"

namespace cpp_bridge {

void set_read_only_function_filter(CppFunctionFilter filter);

// Why the statement as written may not run, or empty: a function the filter refuses, a
// remote path given to a table function, or a file named in FROM. Nothing is bound.
std::string read_only_function_refusal(duckdb::SQLStatement& statement);

// As above, for the functions of the statement's bound plan. Binds the statement.
std::string bound_function_refusal(duckdb::ClientContext& context, const duckdb::SQLStatement& statement);

}  // namespace cpp_bridge
