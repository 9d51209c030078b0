#pragma once
// One Raft group living on this node: its dependencies, proposal queue, completed-result cache
// and proposal worker, and its lifecycle (start, stop with dependency teardown, restart, voter
// transition, hibernation).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/striped_counter.hpp"
#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/runtime/group_config.hpp"
#include "extensions/murre/runtime/lifecycle_publication.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/runtime/quiesce.hpp"

namespace duckdb {

enum class MurreMultiRaftGroupState : std::uint8_t { stopped = 0, running = 1 };
enum class MurreGroupStopDisposition : std::uint8_t { none = 0, restartable = 1, safety_quarantined = 2 };

using MurreGroupQuarantineRecord = multiraft::GroupQuarantineRecord;

// An apply quarantine whose failure was the group database's disk running out of space (or of
// quota): the entry is sound, and a start lifts the quarantine and applies it again.
bool MurreApplyFailedForWantOfSpace(const MurreGroupQuarantineRecord& record);

struct MurreTuningKnobs {
    std::uint64_t batch_size = 64;
    std::uint64_t coalescing_window_us = 5000;
    std::uint64_t pipeline_depth = 4;
    std::uint64_t group_commit_window_us = 1000;
};

struct MurreRuntimeTuningApplication {
    bool enabled = false;
    bool batch_size_consumed = false;
    bool coalescing_window_consumed = false;
    bool pipeline_depth_consumed = false;
    bool group_commit_window_consumed = false;
    std::uint64_t groups_changed = 0;
    std::string consumed;
};

struct MurrePreferredLeadershipObservation {
    bool available = false;
    bool running = false;
    bool is_resident = false;
    bool quarantined = false;
    bool no_work_in_flight = false;
    std::uint64_t local_raft_id = 0;
    std::int64_t leader_raft_id = -1;
    std::uint64_t lifecycle_generation = 0;
    std::uint64_t membership_fence_word = 0;
    std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> committed_peers;
};

struct MurrePreferredLeadershipFence {
    std::uint64_t target_raft_id = 0;
    std::uint64_t membership_config_index = 0;
    std::uint64_t lifecycle_generation = 0;
    std::uint64_t membership_fence_word = 0;
};

enum class MurrePreferredLeadershipRequestResult : std::uint8_t {
    accepted = 0,
    converged = 1,
    fence_changed = 2,
    target_unavailable = 3,
    refused = 4,
};

struct MurreMultiRaftGroupStatus {
    std::string raft_group_id;
    MurreMultiRaftGroupState state = MurreMultiRaftGroupState::stopped;
    bool resident = false;
    bool log_engine_attached = false;
    bool hibernated = false;
    std::uint64_t hibernation_count = 0;
    std::uint64_t reactivation_count = 0;
    std::uint64_t last_activity_tick = 0;
    bool is_leader = false;
    std::int64_t leader_raft_id = -1;
    std::string local_node_id;
    std::uint64_t local_raft_id = 0;
    std::vector<MurreMultiRaftPeer> peers;
    // The group's dependencies, so that readers of the status can take live readings.
    std::shared_ptr<MurreMultiRaftRuntimeTransport> transport;
    std::shared_ptr<MurreMultiRaftLogEngine> log_engine;
    std::shared_ptr<MurreMultiRaftApplyTarget> apply_target;
    std::shared_ptr<MurreMultiRaftConsensusAdapter> consensus;
    std::shared_ptr<MurreGroupReadGate> read_gate;
    std::shared_ptr<MurreNodeAdmissionController> admission_controller;
    std::shared_ptr<MurreNodePendingCounters> pending_counters;
    std::shared_ptr<MurreResidentGroupAdmission> resident_admission;
    std::shared_ptr<MurreMembershipLifecycleFence> membership_fence;
    std::shared_ptr<MurreMultiRaftSnapshotExecutor> snapshot_executor;
    MurreMultiRaftApplyTargetRef apply_target_ref;
    bool transport_optional = false;
    bool log_engine_optional = false;
    bool apply_target_ref_optional = false;
    std::uint64_t configured_max_batch_size = 0;
    std::uint64_t configured_max_batch_bytes = 0;
    std::uint64_t configured_max_pending_proposals = 0;
    std::uint64_t configured_max_completed_request_results = 0;
    std::uint64_t configured_max_applied_request_ids = 0;
    std::uint64_t configured_coalescing_window_us = 0;
    std::uint64_t configured_max_inflight_batches = 0;
    std::uint64_t pending_count = 0;
    std::uint64_t pending_bytes = 0;
    std::uint64_t pending_oldest_age_micros = 0;
    std::uint64_t inflight_batch_count = 0;
    std::uint64_t commit_index = 0;
    std::uint64_t data_applied_index = 0;
    std::uint64_t last_mutating_applied_index = 0;
    std::uint64_t current_term = 0;
    std::uint64_t applied_index = 0;
    std::uint64_t leader_bootstrap_index = 0;
    std::uint64_t last_log_term = 0;
    std::uint64_t min_peer_match_index = 0;
    std::uint64_t max_peer_match_index = 0;
    std::uint64_t max_peer_response_age_micros = 0;
    std::uint64_t applied_request_count = 0;
    std::uint64_t committed_batch_count = 0;
    std::uint64_t log_append_count = 0;
    std::uint64_t apply_count = 0;
    std::uint64_t apply_checksum = 0;
    std::uint64_t mutating_proposal_count = 0;
    std::uint64_t duplicate_request_count = 0;
    std::uint64_t completed_request_result_count = 0;
    std::uint64_t stopped_reject_count = 0;
    std::uint64_t invalid_command_reject_count = 0;
    std::uint64_t last_batch_size = 0;
    std::uint64_t max_batch_size_observed = 0;
    std::uint64_t proposal_latency_total_micros = 0;
    std::uint64_t max_proposal_latency_micros = 0;
    std::uint64_t applied_span_count = 0;
    std::uint64_t append_failure_count = 0;
    std::uint64_t auto_transaction_span_count = 0;
    std::uint64_t auto_transaction_proposal_count = 0;
    std::uint64_t worker_pass_count = 0;
    std::uint64_t async_worker_failure_count = 0;
    std::string last_worker_error;
    std::uint64_t admission_accept_count = 0;
    std::uint64_t admission_queue_count = 0;
    std::uint64_t admission_reject_count = 0;
    std::uint64_t admission_hard_reject_count = 0;
    std::uint64_t runtime_wake_count = 0;
    std::uint64_t follower_read_lease_grants_received = 0;
    std::uint64_t follower_read_lease_local_serves = 0;
    std::uint64_t follower_read_lease_fallbacks = 0;
    std::string follower_read_lease_last_refusal;
    MurreFollowerReadLeaseIssuerStatus lease_issuer;
    bool heartbeats_paused = false;
    MurreQuiesceState quiesce_state = MurreQuiesceState::active;
    std::uint64_t apply_target_counter_a = 0;
    std::uint64_t apply_target_counter_c = 0;
    std::string apply_target_text;
    std::uint64_t apply_failure_occurrences = 0;
    std::uint64_t apply_failure_index = 0;
    std::string apply_failure_reason;
    MurreGroupQuarantineRecord quarantine;
    // The node's snapshot executor is not part of this runtime; its counters read 0.
    std::uint64_t snapshot_exports_active = 0;
    std::uint64_t snapshot_exports_queued = 0;
    std::uint64_t snapshot_exports_peak_active = 0;
    std::uint64_t snapshot_exports_peak_queued = 0;
    std::uint64_t snapshot_exports_submitted = 0;
    std::uint64_t snapshot_exports_rejected = 0;
    bool teardown_incomplete = false;
};

class MurreMultiRaftGroupRuntime {
   public:
    // Validates the configuration (std::invalid_argument); starts nothing.
    explicit MurreMultiRaftGroupRuntime(MurreMultiRaftGroupConfig config);
    ~MurreMultiRaftGroupRuntime();
    MurreMultiRaftGroupRuntime(const MurreMultiRaftGroupRuntime&) = delete;
    MurreMultiRaftGroupRuntime& operator=(const MurreMultiRaftGroupRuntime&) = delete;

