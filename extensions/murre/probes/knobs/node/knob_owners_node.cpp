// The node's owners of test knobs that the engine library cannot reach itself: the group
// runtime's hooks, the catalog-group holds, the runtime activation, live DML routing and the
// seeded boot floor probe.
#include "extensions/murre/probes/knobs/node/knob_owners_node.hpp"
#include "extensions/murre/probes/knobs/knob_owners.hpp"

#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/catalog_group_residency.hpp"
#include "extensions/murre/cluster/live/routed_rows.hpp"
#include "extensions/murre/probes/snapshot/boot_floor/boot_floor_probe.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"

namespace duckdb {
namespace {

class ActivationKnobs final : public MurreKnobActivation {
   public:
    explicit ActivationKnobs(std::shared_ptr<MurreMultiGroupRuntimeActivation> activation)
        : activation_(std::move(activation)) {}

    std::string BaseGroupId() override { return activation_->BaseGroupId(); }
    std::string CatalogGroupRaftId(const std::string& catalog_group) override {
        return activation_->CatalogGroupRaftId(catalog_group);
    }
    bool HasGroup(const std::string& raft_group_id) override {
        return activation_->StatusForGroup(raft_group_id).has_value();
    }
    bool IsLeaderForGroup(const std::string& raft_group_id) override {
        return activation_->IsLeaderForGroup(raft_group_id);
    }
    MurreKnobSubmitAnswer SubmitDecodedReplicatedEntryToGroup(const std::string& raft_group_id,
                                                              const std::string& payload,
                                                              const MurreReplicatedEntry& entry,
                                                              std::uint64_t timeout_ms) override {
        auto result = activation_->SubmitDecodedReplicatedEntryToGroup(raft_group_id, payload, entry, timeout_ms);
        return {static_cast<std::uint8_t>(result.code), result.reason};
    }
    bool SetCoalescingWindowForGroup(const std::string& raft_group_id, std::uint64_t window_us) override {
        return activation_->SetCoalescingWindowForGroupForTesting(raft_group_id, window_us);
    }
    std::string HoldGroupRuntimeMutex(const std::string& raft_group_id, std::uint64_t hold_ms) override {
        return activation_->HoldGroupRuntimeMutexForTesting(raft_group_id, hold_ms);
    }
    std::string SetPreferredLeaderConvergenceHold(const std::string& catalog_group, bool held) override {
        return activation_->SetPreferredLeaderConvergenceHoldForTesting(catalog_group, held);
    }
    bool ArmFollowerReadLeaseSafeWindow(const std::string& raft_group_id, std::uint64_t target, std::uint64_t minimum,
                                        std::uint64_t hold_micros) override {
        return activation_->ArmFollowerReadLeaseSafeWindowForGroupForTesting(raft_group_id, target, minimum,
                                                                             hold_micros);
    }
    MurreKnobReadLeaseProof ReadLeaseProof(const std::string& raft_group_id) override {
        auto proof = activation_->ReadLeaseProofForGroupForTesting(raft_group_id);
        return {proof.leader, proof.term, proof.fresh};
    }
    bool FenceLeaderResponse(const std::string& raft_group_id) override {
        return activation_->FenceFollowerReadLeaseReadAcknowledgementForGroup(raft_group_id);
    }
    bool YieldLeadership(const std::string& raft_group_id) override {
        return activation_->YieldLeadershipForGroup(raft_group_id);
    }
    MurreKnobReconcileAnswer ReconcileTable(const MurreKnobTableGrouping& grouping) override {
        MurreSqlTableGrouping table;
        table.tenant_id = grouping.tenant_id;
        table.catalog_id = grouping.catalog_id;
        table.table_key = grouping.table_key;
        table.mode = MurreSqlGroupMode::HASH_SHARDED;
        table.shard_key = grouping.shard_key;
        table.initial_groups = grouping.initial_groups;
        table.shard_epoch = grouping.shard_epoch;
        auto result = activation_->ReconcileTable(table);
        return {MurreGroupingReconcileCodeName(static_cast<MurreGroupingReconcileCode>(result.kind)), result.message};
    }

   private:
    std::shared_ptr<MurreMultiGroupRuntimeActivation> activation_;
};

MurreKnobRouteAnswer RouteAppend(const std::string& tenant, const std::string& catalog, const std::string& schema,
                                 const std::string& table, std::int64_t id, const std::string& value,
                                 const std::string& request_id) {
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
    chunk.SetValue(0, 0, Value::BIGINT(id));
    chunk.SetValue(1, 0, Value(value));
    chunk.SetCardinality(1);
    auto result = MurreTryRouteMultiRaftAppendChunk(tenant, catalog, schema, table, chunk, 1, request_id);
    return {result.enabled, result.handled, result.ok, result.rows, result.reason};
}

}  // namespace

void MurreInstallNodeKnobOwners() {
    MurreKnobOwners owners;
    owners.activation = []() -> std::shared_ptr<MurreKnobActivation> {
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        return activation ? std::make_shared<ActivationKnobs>(std::move(activation)) : nullptr;
    };
    owners.set_hibernation_hold = MurreSetGroupHibernationHoldForTesting;
    owners.hibernation_hold_status = MurreGroupHibernationHoldStatusForTesting;
    owners.runtime_mutex_hold_status = MurreGroupRuntimeMutexHoldStatusForTesting;
    owners.set_residency_proposal_hold = MurreSetDynamicGroupResidencyProposalHoldForTesting;
    owners.set_fence_stops = MurreSetDynamicFenceStopsForTesting;
    owners.set_proposal_worker_flush_failures = MurreSetProposalWorkerFlushFailuresForTesting;
    owners.set_proposal_worker_start_failures = MurreSetProposalWorkerStartFailuresForTesting;
    owners.set_resident_teardown_failures = MurreSetResidentTeardownFailuresForTesting;
    owners.set_malformed_committed_entries = MurreSetMalformedCommittedEntriesForTesting;
    owners.set_warm_admission_leader_unknown = MurreSetWarmAdmissionLeaderUnknownForTesting;
    owners.warm_admission_leader_unknown_observations = MurreWarmAdmissionLeaderUnknownObservationsForTesting;
    owners.set_revocation_ack_drop = MurreSetFollowerReadLeaseRevocationAckDropForTesting;
    owners.set_peer_freshness_delta = MurreSetReadLeasePeerFreshnessDeltaForTesting;
    owners.runtime_registered = MurreMultiRaftRuntimeRegistryRegisteredForTesting;
    owners.set_reactivation_hold = MurreSetCatalogGroupReactivationHoldForTesting;
    owners.reactivation_hold_status = MurreCatalogGroupReactivationHoldStatusForTesting;
    owners.set_ready_hold = MurreSetCatalogGroupReadyHoldForTesting;
    owners.ready_hold_status = MurreCatalogGroupReadyHoldStatusForTesting;
    owners.route_append = RouteAppend;
    owners.seeded_boot_floor = MurreNuRaftSeededBootFloorProbe;
    MurreInstallKnobOwners(std::move(owners));
}

}  // namespace duckdb
