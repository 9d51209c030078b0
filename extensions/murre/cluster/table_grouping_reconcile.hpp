#pragma once
// Bringing one SQL table grouping into the node's routing: the owner groups of the table, the
// shard catalog cache entries, and for a hash-sharded table the live DML routing shard key.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/sql_group_map.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

namespace duckdb {

// kind: 0 hash-sharded, 1 named group, 2 default grouping, 3 rejected.
struct MurreSqlGroupingReconcileResult {
    std::uint8_t kind = 3;
    std::string shard_key;
    std::uint8_t applied_kind = 0;  // kind on success, 0 when rejected
    std::string message;
};

// The sharding layer's calls; the defaults are the DML layer's own.
struct MurreTableGroupingFunctions {
    std::function<MurreSqlOwnersResult(const MurreSqlTableGrouping&, const std::vector<MurreSqlGroupPoolEntry>& pool)>
        derive_owners = MurreDeriveSqlGroupingOwners;
    // Invalidates and refreshes the table's entries in the node's shard catalog cache.
    std::function<MurreGroupingReconcileResult(const MurreSqlTableGrouping&,
                                               const std::vector<MurreVirtualBucketOwner>& owners,
                                               MurreShardCatalogCache& cache)>
        reconcile_into_cache = MurreReconcileSqlGroupingIntoCache;
};

MurreSqlGroupingReconcileResult MurreRejectedGroupingReconcile(std::string message);

}  // namespace duckdb
