#pragma once
// The node's Raft group runtimes: creation and rollback, an immutable published index for hot
// paths, per-group forwarding, leader routing of proposals, and the process-wide directory
// through which a proposal forwarded by a peer finds the registry serving its group.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/murre/runtime/group_runtime.hpp"

namespace duckdb {

struct MurreMultiRaftProposalLeaderTarget {
    bool forward = false;
    std::string reason;
    MurreMultiRaftPeer leader;
};

struct MurreCommittedMembershipAuthorization {
    bool registered = false;
    bool has_committed_peers = false;
    std::uint64_t local_raft_id = 0;
    std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> committed_peers;
};

// The node's pressure: five used/capacity pairs; the registry fills the pending proposals and
// the undurable log entries, the others are the caller's. A pair with capacity 0 does not count.
struct MurreNodePressureSample {
    std::uint64_t primary_used = 0;
    std::uint64_t primary_capacity = 0;
    std::uint64_t pending_proposals = 0;
    std::uint64_t pending_proposal_capacity = 0;
    std::uint64_t secondary_used = 0;
    std::uint64_t secondary_capacity = 0;
    std::uint64_t undurable_log_entries = 0;
    std::uint64_t undurable_log_entry_capacity = 0;
    std::uint64_t tertiary_used = 0;
    std::uint64_t tertiary_capacity = 0;
};

class MurreMultiRaftRuntimeRegistry {
   public:
    using RuntimePtr = std::shared_ptr<MurreMultiRaftGroupRuntime>;
    using Index = std::unordered_map<std::string, RuntimePtr>;

    MurreMultiRaftRuntimeRegistry();

    // Throws std::invalid_argument "raft_group_id already exists". A start failure of a group
    // that stays resident is stored in `start_error` when given (and the runtime returned);
    // otherwise the creation is rolled back and the error rethrown.
    RuntimePtr CreateGroup(MurreMultiRaftGroupConfig config, std::exception_ptr* start_error = nullptr);
    RuntimePtr LookupGroup(const std::string& raft_group_id);
    RuntimePtr LookupPublishedGroup(const std::string& raft_group_id) const;
    MurreMultiRaftPublishedLifecycleState PublishedLifecycleState(const std::string& raft_group_id) const;
    bool StopGroup(const std::string& raft_group_id);
    // Stops the group and forgets it, so that the id can be created again; false when unknown.
    bool RemoveGroup(const std::string& raft_group_id);
    bool HibernateGroupIfIdle(const std::string& raft_group_id, std::string& reason);
    std::vector<MurreMultiRaftGroupStatus> Statuses();
    // The groups as they are now, held weakly, for a reader that takes their statuses later.
    std::vector<std::weak_ptr<MurreMultiRaftGroupRuntime>> GroupsHeldWeakly();
    std::uint64_t EvaluateQuiesce(std::uint64_t tick);
    std::uint64_t YieldQuarantinedLeaders();
    bool YieldLeadership(const std::string& raft_group_id);
    MurrePreferredLeadershipObservation PreferredLeadershipObservation(const std::string& raft_group_id) const;
    MurrePreferredLeadershipRequestResult RequestPreferredLeadershipIfCurrent(
        const std::string& raft_group_id, const MurrePreferredLeadershipFence& f) const;
    MurreRuntimeTuningApplication ApplyTuningKnobs(const MurreTuningKnobs& knobs, bool enabled);
    MurreNodePressureSample BuildPressureSample(const MurreNodePressureSample& base);
    MurreNodePressureSample BuildPressureSampleForTesting(const MurreNodePressureSample& base,
                                                          std::uint64_t& out_reserved,
                                                          std::uint64_t& out_engines_polled);

    MurreMultiRaftProposalResult SubmitShardCommand(const MurreMultiRaftProposalInput& input);
    MurreMultiRaftProposalResult SubmitShardCommandToLocalLeader(const MurreMultiRaftProposalInput& input,
                                                                 std::uint64_t wait_ms);
    std::vector<MurreMultiRaftProposalResult> FlushGroup(const std::string& raft_group_id);

    std::uint64_t CreateSnapshotForProbe(const std::string& raft_group_id);
    std::uint64_t LastSnapshotIndex(const std::string& raft_group_id);
    std::vector<MurreMultiRaftPeer> CommittedPeers(const std::string& raft_group_id);
    MurreCommittedMembershipAuthorization CommittedMembershipForAuthorization(const std::string& raft_group_id) const;
    std::string AddLearner(const std::string& raft_group_id, const MurreMultiRaftPeer& peer);
    std::string PromoteServer(const std::string& raft_group_id, const std::string& node_id, std::uint64_t raft_id);
    std::string RemoveServer(const std::string& raft_group_id, const std::string& node_id, std::uint64_t raft_id);

    const std::shared_ptr<MurreNodePendingCounters>& PendingCounters() const { return pending_counters_; }

   private:
    struct EngineEntry {
        std::shared_ptr<MurreMultiRaftLogEngine> engine;
        std::uint64_t group_count = 0;
    };
    void PublishGroupIndexLocked();
    void PublishGroupIndexFailClosedLocked();
    void RollbackLocked(const RuntimePtr& runtime, const MurreMultiRaftGroupConfig& config, int steps_done);
    std::vector<RuntimePtr> GroupsCopy();

    mutable std::mutex mutex_;
    std::vector<RuntimePtr> groups_;
    Index by_id_;
    std::shared_ptr<const Index> published_;
    std::shared_ptr<MurreNodePendingCounters> pending_counters_;
    std::unordered_map<const MurreMultiRaftLogEngine*, EngineEntry> engines_;
    // What a removal gives back of each group's registration.
    struct Registration {
        std::uint64_t max_pending_proposals = 0;
        std::shared_ptr<MurreMultiRaftLogEngine> log_engine;
    };
    std::unordered_map<std::string, Registration> registrations_;
};

MurreMultiRaftProposalLeaderTarget MurreMultiRaftResolveProposalLeaderTarget(MurreMultiRaftRuntimeRegistry& registry,
                                                                             const std::string& raft_group_id);
MurreMultiRaftProposalResult MurreSubmitForwardedMultiRaftProposalToLocalLeader(
    const std::string& verified_peer_node_id, const std::string& origin_node_id,
    const MurreMultiRaftProposalInput& input);

void MurreRegisterMultiRaftRuntimeRegistry(const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& registry,
                                           const std::string& raft_group_id);
void MurreUnregisterMultiRaftRuntimeRegistry(const MurreMultiRaftRuntimeRegistry* registry,
                                             const std::string& raft_group_id);
bool MurreMultiRaftRuntimeRegistryRegisteredForTesting(const std::string& raft_group_id);

// Consensus adapters and state machines move the gauge when a latch goes from clear to set
// (+1) or back (-1).
void MurreNoteApplyQuarantineLatchChange(bool latched);
std::uint64_t MurreApplyQuarantineLatchesInProcess();

void MurreSetMalformedCommittedEntriesForTesting(std::uint64_t count);
bool MurreTakeMalformedCommittedEntryForTesting();
std::uint64_t MurreSetDynamicFenceStopsForTesting(std::uint64_t count);
bool MurreConsumeDynamicFenceStopForTesting();

const char* MurreMultiRaftGroupStateName(MurreMultiRaftGroupState state);

}  // namespace duckdb
