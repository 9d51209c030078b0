#pragma once
// Copies of the views that many widgets read, kept on the worker's connection as temporary
// tables of the same names. The engine looks names up in the temporary catalog first, so every
// query of that connection reads the copy: a view is computed once per change of the data
// instead of once per widget. The copied views read stored rows only, never the clock, so a
// copy built after the last write gives exactly what its view gives.
#include <string_view>
#include <vector>

#include "duckdb-ffi/connection.hpp"

namespace view_copies {

// The views copied, by name.
const std::vector<std::string_view>& copied_views();

// Drops every copy, so that queries read the views again.
void drop(duckdb_ffi::Connection& conn);

// Builds every copy again from its view; a view that cannot be read gets no copy.
void rebuild(duckdb_ffi::Connection& conn);

}  // namespace view_copies
