#pragma once
// The process-wide projection of how attached tables are grouped: in the catalog's default group,
// in a named group, or hash-sharded by a key across groups. Raft apply publishes committed records
// into it, the reconciler replaces it wholesale from the durable map, and writers consult it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace duckdb {

enum class MurreSqlGroupMode : uint8_t { DEFAULT_GROUP = 0, NAMED_GROUP = 1, HASH_SHARDED = 2 };
// "default", "named_group", "hash_sharded"; "unknown" above.
const char* MurreSqlGroupModeName(MurreSqlGroupMode mode);

struct MurreSqlTableGrouping {
    std::string tenant_id;
    std::string catalog_id;
    std::string table_key;
    MurreSqlGroupMode mode = MurreSqlGroupMode::DEFAULT_GROUP;
    std::string group_name;
    std::string shard_key;
    uint32_t initial_groups = 0;
    uint64_t shard_epoch = 0;
    uint64_t commit_index = 0;
};

struct MurreSqlGroupProjectionStatus {
    uint64_t failures = 0;
    bool degraded = false;
    std::string last_error;
};

class MurreMultiRaftSqlGroupRegistry {
   public:
    static MurreMultiRaftSqlGroupRegistry& Instance();

    // "<len>:tenant/<len>:catalog/table"; keys order bytewise.
    static std::string Key(const std::string& tenant_id, const std::string& catalog_id, const std::string& table_key);

    // Prepared records carry commit index 0; they reach the registry only once committed.
    // Bad input is an invalid-argument error.
    MurreSqlTableGrouping PrepareNamedGroup(const std::string& tenant_id, const std::string& catalog_id,
                                            const std::string& table_key, const std::string& group_name);
    MurreSqlTableGrouping PrepareHashSharded(const std::string& tenant_id, const std::string& catalog_id,
                                             const std::string& table_key, const std::string& shard_key,
                                             uint32_t initial_groups);
    MurreSqlTableGrouping PrepareGroups(const std::string& tenant_id, const std::string& catalog_id,
                                        const std::string& table_key, uint32_t initial_groups);
    MurreSqlTableGrouping PrepareDefault(const std::string& tenant_id, const std::string& catalog_id,
                                         const std::string& table_key);

    // True with the record for a table with a non-default grouping; otherwise `out` is the table's
    // default grouping and the result is false.
    bool Lookup(const std::string& tenant_id, const std::string& catalog_id, const std::string& table_key,
                MurreSqlTableGrouping& out);
    // The non-default records of one catalog, in key order.
    std::vector<MurreSqlTableGrouping> ListForCatalog(const std::string& tenant_id, const std::string& catalog_id);

    // The SQL_GROUP_MAP_RECORD payload of a grouping; the commit index is not part of it.
    static std::string EncodeRecord(const MurreSqlTableGrouping& grouping);
    // The inverse of EncodeRecord with the mode rules checked; false for anything else.
    static bool DecodeRecord(const std::string& bytes, MurreSqlTableGrouping& out);

    // True when the record was taken (installed, held or dropped as stale); false when the
    // publication failed, which degrades the projection.
    bool PublishCommittedRecord(MurreSqlTableGrouping grouping, uint64_t applied_index);
    bool ProjectionDegraded() const;
    MurreSqlGroupProjectionStatus ProjectionStatus();
    uint64_t PublicationRevision();
    // Replaces the whole projection when no publication landed since `expected_revision` was read
    // and the rows cover every degraded key.
    bool ReplaceAllIfRevision(std::vector<MurreSqlTableGrouping> groupings, uint64_t expected_revision);

    // Drops everything, the failure count included; for tests in one process.
    void ResetForTesting();

   private:
    friend bool MurrePublishHeldSqlGroupRecord(MurreSqlTableGrouping grouping, uint64_t applied_index);
    bool InstallRecordLocked(const MurreSqlTableGrouping& grouping);
    void ReplaceAllLocked(const std::vector<MurreSqlTableGrouping>& groupings);
    void RecordFailure(const std::string& key, uint64_t applied_index, const std::string& error);
    bool Publish(MurreSqlTableGrouping grouping, uint64_t applied_index, bool released);

    std::mutex lock;
    std::map<std::string, MurreSqlTableGrouping> records;
    std::map<std::string, uint64_t> commit_indexes;
    uint64_t revision = 0;
    std::atomic<uint64_t> failures{0};
    std::map<std::string, uint64_t> degraded_keys;
    std::atomic<bool> lost{false};
    std::atomic<bool> degraded{false};
    std::string last_error;
};

// True when `text` is "ok,applied_index=" directly followed by a non-zero decimal index (digits only).
bool MurreTryParseSqlGroupCommitResult(const std::string& text, uint64_t& applied_index);

// Test hooks. The pause holds the next publication until released ("disarmed", "armed", "held",
// "released", "stale_publication_dropped", "timed_out"); each setter returns the state after it.
uint64_t MurreSetSqlGroupPublicationFailuresForTesting(uint64_t budget);
std::string MurreSetSqlGroupPublicationPauseForTesting(bool armed);
std::string MurreSqlGroupPublicationPauseStatusForTesting();

// Multi-shard (table-sharded or cross-group) SQL switches.
bool MurreMultiRaftSqlMultiShardEnabled();
// Turning on needs a non-zero capability version, else a runtime error.
void MurreSetMultiRaftSqlMultiShardEnabled(bool enabled);
// Storing 0 also turns multi-shard SQL off.
void MurreSetMultiRaftSqlMultiShardCapabilityVersion(uint32_t version);
uint32_t MurreMultiRaftSqlMultiShardCapabilityVersion();
uint32_t MurreMultiRaftSqlCapabilityFromClusterAbi(uint64_t cluster_abi_version);
const char* MurreMultiRaftMultiShardBlockedReason();
// Throws the runtime error context + ": " + the blocked reason while multi-shard SQL is off.
void MurreRequireMultiShardSqlEnabled(const std::string& context);

bool MurreIsGroupingOption(const std::string& key);

}  // namespace duckdb
