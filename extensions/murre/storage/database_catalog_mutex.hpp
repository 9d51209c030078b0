#pragma once
// One reader-writer mutex per database instance while anyone holds it: readers of physical
// catalogs and appliers take it shared, snapshot installs exclusively. It lives in the extension
// library so that snapshots, the server and the cluster service share one registry.
#include <cstddef>
#include <memory>
#include <shared_mutex>

namespace duckdb {

class DatabaseInstance;

// Never empty; expired entries are swept on each call.
std::shared_ptr<std::shared_mutex> MurreDatabaseCatalogMutex(DatabaseInstance& instance);
std::size_t MurreDatabaseCatalogMutexEntriesForTesting();

}  // namespace duckdb
