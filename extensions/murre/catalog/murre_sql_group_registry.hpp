#pragma once
// The process-wide record of how attached tables are grouped: in the catalog's default group, in
// a named group, or sharded by a key across groups. Multi-shard SQL and live multi-group DML are
// off in this build: groupings are published for named groups only, and lookups guard writes.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace duckdb {

enum class MurreSqlGroupMode : uint8_t { DEFAULT_GROUP = 0, NAMED_GROUP = 1, HASH_SHARDED = 2 };

struct MurreSqlTableGrouping {
    std::string tenant_id;
    std::string catalog_id;
    std::string table_key;
    MurreSqlGroupMode mode = MurreSqlGroupMode::DEFAULT_GROUP;
    std::string group_name;
    std::string shard_key_column;
    uint32_t initial_groups = 0;
    uint64_t shard_epoch = 0;
    uint64_t commit_index = 0;
};

class MurreMultiRaftSqlGroupRegistry {
   public:
    static MurreMultiRaftSqlGroupRegistry& Instance();

    // True when a committed grouping is known; otherwise `out` is the default grouping of the table.
    bool Lookup(const std::string& tenant_id, const std::string& catalog_id, const std::string& table_key,
                MurreSqlTableGrouping& out);
    MurreSqlTableGrouping PrepareNamedGroup(const std::string& tenant_id, const std::string& catalog_id,
                                            const std::string& table_key, const std::string& group);
    MurreSqlTableGrouping PrepareHashSharded(const std::string& tenant_id, const std::string& catalog_id,
                                             const std::string& table_key, const std::string& shard_key,
                                             uint32_t initial_groups);
    // Records a grouping the server committed at `applied_index`.
    bool PublishCommittedRecord(MurreSqlTableGrouping grouping, uint64_t applied_index);
    bool ProjectionDegraded();
    // The SQL_GROUP_MAP_RECORD payload of a grouping; the commit index is not part of it.
    static std::string EncodeRecord(const MurreSqlTableGrouping& grouping);
    // The inverse of EncodeRecord; false for anything else (bytes after the record included).
    static bool DecodeRecord(const std::string& bytes, MurreSqlTableGrouping& out);

   private:
    using Key = std::tuple<std::string, std::string, std::string>;
    std::mutex lock;
    std::map<Key, MurreSqlTableGrouping> committed;
};

bool MurreIsGroupingOption(const std::string& key);
bool MurreMultiRaftSqlMultiShardEnabled();
bool MurreMultiRaftDmlLiveExecutionActive();
const char* MurreMultiRaftMultiShardBlockedReason();
// Throws InvalidInputException with context + ": " + the blocked reason while multi-shard SQL is off.
void MurreRequireMultiShardSqlEnabled(const std::string& context);

}  // namespace duckdb
