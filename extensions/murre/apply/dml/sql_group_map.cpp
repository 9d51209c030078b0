/*
 * Carries a table's grouping from a replicated log record to its durable row, and from a grouping
 * to the bucket map in the node's shard catalog cache. On the log side the payload is decoded, its
 * tenant and catalog are checked against the entry, the log index becomes its commit index, and
 * the row is replaced before old default rows are pruned. On the cache side, owners picked from
 * the pool feed the shard map builder, whose result replaces the cached table. Planning refusals
 * come back as codes with a message, while bad payloads and failed applies throw.
 */
#include "extensions/murre/apply/dml/sql_group_map.hpp"

#include <set>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_dispatcher.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {

namespace {

// Texts are written NUL-safe: a NUL byte would otherwise end the statement early for the parser.
std::string Lit(const std::string& text) {
    return MurreSqlQuoteLiteral(text);
}

// An empty text is stored as NULL, so SQL that compares these columns has to coalesce them first,
// as the binding lookup in MurreApplySqlGroupMapRecord does.
std::string LitOrNull(const std::string& text) {
    return text.empty() ? "NULL" : Lit(text);
}

MurreSqlOwnersResult OwnersRefusal(MurreSqlOwnersCode code, std::string message) {
    MurreSqlOwnersResult result;
    result.code = code;
    result.message = std::move(message);
    return result;
}

MurreGroupingShardMapResult MapRefusal(MurreGroupingShardMapCode code, std::string message) {
    MurreGroupingShardMapResult result;
    result.code = code;
    result.message = std::move(message);
    return result;
}

}  // namespace

// The names are indexed by the enum's numeric value, so their order must follow the enum; a value
// past the last name gives "unknown" instead of reading beyond the array.
const char* MurreSqlOwnersCodeName(MurreSqlOwnersCode code) {
    static const char* names[] = {"ok", "default", "pool_too_small", "named_not_found", "invalid"};
    const auto v = static_cast<uint8_t>(code);
    return v <= 4 ? names[v] : "unknown";
}

const char* MurreGroupingShardMapCodeName(MurreGroupingShardMapCode code) {
    static const char* names[] = {"ok", "default_group", "owner_count", "invalid"};
    const auto v = static_cast<uint8_t>(code);
    return v <= 3 ? names[v] : "unknown";
}

// Indexed by enum value like the other name tables: a new code needs a name at the same position
// and a higher bound in the check.
const char* MurreGroupingReconcileCodeName(MurreGroupingReconcileCode code) {
    static const char* names[] = {"ok_sharded", "ok_named", "ok_default", "rejected"};
    const auto v = static_cast<uint8_t>(code);
    return v <= 3 ? names[v] : "unknown";
}

// A NULL commit_index reads as 0, so the reader always gets a number in the last column. The
// column order is part of the contract for any reader that fetches by position.
std::string MurreSqlGroupMapSelectSql() {
    return "SELECT tenant_id, catalog_id, table_key, mode, group_name, shard_key, initial_groups, shard_epoch, "
           "coalesce(commit_index, 0) FROM __murre_sql_group_map ORDER BY tenant_id, catalog_id, table_key";
}

// The statements must run in the order returned. The DELETE matches tenant, catalog and table but
// not the owner group, so a row written under another owner is replaced too and the table keeps a
// single row.
std::vector<std::string> MurreEncodeSqlGroupMapMutationStatements(const MurreSqlTableGrouping& grouping,
                                                                  const std::string& owner_group_id) {
    if (owner_group_id.empty()) throw InvalidInputException("SQL-group map mutation requires an owner Raft group");
    std::vector<std::string> statements;
    statements.push_back("DELETE FROM __murre_sql_group_map WHERE tenant_id=" + Lit(grouping.tenant_id) +
                         " AND catalog_id=" + Lit(grouping.catalog_id) + " AND table_key=" + Lit(grouping.table_key));
    statements.push_back(
        "INSERT INTO __murre_sql_group_map(owner_group_id, tenant_id, catalog_id, table_key, mode, group_name, "
        "shard_key, initial_groups, shard_epoch, commit_index) VALUES (" +
        Lit(owner_group_id) + ", " + Lit(grouping.tenant_id) + ", " + Lit(grouping.catalog_id) + ", " +
        Lit(grouping.table_key) + ", " + std::to_string(static_cast<unsigned>(grouping.mode)) + ", " +
        LitOrNull(grouping.group_name) + ", " + LitOrNull(grouping.shard_key) + ", " +
        std::to_string(grouping.initial_groups) + ", " + std::to_string(grouping.shard_epoch) + ", " +
        std::to_string(grouping.commit_index) + ")");
    return statements;
}

