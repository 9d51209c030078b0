// The service's runtime port over the node's multi-group runtime activation.
#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/cluster/service/cluster_runtime.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"

namespace duckdb {
namespace {

// Adapts one runtime activation to the interface the service works with. It keeps no state beyond
// the pointer: a method either passes its arguments and the answer straight through, or copies
// fields between the service's structs and the activation's. Locking, waiting and the answers for
// unknown groups are therefore the activation's own, and two ports over the same activation behave
// alike.
class ActivationRuntime final : public MurreClusterRuntime {
   public:
    // The pointer must not be null, because the methods dereference it without a test.
    explicit ActivationRuntime(std::shared_ptr<MurreMultiGroupRuntimeActivation> activation)
        : a_(std::move(activation)) {}

    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& g) override {
        return a_->StatusForGroup(g);
    }
    std::vector<MurreMultiRaftGroupStatus> StatusesForService() override { return a_->StatusesForService(); }
    std::vector<std::string> RegisteredGroupIds() override { return a_->RegisteredGroupIds(); }
    bool IsLeaderForGroup(const std::string& g) override { return a_->IsLeaderForGroup(g); }
    std::int64_t LeaderIdForGroup(const std::string& g) override { return a_->LeaderIdForGroup(g); }
    std::optional<MurreMultiRaftPeer> LeaderPeerForGroup(const std::string& g) override {
        return a_->LeaderPeerForGroup(g);
    }
    std::uint64_t CommitIndexForGroup(const std::string& g) override { return a_->CommitIndexForGroup(g); }
    std::uint64_t AppliedIndexForGroup(const std::string& g) override { return a_->AppliedIndexForGroup(g); }
    std::uint64_t LastSnapshotIndexForGroup(const std::string& g) override { return a_->LastSnapshotIndexForGroup(g); }
    bool ApplyQuarantinedForGroup(const std::string& g) override { return a_->ApplyQuarantinedForGroup(g); }
    // Both flags are handed on by reference, so the activation writes straight into the caller's
    // variables and the port sets no default of its own.
    int MutationIngressStateForGroup(const std::string& g, bool& is_leader, bool& leader_known) override {
        return a_->MutationIngressStateForGroup(g, is_leader, leader_known);
    }
    bool ProposalCoalescerIdleForGroup(const std::string& g) override { return a_->ProposalCoalescerIdleForGroup(g); }
    MurreCommittedMembershipAuthorization CommittedMembershipForGroup(const std::string& g) override {
        return a_->CommittedMembershipForGroup(g);
    }
    std::vector<MurreMultiRaftPeer> CommittedPeersForGroup(const std::string& g) override {
        return a_->CommittedPeersForGroup(g);
    }
    MurreClusterHotPathMetrics HotPathMetrics() override {
        auto m = a_->HotPathMetrics();
        // The result is filled by position, so these values must stay in the field order of
        // MurreClusterHotPathMetrics. Swapping the last two would still compile and report each
        // under the other's name.
        return {m.immutable_config_loads, m.runtime_tuning_enabled, m.tuning_applications, m.group_commit_window_us};
    }
    std::uint64_t CreateSnapshotForGroup(const std::string& g) override { return a_->CreateSnapshotForGroup(g); }
    std::string CatalogGroupRaftId(const std::string& c) override { return a_->CatalogGroupRaftId(c); }
    std::string CatalogGroupForRaftId(const std::string& g) override { return a_->CatalogGroupForRaftId(g); }
    bool HasCatalogGroup(const std::string& c) override { return a_->HasCatalogGroup(c); }
    MurreMultiRaftProposalResult SubmitReplicatedEntryToGroup(const std::string& g, const std::string& entry,
                                                              std::uint64_t timeout_ms) override {
        return a_->SubmitReplicatedEntryToGroup(g, entry, timeout_ms);
    }
    MurreMultiRaftProposalResult SubmitDecodedReplicatedEntryToGroup(const std::string& g, const std::string& entry,
                                                                     const MurreReplicatedEntry& decoded,
                                                                     std::uint64_t timeout_ms) override {
        return a_->SubmitDecodedReplicatedEntryToGroup(g, entry, decoded, timeout_ms);
    }
    std::shared_ptr<MurrePhysicalCatalogReadLease> AcquirePhysicalCatalogReadLease(const std::string& g) override {
        return a_->AcquirePhysicalCatalogReadLease(g);
    }
    bool PhysicalCatalogIsolationEnabled() override { return a_->PhysicalCatalogIsolationEnabled(); }
    std::shared_ptr<MurreMultiRaftGroupRuntime> AcquireReadHandleForGroup(const std::string& g) override {
        return a_->AcquireReadHandleForGroup(g);
    }
    MurreReadServeResult TryServeFollowerReadLeaseForGroup(const std::string& g) override {
        return a_->TryServeFollowerReadLeaseForGroup(g);
    }
    MurreReadServeResult TryServeLinearizableReadForGroup(const std::string& g) override {
        return a_->TryServeLinearizableReadForGroup(g);
    }
    MurreReadServeResult TryServeWarmAdmissionReadForGroup(const std::string& g) override {
        return a_->TryServeWarmAdmissionReadForGroup(g);
    }
    bool RevalidateFollowerReadLeaseForGroup(const std::string& g, const MurreFollowerReadLeaseToken& t) override {
        return a_->RevalidateFollowerReadLeaseForGroup(g, t);
    }
    bool FenceFollowerReadLeaseReadAcknowledgementForGroup(const std::string& g) override {
        return a_->FenceFollowerReadLeaseReadAcknowledgementForGroup(g);
    }
    void ObserveFollowerReadLeaseForGroup(const std::string& g, std::uint64_t source,
                                          const MurreFollowerReadLease& grant) override {
        // The activation takes the echo stamp as an argument of its own while the service's
        // interface has no such parameter, so the stamp is read from the grant being observed.
        a_->ObserveFollowerReadLeaseForGroup(g, source, grant, grant.echo_stamp);
    }
    MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLeaseForGroup(
        const std::string& g, std::uint64_t source, const MurreFollowerReadLeaseRevocation& revocation) override {
        return a_->RevokeFollowerReadLeaseForGroup(g, source, revocation);
    }
    bool RequestFollowerReadLeaseForGroup(const std::string& g, const std::string& node) override {
        return a_->RequestFollowerReadLeaseForGroup(g, node);
    }
    bool EnsureLocalVoterRuntimeForGroup(const std::string& g, std::string& error) override {
        return a_->EnsureLocalVoterRuntimeForGroup(g, error);
    }
    bool RestartGroupIfNeeded(const std::string& g, std::string& error) override {
        return a_->RestartGroupIfNeeded(g, error);
    }
    int StopDispositionForGroup(const std::string& g) override { return a_->StopDispositionForGroup(g); }
    bool StopGroupForTesting(const std::string& g) override { return a_->StopGroupForTesting(g); }
    int PublishedGroupLifecycleState(const std::string& g) override { return a_->PublishedGroupLifecycleState(g); }
    std::uint64_t ResidencyMutationIndexForGroup(const std::string& g) override {
        return a_->ResidencyMutationIndexForGroup(g);
    }
    bool NoteWarmAdmissionActivityForGroup(const std::string& g) override {
        return a_->NoteWarmAdmissionActivityForGroup(g);
    }
    MurreClusterWarmAdmission PublishedCatalogGroupWarmAdmission(const std::string& g) override {
        // One call supplies all five fields, so they belong to the same answer. ServeWarmAdmission
        // compares such an answer with a later one to detect a change, and mixing fields from two
        // calls would blur that.
        const auto published = a_->PublishedCatalogGroupWarmAdmission(g);
        MurreClusterWarmAdmission warm;
        warm.lifecycle_state = published.lifecycle_state;
        warm.leader_id = published.leader_raft_id;
        // The activation calls two different counters a generation: its residency generation
        // becomes generation here, and its lifecycle generation becomes epoch below. They must not
        // be crossed, since the service checks them separately.
        warm.generation = published.fence.residency_generation;
        warm.residency_mutation_index = published.fence.index;
        warm.epoch = published.fence.lifecycle_generation;
        return warm;
    }
    MurreClusterCatalogGroupResidency CatalogGroupResidency(const std::string& c) override {
        const auto s = a_->CatalogGroupResidency(c);
        // Filled by position, and the first two are both booleans. Exchanging them would compile
        // and turn a registered group that need not be resident (true, false) into an unregistered
        // one that is wanted (false, true).
        return {s.registered, s.desired_resident, s.residency_generation};
    }
    std::string ConvergeCatalogGroupResidency(const std::string& c, const MurreClusterCatalogGroupResidency& target,
                                              ResidencyHook prepare, std::chrono::steady_clock::time_point deadline,
                                              ResidencyHook confirm) override {
        // The reverse of CatalogGroupResidency: three fields are copied by name and any other
        // member of the state keeps its default. A row read there can be handed back here
        // unchanged as the target, as CommitDynamicGroupReadyMarker does to restart a stopped
        // group.
        MurreCatalogGroupResidencyState state;
        state.registered = target.registered;
        state.desired_resident = target.desired_resident;
        state.residency_generation = target.residency_generation;
        // Either hook may be empty, so they are moved on without being called here.
        return a_->ConvergeCatalogGroupResidency(c, state, std::move(prepare), deadline, std::move(confirm));
    }
    // The base class has default bodies for the residency calls, so losing one of these overrides
    // would not break the build. The service would quietly see a runtime without residency, for
    // example a resident count of 0.
    std::uint64_t ResidentGroupCount() override { return a_->ResidentGroupCount(); }
    std::string IdleCatalogGroupForEviction(const std::string& c) override {
        return a_->IdleCatalogGroupForEviction(c);
    }
    void RequestDurableRuntimeReconciliation() override { a_->RequestDurableRuntimeReconciliation(); }
    bool PublishCatalogGroupWarmAdmissionFence(const std::string& g, std::uint64_t generation,
                                               std::uint64_t index) override {
        return a_->PublishCatalogGroupWarmAdmissionFence(g, generation, index);
    }
    std::string DynamicGroupReconcileRefusalReason(const std::string& g) override {
        return a_->DynamicGroupReconcileRefusalReason(g);
    }
    std::shared_ptr<MurreMembershipLifecycleFence> MembershipLifecycleFence() override {
        return a_->MembershipLifecycleFence();
    }
    bool YieldLeadershipForGroup(const std::string& g) override { return a_->YieldLeadershipForGroup(g); }
    std::string AddLearnerToGroup(const std::string& g, const MurreMultiRaftPeer& peer) override {
        return a_->AddLearnerToGroup(g, peer);
    }
    std::string PromoteServerInGroup(const std::string& g, const std::string& node, std::uint64_t raft_id) override {
        return a_->PromoteServerInGroup(g, node, raft_id);
    }
    std::string RemoveServerFromGroup(const std::string& g, const std::string& node, std::uint64_t raft_id) override {
        return a_->RemoveServerFromGroup(g, node, raft_id);
    }
    void StopCatalogGroupLifecycle() override { a_->StopCatalogGroupLifecycle(); }
    // This process-wide pointer gets the activation itself and not the port, which is why the
    // withdrawal below identifies it by a_.get().
    void PublishAsCurrent() override { MurreSetCurrentMultiGroupRuntimeActivation(a_); }
    void WithdrawIfCurrent() override { MurreClearCurrentMultiGroupRuntimeActivationIf(a_.get()); }

