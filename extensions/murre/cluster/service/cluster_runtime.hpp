#pragma once
// What the cluster Raft service asks of the node's running multi-group runtime. The runtime's
// activation implements it; the service never reaches a group any other way. Answers for a
// group the runtime does not know are the "absent" ones named beside each operation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extensions/murre/runtime/group_records.hpp"
#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_follower_read_lease.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class DatabaseInstance;
class FileSystem;
class MurrePhysicalCatalogReadLease;

struct MurreClusterHotPathMetrics {
    std::uint64_t immutable_config_loads = 0;
    bool runtime_tuning_enabled = false;
    std::uint64_t tuning_applications = 0;
    std::uint64_t group_commit_window_us = 0;
};

struct MurreClusterWarmAdmission {
    std::uint8_t lifecycle_state = 0;
    std::int64_t leader_id = -1;
    std::uint64_t generation = 0;
    std::uint64_t residency_mutation_index = 0;
    std::uint64_t epoch = 0;
};

struct MurreClusterCatalogGroupResidency {
    bool registered = false;
    bool desired_resident = false;
    std::uint64_t residency_generation = 0;
};

class MurreClusterRuntime {
   public:
    virtual ~MurreClusterRuntime() = default;

    // Status and indexes; 0, -1, false or nothing for an unknown group.
    virtual std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& group) = 0;
    virtual std::vector<MurreMultiRaftGroupStatus> StatusesForService() = 0;
    virtual std::vector<std::string> RegisteredGroupIds() = 0;
    virtual bool IsLeaderForGroup(const std::string& group) = 0;
    virtual std::int64_t LeaderIdForGroup(const std::string& group) = 0;
    virtual std::optional<MurreMultiRaftPeer> LeaderPeerForGroup(const std::string& group) = 0;
    virtual std::uint64_t CommitIndexForGroup(const std::string& group) = 0;
    virtual std::uint64_t AppliedIndexForGroup(const std::string& group) = 0;
    virtual std::uint64_t LastSnapshotIndexForGroup(const std::string& group) = 0;
    virtual bool ApplyQuarantinedForGroup(const std::string& group) = 0;
    // 1 when published and running; the flags are false otherwise.
    virtual int MutationIngressStateForGroup(const std::string& group, bool& is_leader, bool& leader_known) = 0;
    virtual bool ProposalCoalescerIdleForGroup(const std::string& group) = 0;
    virtual MurreCommittedMembershipAuthorization CommittedMembershipForGroup(const std::string& group) = 0;
    virtual std::vector<MurreMultiRaftPeer> CommittedPeersForGroup(const std::string& group) = 0;
    virtual MurreClusterHotPathMetrics HotPathMetrics() = 0;
    virtual std::uint64_t CreateSnapshotForGroup(const std::string& group) = 0;

    // Catalog groups.
    virtual std::string CatalogGroupRaftId(const std::string& catalog_group) = 0;
    virtual std::string CatalogGroupForRaftId(const std::string& group) = 0;
    virtual bool HasCatalogGroup(const std::string& catalog_group) = 0;

    // Submission: waits for the outcome or the time-out.
    virtual MurreMultiRaftProposalResult SubmitReplicatedEntryToGroup(const std::string& group,
                                                                      const std::string& entry,
                                                                      std::uint64_t timeout_ms) = 0;
    virtual MurreMultiRaftProposalResult SubmitDecodedReplicatedEntryToGroup(const std::string& group,
                                                                             const std::string& entry,
                                                                             const MurreReplicatedEntry& decoded,
                                                                             std::uint64_t timeout_ms) = 0;

    // Reads.
    virtual std::shared_ptr<MurrePhysicalCatalogReadLease> AcquirePhysicalCatalogReadLease(
        const std::string& group) = 0;
    virtual bool PhysicalCatalogIsolationEnabled() = 0;
    virtual std::shared_ptr<MurreMultiRaftGroupRuntime> AcquireReadHandleForGroup(const std::string& group) = 0;
    virtual MurreReadServeResult TryServeFollowerReadLeaseForGroup(const std::string& group) = 0;
    virtual MurreReadServeResult TryServeLinearizableReadForGroup(const std::string& group) = 0;
    virtual MurreReadServeResult TryServeWarmAdmissionReadForGroup(const std::string& group) = 0;
    virtual bool RevalidateFollowerReadLeaseForGroup(const std::string& group,
                                                     const MurreFollowerReadLeaseToken& token) = 0;
    virtual bool FenceFollowerReadLeaseReadAcknowledgementForGroup(const std::string& group) = 0;
    virtual void ObserveFollowerReadLeaseForGroup(const std::string& group, std::uint64_t source_raft_id,
                                                  const MurreFollowerReadLease& grant) = 0;
    virtual MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLeaseForGroup(
        const std::string& group, std::uint64_t source_raft_id, const MurreFollowerReadLeaseRevocation& revocation) = 0;
    virtual bool RequestFollowerReadLeaseForGroup(const std::string& group, const std::string& node_id) = 0;

    // Group lifecycle.
    virtual bool EnsureLocalVoterRuntimeForGroup(const std::string& group, std::string& error) = 0;
    virtual bool RestartGroupIfNeeded(const std::string& group, std::string& error) = 0;
    // 0 running, 1 stopped and restartable, 2 stopped for good, 3 no such group.
    virtual int StopDispositionForGroup(const std::string& group) = 0;
    // Stops a running group as a fault would (a test's hook); false when it runs nowhere here.
    virtual bool StopGroupForTesting(const std::string&) { return false; }
    virtual int PublishedGroupLifecycleState(const std::string& group) = 0;
    virtual std::uint64_t ResidencyMutationIndexForGroup(const std::string& group) = 0;
    virtual bool NoteWarmAdmissionActivityForGroup(const std::string& group) = 0;
    virtual MurreClusterWarmAdmission PublishedCatalogGroupWarmAdmission(const std::string& group) = 0;
    virtual std::string DynamicGroupReconcileRefusalReason(const std::string& group) = 0;
    virtual std::shared_ptr<MurreMembershipLifecycleFence> MembershipLifecycleFence() = 0;

    // Leadership and configuration changes of one group; the texts are the runtime's answers.
    virtual bool YieldLeadershipForGroup(const std::string& group) = 0;
    virtual std::string AddLearnerToGroup(const std::string& group, const MurreMultiRaftPeer& peer) = 0;
    virtual std::string PromoteServerInGroup(const std::string& group, const std::string& node_id,
                                             std::uint64_t raft_id) = 0;
    virtual std::string RemoveServerFromGroup(const std::string& group, const std::string& node_id,
                                              std::uint64_t raft_id) = 0;
    virtual void StopCatalogGroupLifecycle() = 0;

    // Catalog group residency: the base group's registry row, the lifecycle coordinator's
    // convergence (the hooks run inside its attempt) and the warm-admission fence. A runtime
    // without residency reads every group as unregistered and publishes no fence.
    using ResidencyHook = std::function<std::string()>;
    virtual MurreClusterCatalogGroupResidency CatalogGroupResidency(const std::string&) { return {}; }
    virtual std::string ConvergeCatalogGroupResidency(const std::string& catalog_group,
                                                      const MurreClusterCatalogGroupResidency&, ResidencyHook,
                                                      std::chrono::steady_clock::time_point, ResidencyHook) {
        return "dynamic_group_residency_not_registered," + catalog_group;
    }
    virtual std::uint64_t ResidentGroupCount() { return 0; }
    virtual std::string IdleCatalogGroupForEviction(const std::string&) { return {}; }
    virtual void RequestDurableRuntimeReconciliation() {}
    virtual bool PublishCatalogGroupWarmAdmissionFence(const std::string&, std::uint64_t, std::uint64_t) {
        return false;
    }

    // The runtime's own process-wide current pointer, beside the service's.
    virtual void PublishAsCurrent() {}
    virtual void WithdrawIfCurrent() {}
};

