#include "extensions/murre/cluster/table_grouping_reconcile.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {

namespace {

[[noreturn]] void GroupingServiceMissing(const char* function) {
    throw InvalidInputException("%s is not available in this build", std::string(function));
}

}  // namespace

const char* MurreSqlOwnersCodeName(MurreSqlOwnersCode code) {
    switch (code) {
        case MurreSqlOwnersCode::ok:
            return "ok";
        case MurreSqlOwnersCode::default_grouping:
            return "default";
        case MurreSqlOwnersCode::pool_too_small:
            return "pool_too_small";
        case MurreSqlOwnersCode::named_not_found:
            return "named_not_found";
        case MurreSqlOwnersCode::invalid:
            return "invalid";
    }
    return "unknown";
}

MurreSqlGroupingReconcileResult MurreRejectedGroupingReconcile(std::string message) {
    MurreSqlGroupingReconcileResult r;
    r.kind = 3;
    r.applied_kind = 0;
    r.message = std::move(message);
    return r;
}

// Reconciles serialise on their own mutex; the activation mutex is taken only to copy the group
// list and to publish the routing shard key, never across the cache refresh or the install.
MurreSqlGroupingReconcileResult MurreMultiGroupRuntimeActivation::ReconcileTable(const MurreSqlTableGrouping& grouping) {
    std::lock_guard serial(table_reconcile_mutex_);
    bool live = false;
    std::vector<std::string> groups;
    {
        std::lock_guard lock(mutex_);
        live = live_routing_installed_;
        groups = group_ids_;
    }
    if (!live) return MurreRejectedGroupingReconcile("live DML routing is disabled for this runtime activation");
    const auto& f = factories_.table_grouping;
    if (!f.derive_owners) GroupingServiceMissing("MurreDeriveSqlGroupingOwners");
    const auto owners = f.derive_owners(grouping, groups);
    if (static_cast<std::uint8_t>(owners.code) >= 2)
        return MurreRejectedGroupingReconcile(std::string("owners derivation failed (") +
                                              MurreSqlOwnersCodeName(owners.code) + "): " + owners.detail);
    if (!f.reconcile_into_cache) GroupingServiceMissing("MurreReconcileSqlGroupingIntoCache");
    auto result = f.reconcile_into_cache(grouping, owners.owners);
    if (result.kind == 0 && !result.shard_key.empty()) {
        {
            std::lock_guard lock(mutex_);
            dml_shard_key_ = result.shard_key;
            published_dml_shard_key_.store(std::make_shared<const std::string>(result.shard_key));
        }
        if (!f.set_live_config) GroupingServiceMissing("MurreSetMultiRaftDmlLiveConfig");
        f.set_live_config(true, result.shard_key);
    }
    return result;
}

std::shared_ptr<const std::string> MurreMultiGroupRuntimeActivation::PublishedDmlShardKey() const {
    return published_dml_shard_key_.load();
}

}  // namespace duckdb
