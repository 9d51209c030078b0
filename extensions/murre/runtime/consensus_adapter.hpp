/*
 * Declares the operations a group runtime needs from consensus, plus a handle for proposals whose
 * results arrive later. Proposals go in either through a call that returns the results directly or
 * through one that returns a pending handle, which is waited on or given a callback before its
 * results are collected. The lower half of the adapter holds plain forwarding methods, so an
 * implementation overrides just the virtual ones and both sets of names stay in step.
 */
#pragma once
// The consensus interface a group runtime holds. The runtime reaches Raft only through it; the
// Raft-backed adapter and the tests' scripted adapter implement it. Slot order is fixed; the
// second set of names below maps the runtime's own names onto the same operations.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/runtime/group_records.hpp"
#include "extensions/murre/runtime/proposal.hpp"

namespace duckdb {

// Forward declarations are enough, since these two appear only behind a reference and a shared
// pointer.
struct MurreMultiRaftGroupConfig;
class MurreMultiRaftLifecyclePublication;

// Results may be taken only after readiness has been seen through one of the other three calls. A
// callback given to OnReady can run inside that very call, so the caller must not hold a lock the
// callback also takes.
class MurreMultiRaftPendingConsensus {
   public:
    virtual ~MurreMultiRaftPendingConsensus() = default;
    // Never blocks.
    virtual bool IsReady() = 0;
    // Blocks until ready; true when the outcome is available.
    virtual bool Wait() = 0;
    // Runs the callback once when ready (at once when already ready), on any thread.
    virtual void OnReady(std::function<void()> callback) = 0;
    // One per span, in proposal order; callable once ready.
    virtual std::vector<MurreMultiRaftConsensusResult> Results() = 0;
};

class MurreMultiRaftConsensusAdapter {
   public:
    virtual ~MurreMultiRaftConsensusAdapter() = default;
    virtual void BindLifecyclePublication(std::shared_ptr<MurreMultiRaftLifecyclePublication> publication) = 0;
    virtual void Start(const MurreMultiRaftGroupConfig& config) = 0;
    virtual void Stop() = 0;
    virtual bool TryStopListenerIfIdle() = 0;
    virtual bool IsRunning() = 0;
    virtual bool IsLeader() = 0;
    // Signed, unlike the raft ids this interface takes as arguments; rule out a negative value
    // before converting it for a comparison.
    virtual std::int64_t LeaderId() = 0;
    virtual std::int64_t PublishedLeaderId() = 0;
    virtual std::uint64_t PublishedCommitIndex() = 0;
    virtual std::uint64_t PublishedAppliedIndex() = 0;
    virtual MurreNuRaftReplicationProgress ReplicationProgress() = 0;
    virtual MurreGroupLease ReadLeaseProof() = 0;
    virtual MurreReadServeResult TryServeLeaderLeaseRead(std::uint64_t min_read_index) = 0;
    virtual void NoteFollowerReadLeaseRequest(std::uint64_t follower_raft_id) = 0;
    virtual bool FenceFollowerReadLeases(std::uint64_t index) = 0;
    virtual bool ArmFollowerReadLeaseSafeWindowForTesting(std::uint64_t raft_id, std::uint64_t index,
                                                          std::uint64_t micros) = 0;
    virtual MurreFollowerReadLeaseIssuerStatus FollowerReadLeaseIssuerStatus() = 0;
    virtual std::uint64_t StateMachineAppliedCount() = 0;
    virtual std::uint64_t StateMachineAppliedDigest() = 0;
    virtual std::uint64_t StateMachineRetainedResults() = 0;
    virtual bool YieldLeadership() = 0;
    // Asking first and transferring afterwards are two separate calls, and the group can change
    // between them, so the result of the transfer itself still has to be checked.
    virtual bool CanTransferLeadershipTo(std::uint64_t raft_id) = 0;
    virtual bool TransferLeadershipTo(std::uint64_t raft_id) = 0;
    virtual std::uint64_t CreateSnapshotForProbe() = 0;
    virtual std::uint64_t LastSnapshotIndex() = 0;
    virtual std::vector<MurreMultiRaftPeer> CommittedPeers() = 0;
    // Shared and const: a caller can keep reading the index it received but cannot alter it,
    // whereas CommittedPeers returns a vector of the caller's own.
    virtual std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> CommittedPeerIndex() = 0;
    // Texts beginning "ok," report success.
    virtual std::string AddLearner(const MurreMultiRaftPeer& peer) = 0;
    virtual std::string PromoteServer(const std::string& node_id, std::uint64_t raft_id) = 0;
    virtual std::string RemoveServer(const std::string& node_id, std::uint64_t raft_id) = 0;
    // In each result the proposal code and the apply outcome are separate fields, so an accepted
    // code alone does not say that the command was applied.
    virtual std::vector<MurreMultiRaftConsensusResult> Propose(
        const std::vector<MurreMultiRaftProposalInput>& proposals) = 0;
    virtual bool SupportsPipelinedConsensus() = 0;
    virtual void SetDelayedTasksPaused(bool paused) = 0;
    virtual bool DelayedTasksPaused() = 0;
    virtual bool ApplyQuarantined() = 0;
    virtual void SetApplyQuarantined(bool latched) = 0;
    virtual bool YieldLeadershipIfQuarantined() = 0;
    // The handle is shared, so a waiting thread and a callback can both keep it alive.
    virtual std::shared_ptr<MurreMultiRaftPendingConsensus> BeginPropose(
        const std::vector<MurreMultiRaftProposalInput>& proposals) = 0;