    // Lifecycle.
    void Start();
    bool Stop() { return StopAndReportTeardown(); }
    bool StopAndReportTeardown();
    bool RestartIfNeeded(std::string& reason);
    bool EnsureLocalVoterRuntime(std::string& reason);
    MurreGroupStopDisposition StopDisposition();
    MurreMultiRaftGroupStatus Status();
    std::vector<MurreMultiRaftProposalResult> FlushAll();
    std::string HoldRuntimeMutexForTesting(std::uint64_t hold_ms);

    // Submission.
    MurreMultiRaftProposalResult Submit(const MurreMultiRaftProposalInput& input);
    MurreMultiRaftProposalResult SubmitAndWait(const MurreMultiRaftProposalInput& input, std::uint64_t timeout_ms);
    MurreMultiRaftProposalResult WaitForCompletedResult(const std::string& key, const std::string& request_id,
                                                        std::uint64_t timeout_ms,
                                                        const MurreMultiRaftProposalResult& fallback);
    void SetCompletedRequestResultLimitForTesting(std::uint64_t limit);

    // Worker and batches.
    void SetCoalescingWindow(std::uint64_t window_us);
    MurreRuntimeTuningApplication ApplyRuntimeTuningKnobs(const MurreTuningKnobs& knobs);
    std::vector<MurreMultiRaftProposalResult> FlushOneBatch();

