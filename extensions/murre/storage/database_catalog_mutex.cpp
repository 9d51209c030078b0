/*
 * Maps each DatabaseInstance address to a shared reader-writer mutex that its holders keep alive,
 * since the registry stores weak pointers. A lookup sweeps, finds and creates under one lock, so
 * concurrent callers for an instance get the same mutex.
 */
#include "extensions/murre/storage/database_catalog_mutex.hpp"

#include <mutex>
#include <unordered_map>

namespace duckdb {
namespace {

struct CatalogMutexRegistry {
    std::mutex mutex;
    std::unordered_map<const DatabaseInstance*, std::weak_ptr<std::shared_mutex>> entries;
};

// Allocated once and not destroyed, so late callers during static destruction still find it.
CatalogMutexRegistry& Registry() {
    static auto* registry = new CatalogMutexRegistry();
    return *registry;
}

}  // namespace

std::shared_ptr<std::shared_mutex> MurreDatabaseCatalogMutex(DatabaseInstance& instance) {
    auto& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto it = registry.entries.begin(); it != registry.entries.end();) {
        it = it->second.expired() ? registry.entries.erase(it) : std::next(it);
    }
    auto& slot = registry.entries[&instance];
    if (auto existing = slot.lock()) return existing;
    auto fresh = std::make_shared<std::shared_mutex>();
    slot = fresh;
    return fresh;
}

std::size_t MurreDatabaseCatalogMutexEntriesForTesting() {
    auto& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.entries.size();
}

}  // namespace duckdb
