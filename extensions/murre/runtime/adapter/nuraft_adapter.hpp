/*
 * Presents one Raft group's consensus core to the rest of the runtime through the general
 * consensus interface. Membership changes, leadership transfer, reads, snapshots and proposals are
 * overrides, so callers can work with the base type that the factory returns. The pieces that make
 * up a running server are ordinary shared pointers next to one mutex, while the latch, the
 * counters and the publications sit behind const pointers that are set once. A batch goes in
 * through Propose, or through BeginPropose when the caller wants a handle to wait on.
 */
#pragma once
// The consensus adapter of a group runtime over our Raft core: it owns the group's raft_server
// with its log store, state manager, state machine, timer scheduler and the transport's listener
// and client factory, and keeps three small shared records that readers use without its lock:
// the running server with the published leader lease, the committed membership, and the
// follower read lease issuer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/runtime/adapter/lease_issuer.hpp"
#include "extensions/murre/runtime/adapter/multi_raft_transport.hpp"
#include "extensions/murre/runtime/adapter/state_machine.hpp"
#include "extensions/murre/runtime/adapter/state_manager.hpp"
#include "extensions/murre/runtime/adapter/task_scheduler.hpp"
#include "extensions/murre/runtime/consensus_adapter.hpp"
#include "extensions/murre/runtime/group_config.hpp"