   private:
    // Shared ownership: whoever holds the port keeps the activation alive. It is set in the
    // constructor and not replaced afterwards, so the methods read it without a lock.
    std::shared_ptr<MurreMultiGroupRuntimeActivation> a_;
};

// Turns the service's start request into runtime parameters, activates the runtime and returns one
// port over it. The instance and file_system pointers must be set, as both are dereferenced
// without a test.
std::shared_ptr<MurreClusterRuntime> ActivateRuntime(MurreClusterRuntimeStart& start) {
    auto key = MurreResolveSharedRuntimeLogEncryptionKey(*start.file_system, start.options);
    auto params = MurreBuildSingleGroupRuntimeParamsFromClusterOptions(start.options, key);
    params.peer_abi_observer = start.peer_abi_observer;
    std::shared_ptr<ActivationRuntime> port;
    auto activation = MurreMultiGroupRuntimeActivation::Activate(
        *start.instance, *start.file_system, params,
        [&](const std::shared_ptr<MurreMultiGroupRuntimeActivation>& created) {
            // The port is made inside the callback so that on_created can see it before Activate
            // returns. The callback captures start and port by reference, so it must run while
            // this function is still active.
            port = std::make_shared<ActivationRuntime>(created);
            if (start.on_created) start.on_created(port);
        });
    if (!activation) throw InvalidInputException("multi-group runtime activation returned no runtime");
    // Builds a port just when the callback did not. Otherwise the caller gets the very port that
    // on_created saw, which matters because the service's compare-and-clear goes by port pointer:
    // a second port over the same activation would not match.
    if (!port) port = std::make_shared<ActivationRuntime>(activation);
    return port;
}

}  // namespace

// ActivateRuntime has internal linkage, so registering it here is how code elsewhere reaches it.
// This has to happen before a service starts a runtime.
void MurreInstallActivationClusterRuntime() {
    MurreSetClusterRuntimeActivator(ActivateRuntime);
}

}  // namespace duckdb
