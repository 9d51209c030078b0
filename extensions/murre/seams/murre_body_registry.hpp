#pragma once
// Where the subsystems that implement Murre functions hand in their bodies. The loader looks a
// body up by SQL name when it builds the function; a name without a body answers that it is not
// available in this build. Register bodies before a database loads the extension.
#include <optional>
#include <string>

#include "duckdb/function/function_set.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/function/table_function.hpp"

namespace duckdb::murre {

void RegisterScalarBody(const std::string& name, scalar_function_t body);
std::optional<scalar_function_t> FindScalarBody(const std::string& name);

// A complete table function (or set) for a table-function row: it replaces the loader's
// placeholder, and the loader still puts the access check in front of its bind.
void RegisterTableBody(const std::string& name, TableFunctionSet functions);
std::optional<TableFunctionSet> FindTableBody(const std::string& name);

// Removes a body again (tests that install a counting body).
void UnregisterBody(const std::string& name);

[[noreturn]] void ThrowNotAvailable(const std::string& name);

}  // namespace duckdb::murre
