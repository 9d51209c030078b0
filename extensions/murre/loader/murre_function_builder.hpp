#pragma once
// Turns rows of the registration table into engine functions, each body behind the access
// check. A row without a body gets one that answers "… is not available in this build".
#include "duckdb/main/extension/extension_loader.hpp"
#include "extensions/murre/loader/murre_registrations.hpp"

namespace duckdb::murre {

// The scalar function of one overload of a scalar row, VOLATILE, with the row's null handling.
ScalarFunction BuildScalar(const Registration& row, vector<LogicalType> arguments);

// Registers one row as the table says (one function, a set, or the provider's function).
void RegisterRow(ExtensionLoader& loader, const Registration& row);

}  // namespace duckdb::murre