    // Quiesce and hibernation.
    MurreQuiesceState EvaluateQuiesce(std::uint64_t tick);
    bool HibernateIfIdle(std::string& reason);
    // Lock-free read paths count their reads here; evaluation accounts them as activity.
    void NoteLockFreeReadActivity() { lock_free_read_activity_.Add(std::memory_order_relaxed); }
    // Every stripe only grows, so the sum changes whenever a read was noted since the last look.
    std::uint64_t LockFreeReadActivity() const {
        return static_cast<std::uint64_t>(lock_free_read_activity_.Sum(std::memory_order_relaxed));
    }

    // Follower read leases. A grant carries the echo of this node's responder stamp.
    void ObserveFollowerReadLease(std::uint64_t leader_raft_id, const MurreFollowerReadLeaseGrant& grant,
                                  std::uint64_t responder_echo);
    MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLease(std::uint64_t leader_raft_id,
                                                                const MurreFollowerReadLeaseRevocation& revocation);
    bool RequestFollowerReadLease(const std::string& node_id);
    bool ValidateFollowerReadLeaseLockFree(const MurreFollowerReadLeaseToken* token, MurreReadServeResult& result);
    MurreReadServeResult TryServeFollowerReadLeaseLockFree();
    bool RevalidateFollowerReadLeaseLockFree(const MurreFollowerReadLeaseToken& token);
    static MurreFollowerReadLeaseToken TokenOf(const MurreReadServeResult& r);
    bool FenceFollowerReadLeaseReadAcknowledgement();
    MurreReadServeResult TryServeLinearizableRead();
    // Reads of a freshly admitted group without the runtime mutex: under the leader lease here,
    // or under a follower lease.
    MurreReadServeResult TryServeWarmAdmissionReadLockFree();
    std::int64_t PublishedWarmAdmissionLeaderId();
    MurreFollowerReadLeaseRefusalCode LastFollowerLeaseRefusal() const {
        return static_cast<MurreFollowerReadLeaseRefusalCode>(last_refusal_.load(std::memory_order_relaxed));
    }

    // Membership and preferred leadership.
    MurrePreferredLeadershipObservation PreferredLeadershipObservation();
    MurrePreferredLeadershipRequestResult RequestPreferredLeadershipIfCurrent(const MurrePreferredLeadershipFence& f);
    std::vector<MurreMultiRaftPeer> CommittedPeers();
    std::string AddLearner(const MurreMultiRaftPeer& peer);
    std::string PromoteServer(const std::string& node_id, std::uint64_t raft_id);
    std::string RemoveServer(const std::string& node_id, std::uint64_t raft_id);
    // Membership changes called and not yet answered, those waiting their turn included.
    std::uint64_t MembershipCallsInFlight() const { return membership_calls_.load(std::memory_order_acquire); }

