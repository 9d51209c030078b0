#pragma once
// The linked extensions that snapshot work itself needs, for databases that open with
// `load_extensions = false`: Parquet for the artifacts, Murre (its encryption utility, catalog
// mutex and close hooks) and the core functions (sum and the other aggregates of the checks).
#include "duckdb.hpp"

namespace duckdb {

// Loads them in the engine's order; throws when one does not load.
void MurreLoadSnapshotExtensions(DuckDB& database);

}  // namespace duckdb
