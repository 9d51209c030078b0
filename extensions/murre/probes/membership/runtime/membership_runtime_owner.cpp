/*
 * Connects the membership probes to the node's running multi-group runtime. It fills a table of
 * callbacks and hands it over, so the probes reach the runtime without depending on it directly.
 * The callbacks that need the activation look it up on each call, and without one they answer
 * false or runtime_not_active. The others forward to process-level test hooks and need no
 * activation here.
 */
#include "extensions/murre/probes/membership/runtime/membership_runtime_owner.hpp"

#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/lifecycle_coordinator.hpp"
#include "extensions/murre/probes/membership/membership_owner.hpp"

namespace duckdb {

// No activation is captured, so this may run before one exists, and the callbacks follow whichever
// activation is current when they are called.
void MurreInstallMembershipRuntimeOwner() {
    MurreMembershipProbeOwner owner;
    owner.active = [] { return MurreCurrentMultiGroupRuntimeActivation() != nullptr; };
    owner.committed_membership = [](const std::string& group, std::vector<MurreMembershipProbePeer>& peers) {
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        if (!activation) return false;
        auto membership = activation->CommittedMembershipForGroup(group);
        // An unregistered group, or one without committed peers, is reported as unavailable before
        // the pointer is read, so false never comes with a partly filled list.
        if (!membership.registered || !membership.has_committed_peers || !membership.committed_peers) return false;
        for (const auto& peer : membership.committed_peers->peers) {
            // Peers are appended and the vector is not cleared, so the caller should pass an empty
            // one.
            peers.push_back({peer.raft_id, peer.node_id, peer.learner, static_cast<std::int32_t>(peer.priority)});
        }
        return true;
    };
    owner.set_sql_group_reconcile_pause = [](bool pause) { return MurreSetSqlGroupReconcilePauseForTesting(pause); };
    owner.sql_group_reconcile_pause_status = [] { return MurreSqlGroupReconcilePauseStatusForTesting(); };
    owner.set_lifecycle_join_probe = [](const std::string& group, const std::string& probe) {
        return MurreSetCatalogGroupLifecycleJoinProbeForTesting(group, probe);
    };
    owner.publish_record = [](const std::string& tenant, const std::string& catalog, const std::string& table_key,
                              std::uint8_t mode, const std::string& group_name, std::uint64_t applied_index) {
        MurreSqlTableGrouping grouping;
        grouping.tenant_id = tenant;
        grouping.catalog_id = catalog;
        grouping.table_key = table_key;
        // The cast checks no range, so the mode must be validated while it is still a wide SQL
        // integer.
        grouping.mode = static_cast<MurreSqlGroupMode>(mode);
        grouping.group_name = group_name;
        return MurrePublishCommittedSqlGroupRecord(grouping, applied_index);
    };
    owner.set_completed_result_limit = [](std::uint64_t limit) {
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        if (!activation) return false;
        auto base = activation->BaseGroupId();
        // The empty check comes first, so the limit is not sent to a group without an id.
        return !base.empty() && activation->SetCompletedRequestResultLimitForGroupForTesting(base, limit);
    };
    owner.add_learner = [](const std::string& group, const std::string& node, std::uint64_t raft_id,
                           const std::string& endpoint) {
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        if (!activation) return std::string("runtime_not_active");
        MurreMultiRaftPeer peer;
        peer.node_id = node;
        peer.uri = endpoint;
        peer.raft_id = raft_id;
        peer.learner = true;
        peer.priority = 1;
        return activation->AddLearnerToGroup(group, peer);
    };
    owner.remove_server = [](const std::string& group, const std::string& node, std::uint64_t raft_id) {
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        if (!activation) return std::string("runtime_not_active");
        return activation->RemoveServerFromGroup(group, node, raft_id);
    };
    owner.set_tuning_pressure = [](bool enabled) { MurreSetRuntimeTuningPressureForTesting(enabled); };
    MurreInstallMembershipProbeOwner(std::move(owner));
}

}  // namespace duckdb
