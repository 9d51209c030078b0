/*
 * Keeps the newest known shard map per table behind a reader-writer lock. Maps are validated on
 * entry and stored as immutable shared objects, so a refresh swaps a pointer and readers holding
 * the previous map are undisturbed.
 */
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"

#include <mutex>

namespace duckdb {

// The lengths keep different triples apart: ("ab","c","d") gives 2:ab1:c1:d, while ("a","bc","d")
// gives 1:a2:bc1:d.
std::string MurreShardCatalogCache::Key(const std::string& a, const std::string& b, const std::string& c) {
    return std::to_string(a.size()) + ":" + a + std::to_string(b.size()) + ":" + b + std::to_string(c.size()) + ":" + c;
}

int MurreShardCatalogCache::Refresh(const MurreShardMap& map) {
    // Checked before locking, so validating a large map does not hold up readers.
    if (!MurreValidateShardMap(map).empty()) return 3;
    auto key = Key(map.tenant_id, map.catalog_id, map.table_id);
    std::unique_lock<std::shared_mutex> guard(mutex_);
    auto found = maps_.find(key);
    // Only a strictly higher epoch replaces the entry: with epoch 7 cached, 7 and 6 are refused
    // and 8 is stored.
    if (found != maps_.end() && map.shard_epoch <= found->second->shard_epoch) return 2;
    maps_[key] = std::make_shared<const MurreShardMap>(map);
    return 0;
}

MurreShardCatalogLookup MurreShardCatalogCache::Get(const std::string& tenant_id, const std::string& catalog_id,
                                                    const std::string& table_id) const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    MurreShardCatalogLookup lookup;
    auto found = maps_.find(Key(tenant_id, catalog_id, table_id));
    if (found != maps_.end()) {
        lookup.found = true;
        lookup.miss = false;
        lookup.map = *found->second;
    }
    return lookup;
}

std::shared_ptr<const MurreShardMap> MurreShardCatalogCache::GetShared(const std::string& tenant_id,
                                                                       const std::string& catalog_id,
                                                                       const std::string& table_id) const {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    auto found = maps_.find(Key(tenant_id, catalog_id, table_id));
    return found == maps_.end() ? nullptr : found->second;
}

void MurreShardCatalogCache::InvalidateTable(const std::string& tenant_id, const std::string& catalog_id,
                                             const std::string& table_id) {
    std::unique_lock<std::shared_mutex> guard(mutex_);
    // The remembered epoch goes with the entry, so the next valid map is stored whatever its
    // epoch.
    maps_.erase(Key(tenant_id, catalog_id, table_id));
}

}  // namespace duckdb