// How the service brings a runtime up: given the options (with a Raft log directory), the
// observer of peers' cluster ABI versions, and a callback that sees the runtime as soon as it
// exists, before its groups start. Throws on any failure.
struct MurreClusterRuntimeStart {
    DatabaseInstance* instance = nullptr;
    FileSystem* file_system = nullptr;
    MurreClusterOptions options;
    std::function<void(std::uint64_t raft_id, std::uint64_t version)> peer_abi_observer;
    std::function<void(const std::shared_ptr<MurreClusterRuntime>&)> on_created;
};
using MurreClusterRuntimeActivator =
    std::function<std::shared_ptr<MurreClusterRuntime>(MurreClusterRuntimeStart& start)>;

// Installed by the runtime's activation; without one, starting fails with
// "multi-group runtime activation is not available in this build".
void MurreSetClusterRuntimeActivator(MurreClusterRuntimeActivator activator);
std::shared_ptr<MurreClusterRuntime> MurreActivateClusterRuntime(MurreClusterRuntimeStart& start);
// Installs the activator over the node's multi-group runtime activation (in builds that have
// it: MURRE_HAS_RUNTIME_ACTIVATION).
void MurreInstallActivationClusterRuntime();

// The process-wide current runtime (one clustered database per process). Clearing is a
// compare-and-clear: a service clears only the runtime it installed.
void MurreSetCurrentClusterRuntime(std::shared_ptr<MurreClusterRuntime> runtime);
bool MurreClearCurrentClusterRuntimeIf(const MurreClusterRuntime* expected);
std::shared_ptr<MurreClusterRuntime> MurreCurrentClusterRuntime();

}  // namespace duckdb
