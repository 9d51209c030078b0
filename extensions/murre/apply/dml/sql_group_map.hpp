#pragma once
// The durable map of table groupings (`__murre_sql_group_map`): its statements, the owner groups a
// grouping takes from the node's pool, the grouping's 4,096-bucket shard map and its reconciliation
// into the node's shard catalog cache.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

namespace duckdb {

struct MurreSqlGroupPoolEntry {
    std::string group_name;
    std::string shard_id;
    std::string raft_group_id;
};

enum class MurreSqlOwnersCode : uint8_t {
    ok = 0,
    default_group = 1,
    pool_too_small = 2,
    named_not_found = 3,
    invalid = 4
};
const char* MurreSqlOwnersCodeName(MurreSqlOwnersCode code);

struct MurreSqlOwnersResult {
    MurreSqlOwnersCode code = MurreSqlOwnersCode::ok;
    std::vector<MurreVirtualBucketOwner> owners;
    std::string message;
};

enum class MurreGroupingShardMapCode : uint8_t { ok = 0, default_group = 1, owner_count = 2, invalid = 3 };
const char* MurreGroupingShardMapCodeName(MurreGroupingShardMapCode code);

struct MurreGroupingShardMapResult {
    MurreGroupingShardMapCode code = MurreGroupingShardMapCode::ok;
    MurreShardMap map;
    std::string shard_key;
    bool named = false;
    std::string message;
};

enum class MurreGroupingReconcileCode : uint8_t { ok_sharded = 0, ok_named = 1, ok_default = 2, rejected = 3 };
const char* MurreGroupingReconcileCodeName(MurreGroupingReconcileCode code);

struct MurreGroupingReconcileResult {
    MurreGroupingReconcileCode code = MurreGroupingReconcileCode::rejected;
    std::string shard_key;
    bool named = false;
    std::string message;
};

constexpr uint64_t MURRE_SQL_GROUPING_BUCKETS = 4096;

// The rows' reader, in key order.
std::string MurreSqlGroupMapSelectSql();
// The DELETE and INSERT that store a grouping (its commit index set by the caller); an empty owner
// is an invalid-argument error.
std::vector<std::string> MurreEncodeSqlGroupMapMutationStatements(const MurreSqlTableGrouping& grouping,
                                                                  const std::string& owner_group_id);
// Removes this owner's default rows at least `retention` indexes old; empty when nothing is to run.
std::string MurreSqlGroupMapTombstonePruneStatement(const std::string& owner_group_id, uint64_t applied_index,
                                                    uint64_t retention);

MurreSqlOwnersResult MurreDeriveSqlGroupingOwners(const MurreSqlTableGrouping& grouping,
                                                  const std::vector<MurreSqlGroupPoolEntry>& pool);
MurreGroupingShardMapResult MurreBuildSqlGroupingShardMap(const MurreSqlTableGrouping& grouping,
                                                          const std::vector<MurreVirtualBucketOwner>& owners);
MurreGroupingReconcileResult MurreReconcileSqlGroupingIntoCache(const MurreSqlTableGrouping& grouping,
                                                                const std::vector<MurreVirtualBucketOwner>& owners,
                                                                MurreShardCatalogCache& cache);

}  // namespace duckdb

namespace duckdb {

class Connection;
struct MurreReplicatedEntry;

// The grouping of a SQL_GROUP_MAP_RECORD payload; "malformed SQL_GROUP_MAP_RECORD payload" otherwise.
MurreSqlTableGrouping MurreDecodeSqlGroupMapRecordPayload(const std::string& payload);
// The encoded SQL_GROUP_MAP_RECORD entry; the record must be of the given tenant and catalog.
std::string MurreEncodeReplicatedSqlGroupMapMutation(const std::string& group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& session_id,
                                                     const std::string& request_id, const std::string& payload);
// Applies a committed SQL_GROUP_MAP_RECORD at `log_index` on the group's apply connection.
void MurreApplySqlGroupMapRecord(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index);

}  // namespace duckdb