    // The runtime's names for the same operations.
    void AttachLifecyclePublication(std::shared_ptr<MurreMultiRaftLifecyclePublication> p) {
        BindLifecyclePublication(std::move(p));
    }
    // The runtime's short names read the published values. LeaderId and PublishedLeaderId, by
    // contrast, are both called by their own names.
    std::uint64_t CommitIndex() { return PublishedCommitIndex(); }
    std::uint64_t AppliedIndex() { return PublishedAppliedIndex(); }
    MurreNuRaftReplicationProgress ConsensusStatus() { return ReplicationProgress(); }
    MurreGroupLease LeaderReadLease() { return ReadLeaseProof(); }
    MurreReadServeResult ServeLeaderLeaseRead(std::uint64_t index) { return TryServeLeaderLeaseRead(index); }
    void NoteLeaseDemand(std::uint64_t raft_id) { NoteFollowerReadLeaseRequest(raft_id); }
    // The fence reports through its return value, so a caller has to look at it rather than assume
    // the wait succeeded.
    bool WaitForWriteFence(std::uint64_t index) { return FenceFollowerReadLeases(index); }
    bool RecordLeaseForTesting(std::uint64_t raft_id, std::uint64_t index, std::uint64_t micros) {
        // All three arguments have the same integer type, so the compiler will not notice if two
        // are swapped.
        return ArmFollowerReadLeaseSafeWindowForTesting(raft_id, index, micros);
    }
    std::uint64_t AppliedCommandCount() { return StateMachineAppliedCount(); }
    std::uint64_t AppliedCommandChecksum() { return StateMachineAppliedDigest(); }
    std::uint64_t AppliedHistorySize() { return StateMachineRetainedResults(); }
    bool CanTransferLeadership(std::uint64_t raft_id) { return CanTransferLeadershipTo(raft_id); }
    bool TransferLeadership(std::uint64_t raft_id) { return TransferLeadershipTo(raft_id); }
    std::uint64_t CreateSnapshotNow() { return CreateSnapshotForProbe(); }
    bool SupportsPipelinedProposals() { return SupportsPipelinedConsensus(); }
    void SetHeartbeatPause(bool pause) { SetDelayedTasksPaused(pause); }
    bool HeartbeatPaused() { return DelayedTasksPaused(); }
    bool ApplyQuarantineLatched() { return ApplyQuarantined(); }
    void SetApplyQuarantineLatch(bool latched) { SetApplyQuarantined(latched); }
    bool YieldLeadershipIfApplyQuarantined() { return YieldLeadershipIfQuarantined(); }
};

}  // namespace duckdb
