#pragma once
// The table function the loader builds itself: murre_identify.
#include "duckdb/function/table_function.hpp"
#include "extensions/murre/seams/murre_table_surface.hpp"

namespace duckdb::murre {

// Sets the database-wide whoami_* settings from its named parameters when bound; no rows.
TableFunction MurreIdentifyFunction();

}  // namespace duckdb::murre
