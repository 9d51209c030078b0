#pragma once
// The lifecycle isolation self-check of the physical catalogs, run on a private registry.
#include <string>

namespace duckdb {

class DatabaseInstance;

// True when every check passes; otherwise an I/O error that reports each check. The group files
// stay under `root`, which must exist.
bool MurreProbePhysicalCatalogLifecycleIsolationForTesting(DatabaseInstance& db, const std::string& root);

}  // namespace duckdb
