#pragma once
// The node's cache of table shard maps, read by the apply-time fence and the router, filled by the
// grouping reconciliation. Reads share the lock and copy the map out.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "extensions/murre/apply/dml/shard_map.hpp"

namespace duckdb {

struct MurreShardCatalogLookup {
    bool found = false;
    bool miss = true;
    MurreShardMap map;
};

class MurreShardCatalogCache {
   public:
    // len(a) ":" a len(b) ":" b len(c) ":" c.
    static std::string Key(const std::string& a, const std::string& b, const std::string& c);
    // 0 stored, 2 not newer than the cached map (kept), 3 invalid map.
    int Refresh(const MurreShardMap& map);
    MurreShardCatalogLookup Get(const std::string& tenant_id, const std::string& catalog_id,
                                const std::string& table_id) const;
    // The cached map without copying it (null when not cached); cached maps are valid.
    std::shared_ptr<const MurreShardMap> GetShared(const std::string& tenant_id, const std::string& catalog_id,
                                                   const std::string& table_id) const;
    void InvalidateTable(const std::string& tenant_id, const std::string& catalog_id, const std::string& table_id);

   private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<const MurreShardMap>> maps_;
};

}  // namespace duckdb
