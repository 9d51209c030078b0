/*
 * Hands out one shared mutex per database instance, kept by its holders and only weakly by the
 * map.
 */
#include "extensions/murre/raft/single/meta_catalog_mutex.hpp"

#include <map>
#include <mutex>

namespace duckdb {

std::shared_ptr<std::shared_mutex> MurreMetaCatalogMutex(DatabaseInstance& db) {
    static std::mutex map_mutex;
    static std::map<const DatabaseInstance*, std::weak_ptr<std::shared_mutex>> mutexes;
    std::lock_guard lock(map_mutex);
    // Sweeps out entries whose holders are gone, so the map does not grow with closed databases.
    for (auto it = mutexes.begin(); it != mutexes.end();) it = it->second.expired() ? mutexes.erase(it) : std::next(it);
    auto& slot = mutexes[&db];
    // The mutex lives only while a caller keeps the pointer; once all have dropped it, the next
    // call makes a new one.
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<std::shared_mutex>();
        slot = held;
    }
    return held;
}

}  // namespace duckdb
