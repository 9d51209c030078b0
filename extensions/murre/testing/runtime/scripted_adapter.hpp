#pragma once
// A consensus adapter driven by the test: leader, term, committed peers, indexes, lease proof,
// per-call answers and a call log. Pending results are made ready in any order, or, in auto
// mode, every batch commits at once through the apply target.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/runtime/consensus_adapter.hpp"
#include "extensions/murre/runtime/group_config.hpp"
#include "extensions/murre/runtime/lifecycle_publication.hpp"

namespace duckdb {

class MurreScriptedPendingConsensus final : public MurreMultiRaftPendingConsensus {
   public:
    explicit MurreScriptedPendingConsensus(std::vector<std::string> request_ids)
        : request_ids_(std::move(request_ids)) {}
    bool IsReady() override;
    bool Wait() override;
    void OnReady(std::function<void()> callback) override;
    std::vector<MurreMultiRaftConsensusResult> Results() override;

    // Stores the results and runs the ready callback on this thread.
    void Complete(std::vector<MurreMultiRaftConsensusResult> results);
    // The next IsReady completes the result and still answers false, as if the completion had
    // landed just after the caller's test.
    void CompleteDuringNextIsReady(std::vector<MurreMultiRaftConsensusResult> results);
    const std::vector<std::string>& RequestIds() const { return request_ids_; }

   private:
    const std::vector<std::string> request_ids_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool armed_ = false;
    bool complete_on_next_test_ = false;
    std::vector<MurreMultiRaftConsensusResult> results_;
    std::vector<MurreMultiRaftConsensusResult> staged_;
    std::function<void()> callback_;
};

// Results of a batch that every replica refused to append (class nuraft_append_failed).
std::vector<MurreMultiRaftConsensusResult> MurreFailedConsensusResults(const std::vector<std::string>& request_ids,
                                                                       const std::string& failure);

class MurreScriptedConsensusAdapter final : public MurreMultiRaftConsensusAdapter {
   public:
    MurreScriptedConsensusAdapter();

    // Script.
    void SetAutoCommit(bool on);
    // Auto-committed batches complete inside the first IsReady of their pending result, which
    // still answers false: the completion lands just after the caller's first test.
    void SetCompleteDuringFirstTest(bool on);
    void SetLeader(std::int64_t leader_id, std::uint64_t term);
    void SetCommittedPeers(std::vector<MurreMultiRaftPeer> peers, std::uint64_t config_index);
    void SetLeaseProof(const MurreGroupLease& lease);
    void SetPipelined(bool on);
    void SetStartFailure(std::string text);
    void SetStopFailures(int count);
    void SetPublishStopDuringStart(bool on);
    void SetWriteFenceAnswer(bool answer);
    void SetListenerIdle(bool idle);
    void SetCommitIndex(std::uint64_t index) { commit_index_.store(index); }
    // Whether a leadership transfer target is caught up enough to take over.
    void SetTransferAllowed(bool allowed) { transfer_allowed_.store(allowed); }
    // Membership: the answer of the next change of that kind ("add", "promote", "remove"), and
    // a hook run before it answers (it may block). An "ok," answer commits the change into the
    // committed peers, the way the adapter's configuration observer would.
    void SetMembershipAnswer(const std::string& op, std::string answer);
    void SetMembershipHook(std::function<void(const std::string& op)> hook);
    // Runs on the outcomes of every auto-committed batch before they are returned.
    void SetAnswerHook(std::function<void(std::vector<MurreMultiRaftConsensusResult>&)> hook);

    // Observation.
    std::vector<std::string> Calls();
    std::size_t PendingCount();
    std::shared_ptr<MurreScriptedPendingConsensus> Pending(std::size_t i);
    // Applies the batch through the apply target and completes it.
    void CommitPending(std::size_t i);
    std::uint64_t LastLogIndex();
    bool StartedNow();
    std::uint64_t StopCount();

    // The interface.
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
    std::uint64_t StateMachineAppliedCount() override { return 0; }
    std::uint64_t StateMachineAppliedDigest() override { return 0; }
    std::uint64_t StateMachineRetainedResults() override { return 0; }
    bool YieldLeadership() override;
    bool CanTransferLeadershipTo(std::uint64_t raft_id) override;
    bool TransferLeadershipTo(std::uint64_t raft_id) override;
    std::uint64_t CreateSnapshotForProbe() override { return 0; }
    std::uint64_t LastSnapshotIndex() override { return 0; }
    std::vector<MurreMultiRaftPeer> CommittedPeers() override;
    std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> CommittedPeerIndex() override;
    std::string AddLearner(const MurreMultiRaftPeer& peer) override;
    std::string PromoteServer(const std::string& node_id, std::uint64_t raft_id) override;
    std::string RemoveServer(const std::string& node_id, std::uint64_t raft_id) override;
    std::vector<MurreMultiRaftConsensusResult> Propose(
        const std::vector<MurreMultiRaftProposalInput>& proposals) override;
    bool SupportsPipelinedConsensus() override;
    void SetDelayedTasksPaused(bool paused) override;
    bool DelayedTasksPaused() override;
    bool ApplyQuarantined() override;
    void SetApplyQuarantined(bool latched) override;
    bool YieldLeadershipIfQuarantined() override { return false; }
    std::shared_ptr<MurreMultiRaftPendingConsensus> BeginPropose(
        const std::vector<MurreMultiRaftProposalInput>& proposals) override;

   private:
    struct Batch {
        std::uint64_t log_index = 0;
        std::vector<MurreMultiRaftProposalInput> proposals;
        std::shared_ptr<MurreScriptedPendingConsensus> pending;
    };
    std::vector<MurreMultiRaftConsensusResult> ApplyLocked(std::uint64_t log_index,
                                                           const std::vector<MurreMultiRaftProposalInput>& proposals);
    void LogLocked(std::string call);
    std::string MembershipLocked(const std::string& op, const std::string& ok_text);

    std::mutex mutex_;
    std::vector<std::string> calls_;
    bool auto_commit_ = true;
    bool complete_during_first_test_ = false;
    bool pipelined_ = true;
    bool started_ = false;
    std::int64_t leader_ = -1;
    std::uint64_t term_ = 0;
    std::uint64_t next_log_index_ = 1;
    std::atomic<std::uint64_t> commit_index_{0};
    std::atomic<std::int64_t> published_leader_{-1};
    std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> committed_;
    MurreGroupLease lease_;
    std::string start_failure_;
    int stop_failures_ = 0;
    std::uint64_t stop_count_ = 0;
    bool publish_stop_during_start_ = false;
    bool fence_answer_ = true;
    bool listener_idle_ = true;
    bool paused_ = false;
    std::atomic<bool> quarantined_{false};
    std::atomic<bool> transfer_allowed_{true};
    std::string group_id_;
    std::uint64_t local_raft_id_ = 0;
    std::shared_ptr<MurreMultiRaftApplyTarget> apply_target_;
    std::weak_ptr<MurreMultiRaftLifecyclePublication> publication_;
    std::vector<Batch> batches_;
    std::map<std::string, std::deque<std::string>> membership_answers_;
    std::function<void(const std::string&)> membership_hook_;
    std::function<void(std::vector<MurreMultiRaftConsensusResult>&)> answer_hook_;
    MurreFollowerReadLeaseIssuerStatus issuer_;
};

}  // namespace duckdb