namespace duckdb {

// The server parameters a group runs with.
nuraft::raft_params MurreBuildNuRaftParams(const MurreMultiRaftGroupConfig& config);

// An instance must be owned by a shared_ptr before anything in it calls shared_from_this; on an
// object built on the stack that call throws std::bad_weak_ptr.
class MurreNuRaftConsensusAdapter final : public MurreMultiRaftConsensusAdapter,
                                          public std::enable_shared_from_this<MurreNuRaftConsensusAdapter> {
   public:
    MurreNuRaftConsensusAdapter();
    ~MurreNuRaftConsensusAdapter() override;

    void BindLifecyclePublication(std::shared_ptr<MurreMultiRaftLifecyclePublication> publication) override;
    void Start(const MurreMultiRaftGroupConfig& config) override;
    void Stop() override;
    bool TryStopListenerIfIdle() override;
    bool IsRunning() override;
    bool IsLeader() override;
    std::int64_t LeaderId() override;
    std::int64_t PublishedLeaderId() override;
    std::uint64_t PublishedCommitIndex() override;
    std::uint64_t PublishedAppliedIndex() override;
    MurreNuRaftReplicationProgress ReplicationProgress() override;
    MurreGroupLease ReadLeaseProof() override;
    MurreReadServeResult TryServeLeaderLeaseRead(std::uint64_t min_read_index) override;
    void NoteFollowerReadLeaseRequest(std::uint64_t follower_raft_id) override;
    bool FenceFollowerReadLeases(std::uint64_t index) override;
    bool ArmFollowerReadLeaseSafeWindowForTesting(std::uint64_t raft_id, std::uint64_t index,
                                                  std::uint64_t micros) override;
    MurreFollowerReadLeaseIssuerStatus FollowerReadLeaseIssuerStatus() override;
    std::uint64_t StateMachineAppliedCount() override;
    std::uint64_t StateMachineAppliedDigest() override;
    std::uint64_t StateMachineRetainedResults() override;
    bool YieldLeadership() override;
    bool CanTransferLeadershipTo(std::uint64_t raft_id) override;
    bool TransferLeadershipTo(std::uint64_t raft_id) override;
    std::uint64_t CreateSnapshotForProbe() override;
    std::uint64_t LastSnapshotIndex() override;
    std::vector<MurreMultiRaftPeer> CommittedPeers() override;
    std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> CommittedPeerIndex() override;
    std::string AddLearner(const MurreMultiRaftPeer& peer) override;
    std::string PromoteServer(const std::string& node_id, std::uint64_t raft_id) override;
    std::string RemoveServer(const std::string& node_id, std::uint64_t raft_id) override;
    std::vector<MurreMultiRaftConsensusResult> Propose(
        const std::vector<MurreMultiRaftProposalInput>& proposals) override;
    // More than one batch may be pending at a time: each BeginPropose handle carries its own
    // result cursor in the state machine, so batches do not share a read position.
    bool SupportsPipelinedConsensus() override { return true; }
    void SetDelayedTasksPaused(bool paused) override;
    bool DelayedTasksPaused() override;
    bool ApplyQuarantined() override;
    void SetApplyQuarantined(bool latched) override;
    bool YieldLeadershipIfQuarantined() override;
    std::shared_ptr<MurreMultiRaftPendingConsensus> BeginPropose(
        const std::vector<MurreMultiRaftProposalInput>& proposals) override;

    // For tests and the harness: the running pieces (empty when stopped).
    nuraft::ptr<nuraft::raft_server> ServerForTesting();
    // These accessors return by value, so a test that keeps the pointer also keeps that piece
    // alive after the adapter has let go of it.
    std::shared_ptr<MurreMultiRaftStateMachine> StateMachineForTesting();
    std::shared_ptr<MurreMultiRaftStateManager> StateManagerForTesting();
    std::shared_ptr<MurreMultiRaftGroupLogStore> LogStoreForTesting();
    // A reference is enough here because the member is const and is not reseated; it stays valid
    // for as long as the adapter itself.
    const std::shared_ptr<MurreFollowerReadLeaseIssuerState>& IssuerForTesting() const { return lease_issuer_; }
    // The hook the lock-free reader pauses in while it holds the server (0 disables).
    void SetPublishedReaderPauseForTesting(std::uint64_t micros) { reader_pause_micros_.store(micros); }

   private:
    void WithdrawPublicationLocked();
    MurreFollowerReadLeaseHooks BuildLeaseHooks();
    void PublishCommittedPeers(const nuraft::ptr<nuraft::cluster_config>& config);

    // std::mutex is not recursive: a method that holds it must not call another method of this
    // class that locks it too, or the thread deadlocks on itself.
    std::mutex mutex_;
    std::string group_id_;
    std::string shard_id_;
    std::uint64_t local_raft_id_ = 0;
    bool started_ = false;
    std::shared_ptr<MurreMultiRaftGroupLogStore> log_store_;
    std::shared_ptr<MurreMultiRaftStateManager> state_manager_;
    // Pending proposal handles hold their own references to the state machine and the state
    // manager, so resetting these members does not destroy either one under a proposal that is
    // still waiting.
    std::shared_ptr<MurreMultiRaftStateMachine> state_machine_;
    std::shared_ptr<MurreMultiRaftTaskScheduler> scheduler_;
    std::shared_ptr<nuraft::logger> logger_;
    std::shared_ptr<nuraft::rpc_listener> listener_;
    std::shared_ptr<nuraft::rpc_client_factory> client_factory_;
    std::shared_ptr<nuraft::raft_server> server_;
    std::shared_ptr<MurreMultiRaftTransport> transport_;
    // Weak, so the adapter does not keep the publication alive; each use has to lock it and cope
    // with an empty result.
    std::weak_ptr<MurreMultiRaftLifecyclePublication> lifecycle_;

    // Allocated once and never replaced: callbacks may hold them past Stop.
    const std::shared_ptr<std::atomic<bool>> apply_quarantined_;
    // A direct member, unlike the shared latch above it: code that touches it needs the adapter
    // itself to be alive.
    std::atomic<bool> quarantine_yield_issued_{false};
    const std::shared_ptr<MurreCommittedPeersPublication> committed_peers_;
    // The const fixes the pointer, not the record behind it. The contents keep changing, but the
    // pointer can be copied without the mutex because nobody can reseat it.
    const std::shared_ptr<MurreConsensusServerPublication> server_publication_;
    const std::shared_ptr<MurreFollowerReadLeaseIssuerState> lease_issuer_;
    const std::shared_ptr<std::atomic<std::uint64_t>> applied_index_;
    const std::shared_ptr<std::atomic<bool>> running_;
    std::atomic<std::uint64_t> reader_pause_micros_{0};
};

// Takes no configuration: the group's settings arrive later with Start. Ownership is shared from
// the beginning, as the class requires.
std::shared_ptr<MurreMultiRaftConsensusAdapter> MurreCreateNuRaftConsensusAdapter();

}  // namespace duckdb