// Rows with mode 0 are default groupings kept as tombstones. With applied_index 100 and retention
// 30 the statement deletes those with commit_index up to 70.
std::string MurreSqlGroupMapTombstonePruneStatement(const std::string& owner_group_id, uint64_t applied_index,
                                                    uint64_t retention) {
    // A retention of 0 turns pruning off. Refusing a retention at or above the applied index also
    // keeps the unsigned subtraction below from wrapping: index 20 with retention 30 prunes
    // nothing.
    if (retention == 0 || retention >= applied_index || owner_group_id.empty()) return std::string();
    return "DELETE FROM __murre_sql_group_map WHERE owner_group_id = " + Lit(owner_group_id) +
           " AND mode = 0 AND commit_index <= " + std::to_string(applied_index - retention);
}

// Picks one pool entry for a named group, or the first initial_groups entries for a hash-sharded
// table, then checks the picks together. The result depends on the order of the pool, so callers
// that must agree on the owners need to pass the same pool in the same order.
MurreSqlOwnersResult MurreDeriveSqlGroupingOwners(const MurreSqlTableGrouping& grouping,
                                                  const std::vector<MurreSqlGroupPoolEntry>& pool) {
    std::vector<const MurreSqlGroupPoolEntry*> picked;
    switch (grouping.mode) {
        case MurreSqlGroupMode::NAMED_GROUP: {
            if (grouping.group_name.empty()) {
                return OwnersRefusal(MurreSqlOwnersCode::invalid, "named grouping has no group_name");
            }
            // Checked before the hash fallback, which takes a remainder by the pool size and would
            // divide by zero on an empty pool.
            if (pool.empty()) {
                return OwnersRefusal(MurreSqlOwnersCode::pool_too_small,
                                     "named group '" + grouping.group_name + "' needs a non-empty group pool");
            }
            const MurreSqlGroupPoolEntry* entry = nullptr;
            for (auto& candidate : pool) {
                if (candidate.group_name == grouping.group_name) {
                    entry = &candidate;
                    break;
                }
            }
            // A name that no pool entry carries still gets a fixed home: a hash of 10 over a pool
            // of 4 entries picks index 2. Changing the pool size or order can move such a name to
            // another group.
            if (!entry) entry = &pool[MurreStableHash64(grouping.group_name) % pool.size()];
            picked.push_back(entry);
            break;
        }
        case MurreSqlGroupMode::DEFAULT_GROUP:
            return OwnersRefusal(MurreSqlOwnersCode::default_group, "");
        default: {
            // An initial_groups of 0 counts as 1, the same floor that
            // MurreBuildSqlGroupingShardMap applies, so the number of owners derived here matches
            // the number it asks for.
            const uint64_t n = std::max<uint64_t>(grouping.initial_groups, 1);
            if (pool.size() < n) {
                return OwnersRefusal(
                    MurreSqlOwnersCode::pool_too_small,
                    "hash sharding needs " + std::to_string(n) + " groups, pool has " + std::to_string(pool.size()));
            }
            for (uint64_t i = 0; i < n; ++i) picked.push_back(&pool[i]);
        }
    }
    MurreSqlOwnersResult result;
    std::set<std::string> seen;
    for (auto* entry : picked) {
        if (entry->shard_id.empty() || entry->raft_group_id.empty()) {
            return OwnersRefusal(MurreSqlOwnersCode::invalid, "pool entry missing shard_id or raft_group_id");
        }
        // Two pool entries may name the same Raft group, and the selection is refused then, so
        // each owner returned stands for a different physical group.
        if (!seen.insert(entry->raft_group_id).second) {
            return OwnersRefusal(MurreSqlOwnersCode::invalid, "duplicate physical group in the selection");
        }
        result.owners.push_back({0, entry->shard_id, entry->raft_group_id});
    }
    return result;
}

