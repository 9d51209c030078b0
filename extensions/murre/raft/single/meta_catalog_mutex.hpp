#pragma once
// The reader-writer mutex of one database that keeps snapshot installs away from its readers:
// one per database instance, from a process-wide map of weak entries.
#include <memory>
#include <shared_mutex>

namespace duckdb {

class DatabaseInstance;

std::shared_ptr<std::shared_mutex> MurreMetaCatalogMutex(DatabaseInstance& db);

}  // namespace duckdb