    // Small accessors; the lock-free ones take no lock.
    bool IsLeader();
    std::int64_t LeaderId();
    std::int64_t PublishedLeaderId();
    std::uint64_t CommitIndexForFence();
    std::uint64_t AppliedIndexForFence();
    bool ProposalCoalescerIdle() const { return coalescer_idle_.load(std::memory_order_acquire); }
    bool ApplyQuarantined();
    bool YieldLeadership();
    MurreMultiRaftPeer PeerForRaftId(std::uint64_t raft_id);
    MurreMultiRaftPublishedLifecycleState PublishedLifecycleState() const { return publication_->State(); }
    bool PublishWarmAdmissionFence(std::uint64_t generation, std::uint64_t index) {
        return publication_->PublishWarmAdmissionFence(generation, index);
    }
    MurreWarmAdmissionFence WarmAdmissionFence() const { return publication_->ReadWarmAdmissionFence(); }
    std::uint64_t ResidencyMutationIndex() const { return publication_->ResidencyMutationIndex(); }
    bool LockFreeReadsEnabled() const { return lock_free_reads_enabled_.load(std::memory_order_acquire); }
    bool QuiescedForReads() const { return quiesced_for_reads_.load(std::memory_order_acquire); }
    const std::string& GroupId() const { return config_.raft_group_id; }
    std::uint64_t LocalRaftId() const { return config_.local_raft_id; }
    std::uint64_t ConfiguredMaxPendingProposals() const { return max_pending_at_construction_; }
    std::shared_ptr<MurreMultiRaftConsensusAdapter> ConsensusForRegistry();
    std::shared_ptr<MurreMultiRaftLifecyclePublication> LifecyclePublication() const { return publication_; }

    struct PendingProposal {
        MurreMultiRaftProposalInput input;
        std::uint64_t ticket = 0;
        std::int64_t enqueued_at = 0;
        bool admitted = false;
    };
    struct ConsensusProposalSpan {
        MurreMultiRaftProposalInput proposal;
        std::vector<std::uint64_t> indexes;
        bool auto_transaction_batch = false;
        std::uint64_t child_count = 0;
    };
    // A span of one proposal takes that proposal's payload: `batch` keeps everything else.
    std::vector<ConsensusProposalSpan> BuildConsensusProposalSpans(std::vector<PendingProposal>& batch) const;

   private:
    struct InflightConsensusBatch {
        std::uint64_t sequence = 0;
        std::vector<PendingProposal> proposals;
        std::vector<ConsensusProposalSpan> spans;
        std::shared_ptr<MurreMultiRaftPendingConsensus> pending;
    };
    // The completion wake-up: consensus threads hold it weakly and notify under its own mutex.
    // A completion becomes ready outside runtime_mutex_, so the worker cannot rely on holding
    // that mutex between its test and its wait; it waits on `worker_cv` under `mutex` for
    // `pulses` to move past the value it read before testing.
    struct WakeState {
        std::mutex mutex;
        std::condition_variable cv;
        std::condition_variable worker_cv;
        std::atomic<std::uint64_t> pulses{0};  // changed under `mutex`

        void Pulse() {
            {
                std::lock_guard g(mutex);
                pulses.fetch_add(1);
            }
            cv.notify_all();
            worker_cv.notify_all();
        }
    };

    using Lock = std::unique_lock<std::mutex>;

