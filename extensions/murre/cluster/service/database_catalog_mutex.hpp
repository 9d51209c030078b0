#pragma once
// One reader-writer mutex per database instance while anyone holds it: readers and appliers take
// it shared, snapshot installs exclusively.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace duckdb {

class DatabaseInstance;

// Never empty; expired entries are swept on each call.
inline std::shared_ptr<std::shared_mutex> MurreDatabaseCatalogMutex(DatabaseInstance& db) {
    static std::mutex registry_mutex;
    static std::map<const DatabaseInstance*, std::weak_ptr<std::shared_mutex>> registry;
    std::lock_guard<std::mutex> guard(registry_mutex);
    for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : ++it;
    auto& slot = registry[&db];
    auto mutex = slot.lock();
    if (!mutex) {
        mutex = std::make_shared<std::shared_mutex>();
        slot = mutex;
    }
    return mutex;
}

}  // namespace duckdb