// Validates the grouping and the owner count before building anything, then spreads the fixed
// number of buckets over the owners. A named group is a map with one owner for all buckets; a
// hash-sharded table with initial_groups 4 needs exactly 4 owners.
MurreGroupingShardMapResult MurreBuildSqlGroupingShardMap(const MurreSqlTableGrouping& grouping,
                                                          const std::vector<MurreVirtualBucketOwner>& owners) {
    using C = MurreGroupingShardMapCode;
    // The default group has no shard map, so even the expected case returns a code other than ok.
    // Callers have to handle this mode themselves, as MurreReconcileSqlGroupingIntoCache does
    // before it gets here.
    if (grouping.mode == MurreSqlGroupMode::DEFAULT_GROUP) {
        return owners.empty() ? MapRefusal(C::default_group, "table is in the default group")
                              : MapRefusal(C::owner_count, "default group takes no owners");
    }
    if (grouping.table_key.empty()) return MapRefusal(C::invalid, "grouping has no table_key");
    uint64_t needed = 1;
    const bool hashed = grouping.mode == MurreSqlGroupMode::HASH_SHARDED;
    if (hashed) {
        if (grouping.shard_key.empty()) return MapRefusal(C::invalid, "hash grouping requires a shard_key");
        needed = std::max<uint64_t>(grouping.initial_groups, 1);
    } else if (grouping.group_name.empty()) {
        return MapRefusal(C::invalid, "named grouping requires a group_name");
    }
    if (owners.size() != needed) {
        return MapRefusal(C::owner_count, "grouping requires " + std::to_string(needed) + " owners, got " +
                                              std::to_string(owners.size()));
    }
    for (auto& owner : owners) {
        if (owner.shard_id.empty() || owner.raft_group_id.empty()) {
            return MapRefusal(C::invalid, "every owner needs a shard_id and raft_group_id");
        }
    }
    MurreGroupingShardMapResult result;
    try {
        // The builder may throw, and the catch turns that into an invalid result so that callers
        // deal with codes alone. RawMessage gives the message without the exception type in front.
        result.map = MurreBuildRoundRobinShardMap(grouping.tenant_id, grouping.catalog_id, grouping.table_key,
                                                  grouping.shard_epoch, MURRE_SQL_GROUPING_BUCKETS, owners);
    } catch (std::exception& e) {
        return MapRefusal(C::invalid, ErrorData(e).RawMessage());
    }
    auto invalid = MurreValidateShardMap(result.map);
    if (!invalid.empty()) return MapRefusal(C::invalid, invalid);
    result.named = !hashed;
    // Only a hash-sharded result carries a shard key; for a named group it stays empty and the
    // named flag tells the two apart.
    if (hashed) result.shard_key = grouping.shard_key;
    return result;
}

// Replaces the cached map of one table. The result starts out as rejected, so each early return
// that sets only a message is a refusal.
MurreGroupingReconcileResult MurreReconcileSqlGroupingIntoCache(const MurreSqlTableGrouping& grouping,
                                                                const std::vector<MurreVirtualBucketOwner>& owners,
                                                                MurreShardCatalogCache& cache) {
    MurreGroupingReconcileResult result;
    if (grouping.table_key.empty()) {
        result.message = "grouping has no table_key";
        return result;
    }
    if (grouping.mode == MurreSqlGroupMode::DEFAULT_GROUP) {
        // A default table is represented by having no cached map, so dropping the entry is the
        // whole reconciliation and the owners are not looked at.
        cache.InvalidateTable(grouping.tenant_id, grouping.catalog_id, grouping.table_key);
        result.code = MurreGroupingReconcileCode::ok_default;
        return result;
    }
    // The map is built before the cache is touched, so a grouping that is refused here leaves the
    // table's present entry in place.
    auto built = MurreBuildSqlGroupingShardMap(grouping, owners);
    if (built.code != MurreGroupingShardMapCode::ok) {
        result.message = std::string(MurreGroupingShardMapCodeName(built.code)) + ": " + built.message;
        return result;
    }
    // The old entry goes first, so the refresh does not meet the map it is meant to replace.
    cache.InvalidateTable(grouping.tenant_id, grouping.catalog_id, grouping.table_key);
    if (cache.Refresh(built.map) != 0) {
        // After a failed refresh the table is invalidated once more, so the failure ends with the
        // table dropped from the cache.
        cache.InvalidateTable(grouping.tenant_id, grouping.catalog_id, grouping.table_key);
        result.message = "cache refresh failed after invalidate";
        return result;
    }
    result.code = built.named ? MurreGroupingReconcileCode::ok_named : MurreGroupingReconcileCode::ok_sharded;
    result.named = built.named;
    result.shard_key = built.shard_key;
    return result;
}

}  // namespace duckdb