    void PublishLocked(MurreMultiRaftPublishedLifecycleState state);
    void StartProposalWorkerLocked();
    void StartFailureLocked();
    bool TeardownResidentDependenciesLocked();
    void FailPendingFlushLocked();
    void ReleaseAdmissionAccountingLocked();
    void DropUnresolvedWorkForStopLocked();
    void ApplyQuiesceSchedulingLocked(MurreQuiesceState state);
    void WithdrawFollowerLeaseLocked();
    MurreFollowerReadLeaseValidation RefreshFollowerReadLeaseLocked(std::uint64_t applied_index);
    // Readers refused for the reason already recorded write nothing, so the line stays shared.
    void Refuse(MurreFollowerReadLeaseRefusalCode code) {
        const auto c = static_cast<std::uint8_t>(code);
        if (last_refusal_.load(std::memory_order_relaxed) != c) last_refusal_.store(c, std::memory_order_relaxed);
    }
    void MarkDroppedInflightLocked();
    bool WorkInFlightLocked() const;
    bool PipelinedModeLocked();
    bool PipelineFullLocked();
    std::uint64_t HeadBatchCountLocked() const;
    bool HeadBatchFullLocked() const;
    bool OldestInflightReadyLocked() const;
    void CoalesceLocked(Lock& lock);
    // Releases `lock` until a wake-up later than `seen` (a `pulses` value read before the
    // caller's last test) or `bound` passes, then takes it again.
    void WorkerWaitLocked(Lock& lock, std::uint64_t seen, std::chrono::nanoseconds bound);
    void CompleteSpanLocked(const ConsensusProposalSpan& span, const MurreMultiRaftConsensusOutcome& outcome,
                            const std::vector<PendingProposal>& proposals, bool direct,
                            std::vector<MurreMultiRaftProposalResult>* results);
    void RecordAppliedRequestLocked(const std::string& key);
    void RecordCompletedResultLocked(const std::string& key, const MurreMultiRaftProposalResult& result);
    std::string QuarantineReasonLocked();
    bool QuarantinedLocked();
    std::uint64_t NextGateTimeLocked(std::uint64_t at_least);
    void NoteGateEventLocked(MurreWakeTrigger trigger);
    void WakeAll();
    void SetCoalescerIdleLocked();
    MurreMultiRaftProposalResult Refusal(MurreMultiRaftProposalCode code, const std::string& request_id,
                                         std::string reason) const;
    std::vector<MurreMultiRaftProposalResult> FlushOneBatchInternal();
    void ProposalWorkerMain();
    void SubmitConsensusBatch(InflightConsensusBatch& batch);
    MurreMultiRaftProposalResult SubmitIdentified(const MurreMultiRaftProposalInput& input,
                                                  const std::string& payload_identity);
    bool TryCompleteConsensusBatch(InflightConsensusBatch& batch);
    void MarkWorkerFailure(const std::string& message);
    void InstallMembershipResult(const std::string& result, const std::vector<MurreMultiRaftPeer>& built);
    std::vector<MurreMultiRaftPeer> PrepareMembershipChangeLocked();
    // One membership change at a time: the peer list is edited under the runtime mutex, the
    // adapter is called outside it, and its answer installs the committed list.
    std::string ChangeMembership(const std::function<void(std::vector<MurreMultiRaftPeer>&)>& edit,
                                 const std::function<std::string(MurreMultiRaftConsensusAdapter&)>& change);

    MurreMultiRaftGroupConfig config_;
    std::uint64_t max_pending_at_construction_ = 0;
    std::shared_ptr<MurreMultiRaftLifecyclePublication> publication_;
    std::shared_ptr<MurreMultiRaftConsensusAdapter> fence_consensus_;
    std::shared_ptr<WakeState> wake_;

    std::mutex lifecycle_mutex_;
    std::mutex flush_mutex_;
    // Membership changes of one group run one at a time; taken before runtime_mutex_.
    std::mutex membership_mutex_;
    std::atomic<std::uint64_t> membership_calls_{0};
    mutable std::mutex runtime_mutex_;

