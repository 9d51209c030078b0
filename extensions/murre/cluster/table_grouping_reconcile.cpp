/*
 * Turns a table's grouping into owner groups picked against a copy of the activation's group pool,
 * writes them into the shard cache and, for a hash-sharded table, makes its shard key the live
 * one. A failed step ends the run with kind 3, so a rejection leaves the published key and
 * configuration as they were. Readers load those two as shared snapshots without taking a mutex.
 */
#include "extensions/murre/cluster/table_grouping_reconcile.hpp"

#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {

MurreSqlGroupingReconcileResult MurreRejectedGroupingReconcile(std::string message) {
    MurreSqlGroupingReconcileResult r;
    r.kind = 3;
    r.applied_kind = 0;
    r.message = std::move(message);
    return r;
}

// Reconciles serialise on their own mutex; the activation mutex is taken only to copy the group
// pool and to publish the routing shard key and configuration, never across the cache refresh or
// the process-wide install.
MurreSqlGroupingReconcileResult MurreMultiGroupRuntimeActivation::ReconcileTable(
    const MurreSqlTableGrouping& grouping) {
    std::lock_guard serial(table_reconcile_mutex_);
    bool live = false;
    std::vector<MurreSqlGroupPoolEntry> pool;
    {
        std::lock_guard lock(mutex_);
        live = live_config_.has_value();
        for (const auto& id : group_ids_) {
            auto it = groups_by_raft_id_.find(id);
            // An id with no registered group behind it is passed over, so the pool handed on holds
            // only groups found in both places.
            if (it == groups_by_raft_id_.end()) continue;
            pool.push_back({it->second.catalog_group, it->second.shard_id, it->second.raft_group_id});
        }
    }
    if (!live) return MurreRejectedGroupingReconcile("live DML routing is disabled for this runtime activation");
    const auto& f = factories_.table_grouping;
    const auto owners = f.derive_owners(grouping, pool);
    if (static_cast<std::uint8_t>(owners.code) >= 2)
        return MurreRejectedGroupingReconcile(std::string("owners derivation failed (") +
                                              MurreSqlOwnersCodeName(owners.code) + "): " + owners.message);
    const auto reconciled = f.reconcile_into_cache(grouping, owners.owners, *shard_cache_);
    MurreSqlGroupingReconcileResult result;
    result.kind = static_cast<std::uint8_t>(reconciled.code);
    // applied_kind keeps its default 0 here, the same value a hash-sharded success gives, so a
    // caller has to look at kind to tell the two apart.
    if (result.kind == 3) {
        result.message = reconciled.message;
        return result;
    }
    result.applied_kind = result.kind;
    // Kinds 1 and 2 end here with an empty shard_key, and the key published by an earlier
    // reconcile stays live.
    if (result.kind != 0 || reconciled.shard_key.empty()) return result;
    result.shard_key = reconciled.shard_key;
    MurreMultiRaftDmlLiveConfig install;
    {
        std::lock_guard lock(mutex_);
        dml_shard_key_ = result.shard_key;
        published_dml_shard_key_.store(std::make_shared<const std::string>(result.shard_key));
        live_config_->shard_key_column = result.shard_key;
        published_live_config_.store(std::make_shared<const MurreMultiRaftDmlLiveConfig>(*live_config_));
        install = *live_config_;
    }
    factories_.install_live_dml(true, std::move(install));
    return result;
}

std::shared_ptr<const std::string> MurreMultiGroupRuntimeActivation::PublishedDmlShardKey() const {
    // The caller keeps the snapshot it loaded even if a later reconcile stores another one.
    return published_dml_shard_key_.load();
}

std::shared_ptr<const MurreMultiRaftDmlLiveConfig> MurreMultiGroupRuntimeActivation::PublishedLiveDmlConfig() const {
    return published_live_config_.load();
}

}  // namespace duckdb