namespace duckdb {

// The returned grouping has no commit index from the payload, because the record does not encode
// one; the apply path fills it in from the log index.
MurreSqlTableGrouping MurreDecodeSqlGroupMapRecordPayload(const std::string& payload) {
    MurreSqlTableGrouping grouping;
    if (!MurreMultiRaftSqlGroupRegistry::DecodeRecord(payload, grouping)) {
        throw InvalidInputException("malformed SQL_GROUP_MAP_RECORD payload");
    }
    return grouping;
}

// Decodes the payload only to check it: a malformed record or one of another tenant or catalog
// throws before an entry exists. The entry then carries the original payload bytes, not a
// re-encoding.
std::string MurreEncodeReplicatedSqlGroupMapMutation(const std::string& group_id, const std::string& catalog_id,
                                                     const std::string& tenant_id, const std::string& session_id,
                                                     const std::string& request_id, const std::string& payload) {
    auto grouping = MurreDecodeSqlGroupMapRecordPayload(payload);
    if (grouping.tenant_id != tenant_id || grouping.catalog_id != catalog_id) {
        throw InvalidInputException("SQL_GROUP_MAP_RECORD scope mismatch");
    }
    MurreReplicatedEntry entry;
    entry.envelope_version = 1;
    entry.required_cluster_abi_version = MurreReplicatedEntryClusterAbiVersion();
    entry.group_id = group_id;
    entry.catalog_id = catalog_id;
    entry.tenant_id = tenant_id;
    entry.session_id = session_id;
    entry.payload_type = static_cast<uint32_t>(MurreReplicatedPayloadType::SQL_GROUP_MAP_RECORD);
    entry.payload_version = 1;
    entry.request_id = request_id;
    entry.payload = payload;
    return MurreEncodeReplicatedEntry(entry);
}

// Repeats the scope check of the encoder against the committed entry, then writes the row, prunes
// and advances the reconcile revision. Each step throws on failure, so later steps do not run
// after an earlier one has failed.
void MurreApplySqlGroupMapRecord(Connection& connection, const MurreReplicatedEntry& entry, uint64_t log_index) {
    auto grouping = MurreDecodeSqlGroupMapRecordPayload(entry.payload);
    if (grouping.tenant_id != entry.tenant_id || grouping.catalog_id != entry.catalog_id) {
        throw InvalidInputException("SQL_GROUP_MAP_RECORD scope mismatch");
    }
    // The position in the log is the commit index stored with the row, and it is what the
    // tombstone pruning later compares.
    grouping.commit_index = log_index;
    // Within one tenant, all non-default tables of a DuckLake metadata catalog must share one
    // group name. The check runs before the row is written, and the table's own earlier row counts
    // too: bound to group a, it cannot go straight to group b.
    if (grouping.mode == MurreSqlGroupMode::NAMED_GROUP && MurreIsDuckLakeMetadataCatalog(grouping.catalog_id)) {
        auto found = connection.Query(
            "SELECT table_key, group_name FROM __murre_sql_group_map WHERE tenant_id = $1 AND catalog_id = $2 AND "
            "mode <> 0 AND coalesce(group_name, '') <> $3 LIMIT 1",
            grouping.tenant_id, grouping.catalog_id, grouping.group_name);
        if (!found || found->HasError()) {
            // A lookup that could not run is reported with a different exception type from a real
            // conflict, since it says nothing about the binding itself.
            throw InvalidInputException("DuckLake metadata catalog_group binding lookup failed: %s",
                                        found ? found->GetError() : std::string("no result"));
        }
        auto chunk = found->Fetch();
        if (chunk && chunk->size() > 0) {
            auto bound = chunk->GetValue(1, 0);
            throw MurreDeterministicApplyException(
                {1, 1, 1, 0, 0},
                StringUtil::Format("DuckLake metadata catalog_group conflict: metadata catalog %s for tenant %s is "
                                   "already bound to catalog_group %s by table %s and cannot be rebound to "
                                   "catalog_group %s",
                                   grouping.catalog_id, grouping.tenant_id,
                                   bound.IsNull() ? std::string() : bound.ToString(), chunk->GetValue(0, 0).ToString(),
                                   grouping.group_name));
        }
    }
    for (auto& sql : MurreEncodeSqlGroupMapMutationStatements(grouping, entry.group_id)) {
        MurreExecuteTypedMutationStatement(connection, sql);
    }
    // Pruning follows the write, and a default row written just now survives it: its commit index
    // is log_index, above the cutoff of log_index minus a nonzero retention.
    auto prune = MurreSqlGroupMapTombstonePruneStatement(entry.group_id, log_index,
                                                         MurreReplicatedApplyRetentionEntries(connection));
    if (!prune.empty()) MurreExecuteTypedMutationStatement(connection, prune);
    // Advanced last, once the new row and the pruning are in place on this connection.
    MurreAdvanceRuntimeReconcileRevision(connection, entry.group_id);
}

}  // namespace duckdb