    std::thread worker_;
    bool worker_alive_ = false;
    bool running_ = false;
    bool stop_requested_ = false;
    std::int64_t stop_deadline_ = 0;
    std::atomic<bool> hibernated_;
    std::uint64_t hibernation_count_ = 0;
    std::uint64_t reactivation_count_ = 0;
    bool local_voter_ = false;
    bool holds_residency_slot_ = false;
    bool log_engine_attached_ = false;
    bool teardown_incomplete_ = false;
    bool hibernation_pending_ = false;
    MurreGroupQuarantineRecord quarantine_;
    // Read by every lock-free read, written only when the runtime changes state: a line of their
    // own, away from what the runtime writes under its lock.
    alignas(qm::kCacheLineBytes) std::atomic<bool> lock_free_reads_enabled_{false};
    std::atomic<bool> quiesced_for_reads_{false};
    std::atomic<std::uint8_t> last_refusal_{static_cast<std::uint8_t>(MurreFollowerReadLeaseRefusalCode::absent)};
    // Counted by readers on many cores at once.
    qm::StripedCounter lock_free_read_activity_;
    alignas(qm::kCacheLineBytes) std::uint64_t lock_free_read_activity_seen_ = 0;
    std::uint64_t gate_clock_ = 0;
    std::uint64_t leader_lease_term_ = 0;
    int heartbeat_pause_told_ = -1;  // the pause last given to the adapter and transport

    // Follower lease record, revocation fence and the published credential.
    std::uint64_t lease_leader_raft_id_ = 0;
    MurreFollowerReadLeaseGrant lease_grant_;
    std::uint64_t lease_observed_unix_ = 0;
    std::uint64_t lease_observed_steady_ = 0;
    std::uint64_t lease_expiry_steady_ = 0;
    std::uint64_t lease_echo_ = 0;
    std::uint64_t revoked_leader_raft_id_ = 0;
    std::uint64_t revoked_term_ = 0;
    std::uint64_t revoked_membership_config_index_ = 0;
    std::uint64_t revoked_generation_ = 0;
    MurreFollowerReadLeaseCredentialPublication credential_publication_;
    std::atomic<std::uint64_t> lease_grants_received_{0};
    qm::StripedCounter lease_local_serves_;
    std::atomic<std::uint64_t> lease_fallbacks_{0};

    // Coalescer limits copy.
    std::uint64_t lim_max_batch_size_;
    std::uint64_t lim_max_batch_bytes_;
    std::uint64_t lim_max_pending_proposals_;
    std::uint64_t lim_coalescing_window_us_;
    std::uint64_t lim_max_inflight_batches_;

    std::deque<PendingProposal> queue_;
    std::deque<std::uint64_t> queue_sizes_;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t next_ticket_ = 1;
    std::deque<InflightConsensusBatch> inflight_;
    std::map<std::uint64_t, std::vector<PendingProposal>> inflight_accounting_;
    std::uint64_t next_batch_sequence_ = 1;
    std::uint64_t next_sequence_to_complete_ = 1;
    std::uint64_t inflight_batch_count_ = 0;
    std::uint64_t inflight_proposal_count_ = 0;
    std::atomic<bool> coalescer_idle_{true};
    // Tickets of the direct flush now in consensus: [first, last], 0 when none.
    std::uint64_t direct_handed_first_ = 0;
    std::uint64_t direct_handed_last_ = 0;

    std::set<std::string> pending_keys_;
    std::set<std::string> serial_keys_;
    std::set<std::string> applied_keys_;
    std::deque<std::string> applied_order_;
    std::map<std::string, MurreMultiRaftProposalResult> completed_;
    std::deque<std::string> completed_order_;
    // Requests dropped after they were handed to consensus: they may still commit.
    std::set<std::string> dropped_inflight_keys_;
    std::deque<std::string> dropped_inflight_order_;

    std::uint64_t applied_index_ = 0;
    std::uint64_t last_mutating_index_ = 0;
    struct Counters {
        std::uint64_t committed_batches = 0, log_appends = 0, applied_commands = 0, mutating_proposals = 0,
                      duplicates = 0, stopped_rejects = 0, invalid_rejects = 0, last_batch_size = 0, max_batch_size = 0,
                      latency_total = 0, latency_max = 0, applied_spans = 0, append_failures = 0, auto_txn_spans = 0,
                      auto_txn_proposals = 0, worker_passes = 0, worker_failures = 0, admission_accepted = 0,
                      admission_queued = 0, admission_rejected = 0, admission_hard_rejected = 0, runtime_wakes = 0;
        std::uint64_t apply_checksum = 0xcbf29ce484222325ULL;
    } c_;
    std::string last_worker_error_;
};

}  // namespace duckdb
