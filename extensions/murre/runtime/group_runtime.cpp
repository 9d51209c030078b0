/*
 * Runs one Raft group on this node: it queues proposals, hands them in batches to the consensus
 * adapter, records each answer for its waiter, and starts, stops and hibernates the group's
 * dependencies. A proposal enters through SubmitIdentified and leaves through CompleteSpanLocked,
 * either by a direct flush or by the worker's pipeline of in-flight batches. Nearly all state is
 * guarded by runtime_mutex_, which is released around proposing and around joining the worker.
 * Where several locks are needed, lifecycle_mutex_, flush_mutex_, membership_mutex_ and the
 * membership fence's mutex are taken before runtime_mutex_, and the admission controller's mutex
 * after it. A stop marks the group stopped first, then ends the worker, drains the queue and tears
 * the dependencies down.
 */
#include "extensions/murre/runtime/group_runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/fnv1a.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

using State = MurreMultiRaftPublishedLifecycleState;
using Code = MurreMultiRaftProposalCode;

constexpr std::uint8_t kRejectOverloadedRetry = 2;
constexpr std::uint8_t kRejectOverloadedFailFast = 3;
// A result of this class did not enter the log. CompleteSpanLocked therefore leaves its key out of
// the applied set, and SubmitIdentified lets the same request be tried again.
constexpr std::uint8_t kRejectNuRaftAppendFailed = 12;
// Bounds how many keys of dropped, already handed-over proposals are remembered; beyond it the
// oldest are forgotten first.
constexpr std::size_t kDroppedInflightMemory = 100000;
// Every wait of the worker re-tests its conditions at least this often.
constexpr auto kWorkerWaitBound = std::chrono::milliseconds(10);

// Steady time, so enqueue times, latencies and the stop deadline do not jump when the wall clock
// is set.
std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Addition that stops at the maximum instead of wrapping: Sat(UINT64_MAX, 1) is UINT64_MAX, not 0,
// so a huge sum still compares as over a limit.
std::uint64_t Sat(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Asking rfind to start at position 0 tests the prefix alone. "ok,5" passes, while "ok" without
// the comma does not.
bool StartsWithOk(const std::string& s) {
    return s.rfind("ok,", 0) == 0;
}

std::string Rejection(std::uint8_t rejection_class, std::vector<MurreRejectionDetail> details) {
    return MurreFormatRejection(rejection_class, details);
}

}  // namespace

// The record carries no error number, so the cause is recognised by the system's own text for a
// full disk or an exhausted quota inside the reason. A target that words its reason without that
// text is not recognised. Start uses the answer to decide whether a quarantine may be lifted.
bool MurreApplyFailedForWantOfSpace(const MurreGroupQuarantineRecord& record) {
    if (!record.quarantined || record.kind != "apply_failure") return false;
    static const std::string no_space = std::strerror(ENOSPC), no_quota = std::strerror(EDQUOT);
    return record.reason.find(no_space) != std::string::npos || record.reason.find(no_quota) != std::string::npos;
}

MurreMultiRaftGroupRuntime::MurreMultiRaftGroupRuntime(MurreMultiRaftGroupConfig config)
    : config_(std::move(config)),
      publication_(std::make_shared<MurreMultiRaftLifecyclePublication>()),
      wake_(std::make_shared<WakeState>()),
      hibernated_(config_.start_hibernated) {
    // The adapter shares this publication, and Start reads its generation before and after
    // starting the adapter to notice a stop that happened in between.
    if (config_.consensus) config_.consensus->AttachLifecyclePublication(publication_);
    MurreValidateGroupConfig(config_);
    // A second pointer to the adapter that is set here and not reassigned in this code, so
    // PublishedLeaderId and the two fence accessors can use it without taking runtime_mutex_.
    fence_consensus_ = config_.consensus;
    max_pending_at_construction_ = config_.max_pending_proposals;
    // The lim_ fields mirror the configured limits for the batching code. Whoever changes a
    // configured limit must copy it here too, as SetCoalescingWindow and ApplyRuntimeTuningKnobs
    // do, or batches keep being cut by the old values.
    lim_max_batch_size_ = config_.max_batch_size;
    lim_max_batch_bytes_ = config_.max_batch_bytes;
    lim_max_pending_proposals_ = config_.max_pending_proposals;
    lim_coalescing_window_us_ = config_.coalescing_window_us;
    lim_max_inflight_batches_ = config_.max_inflight_batches;
    // The gate begins with an empty lease, so no lease left from an earlier owner of the gate can
    // serve a read.
    if (config_.read_gate) config_.read_gate->SetLease(MurreGroupLease{}, 0);
}

// The worker thread uses this object, so it has to be joined before the members go away.
// Exceptions are swallowed because one leaving a destructor would end the process, and the closed
// state is published even when the teardown threw.
MurreMultiRaftGroupRuntime::~MurreMultiRaftGroupRuntime() {
    try {
        StopAndReportTeardown();
    } catch (...) {
    }
    hibernated_.store(false);
    publication_->Publish(State::closed);
}

// ---- small helpers ----

void MurreMultiRaftGroupRuntime::PublishLocked(State state) {
    publication_->Publish(state);
}

void MurreMultiRaftGroupRuntime::WakeAll() {
    wake_->Pulse();
}

// The caller reads the pulse count into seen before it tests its conditions. A pulse that lands
// between that test and the wait makes the counts differ, so the wait returns at once instead of
// missing the wake-up. runtime_mutex_ is free during the wait, so the caller must test everything
// again afterwards.
void MurreMultiRaftGroupRuntime::WorkerWaitLocked(Lock& lk, std::uint64_t seen, std::chrono::nanoseconds bound) {
    lk.unlock();
    {
        std::unique_lock w(wake_->mutex);
        wake_->worker_cv.wait_for(w, bound, [&] { return wake_->pulses.load() != seen; });
    }
    lk.lock();
}

// Idle means nothing queued and nothing handed to the pipeline. It has to be called after each
// change that may empty one of the three, and the release store lets the flag be read without the
// mutex.
void MurreMultiRaftGroupRuntime::SetCoalescerIdleLocked() {
    coalescer_idle_.store(queue_.empty() && inflight_proposal_count_ == 0 && inflight_batch_count_ == 0,
                          std::memory_order_release);
}

// Gives the gate a time that rises with each call, whatever tick the caller brings. From 7, a
// request for at least 0 gives 8 and one for at least 20 gives 20; a later smaller tick cannot
// move it back. At UINT64_MAX it stays there.
std::uint64_t MurreMultiRaftGroupRuntime::NextGateTimeLocked(std::uint64_t at_least) {
    const std::uint64_t next = gate_clock_ == UINT64_MAX ? UINT64_MAX : gate_clock_ + 1;
    gate_clock_ = std::max(next, at_least);
    return gate_clock_;
}

void MurreMultiRaftGroupRuntime::NoteGateEventLocked(MurreWakeTrigger trigger) {
    if (!config_.read_gate) return;
    // The gate keeps a running total, so only the difference across this event is added. A count
    // going from 3 to 4 adds one wake, and an event on an active group that wakes nothing adds
    // none.
    const std::uint64_t before = config_.read_gate->WakeCount();
    config_.read_gate->NoteEvent(trigger, NextGateTimeLocked(0));
    c_.runtime_wakes += config_.read_gate->WakeCount() - before;
}

// The credential is invalidated before the grant behind it is cleared, so a reader that took the
// credential earlier fails its second test. Callers hold runtime_mutex_, which keeps two writers
// of the publication apart.
void MurreMultiRaftGroupRuntime::WithdrawFollowerLeaseLocked() {
    credential_publication_.Invalidate();
    lease_leader_raft_id_ = 0;
    lease_grant_ = {};
    lease_observed_unix_ = lease_observed_steady_ = lease_expiry_steady_ = lease_echo_ = 0;
}

bool MurreMultiRaftGroupRuntime::WorkInFlightLocked() const {
    return !queue_.empty() || !pending_keys_.empty() || !inflight_.empty() || !inflight_accounting_.empty() ||
           inflight_batch_count_ != 0 || inflight_proposal_count_ != 0 ||
           LockFreeReadActivity() != lock_free_read_activity_seen_;
}

// A quarantine can be known in three places: this runtime's own record, the adapter's latch and
// the log engine. Any one is enough. The engine is asked only while the group is attached to it.
bool MurreMultiRaftGroupRuntime::QuarantinedLocked() {
    if (quarantine_.quarantined) return true;
    if (config_.consensus && config_.consensus->ApplyQuarantineLatched()) return true;
    return log_engine_attached_ && config_.log_engine && config_.log_engine->IsGroupQuarantined(config_.raft_group_id);
}

// When the adapter's latch alone is set, neither record may hold a text, so the fallback keeps the
// refusal from ending in an empty reason.
std::string MurreMultiRaftGroupRuntime::QuarantineReasonLocked() {
    std::string reason;
    if (quarantine_.quarantined)
        reason = quarantine_.reason;
    else if (log_engine_attached_ && config_.log_engine)
        reason = config_.log_engine->GroupQuarantineReason(config_.raft_group_id);
    return reason.empty() ? "committed apply quarantine status unavailable" : reason;
}

MurreMultiRaftProposalResult MurreMultiRaftGroupRuntime::Refusal(Code code, const std::string& request_id,
                                                                 std::string reason) const {
    MurreMultiRaftProposalResult r;
    r.code = code;
    r.raft_group_id = config_.raft_group_id;
    r.request_id = request_id;
    r.reason = std::move(reason);
    return r;
}

// ---- lifecycle ----

void MurreMultiRaftGroupRuntime::Start() {
    Lock lk(runtime_mutex_);
    if (running_) return;
    // After a failed teardown some dependency may still be attached, and starting over it would
    // attach it twice. A pending hibernation blocks too, which is why the restart paths clear that
    // flag after their teardown succeeded.
    if (teardown_incomplete_ || hibernation_pending_)
        throw std::runtime_error("group restart requires completed dependency teardown");
    local_voter_ = false;
    last_worker_error_.clear();
    if (!((config_.transport || config_.transport_optional) && (config_.log_engine || config_.log_engine_optional) &&
          (!config_.apply_target_ref.group_id.empty() || config_.apply_target_ref_optional)))
        throw std::runtime_error("multi-raft group dependencies are not ready");
    if (!config_.consensus) throw std::runtime_error("multi-raft group requires a consensus adapter");
    // Taken before anything starts, so that a fail-stop published during the start shows as a
    // different generation at the end.
    const std::uint64_t generation = publication_->Generation();
    if (config_.resident_admission && !holds_residency_slot_) {
        auto& ra = *config_.resident_admission;
        std::uint64_t r = ra.resident.load(std::memory_order_acquire);
        // The compare-exchange keeps two starting groups from sharing the last slot. With a
        // ceiling of 64 and 63 resident, one group moves the count to 64; the other's exchange
        // fails, reloads 64 and throws. Nothing has been attached yet, so that throw needs no
        // teardown.
        for (;;) {
            if (r >= ra.ceiling) {
                char buf[128];
                std::snprintf(buf, sizeof buf, "active_group_ceiling,resident=%llu,ceiling=%llu",
                              static_cast<unsigned long long>(r), static_cast<unsigned long long>(ra.ceiling));
                throw std::runtime_error(buf);
            }
            if (ra.resident.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel)) break;
        }
        // From here the teardown owes the slot back. The flag also keeps a group that still holds
        // its slot from being counted again.
        holds_residency_slot_ = true;
    }
    try {
        if (config_.transport || config_.consensus) {
            auto peers = MurreResolveGroupPeers(config_);
            if (config_.transport) config_.transport->SetGroupPeers(config_.raft_group_id, peers);
        }
        if (config_.log_engine) {
            // Set before the registration, so that a throw from RegisterGroup still leads the
            // teardown to unregister the group.
            log_engine_attached_ = true;
            config_.log_engine->RegisterGroup(config_.raft_group_id);
            const bool recovered = config_.log_engine->RecoverGroup(config_.raft_group_id);
            auto record = config_.log_engine->GroupQuarantine(config_.raft_group_id);
            // A quarantine caused by a full disk or quota may have been cured since, so a start
            // gives the apply another try. The record is read again after the lift, because the
            // copy in hand still says quarantined.
            if (MurreApplyFailedForWantOfSpace(record) &&
                config_.log_engine->LiftApplyQuarantine(config_.raft_group_id)) {
                std::fprintf(stderr,
                             "multi-raft group %s applies again: its apply at index %llu had found its database's disk "
                             "full\n",
                             config_.raft_group_id.c_str(), static_cast<unsigned long long>(record.first_index));
                record = config_.log_engine->GroupQuarantine(config_.raft_group_id);
            }
            // A recovery that failed without leaving a record gets one here, so the group stays
            // stopped with a reason instead of running on a log that was not fully recovered.
            if (!recovered && !record.quarantined) {
                record = {};
                record.group_id = config_.raft_group_id;
                record.quarantined = true;
                record.kind = "log_recovery";
                record.reason = "durable log recovery failed";
            }
            quarantine_ = record;
            // The latch follows the record in both directions: an apply failure sets it, and a
            // start without one clears it. A log recovery failure does not latch the adapter.
            config_.consensus->SetApplyQuarantineLatch(record.quarantined && record.kind == "apply_failure");
            if (record.quarantined) {
                // A quarantined group is not run, and what was attached is released again.
                // quarantine_ keeps the record, so Submit and Status can still give the reason
                // after the log engine has been detached.
                running_ = false;
                PublishLocked(State::stopped);
                hibernation_pending_ = false;
                hibernated_.store(false);
                TeardownResidentDependenciesLocked();
                return;
            }
            quarantine_ = {};
        }
        if (config_.apply_target) {
            config_.apply_target->Open(config_.apply_target_ref);
            // Taking the larger value keeps the index from going back when the target reports less
            // than an earlier run of this object reached.
            applied_index_ = std::max(applied_index_, config_.apply_target->AppliedIndex());
        }
        // The log has been recovered and the target opened by now, so the adapter finds both ready
        // when it starts.
        config_.consensus->Start(config_);
        bool voter = false;
        if (auto index = config_.consensus->CommittedPeerIndex()) {
            // The committed membership replaces the configured one, since members may have changed
            // after the configuration was written. An empty list is ignored, so the group is not
            // left without peers.
            if (!index->peers.empty()) config_.peers = index->peers;
            const auto* local = index->ByRaftId(config_.local_raft_id);
            // Matching the raft id alone is not enough: an id now held by another node, or held as
            // a learner, does not make this node a voter.
            voter = local && local->node_id == config_.local_node_id && !local->learner;
        }
        running_ = true;
        // Cleared before the worker starts, which would otherwise see the old stop request and end
        // at once.
        stop_requested_ = false;
        // Neither 0 nor 1, so the next scheduling decision reaches the adapter and the transport
        // whatever it is.
        heartbeat_pause_told_ = -1;
        StartProposalWorkerLocked();
        {
            // The publication's mutex is held over both the test and the publishing. Without it a
            // fail-stop could land between them and be overwritten by the running state.
            std::lock_guard pub(publication_->Mutex());
            if (publication_->IsClosedLocked() || publication_->Generation() != generation)
                throw std::runtime_error("multi-raft group fail-stopped during startup");
            publication_->PublishLocked(State::running);
        }
        // The exchange counts only starts that end a hibernation; an ordinary restart finds false
        // and adds nothing.
        if (hibernated_.exchange(false)) ++reactivation_count_;
        hibernation_pending_ = false;
        local_voter_ = voter;
        quiesced_for_reads_.store(false, std::memory_order_release);
        // Opened last, so no lock-free read is let in before the group is fully started.
        lock_free_reads_enabled_.store(true, std::memory_order_release);
    } catch (...) {
        // The worker handle is moved out under the mutex and joined after the unlock, then the
        // original exception goes on to the caller.
        StartFailureLocked();
        // A worker started above ends on the stop request; it needs the mutex to do so.
        std::thread worker = std::move(worker_);
        lk.unlock();
        if (worker.joinable()) worker.join();
        throw;
    }
}

// Asks a worker that may already run to stop, withdraws whatever readers could rely on, and
// releases the dependencies. A dependency that cannot be released leaves teardown_incomplete_ set,
// which blocks the next Start.
void MurreMultiRaftGroupRuntime::StartFailureLocked() {
    stop_requested_ = true;
    WakeAll();
    running_ = false;
    PublishLocked(State::stopped);
    lock_free_reads_enabled_.store(false, std::memory_order_release);
    WithdrawFollowerLeaseLocked();
    local_voter_ = false;
    TeardownResidentDependenciesLocked();
}

void MurreMultiRaftGroupRuntime::StartProposalWorkerLocked() {
    if (!config_.start_proposal_worker || worker_alive_) return;
    if (worker_.joinable()) {
        // A worker that already ended; joining it cannot wait for this mutex.
        worker_.join();
    }
    // A test hook that fails in the same way as a real lack of threads, so that tests can drive
    // the caller's error path.
    if (MurreTakeProposalWorkerStartFailure())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "injected proposal worker start failure");
    try {
        // Set before the thread exists and reset if its construction fails. SubmitAndWait reads
        // the flag to decide whether to flush by itself, so a stale true would leave it waiting
        // for a worker that is not there.
        worker_alive_ = true;
        worker_ = std::thread([this] { ProposalWorkerMain(); });
    } catch (...) {
        worker_alive_ = false;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
}

// Each step has its own try block, so one failure does not keep the rest from being released.
// Consensus stops first, because it is what drives the apply target and the log. The result is
// kept in teardown_incomplete_, and calling this again repeats the steps.
bool MurreMultiRaftGroupRuntime::TeardownResidentDependenciesLocked() {
    bool ok = true;
    if (config_.consensus) {
        try {
            config_.consensus->Stop();
        } catch (...) {
            ok = false;
        }
    }
    if (config_.apply_target) {
        try {
            config_.apply_target->Close();
        } catch (...) {
            ok = false;
        }
    }
    if (log_engine_attached_ && config_.log_engine) {
        try {
            if (MurreTakeResidentTeardownFailure()) throw std::runtime_error("injected resident teardown failure");
            config_.log_engine->UnregisterGroup(config_.raft_group_id);
            // Cleared only after the unregistration returned, so a later teardown tries again if
            // this one threw.
            log_engine_attached_ = false;
        } catch (...) {
            ok = false;
        }
    }
    if (config_.transport) {
        try {
            config_.transport->ClearGroupPeers(config_.raft_group_id);
        } catch (...) {
            ok = false;
        }
    }
    // The slot goes back only after a complete teardown, because a half-released group still uses
    // the node's resources. The flag is dropped first, so the same slot is not returned twice.
    if (ok && holds_residency_slot_ && config_.resident_admission) {
        holds_residency_slot_ = false;
        auto& resident = config_.resident_admission->resident;
        std::uint64_t r = resident.load(std::memory_order_acquire);
        // The loop tests for zero before each exchange, so the count cannot wrap below zero. A
        // failed exchange reloads r and tries again.
        while (r > 0 && !resident.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel)) {
        }
    }
    teardown_incomplete_ = !ok;
    return ok;
}

// Works in three stages under separate holds of the mutex: refuse new work, end the worker and
// drain the queue, then drop what is left and release the dependencies. The return value says
// whether every dependency was released; with false the caller must not restart the group yet. It
// can also be called on a group that is already stopped.
bool MurreMultiRaftGroupRuntime::StopAndReportTeardown() {
    {
        Lock lk(runtime_mutex_);
        // New submissions are refused from here, so the queue can only shrink while the mutex is
        // released below.
        running_ = false;
        PublishLocked(State::stopped);
        lock_free_reads_enabled_.store(false, std::memory_order_release);
        local_voter_ = false;
        WithdrawFollowerLeaseLocked();
        if (config_.read_gate) {
            MurreGroupLease empty;
            // The lease is emptied but keeps the last leader term, so the gate is still told which
            // term the loss belongs to.
            empty.term = leader_lease_term_;
            config_.read_gate->SetLease(empty, NextGateTimeLocked(0));
            NoteGateEventLocked(MurreWakeTrigger::lease_lost);
        }
    }
    std::thread worker;
    {
        Lock lk(runtime_mutex_);
        // Only the first stop request sets the deadline, 250 ms from now; a second call does not
        // extend it. The worker in direct mode goes on flushing until the queue is empty or that
        // time has passed.
        if (!stop_requested_) {
            stop_requested_ = true;
            stop_deadline_ = NowNanos() + 250000000;
        }
        WakeAll();
        // Moving the handle out under the mutex leaves later callers an empty one, so the thread
        // is joined once. The join comes after the unlock because the worker needs this mutex to
        // end.
        worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
    try {
        // Proposals that are still queued get a last chance to commit, since consensus is stopped
        // only in the teardown below. If that fails, they are dropped and their waiters learn that
        // the group stopped.
        FlushAll();
    } catch (...) {
        Lock lk(runtime_mutex_);
        FailPendingFlushLocked();
    }
    Lock lk(runtime_mutex_);
    // Remembering the keys and returning the admission units both read the queue, so they come
    // before it is cleared.
    MarkDroppedInflightLocked();
    ReleaseAdmissionAccountingLocked();
    const std::uint64_t dropped = Sat(queue_.size(), inflight_proposal_count_);
    if (dropped > 0 && config_.pending_counters)
        config_.pending_counters->pending_proposals.fetch_sub(dropped, std::memory_order_relaxed);
    queue_.clear();
    queue_sizes_.clear();
    queued_bytes_ = 0;
    pending_keys_.clear();
    serial_keys_.clear();
    SetCoalescerIdleLocked();
    if (log_engine_attached_ && config_.log_engine) {
        // Copied while the group is still attached, because afterwards the engine is no longer
        // asked and the reason would be lost.
        auto record = config_.log_engine->GroupQuarantine(config_.raft_group_id);
        if (record.quarantined) quarantine_ = record;
    }
    return TeardownResidentDependenciesLocked();
}

// Remembers the proposals consensus had received when they were dropped, so their waiters can be
// told that the outcome is unknown. The set answers lookups and the deque keeps the age order for
// forgetting.
void MurreMultiRaftGroupRuntime::MarkDroppedInflightLocked() {
    auto remember = [this](const MurreMultiRaftProposalInput& input) {
        std::string key = MurreProposalRequestKey(input);
        if (dropped_inflight_keys_.insert(key).second) dropped_inflight_order_.push_back(std::move(key));
        while (dropped_inflight_order_.size() > kDroppedInflightMemory) {
            dropped_inflight_keys_.erase(dropped_inflight_order_.front());
            dropped_inflight_order_.pop_front();
        }
    };
    for (const auto& [seq, proposals] : inflight_accounting_)
        for (const auto& p : proposals) remember(p.input);
    // A direct flush leaves its proposals in the queue while consensus works, so its ticket range
    // marks which ones were handed over. With tickets 5 to 9 queued and 5 to 7 handed over, 8 and
    // 9 are not remembered: their waiters get a plain stop.
    if (direct_handed_first_ != 0)
        for (const auto& p : queue_)
            if (p.ticket >= direct_handed_first_ && p.ticket <= direct_handed_last_) remember(p.input);
    direct_handed_first_ = direct_handed_last_ = 0;
}

// Each admitted proposal owes the controller one unit. Clearing the flag as the unit goes back
// makes a second call harmless, which matters because a failed flush and the stop after it both
// come here.
void MurreMultiRaftGroupRuntime::ReleaseAdmissionAccountingLocked() {
    if (!config_.admission_controller) return;
    auto& controller = *config_.admission_controller;
    std::lock_guard g(controller.Mutex());
    auto release = [&](PendingProposal& p) {
        if (!p.admitted) return;
        controller.NoteCompleted({p.input.tenant_id, p.input.raft_group_id, 1});
        p.admitted = false;
    };
    for (auto& p : queue_) release(p);
    for (auto& [seq, proposals] : inflight_accounting_)
        for (auto& p : proposals) release(p);
}

// The common end of a failed flush and a failed worker. The waiters' test needs both the key gone
// and running_ false, and both changes happen under one hold of the mutex.
void MurreMultiRaftGroupRuntime::FailPendingFlushLocked() {
    DropUnresolvedWorkForStopLocked();
    stop_requested_ = true;
    running_ = false;
    PublishLocked(State::stopped);
    WakeAll();
}

// Empties the queue and the pipeline's books in one step, so that waiters, the node-wide count and
// the controller agree that nothing is left. The request keys go too, which lets the same requests
// be submitted again after a restart.
void MurreMultiRaftGroupRuntime::DropUnresolvedWorkForStopLocked() {
    MarkDroppedInflightLocked();
    // The node-wide count is lowered while the two local counts still stand, since they are set to
    // zero a few lines on.
    const std::uint64_t dropped = Sat(queue_.size(), inflight_proposal_count_);
    if (dropped > 0 && config_.pending_counters)
        config_.pending_counters->pending_proposals.fetch_sub(dropped, std::memory_order_relaxed);
    ReleaseAdmissionAccountingLocked();
    queue_.clear();
    queue_sizes_.clear();
    queued_bytes_ = 0;
    inflight_.clear();
    inflight_accounting_.clear();
    inflight_batch_count_ = 0;
    inflight_proposal_count_ = 0;
    SetCoalescerIdleLocked();
    // Skips the sequence numbers of the dropped batches. With batch 4 due next and 7 the next
    // number to hand out, the counter moves to 7, so the first batch after a restart is not taken
    // for one out of order.
    next_sequence_to_complete_ = std::max(next_sequence_to_complete_, next_batch_sequence_);
    pending_keys_.clear();
    serial_keys_.clear();
    c_.last_batch_size = 0;
    WakeAll();
}

// Flushes on the caller's thread until nothing is queued or in flight, and returns the results of
// the batches it flushed itself. An exception from a flush ends the loop.
std::vector<MurreMultiRaftProposalResult> MurreMultiRaftGroupRuntime::FlushAll() {
    std::vector<MurreMultiRaftProposalResult> all;
    for (;;) {
        {
            Lock lk(runtime_mutex_);
            if (Sat(queue_.size(), inflight_proposal_count_) == 0) return all;
        }
        auto results = FlushOneBatch();
        // An empty result with work still counted means the rest is in the pipeline, which only
        // the worker completes. The short sleep keeps this loop from spinning meanwhile.
        if (results.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            for (auto& r : results) all.push_back(std::move(r));
    }
}

// Returns true at once for a group that runs, and otherwise tears it down fully before starting it
// again. Every false comes with a reason. lifecycle_mutex_ keeps restart, voter transition and
// hibernation from interleaving while runtime_mutex_ is released between their steps.
bool MurreMultiRaftGroupRuntime::RestartIfNeeded(std::string& reason) {
    std::lock_guard life(lifecycle_mutex_);
    {
        Lock lk(runtime_mutex_);
        if (running_ && (!config_.consensus || config_.consensus->IsRunning())) return true;
        // An adapter may have stopped under a group that still has proposals waiting. Restarting
        // would drop them, so the caller has to come back later.
        if (WorkInFlightLocked()) {
            reason = "restart deferred while group has in-flight work";
            return false;
        }
        // Marked stopped before the mutex is released, so no proposal slips in between the test
        // for work and the teardown.
        running_ = false;
        PublishLocked(State::stopped);
    }
    if (!StopAndReportTeardown()) {
        reason = "group teardown incomplete; restart deferred";
        return false;
    }
    {
        Lock lk(runtime_mutex_);
        hibernation_pending_ = false;
    }
    try {
        Start();
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    } catch (...) {
        reason = "unknown";
        return false;
    }
    // Start does not throw for a quarantined group, so a normal return is not yet a success.
    Lock lk(runtime_mutex_);
    if (running_) return true;
    reason = "group did not start";
    if (quarantine_.quarantined)
        reason = "group is quarantined: " + quarantine_.reason;
    else if (log_engine_attached_ && config_.log_engine &&
             config_.log_engine->IsGroupQuarantined(config_.raft_group_id))
        reason = "group is quarantined: " + config_.log_engine->GroupQuarantineReason(config_.raft_group_id);
    return false;
}

// Restarts the group with the committed membership once this node has become a voter in it. It
// does nothing when the group already runs as that voter, so it can be called repeatedly. A failed
// step leaves the group stopped, and the next call goes through the same checks.
bool MurreMultiRaftGroupRuntime::EnsureLocalVoterRuntime(std::string& reason) {
    std::lock_guard life(lifecycle_mutex_);
    std::vector<MurreMultiRaftPeer> committed;
    {
        Lock lk(runtime_mutex_);
        if (!config_.consensus) {
            reason = "raft consensus is not configured";
            return false;
        }
        auto index = config_.consensus->CommittedPeerIndex();
        const MurreMultiRaftPeer* local = index ? index->ByRaftId(config_.local_raft_id) : nullptr;
        // Both the raft id and the node name must match and the learner mark must be gone; a
        // promotion that has not committed yet fails here.
        if (!local || local->node_id != config_.local_node_id || local->learner) {
            reason = "local committed membership is not voter";
            return false;
        }
        // The running configuration has to name this node as a voter too. If it still says
        // learner, the group was started under the old role and needs the restart below.
        const bool configured = std::any_of(config_.peers.begin(), config_.peers.end(), [&](const auto& p) {
            return p.raft_id == local->raft_id && p.node_id == local->node_id && !p.learner;
        });
        if (configured && local_voter_ && running_ && config_.consensus->IsRunning()) return true;
        if (WorkInFlightLocked()) {
            reason = "voter transition deferred while group has in-flight work";
            return false;
        }
        if (quarantine_.quarantined) {
            reason = "group is quarantined: " + quarantine_.reason;
            return false;
        }
        if (log_engine_attached_ && config_.log_engine &&
            config_.log_engine->IsGroupQuarantined(config_.raft_group_id)) {
            reason = "group is quarantined: " + config_.log_engine->GroupQuarantineReason(config_.raft_group_id);
            return false;
        }
        // Copied while the adapter still runs, because the teardown stops it.
        committed = index->peers;
        running_ = false;
        PublishLocked(State::stopped);
    }
    if (!StopAndReportTeardown()) {
        reason = "voter transition teardown incomplete; retry required";
        return false;
    }
    {
        Lock lk(runtime_mutex_);
        hibernation_pending_ = false;
        // Start resolves its members from config_.peers, so the new list has to be in place before
        // it is called.
        config_.peers = committed;
    }
    try {
        Start();
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    } catch (...) {
        reason = "unknown";
        return false;
    }
    Lock lk(runtime_mutex_);
    if (!running_) reason = "voter runtime did not start";
    return running_;
}

MurreGroupStopDisposition MurreMultiRaftGroupRuntime::StopDisposition() {
    Lock lk(runtime_mutex_);
    // Tested before the running state, so a quarantined group is not offered for a restart even
    // when it is also stopped.
    if (QuarantinedLocked()) return MurreGroupStopDisposition::safety_quarantined;
    if (running_ && (!config_.consensus || config_.consensus->IsRunning())) return MurreGroupStopDisposition::none;
    return MurreGroupStopDisposition::restartable;
}

// Lets a test hold the mutex for a bounded time. A request of 5000 ms is cut to 1000, and the
// begin and end marks lie outside the hold, so a test can tell when it is surely over.
std::string MurreMultiRaftGroupRuntime::HoldRuntimeMutexForTesting(std::uint64_t hold_ms) {
    const std::uint64_t clamped = std::min<std::uint64_t>(hold_ms, 1000);
    const std::uint64_t generation = runtime_test_hooks::BeginMutexHold(config_.raft_group_id, clamped);
    {
        Lock lk(runtime_mutex_);
        if (clamped > 0) std::this_thread::sleep_for(std::chrono::milliseconds(clamped));
    }
    runtime_test_hooks::EndMutexHold(generation);
    char buf[256];
    std::snprintf(buf, sizeof buf, "group=%s,hold_ms=%llu,generation=%llu", config_.raft_group_id.c_str(),
                  static_cast<unsigned long long>(clamped), static_cast<unsigned long long>(generation));
    return buf;
}

// ---- submission ----

namespace {

// Decodes the payload only when no decoded entry came with the proposal. An entry that cannot be
// decoded counts as no registration and takes the ordinary path.
bool RegistersDynamicGroup(const MurreMultiRaftProposalInput& input) {
    if (input.payload_type != MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE) return false;
    std::shared_ptr<const MurreReplicatedEntry> entry = input.cached_entry;
    if (!entry) {
        try {
            entry = std::make_shared<const MurreReplicatedEntry>(MurreDecodeReplicatedEntry(input.payload));
        } catch (...) {
            return false;
        }
    }
    return entry->payload_type == MURRE_ENTRY_DYNAMIC_GROUP_REGISTER;
}

}  // namespace

// The payload identity is worked out before the mutex is taken, so a large payload does not hold
// up other submitters.
MurreMultiRaftProposalResult MurreMultiRaftGroupRuntime::Submit(const MurreMultiRaftProposalInput& input) {
    return SubmitIdentified(input, MurreProposalPayloadIdentityOf(input));
}

// Queues one proposal or explains why not. The cheap refusals come first and the admission
// controller last, because its acceptance takes a unit that must be given back on every later
// path. An accepted answer means queued, not committed: the result arrives under the same key
// through CompleteSpanLocked.
MurreMultiRaftProposalResult MurreMultiRaftGroupRuntime::SubmitIdentified(const MurreMultiRaftProposalInput& input,
                                                                          const std::string& payload_identity) {
    Lock lk(runtime_mutex_);
    const std::string& rid = input.request_id;
    // Tested before running_, since a quarantined group is stopped as well and would otherwise
    // hide the real reason behind a plain stop.
    if (quarantine_.quarantined || (config_.consensus && config_.consensus->ApplyQuarantineLatched())) {
        ++c_.stopped_rejects;
        return Refusal(Code::group_stopped, rid, "group is quarantined: " + QuarantineReasonLocked());
    }
    if (!running_) {
        ++c_.stopped_rejects;
        return Refusal(Code::group_stopped, rid, "group is stopped");
    }
    if (config_.membership_fence) {
        // Bit 0 is the active mark and the rest the generation: 7 means change 3 is under way,
        // while 6 means none is.
        const std::uint64_t word = config_.membership_fence->Load();
        // A membership change in progress walks the registered groups: only a new group would
        // change what it walks, so every other proposal goes on as before.
        if ((word & 1) && RegistersDynamicGroup(input))
            return Refusal(Code::admission_rejected, rid,
                           Rejection(kRejectOverloadedFailFast, {{"reason", "membership_lifecycle_active"},
                                                                 {"generation", std::to_string(word >> 1)}}));
    }
    if (input.table_id.empty() || input.request_id.empty() || input.raft_group_id.empty()) {
        ++c_.invalid_rejects;
        return Refusal(Code::invalid_command, rid, "proposal envelope is incomplete");
    }
    if (input.raft_group_id != config_.raft_group_id) {
        ++c_.invalid_rejects;
        return Refusal(Code::invalid_command, rid, "proposal targets a different raft_group_id");
    }
    // A version without a record form would make the log entry undecodable on every replica.
    if (input.command_version != 1 && input.command_version != 2) {
        ++c_.invalid_rejects;
        return Refusal(Code::invalid_command, rid, MURRE_PROPOSAL_VERSION_REFUSAL);
    }
    // The encoder refuses such a record; queued, it would fail the whole batch and the group.
    if (input.command_version == 2 && (input.request_epoch.empty() || input.request_sequence == 0)) {
        ++c_.invalid_rejects;
        return Refusal(Code::invalid_command, rid, "multi-raft proposal v2 requires ordered request identity");
    }
    const std::string key = MurreProposalRequestKey(input, payload_identity);
    // A repeated request is answered from its recorded result instead of being applied twice. The
    // exception is a result that failed to append: it changed nothing, so it is forgotten and the
    // request goes on as new.
    if (auto it = completed_.find(key); it != completed_.end()) {
        const auto& cached = it->second;
        bool replace = false;
        if (cached.code == Code::admission_rejected) {
            const auto rejection = MurreExtractRejection(cached.reason);
            replace = rejection.present && rejection.rejection_class == kRejectNuRaftAppendFailed;
        }
        if (replace) {
            completed_.erase(it);
            // The map and the order list hold the same keys, so the search finds one. Leaving the
            // key in the list would later evict the new result in place of the old one.
            completed_order_.erase(std::find(completed_order_.begin(), completed_order_.end(), key));
        } else {
            ++c_.duplicates;
            MurreMultiRaftProposalResult r = cached;
            // A success is returned as a duplicate with the first attempt's index and outcome. A
            // recorded failure goes back unchanged.
            if (r.code == Code::accepted || r.code == Code::duplicate_request) {
                r.code = Code::duplicate_request;
                r.reason.clear();
            }
            return r;
        }
    }
    // The result itself is gone, but the key shows that the request was applied. The index given
    // is the group's present one, which is at least the request's own.
    if (applied_keys_.count(key)) {
        ++c_.duplicates;
        auto r = Refusal(Code::duplicate_request, rid, "request result evicted from bounded cache");
        r.applied_index = applied_index_;
        return r;
    }
    const std::string serial = MurreProposalSerialKey(input);
    const bool pending = pending_keys_.count(key) != 0;
    // Only one request per serial key may be pending, so that a later one cannot overtake an
    // earlier. A repeat of the pending request itself is let past this test and is answered as a
    // duplicate below.
    if (!pending && !serial.empty() && serial_keys_.count(serial)) {
        ++c_.admission_rejected;
        return Refusal(Code::admission_rejected, rid, MURRE_SERIAL_EPOCH_RETRY_REASON);
    }
    // The first copy is still on its way. The duplicate code lets SubmitAndWait go on and wait for
    // the first copy's result under the shared key.
    if (pending) {
        ++c_.duplicates;
        auto r = Refusal(Code::duplicate_request, rid, "");
        r.applied_index = applied_index_;
        return r;
    }
    // Counts the pipeline as well as the queue. With a limit of 4096, 4000 queued and 96 in flight
    // are refused although the queue alone has room.
    if (Sat(queue_.size(), inflight_proposal_count_) >= config_.max_pending_proposals) {
        ++c_.admission_rejected;
        return Refusal(
            Code::admission_rejected, rid,
            Rejection(kRejectOverloadedRetry, {{"admission_lane", "control_plane_batch_queue"},
                                               {"pending", std::to_string(queue_.size())},
                                               {"inflight", std::to_string(inflight_proposal_count_)},
                                               {"max_pending", std::to_string(config_.max_pending_proposals)},
                                               {"reason", "proposal_queue_full"}}));
    }
    const std::uint64_t estimate = MurreProposalByteEstimate(input);
    // Subtracting the estimate from the limit cannot underflow, because the estimate was just
    // tested against it; adding it to the queued bytes could overflow. The count here covers the
    // queue alone.
    if (!(queue_.size() < lim_max_pending_proposals_ && estimate <= MURRE_MAX_PENDING_PROPOSAL_BYTES &&
          queued_bytes_ <= MURRE_MAX_PENDING_PROPOSAL_BYTES - estimate)) {
        ++c_.admission_rejected;
        return Refusal(
            Code::admission_rejected, rid,
            Rejection(kRejectOverloadedRetry, {{"admission_lane", "control_plane_batch_queue"},
                                               {"pending_bytes", std::to_string(queued_bytes_)},
                                               {"proposal_bytes", std::to_string(estimate)},
                                               {"max_pending_bytes", std::to_string(MURRE_MAX_PENDING_PROPOSAL_BYTES)},
                                               {"reason", "proposal_queue_byte_limit_exceeded"}}));
    }
    bool admitted = false;
    if (config_.admission_controller) {
        const auto decision = config_.admission_controller->AdmitOrReject({input.tenant_id, input.raft_group_id, 1});
        switch (decision) {
            case MurreAdmissionDecision::RETRYABLE_REJECT:
                ++c_.admission_rejected;
                return Refusal(Code::admission_rejected, rid, MurreAdmissionDecisionName(decision));
            case MurreAdmissionDecision::HARD_REJECT:
                ++c_.admission_hard_rejected;
                return Refusal(Code::admission_rejected, rid, MurreAdmissionDecisionName(decision));
            case MurreAdmissionDecision::ACCEPT:
                ++c_.admission_accepted;
                break;
            // A QUEUE decision goes on exactly like ACCEPT and differs only in the counter,
            // because this runtime's own queue does the waiting.
            case MurreAdmissionDecision::QUEUE:
                ++c_.admission_queued;
                break;
        }
        // From here one unit is owed. It goes back once: at completion, at a drop, or in the catch
        // block below when queueing fails.
        admitted = true;
    }
    std::uint64_t ticket = 0;
    try {
        if (config_.read_gate) {
            // A write wakes a quiesced group, and the new state is applied at once so that paused
            // heartbeats resume before the proposal needs its peers.
            NoteGateEventLocked(MurreWakeTrigger::write);
            ApplyQuiesceSchedulingLocked(config_.read_gate->State());
        }
        PendingProposal p;
        p.input = input;
        // Every later key of this proposal is made from its identity, not from its payload again.
        p.input.payload_identity = payload_identity;
        MurrePrepareProposal(p.input, false);
        p.ticket = ticket = next_ticket_++;
        p.enqueued_at = NowNanos();
        p.admitted = admitted;
        // Cleared before the proposal is visible in the queue, so nobody reads idle while one is
        // being added. The catch block works the flag out again.
        coalescer_idle_.store(false, std::memory_order_release);
        // The key was tested above under the same hold of the mutex, so a failed insert means the
        // books are broken, and the proposal is refused rather than queued twice.
        if (!pending_keys_.insert(key).second)
            throw std::runtime_error("request reservation changed while group mutex was held");
        if (!serial.empty() && !serial_keys_.insert(serial).second) {
            pending_keys_.erase(key);
            throw std::runtime_error("serial request epoch reservation changed while group mutex was held");
        }
        // The two queues must keep equal length, since sizes are looked up by position. If the
        // second push fails, the first is taken back and both reservations are released.
        try {
            queue_.push_back(std::move(p));
            queue_sizes_.push_back(estimate);
        } catch (...) {
            if (queue_sizes_.size() < queue_.size()) queue_.pop_back();
            pending_keys_.erase(key);
            if (!serial.empty()) serial_keys_.erase(serial);
            throw;
        }
        queued_bytes_ = Sat(queued_bytes_, estimate);
        // The request is live again, so an earlier drop must no longer turn its next stop into an
        // unknown outcome.
        dropped_inflight_keys_.erase(key);
    } catch (...) {
        if (admitted) {
            std::lock_guard g(config_.admission_controller->Mutex());
            config_.admission_controller->NoteCompleted({input.tenant_id, input.raft_group_id, 1});
        }
        SetCoalescerIdleLocked();
        throw;
    }
    // Counted only after the proposal is really queued, so the failure path above has nothing to
    // undo here.
    if (config_.pending_counters) config_.pending_counters->pending_proposals.fetch_add(1, std::memory_order_relaxed);
    WakeAll();
    MurreMultiRaftProposalResult r = Refusal(Code::accepted, rid, "");
    r.pending_index = ticket;
    r.applied_index = applied_index_;
    return r;
}

// Submits and then waits for the result, flushing on this thread when no worker lives. The timeout
// covers the wait alone, not a flush made here. A refusal after the submission does not prove that
// nothing was committed.
MurreMultiRaftProposalResult MurreMultiRaftGroupRuntime::SubmitAndWait(const MurreMultiRaftProposalInput& input,
                                                                       std::uint64_t timeout_ms) {
    const std::string identity = MurreProposalPayloadIdentityOf(input);
    MurreMultiRaftProposalResult submitted = SubmitIdentified(input, identity);
    // Codes 0 and 1 go on to the wait; any higher one is a refusal to be returned as it is.
    if (static_cast<std::uint8_t>(submitted.code) > 1) return submitted;
    bool worker = false;
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    {
        Lock lk(runtime_mutex_);
        worker = worker_alive_;
        adapter = config_.consensus;
    }
    if (!worker) {
        try {
            FlushAll();
        } catch (const std::exception& e) {
            return Refusal(Code::admission_rejected, input.request_id,
                           std::string("proposal flush failed: ") + e.what());
        } catch (...) {
            return Refusal(Code::admission_rejected, input.request_id, "proposal flush failed: unknown exception");
        }
    }
    // The key is built from the identity computed above, so it equals the one the proposal was
    // queued under without reading the payload again.
    MurreMultiRaftProposalResult waited =
        WaitForCompletedResult(MurreProposalRequestKey(input, identity), input.request_id, timeout_ms, submitted);
    // A write that carries data is reported as done only after the adapter's write fence lets its
    // index pass, so followers reading under a lease are taken into account first. The write is
    // already committed then, which is why a failed fence is reported as unknown. No runtime mutex
    // is held during this wait.
    if ((waited.code == Code::accepted || waited.code == Code::duplicate_request) && MurreProposalCarriesData(input) &&
        adapter && !adapter->WaitForWriteFence(waited.applied_index))
        return Refusal(Code::admission_rejected, input.request_id,
                       "proposal committed but follower read lease term fence failed; outcome unknown");
    return waited;
}

// Looks for an answer in a fixed order: recorded result, applied key, stopped group, timeout. A
// request that finished just before the group stopped therefore still gets its result. An empty
// key cannot be looked up, so the fallback is returned.
MurreMultiRaftProposalResult MurreMultiRaftGroupRuntime::WaitForCompletedResult(
    const std::string& key, const std::string& request_id, std::uint64_t timeout_ms,
    const MurreMultiRaftProposalResult& fallback) {
    if (key.empty() || request_id.empty()) return fallback;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Lock lk(runtime_mutex_);
    for (;;) {
        if (auto it = completed_.find(key); it != completed_.end()) return it->second;
        if (applied_keys_.count(key)) {
            auto r = Refusal(Code::duplicate_request, request_id, "request result evicted from bounded cache");
            r.applied_index = applied_index_;
            return r;
        }
        // A stopping group may still be draining its queue. As long as the key is pending the wait
        // goes on; it ends only when the group is stopped and the key has been dropped.
        if (!running_ && !pending_keys_.count(key)) {
            // Handed to consensus before the drop: it may still commit.
            std::string reason = "group stopped before proposal completed";
            if (dropped_inflight_keys_.count(key)) reason += "; outcome unknown";
            if (!last_worker_error_.empty()) reason += ": " + last_worker_error_;
            return Refusal(Code::group_stopped, request_id, reason);
        }
        if (wake_->cv.wait_until(lk, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            // The result may have been recorded between the timeout and the retaking of the mutex,
            // so it is looked for once more before giving up.
            if (auto it = completed_.find(key); it != completed_.end()) return it->second;
            return Refusal(Code::admission_rejected, request_id,
                           "timed out waiting for proposal completion; outcome unknown");
        }
    }
}

// Remembers that a request was applied, for longer than its result may be kept. With a limit of 2
// and keys a, b, c in that order, c pushes a out. A limit of 0 keeps nothing.
void MurreMultiRaftGroupRuntime::RecordAppliedRequestLocked(const std::string& key) {
    if (key.empty()) return;
    if (applied_keys_.insert(key).second) applied_order_.push_back(key);
    if (config_.max_applied_request_ids == 0) {
        applied_keys_.clear();
        applied_order_.clear();
        return;
    }
    while (applied_keys_.size() > config_.max_applied_request_ids && !applied_order_.empty()) {
        applied_keys_.erase(applied_order_.front());
        applied_order_.pop_front();
    }
}

void MurreMultiRaftGroupRuntime::RecordCompletedResultLocked(const std::string& key,
                                                             const MurreMultiRaftProposalResult& result) {
    if (key.empty() || result.request_id.empty()) return;
    // A second result for the same key replaces the first but keeps its place in the eviction
    // order, so the order list holds no key twice.
    auto [it, inserted] = completed_.insert_or_assign(key, result);
    if (inserted) completed_order_.push_back(key);
    if (config_.max_completed_request_results == 0) {
        completed_.clear();
        completed_order_.clear();
    } else {
        while (completed_.size() > config_.max_completed_request_results && !completed_order_.empty()) {
            completed_.erase(completed_order_.front());
            completed_order_.pop_front();
        }
    }
    // Waiters sleep on the shared wake state, so each recorded result has to wake them.
    WakeAll();
}

// Applies the new limit at once instead of at the next completion, so a test can force a result
// out and see the answer given for evicted ones.
void MurreMultiRaftGroupRuntime::SetCompletedRequestResultLimitForTesting(std::uint64_t limit) {
    Lock lk(runtime_mutex_);
    config_.max_completed_request_results = limit;
    if (limit == 0) {
        completed_.clear();
        completed_order_.clear();
        return;
    }
    while (completed_.size() > limit && !completed_order_.empty()) {
        completed_.erase(completed_order_.front());
        completed_order_.pop_front();
    }
}

// ---- batches ----

bool MurreMultiRaftGroupRuntime::PipelinedModeLocked() {
    return config_.start_proposal_worker && config_.consensus && config_.consensus->SupportsPipelinedProposals() &&
           config_.max_inflight_batches >= 2;
}

bool MurreMultiRaftGroupRuntime::PipelineFullLocked() {
    return PipelinedModeLocked() && inflight_batch_count_ >= config_.max_inflight_batches;
}

// Looks at the front batch alone, because batches complete in sequence order. A later batch that
// is ready earlier waits for the ones before it.
bool MurreMultiRaftGroupRuntime::OldestInflightReadyLocked() const {
    return !inflight_.empty() && inflight_.front().pending && inflight_.front().pending->IsReady();
}

// Says how many proposals from the head form the next batch. The first is taken whatever its size,
// so an oversized one goes alone instead of blocking the queue. Sizes 600, 300 and 200 under a
// limit of 1000 bytes give 2: the third would make 1100.
std::uint64_t MurreMultiRaftGroupRuntime::HeadBatchCountLocked() const {
    const std::uint64_t n = queue_.size(), m = lim_max_batch_size_, b = lim_max_batch_bytes_;
    if (n == 0 || m == 0) return 0;
    std::uint64_t count = 1, total = queue_sizes_[0];
    const std::uint64_t limit = std::min(m, n);
    while (total < b && count < limit) {
        const std::uint64_t sum = Sat(total, queue_sizes_[count]);
        if (sum > b) break;
        total = sum;
        ++count;
    }
    return count;
}

// Tells the coalescer that waiting cannot enlarge the batch: the count is reached, the bytes are
// reached, or the next proposal does not fit. Under 1000 bytes, sizes 600, 300, 200 are full at
// the second proposal, while 600 and 300 alone may still grow.
bool MurreMultiRaftGroupRuntime::HeadBatchFullLocked() const {
    const std::uint64_t n = queue_.size(), m = lim_max_batch_size_, b = lim_max_batch_bytes_;
    if (n >= m) return true;
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        total = Sat(total, queue_sizes_[i]);
        if (total >= b) return true;
        if (i + 1 < n && Sat(total, queue_sizes_[i + 1]) > b) return true;
    }
    return false;
}

// Cuts a batch into the proposals that consensus will see. Neighbouring entries that the plan can
// combine become one transaction batch and everything else goes singly, so the order of the queue
// is kept. Each span lists the batch positions it answers for. It runs without runtime_mutex_ and
// takes payloads out of the batch it is given.
std::vector<MurreMultiRaftGroupRuntime::ConsensusProposalSpan> MurreMultiRaftGroupRuntime::BuildConsensusProposalSpans(
    std::vector<PendingProposal>& batch) const {
    const std::size_t n = batch.size();
    std::vector<std::shared_ptr<const MurreReplicatedEntry>> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& in = batch[i].input;
        if (in.cached_entry) {
            entries[i] = in.cached_entry;
        } else if (in.payload_type == MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE) {
            // An entry that cannot be decoded stays null and travels as a plain proposal, so one
            // odd payload does not fail the batch.
            try {
                entries[i] = std::make_shared<const MurreReplicatedEntry>(MurreDecodeReplicatedEntry(in.payload));
            } catch (...) {
            }
        }
    }
    auto plan = config_.automatic_batch_plan ? config_.automatic_batch_plan : MurreAutomaticTransactionBatchPlanInUse();
    // The payload is moved out before the input is copied, so that a large one is not duplicated.
    // The batch's own copy is empty afterwards, and later request keys rest on the identity stored
    // at submission.
    auto plain = [&](std::size_t i) {
        ConsensusProposalSpan s;
        auto& input = batch[i].input;
        std::string payload = std::move(input.payload);
        s.proposal = input;
        s.proposal.payload = std::move(payload);
        s.indexes = {i};
        return s;
    };
    std::vector<ConsensusProposalSpan> spans;
    spans.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        if (!plan || !entries[i] || !plan->CanUse(*entries[i])) {
            spans.push_back(plain(i++));
            continue;
        }
        // The run grows while each neighbour shares an identity with its first entry. If the
        // entries are A, A, B, A and only the A's match, the spans cover positions 0-1, 2 and 3:
        // the last A is not moved ahead of B.
        std::size_t j = i + 1;
        while (j < n && entries[j] && plan->CanUse(*entries[j]) && plan->ShareIdentity(*entries[i], *entries[j])) ++j;
        if (j - i < 2) {
            spans.push_back(plain(i++));
            continue;
        }
        std::vector<std::string> children;
        // Copied rather than moved, because the size test below may send the same proposals singly
        // after all.
        for (std::size_t k = i; k < j; ++k) children.push_back(batch[k].input.payload);
        const auto& first = *entries[i];
        const std::string request_id = plan->RequestId(children);
        // The batch keeps its run's catalog group: a catalog group's apply target refuses entries
        // of any other.
        const std::string encoded = plan->Encode(first.group_id, first.catalog_id, first.tenant_id,
                                                 "__murre_auto_txn_batch", request_id, children, first.catalog_group);
        // A merged entry above 16 MiB is given up and its children go one by one, which needs
        // their payloads still in the batch.
        if (encoded.size() > 16777216) {
            for (std::size_t k = i; k < j; ++k) spans.push_back(plain(k));
            i = j;
            continue;
        }
        // The entry is decoded back from the encoded bytes, so the request identity and the cached
        // entry describe exactly what is proposed.
        auto merged = std::make_shared<const MurreReplicatedEntry>(MurreDecodeReplicatedEntry(encoded));
        const std::string table =
            merged->catalog_id.empty() ? "__murre_replicated_entry" : merged->catalog_id + ".__murre_replicated_entry";
        ConsensusProposalSpan s;
        s.proposal = MurreMakeReplicatedEntryRequestIdentity(*merged, table, config_.raft_group_id);
        s.proposal.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
        s.proposal.payload = encoded;
        s.proposal.payload_identity = MurreProposalPayloadIdentity(s.proposal.payload_type, encoded);
        s.proposal.cached_entry = merged;
        MurrePrepareProposal(s.proposal, false);
        // The one outcome of the merged proposal is later given to each of these positions, so
        // each original submitter gets its own answer.
        for (std::size_t k = i; k < j; ++k) s.indexes.push_back(k);
        s.auto_transaction_batch = true;
        s.child_count = j - i;
        spans.push_back(std::move(s));
        i = j;
    }
    return spans;
}

// Books the outcome of one span for every proposal in it: indexes, counters, keys, admission unit
// and result. With direct set, the proposals still stand at the head of queue_ and the caller
// removes them afterwards; otherwise they left the queue when their batch was formed.
void MurreMultiRaftGroupRuntime::CompleteSpanLocked(const ConsensusProposalSpan& span,
                                                    const MurreMultiRaftConsensusOutcome& o,
                                                    const std::vector<PendingProposal>& proposals, bool direct,
                                                    std::vector<MurreMultiRaftProposalResult>* results) {
    bool append_failed = false;
    if (o.code == Code::admission_rejected) {
        const auto rejection = MurreExtractRejection(o.message);
        append_failed = rejection.present && rejection.rejection_class == kRejectNuRaftAppendFailed;
    }
    // A proposal that did not reach the log must not raise the applied index or enter the applied
    // set, or a retry would be answered as a duplicate of something that did not happen.
    if (append_failed) {
        ++c_.append_failures;
    } else {
        applied_index_ = std::max(applied_index_, o.log_index);
        ++c_.log_appends;
        c_.applied_commands += span.indexes.size();
        // Each checksum starts from the previous one, so the value depends on the payloads and on
        // their order. Zero means no payload yet and stands for the usual FNV starting value.
        c_.apply_checksum = qm::fnv1a64_sized(span.proposal.payload,
                                              c_.apply_checksum == 0 ? qm::kFnv1a64OffsetBasis : c_.apply_checksum);
        if (span.proposal.carries_data) {
            c_.mutating_proposals += span.indexes.size();
            last_mutating_index_ = std::max(last_mutating_index_, o.log_index);
        }
    }
    ++c_.applied_spans;
    if (span.auto_transaction_batch) {
        ++c_.auto_txn_spans;
        c_.auto_txn_proposals += span.child_count;
    }
    const std::int64_t now = NowNanos();
    for (std::uint64_t index : span.indexes) {
        const PendingProposal& p = proposals[index];
        const std::string key = MurreProposalRequestKey(p.input);
        // Span positions count from the head of the queue as it was copied. Submissions append at
        // the back, so the tickets still match unless a drop emptied the queue while consensus
        // worked; then the flush fails instead of answering the wrong proposal.
        if (direct && (index >= queue_.size() || queue_[index].ticket != p.ticket))
            throw std::runtime_error("multi-raft pending proposal prefix changed during consensus apply");
        if (!append_failed) RecordAppliedRequestLocked(key);
        // Released also after a failed append, so the request and the next one of its serial key
        // can be submitted again.
        pending_keys_.erase(key);
        const std::string serial = MurreProposalSerialKey(p.input);
        if (!serial.empty()) serial_keys_.erase(serial);
        // Whole microseconds from queueing to completion: 2,500,000 ns is counted as 2500. A time
        // that is not later than the enqueue time counts as 0 instead of wrapping.
        const std::uint64_t latency = now > p.enqueued_at ? static_cast<std::uint64_t>(now - p.enqueued_at) / 1000 : 0;
        c_.latency_total = Sat(c_.latency_total, latency);
        c_.latency_max = std::max(c_.latency_max, latency);
        if (p.admitted && config_.admission_controller) {
            std::lock_guard g(config_.admission_controller->Mutex());
            config_.admission_controller->NoteCompleted({p.input.tenant_id, p.input.raft_group_id, 1});
            // The queued copy must not return the same unit again at a drop.
            if (direct && index < queue_.size()) queue_[index].admitted = false;
        }
        MurreMultiRaftProposalResult r;
        r.code = o.code;
        r.raft_group_id = config_.raft_group_id;
        r.request_id = p.input.request_id;
        r.pending_index = p.ticket;
        r.applied_index = o.log_index;
        r.outcome = o.outcome;
        r.outcome_message = o.outcome_message;
        r.reason = o.message;
        // Recorded under the submitter's own key and not the merged proposal's, because that is
        // the key the waiter looks up.
        RecordCompletedResultLocked(key, r);
        if (results) results->push_back(std::move(r));
    }
}

// Any failure in a direct flush stops the group, since it is then unknown which proposals of the
// batch took effect. The worker calls the internal form instead and has its own failure path, so a
// failure is not counted twice.
std::vector<MurreMultiRaftProposalResult> MurreMultiRaftGroupRuntime::FlushOneBatch() {
    try {
        return FlushOneBatchInternal();
    } catch (...) {
        Lock lk(runtime_mutex_);
        ++c_.append_failures;
        FailPendingFlushLocked();
        throw;
    }
}

std::vector<MurreMultiRaftProposalResult> MurreMultiRaftGroupRuntime::FlushOneBatchInternal() {
    // Held for the whole flush, also while runtime_mutex_ is released, so two flushes cannot take
    // the same head of the queue. It has to be taken first.
    std::lock_guard flush(flush_mutex_);
    Lock lk(runtime_mutex_);
    if (queue_.empty()) {
        c_.last_batch_size = 0;
        return {};
    }
    const std::uint64_t k = HeadBatchCountLocked();
    // A copy: the originals stay queued until the outcome is known, so they keep counting against
    // the limits and can be found by a drop.
    std::vector<PendingProposal> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(k));
    auto adapter = config_.consensus;
    if (!adapter) throw std::runtime_error("multi-raft group requires a consensus adapter");
    // Set before the unlock, so a stop that drops the queue during the proposal knows which
    // tickets consensus had already received.
    direct_handed_first_ = batch.front().ticket;
    direct_handed_last_ = batch.back().ticket;
    // Submitters can go on appending while the batch is encoded and replicated.
    lk.unlock();
    auto spans = BuildConsensusProposalSpans(batch);
    // Lent to consensus and given back: a payload of many MiB is not copied for it.
    std::vector<MurreMultiRaftProposalInput> proposals;
    proposals.reserve(spans.size());
    for (auto& s : spans) proposals.push_back(std::move(s.proposal));
    for (const auto& p : proposals)
        if (p.cached_entry && p.cached_entry->payload_type == MURRE_ENTRY_DYNAMIC_GROUP_RESIDENCY) {
            runtime_test_hooks::RunResidencyProposalHold();
            break;
        }
    const auto outcomes = adapter->Propose(proposals);
    // The payloads go back into their spans, because CompleteSpanLocked still needs them for the
    // checksum.
    for (std::size_t i = 0; i < spans.size(); ++i) spans[i].proposal = std::move(proposals[i]);
    // Outcomes are matched to spans by position, so both the number and each request id are
    // checked before anything is booked.
    if (outcomes.size() != spans.size())
        throw std::runtime_error("multi-raft consensus adapter applied an unexpected batch size");
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (outcomes[i].request_id != spans[i].proposal.request_id)
            throw std::runtime_error("multi-raft consensus adapter applied proposals out of order");
    lk.lock();
    std::vector<MurreMultiRaftProposalResult> results;
    results.reserve(k);
    for (std::size_t i = 0; i < spans.size(); ++i) CompleteSpanLocked(spans[i], outcomes[i], batch, true, &results);
    // Removed only after every span was booked, since booking compares queue positions. The byte
    // total is lowered by at most what it holds, so it cannot wrap.
    for (std::uint64_t i = 0; i < k; ++i) {
        queued_bytes_ -= std::min(queued_bytes_, queue_sizes_.front());
        queue_.pop_front();
        queue_sizes_.pop_front();
    }
    direct_handed_first_ = direct_handed_last_ = 0;
    SetCoalescerIdleLocked();
    if (k > 0 && config_.pending_counters)
        config_.pending_counters->pending_proposals.fetch_sub(k, std::memory_order_relaxed);
    ++c_.committed_batches;
    c_.last_batch_size = k;
    c_.max_batch_size = std::max(c_.max_batch_size, k);
    return results;
}

// Starts a batch without waiting for its outcome. The proposals are copied, because the spans keep
// theirs until completion, when the request ids are compared and the payload enters the checksum.
void MurreMultiRaftGroupRuntime::SubmitConsensusBatch(InflightConsensusBatch& batch) {
    auto adapter = config_.consensus;
    if (!adapter) throw std::runtime_error("multi-raft consensus pipeline requires a consensus adapter");
    batch.spans = BuildConsensusProposalSpans(batch.proposals);
    std::vector<MurreMultiRaftProposalInput> proposals;
    proposals.reserve(batch.spans.size());
    for (const auto& s : batch.spans) proposals.push_back(s.proposal);
    for (const auto& p : proposals)
        if (p.cached_entry && p.cached_entry->payload_type == MURRE_ENTRY_DYNAMIC_GROUP_RESIDENCY) {
            runtime_test_hooks::RunResidencyProposalHold();
            break;
        }
    batch.pending.reset();
    batch.pending = adapter->BeginPropose(proposals);
    if (!batch.pending) throw std::runtime_error("multi-raft consensus pipeline returned a null pending result");
    // The callback may run after this runtime is gone, so it holds the wake state weakly and does
    // nothing once that has ended. It touches no other member of the runtime.
    std::weak_ptr<WakeState> weak = wake_;
    batch.pending->OnReady([weak] {
        if (auto wake = weak.lock()) wake->Pulse();
    });
}

// Books a finished batch and returns false when there is nothing to book yet. The worker calls it
// without runtime_mutex_. An outcome that does not fit the batch throws, which ends the worker and
// stops the group.
bool MurreMultiRaftGroupRuntime::TryCompleteConsensusBatch(InflightConsensusBatch& batch) {
    if (!batch.pending || !batch.pending->IsReady()) return false;
    const auto outcomes = batch.pending->Results();
    if (outcomes.size() != batch.spans.size())
        throw std::runtime_error("multi-raft consensus pipeline applied an unexpected batch size");
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        if (outcomes[i].request_id != batch.spans[i].proposal.request_id)
            throw std::runtime_error("multi-raft consensus pipeline applied proposals out of order");
    Lock lk(runtime_mutex_);
    // Batches must be booked in the order they were formed, so that results and the checksum
    // follow the log. If 5 is due, batch 6 is an error.
    if (batch.sequence != next_sequence_to_complete_)
        throw std::runtime_error("multi-raft consensus pipeline completed batches out of order");
    // A drop erases this entry and answers the waiters. Finding none means the batch was already
    // settled elsewhere, so booking it again would count it twice.
    auto acc = inflight_accounting_.find(batch.sequence);
    if (acc == inflight_accounting_.end())
        throw std::runtime_error("multi-raft consensus pipeline lost in-flight accounting");
    for (std::size_t i = 0; i < batch.spans.size(); ++i)
        CompleteSpanLocked(batch.spans[i], outcomes[i], batch.proposals, false, nullptr);
    const std::uint64_t size = batch.proposals.size();
    inflight_proposal_count_ -= std::min(inflight_proposal_count_, size);
    if (size > 0 && config_.pending_counters)
        config_.pending_counters->pending_proposals.fetch_sub(size, std::memory_order_relaxed);
    if (inflight_batch_count_ > 0) --inflight_batch_count_;
    // Erased after the spans returned their admission units. A drop before this point finds the
    // proposals here; one after it finds nothing left to release.
    inflight_accounting_.erase(acc);
    SetCoalescerIdleLocked();
    ++c_.committed_batches;
    c_.last_batch_size = size;
    c_.max_batch_size = std::max(c_.max_batch_size, size);
    ++next_sequence_to_complete_;
    WakeAll();
    return true;
}

void MurreMultiRaftGroupRuntime::CoalesceLocked(Lock& lk) {
    // Every wake-up re-evaluates, so a window changed meanwhile (or set to 0) takes effect. A lone
    // proposal with nothing in flight goes at once: waiting for company that is not coming would
    // only delay it. The window counts from the oldest proposal, so one that queued behind a
    // slower batch waits no more.
    for (;;) {
        const auto seen = wake_->pulses.load();
        if (queue_.empty()) return;
        const auto& oldest = queue_.front();
        // Others in flight count as company even for a lone proposal, since more may arrive before
        // they finish. Without them the queue needs a second proposal and an oldest one of a kind
        // that can be combined.
        const bool company = inflight_batch_count_ > 0 ||
                             (queue_.size() > 1 && (oldest.input.coalescible || oldest.input.auto_batchable));
        const bool wait = inflight_batch_count_ < config_.max_inflight_batches && !HeadBatchFullLocked() &&
                          config_.coalescing_window_us > 0 && company;
        // A finished batch at the front also ends the wait, because completing it answers waiters
        // and is worth more than a fuller batch.
        if (!wait || stop_requested_ || PipelineFullLocked() || (PipelinedModeLocked() && OldestInflightReadyLocked()))
            return;
        // The window is clamped before it is multiplied, so a huge setting cannot overflow the
        // signed nanoseconds. The default 5000 µs becomes 5,000,000 ns; a proposal that has
        // already queued for 2 ms waits at most 3 ms more.
        const std::int64_t window_ns =
            static_cast<std::int64_t>(std::min<std::uint64_t>(config_.coalescing_window_us, INT64_MAX / 2000) * 1000);
        const std::int64_t deadline = oldest.enqueued_at + window_ns;
        const std::int64_t now = NowNanos();
        if (now >= deadline) return;
        const auto left = std::chrono::nanoseconds(deadline - now);
        WorkerWaitLocked(lk, seen, std::min<std::chrono::nanoseconds>(left, kWorkerWaitBound));
    }
}

// Each pass picks one job under the mutex, completing, flushing or submitting, and does it with
// the mutex released. Finished batches come before new ones, which frees room in the pipeline.
// After a stop request a direct queue is flushed until the deadline, while a pipeline books what
// is ready and drops the rest.
void MurreMultiRaftGroupRuntime::ProposalWorkerMain() {
    try {
        for (;;) {
            Lock lk(runtime_mutex_);
            while (!stop_requested_) {
                const auto seen = wake_->pulses.load();
                // A full pipeline is no reason to wake for queued proposals, since nothing could
                // be submitted. Room appears when the oldest batch completes, and that is the
                // other half of the test.
                const bool work = PipelinedModeLocked()
                                      ? (OldestInflightReadyLocked() || (!queue_.empty() && !PipelineFullLocked()))
                                      : !queue_.empty();
                if (work) break;
                WorkerWaitLocked(lk, seen, kWorkerWaitBound);
            }
            bool pipelined = PipelinedModeLocked();
            if (stop_requested_) {
                if (!pipelined) {
                    if (queue_.empty()) break;
                    if (NowNanos() >= stop_deadline_) {
                        DropUnresolvedWorkForStopLocked();
                        break;
                    }
                } else if (inflight_.empty()) {
                    if (!queue_.empty()) DropUnresolvedWorkForStopLocked();
                    break;
                }
            }
            enum class Work { none, complete, flush, submit } work = Work::none;
            InflightConsensusBatch batch;
            if (pipelined) {
                // Moved out of inflight_ under the mutex, while its entry in inflight_accounting_
                // stays. A drop during the booking can thus still find its proposals.
                if (OldestInflightReadyLocked()) {
                    batch = std::move(inflight_.front());
                    inflight_.pop_front();
                    work = Work::complete;
                } else if (stop_requested_) {
                    DropUnresolvedWorkForStopLocked();
                    break;
                }
            }
            if (work == Work::none) {
                if (queue_.empty() || PipelineFullLocked()) continue;
                if (!stop_requested_) CoalesceLocked(lk);
                // CoalesceLocked may have released the mutex, so the mode, the stop request, the
                // queue and the room in the pipeline are all looked at again.
                pipelined = PipelinedModeLocked();
                if (stop_requested_) {
                    if (pipelined) {
                        DropUnresolvedWorkForStopLocked();
                        break;
                    }
                    if (queue_.empty()) break;
                    if (NowNanos() >= stop_deadline_) {
                        DropUnresolvedWorkForStopLocked();
                        break;
                    }
                    work = Work::flush;
                } else {
                    if (queue_.empty() || PipelineFullLocked()) continue;
                    if (!pipelined) {
                        work = Work::flush;
                    } else {
                        const std::uint64_t k = HeadBatchCountLocked();
                        batch.sequence = next_batch_sequence_++;
                        for (std::uint64_t i = 0; i < k; ++i) {
                            batch.proposals.push_back(std::move(queue_.front()));
                            queued_bytes_ -= std::min(queued_bytes_, queue_sizes_.front());
                            queue_.pop_front();
                            queue_sizes_.pop_front();
                        }
                        // A second copy of the proposals stays under the mutex while the worker
                        // carries the batch outside it, so a drop can release the units and
                        // remember the keys.
                        inflight_accounting_[batch.sequence] = batch.proposals;
                        ++inflight_batch_count_;
                        // The proposals move from one count to the other. With 10 queued and a
                        // batch of 4, it becomes 6 queued and 4 in flight, so the sum tested
                        // against the pending limit does not change.
                        inflight_proposal_count_ = Sat(inflight_proposal_count_, k);
                        SetCoalescerIdleLocked();
                        work = Work::submit;
                    }
                }
            }
            ++c_.worker_passes;
            lk.unlock();
            switch (work) {
                case Work::complete:
                    TryCompleteConsensusBatch(batch);
                    break;
                case Work::flush:
                    FlushOneBatchInternal();
                    break;
                case Work::submit: {
                    SubmitConsensusBatch(batch);
                    lk.lock();
                    // A drop that ran meanwhile already answered this batch's waiters.
                    if (inflight_accounting_.count(batch.sequence)) inflight_.push_back(std::move(batch));
                    WakeAll();
                    break;
                }
                case Work::none:
                    break;
            }
        }
    } catch (const std::exception& e) {
        // An exception ends this thread for good, so the group is marked stopped with the message;
        // a stop and a new start are needed for another worker.
        MarkWorkerFailure(e.what());
    } catch (...) {
        MarkWorkerFailure("unknown proposal worker failure");
    }
    Lock lk(runtime_mutex_);
    // The last act under the mutex. Once it is false, Start may join the thread while holding the
    // mutex, because the worker does not need it any more.
    worker_alive_ = false;
}

// Runs on the worker's own thread, so it cannot use StopAndReportTeardown, which joins that
// thread. It drops the work and stops the adapter; releasing the other dependencies is left to a
// later stop. The adapter is stopped outside the mutex.
void MurreMultiRaftGroupRuntime::MarkWorkerFailure(const std::string& message) {
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    {
        Lock lk(runtime_mutex_);
        adapter = config_.consensus;
        ++c_.append_failures;
        ++c_.worker_failures;
        // Set under the same hold that drops the work, so a waiter that wakes to a stopped group
        // finds this text for its reason.
        last_worker_error_ = message.empty() ? "unknown proposal worker failure" : message;
        FailPendingFlushLocked();
    }
    if (adapter) {
        try {
            adapter->Stop();
        } catch (...) {
        }
    }
}

// The wake-up makes a worker that is already coalescing work out its deadline again, so a shorter
// window also applies to the batch being gathered.
void MurreMultiRaftGroupRuntime::SetCoalescingWindow(std::uint64_t window_us) {
    Lock lk(runtime_mutex_);
    config_.coalescing_window_us = window_us;
    lim_max_batch_size_ = config_.max_batch_size;
    lim_max_batch_bytes_ = config_.max_batch_bytes;
    lim_max_pending_proposals_ = config_.max_pending_proposals;
    lim_coalescing_window_us_ = config_.coalescing_window_us;
    lim_max_inflight_batches_ = config_.max_inflight_batches;
    WakeAll();
}

// Checks all knobs before changing anything, so a throw leaves the group as it was. The result
// tells the caller which knobs had an effect here, because the worker, the pipeline and the log
// engine may each be absent.
MurreRuntimeTuningApplication MurreMultiRaftGroupRuntime::ApplyRuntimeTuningKnobs(const MurreTuningKnobs& knobs) {
    if (knobs.batch_size == 0) throw std::invalid_argument("tuning batch_size must be greater than zero");
    if (knobs.pipeline_depth == 0) throw std::invalid_argument("tuning pipeline_depth must be greater than zero");
    if (knobs.group_commit_window_us == 0)
        throw std::invalid_argument("tuning group_commit_window_us must be greater than zero");
    MurreRuntimeTuningApplication r;
    r.enabled = true;
    r.groups_changed = 1;
    r.batch_size_consumed = true;
    Lock lk(runtime_mutex_);
    config_.max_batch_size = knobs.batch_size;
    if (config_.start_proposal_worker) {
        // Only a live worker coalesces, so without one the window is left alone and not reported
        // as used.
        if (worker_alive_) {
            config_.coalescing_window_us = knobs.coalescing_window_us;
            r.coalescing_window_consumed = true;
        }
        if (config_.consensus && config_.consensus->SupportsPipelinedProposals()) {
            config_.max_inflight_batches = knobs.pipeline_depth;
            r.pipeline_depth_consumed = true;
        }
    }
    if (config_.log_engine) {
        config_.log_engine->SetGroupCommitWindowMicros(knobs.group_commit_window_us);
        // The value is read back instead of assumed, so an engine that keeps a different window is
        // reported as not having taken this one.
        r.group_commit_window_consumed = config_.log_engine->GroupCommitWindowMicros() == knobs.group_commit_window_us;
    }
    lim_max_batch_size_ = config_.max_batch_size;
    lim_max_batch_bytes_ = config_.max_batch_bytes;
    lim_max_pending_proposals_ = config_.max_pending_proposals;
    lim_coalescing_window_us_ = config_.coalescing_window_us;
    lim_max_inflight_batches_ = config_.max_inflight_batches;
    if (r.pipeline_depth_consumed)
        r.consumed = r.group_commit_window_consumed ? "batch_size,coalescing_window,pipeline_depth,group_commit_window"
                                                    : "batch_size,coalescing_window,pipeline_depth";
    else if (r.coalescing_window_consumed)
        r.consumed = r.group_commit_window_consumed ? "batch_size,coalescing_window,group_commit_window"
                                                    : "batch_size,coalescing_window";
    else
        r.consumed = r.group_commit_window_consumed ? "batch_size,group_commit_window" : "batch_size";
    WakeAll();
    return r;
}

// ---- quiesce and hibernation ----

void MurreMultiRaftGroupRuntime::ApplyQuiesceSchedulingLocked(MurreQuiesceState state) {
    const bool quiesced = state == MurreQuiesceState::quiesced;
    quiesced_for_reads_.store(quiesced, std::memory_order_release);
    bool pause = false;
    if (quiesced) {
        WithdrawFollowerLeaseLocked();
        Refuse(MurreFollowerReadLeaseRefusalCode::quiesced);
        pause = MurreUnsafeHeartbeatPauseEnabled();
    }
    // Every accepted write lands here; only a change of the pause reaches the adapter and
    // the transport (a start forgets what was told, so a restarted group tells them again).
    const int wanted = pause ? 1 : 0;
    if (heartbeat_pause_told_ == wanted) return;
    heartbeat_pause_told_ = wanted;
    if (config_.consensus) config_.consensus->SetHeartbeatPause(pause);
    if (config_.transport) {
        // The call is made under the mutex and on the submission path, so a transport error is
        // swallowed here and does not refuse the write.
        try {
            config_.transport->SetGroupHeartbeatsActive(config_.raft_group_id, !pause);
        } catch (...) {
        }
    }
}

// Moves the quiesce state on by one tick and applies the result. A stopped group, or one with
// queued proposals, keeps its state. Callers may pass any tick, since NextGateTimeLocked keeps the
// gate's time rising.
MurreQuiesceState MurreMultiRaftGroupRuntime::EvaluateQuiesce(std::uint64_t tick) {
    Lock lk(runtime_mutex_);
    if (!config_.read_gate) return MurreQuiesceState::active;
    auto& gate = *config_.read_gate;
    const std::uint64_t activity = LockFreeReadActivity();
    // Lock-free reads do not touch the gate, so they are reported here together. A count going
    // from 10 to 13 becomes one read event, which is enough to show that the group was used since
    // the last tick.
    if (activity != lock_free_read_activity_seen_) {
        const std::uint64_t before = gate.WakeCount();
        gate.NoteEvent(MurreWakeTrigger::read, NextGateTimeLocked(tick));
        c_.runtime_wakes += gate.WakeCount() - before;
        lock_free_read_activity_seen_ = activity;
    }
    MurreQuiesceState result;
    if (!running_ || !queue_.empty()) {
        result = gate.State();
    } else {
        const std::uint64_t time = NextGateTimeLocked(tick);
        result = gate.EvaluateQuiesce(time, true);
        // The wake is finished within the same evaluation and at the same time value, so a caller
        // need not tick again for it.
        if (result == MurreQuiesceState::waking) result = gate.FinishWake(time);
    }
    ApplyQuiesceSchedulingLocked(result);
    return result;
}

// Stops a quiesced group and gives back its residency slot until it is started again. It has to
// hold that the group runs, has no work and is not quarantined. Once the group is marked, a failed
// teardown leaves hibernation_pending_ set, and the next call goes straight on with the teardown.
bool MurreMultiRaftGroupRuntime::HibernateIfIdle(std::string& reason) {
    std::lock_guard life(lifecycle_mutex_);
    {
        Lock lk(runtime_mutex_);
        if (hibernated_.load() && !running_ && !hibernation_pending_ && !teardown_incomplete_) return true;
        if (!(hibernation_pending_ && !running_)) {
            if (!running_) {
                reason = "group is stopped for a non-hibernation lifecycle reason";
                return false;
            }
            // Hibernation must not hide a quarantine, as a hibernated group would look like one
            // that can simply be woken.
            if (QuarantinedLocked()) {
                reason = "safety-quarantined group cannot be reclassified as hibernated";
                return false;
            }
            if (WorkInFlightLocked()) {
                reason = "hibernate deferred while group has in-flight work";
                return false;
            }
            if (!config_.read_gate || config_.read_gate->State() != MurreQuiesceState::quiesced) {
                reason = "hibernate deferred until group is quiesced";
                return false;
            }
            // The last test, because it is the one with an effect: on success the listener is
            // already stopped, so no later check may turn the hibernation down.
            if (config_.consensus && !config_.consensus->TryStopListenerIfIdle()) {
                reason = "hibernate deferred while group has in-flight raft RPCs";
                return false;
            }
            runtime_test_hooks::RunHibernationHold(config_.raft_group_id);
            running_ = false;
            PublishLocked(State::stopped);
            lock_free_reads_enabled_.store(false, std::memory_order_release);
            WithdrawFollowerLeaseLocked();
            hibernation_pending_ = true;
        }
    }
    if (!StopAndReportTeardown()) {
        reason = "hibernate teardown incomplete; retry required";
        return false;
    }
    Lock lk(runtime_mutex_);
    // The point of hibernating is to free these resources, so the group is not called hibernated
    // while one is still held.
    if (holds_residency_slot_ || teardown_incomplete_ || log_engine_attached_) {
        reason = "hibernate teardown retained resident dependencies";
        return false;
    }
    // The request caches go with the group to free their memory. A repeat that arrives after the
    // reactivation is therefore not answered from them.
    applied_keys_.clear();
    applied_order_.clear();
    completed_.clear();
    completed_order_.clear();
    if (!hibernated_.exchange(true)) ++hibernation_count_;
    hibernation_pending_ = false;
    return true;
}

// ---- status and accessors ----

MurreMultiRaftGroupStatus MurreMultiRaftGroupRuntime::Status() {
    Lock lk(runtime_mutex_);
    MurreMultiRaftGroupStatus s;
    auto* adapter = config_.consensus.get();
    const bool adapter_runs = !adapter || adapter->IsRunning();
    s.raft_group_id = config_.raft_group_id;
    s.state = running_ && adapter_runs ? MurreMultiRaftGroupState::running : MurreMultiRaftGroupState::stopped;
    // A group whose teardown failed still counts as resident, because it may hold resources
    // although it is stopped. Without an admission object there is no slot to go by, so running
    // decides.
    s.resident = teardown_incomplete_ || holds_residency_slot_ ||
                 (s.state == MurreMultiRaftGroupState::running && !config_.resident_admission);
    s.log_engine_attached = log_engine_attached_;
    s.hibernated = hibernated_.load();
    s.hibernation_count = hibernation_count_;
    s.reactivation_count = reactivation_count_;
    s.last_activity_tick = config_.read_gate ? config_.read_gate->LastActivity() : 0;
    s.leader_raft_id = adapter && adapter_runs ? adapter->PublishedLeaderId() : -1;
    s.is_leader = s.leader_raft_id == static_cast<std::int64_t>(config_.local_raft_id);
    s.local_node_id = config_.local_node_id;
    s.local_raft_id = config_.local_raft_id;
    if (adapter && adapter_runs) {
        try {
            s.peers = adapter->CommittedPeers();
        } catch (...) {
            s.peers.clear();
        }
    }
    // The configured peers stand in when the adapter is stopped, failed to answer or knows no
    // members yet.
    if (s.peers.empty()) s.peers = config_.peers;
    s.transport = config_.transport;
    s.log_engine = config_.log_engine;
    s.apply_target = config_.apply_target;
    s.consensus = config_.consensus;
    s.read_gate = config_.read_gate;
    s.admission_controller = config_.admission_controller;
    s.pending_counters = config_.pending_counters;
    s.resident_admission = config_.resident_admission;
    s.membership_fence = config_.membership_fence;
    s.snapshot_executor = config_.snapshot_executor;
    if (config_.snapshot_executor) {
        const MurreSnapshotExecutorCounters e = config_.snapshot_executor->Counters();
        s.snapshot_exports_active = e.active;
        s.snapshot_exports_queued = e.queued;
        s.snapshot_exports_peak_active = e.peak_active;
        s.snapshot_exports_peak_queued = e.peak_queued;
        s.snapshot_exports_submitted = e.submitted;
        s.snapshot_exports_rejected = e.rejected;
    }
    s.apply_target_ref = config_.apply_target_ref;
    s.transport_optional = config_.transport_optional;
    s.log_engine_optional = config_.log_engine_optional;
    s.apply_target_ref_optional = config_.apply_target_ref_optional;
    s.configured_max_batch_size = config_.max_batch_size;
    s.configured_max_batch_bytes = config_.max_batch_bytes;
    s.configured_max_pending_proposals = config_.max_pending_proposals;
    s.configured_max_completed_request_results = config_.max_completed_request_results;
    s.configured_max_applied_request_ids = config_.max_applied_request_ids;
    s.configured_coalescing_window_us = config_.coalescing_window_us;
    s.configured_max_inflight_batches = config_.max_inflight_batches;
    s.pending_count = Sat(queue_.size(), inflight_proposal_count_);
    s.pending_bytes = queued_bytes_;
    if (!queue_.empty()) {
        const std::int64_t age = NowNanos() - queue_.front().enqueued_at;
        s.pending_oldest_age_micros = age > 0 ? static_cast<std::uint64_t>(age) / 1000 : 0;
    }
    s.inflight_batch_count = inflight_batch_count_;
    // The runtime's index and the target's are advanced by different steps, so the larger one is
    // reported.
    s.data_applied_index = applied_index_;
    s.last_mutating_applied_index = last_mutating_index_;
    if (config_.apply_target) {
        s.data_applied_index = std::max(s.data_applied_index, config_.apply_target->AppliedIndex());
        s.last_mutating_applied_index =
            std::max(s.last_mutating_applied_index, config_.apply_target->DataAppliedIndex());
        s.apply_target_counter_a = config_.apply_target->AuxiliaryCounterA();
        s.apply_target_counter_c = config_.apply_target->AuxiliaryCounterC();
        s.apply_target_text = config_.apply_target->AuxiliaryText();
    }
    if (adapter && adapter_runs) {
        s.commit_index = adapter->CommitIndex();
        const auto p = adapter->ConsensusStatus();
        s.current_term = p.term;
        s.applied_index = p.state_machine_commit_index;
        s.leader_bootstrap_index = p.leader_bootstrap_index;
        s.last_log_term = p.last_log_term;
        s.min_peer_match_index = p.min_peer_match_index;
        s.max_peer_match_index = p.max_peer_match_index;
        s.max_peer_response_age_micros = p.max_peer_response_age_micros;
    }
    s.applied_request_count = applied_keys_.size();
    s.committed_batch_count = c_.committed_batches;
    s.log_append_count = c_.log_appends;
    s.apply_count = c_.applied_commands;
    s.apply_checksum = c_.apply_checksum;
    if (adapter) {
        // An adapter that counts applied commands also sees those proposed elsewhere. The larger
        // count wins, but its checksum replaces the runtime's outright, since two checksums cannot
        // be combined.
        if (const std::uint64_t n = adapter->AppliedCommandCount(); n != 0) {
            s.apply_count = std::max(s.apply_count, n);
            s.apply_checksum = adapter->AppliedCommandChecksum();
        }
        s.lease_issuer = adapter->FollowerReadLeaseIssuerStatus();
        s.heartbeats_paused = adapter->HeartbeatPaused();
    }
    s.mutating_proposal_count = c_.mutating_proposals;
    s.duplicate_request_count = c_.duplicates;
    s.completed_request_result_count = completed_.size();
    s.stopped_reject_count = c_.stopped_rejects;
    s.invalid_command_reject_count = c_.invalid_rejects;
    s.last_batch_size = c_.last_batch_size;
    s.max_batch_size_observed = c_.max_batch_size;
    s.proposal_latency_total_micros = c_.latency_total;
    s.max_proposal_latency_micros = c_.latency_max;
    s.applied_span_count = c_.applied_spans;
    s.append_failure_count = c_.append_failures;
    s.auto_transaction_span_count = c_.auto_txn_spans;
    s.auto_transaction_proposal_count = c_.auto_txn_proposals;
    s.worker_pass_count = c_.worker_passes;
    s.async_worker_failure_count = c_.worker_failures;
    s.last_worker_error = last_worker_error_;
    s.admission_accept_count = c_.admission_accepted;
    s.admission_queue_count = c_.admission_queued;
    s.admission_reject_count = c_.admission_rejected;
    s.admission_hard_reject_count = c_.admission_hard_rejected;
    s.runtime_wake_count = c_.runtime_wakes;
    s.follower_read_lease_grants_received = lease_grants_received_.load();
    s.follower_read_lease_local_serves = static_cast<std::uint64_t>(lease_local_serves_.Sum());
    s.follower_read_lease_fallbacks = lease_fallbacks_.load();
    s.follower_read_lease_last_refusal = MurreFollowerReadLeaseRefusalName(LastFollowerLeaseRefusal());
    s.quiesce_state = config_.read_gate ? config_.read_gate->State() : MurreQuiesceState::active;
    s.quarantine = quarantine_;
    // The log engine is asked only when this runtime has no record of its own; an own record also
    // covers the time after detaching.
    if (!s.quarantine.quarantined && log_engine_attached_ && config_.log_engine)
        s.quarantine = config_.log_engine->GroupQuarantine(config_.raft_group_id);
    if (s.quarantine.kind == "apply_failure") {
        s.apply_failure_occurrences = s.quarantine.failure_count;
        s.apply_failure_index = s.quarantine.first_index;
        s.apply_failure_reason = s.quarantine.reason;
    }
    s.teardown_incomplete = teardown_incomplete_;
    return s;
}

bool MurreMultiRaftGroupRuntime::IsLeader() {
    Lock lk(runtime_mutex_);
    return config_.consensus && config_.consensus->IsLeader();
}

std::int64_t MurreMultiRaftGroupRuntime::LeaderId() {
    Lock lk(runtime_mutex_);
    return config_.consensus ? config_.consensus->LeaderId() : -1;
}

// Reads the pointer fixed at construction, so a caller does not wait for runtime_mutex_. -1 stands
// for no known leader.
std::int64_t MurreMultiRaftGroupRuntime::PublishedLeaderId() {
    return fence_consensus_ ? fence_consensus_->PublishedLeaderId() : -1;
}

// Taken without runtime_mutex_ for the same reason; 0 without an adapter.
std::uint64_t MurreMultiRaftGroupRuntime::CommitIndexForFence() {
    return fence_consensus_ ? fence_consensus_->CommitIndex() : 0;
}

std::uint64_t MurreMultiRaftGroupRuntime::AppliedIndexForFence() {
    return fence_consensus_ ? fence_consensus_->AppliedIndex() : 0;
}

// Narrower than QuarantinedLocked: a group stopped by a failed log recovery is quarantined but
// gives false here, because its apply did not fail.
bool MurreMultiRaftGroupRuntime::ApplyQuarantined() {
    Lock lk(runtime_mutex_);
    if (quarantine_.quarantined && quarantine_.kind == "apply_failure") return true;
    return config_.consensus && config_.consensus->ApplyQuarantineLatched();
}

bool MurreMultiRaftGroupRuntime::YieldLeadership() {
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    {
        Lock lk(runtime_mutex_);
        adapter = config_.consensus;
        // The leases are withdrawn before leadership is given up, so this node does not go on
        // serving reads under them while another leader takes writes. They stay withdrawn even if
        // the adapter then declines.
        WithdrawFollowerLeaseLocked();
        if (config_.read_gate) {
            MurreGroupLease empty;
            empty.term = leader_lease_term_;
            config_.read_gate->SetLease(empty, NextGateTimeLocked(0));
            NoteGateEventLocked(MurreWakeTrigger::configuration_change);
        }
    }
    return adapter && adapter->YieldLeadership();
}

MurreMultiRaftPeer MurreMultiRaftGroupRuntime::PeerForRaftId(std::uint64_t raft_id) {
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    {
        Lock lk(runtime_mutex_);
        adapter = config_.consensus;
    }
    if (adapter)
        if (auto index = adapter->CommittedPeerIndex())
            if (const auto* p = index->ByRaftId(raft_id)) return *p;
    // An unknown id gives a default peer, so callers have to test its fields before using it.
    return {};
}

// ---- membership and preferred leadership ----

// The adapter is set at construction and never replaced, so it is read without runtime_mutex_:
// membership steps call this while they hold the lifecycle fence, which an apply takes under
// its own locks.
std::shared_ptr<MurreMultiRaftConsensusAdapter> MurreMultiRaftGroupRuntime::ConsensusForRegistry() {
    return config_.consensus;
}

// A snapshot for deciding about a leadership transfer. The generation and the fence word are the
// values that RequestPreferredLeadershipIfCurrent compares again, so a decision made on an old
// picture is turned down there.
MurrePreferredLeadershipObservation MurreMultiRaftGroupRuntime::PreferredLeadershipObservation() {
    Lock lk(runtime_mutex_);
    MurrePreferredLeadershipObservation o;
    o.available = true;
    o.local_raft_id = config_.local_raft_id;
    o.lifecycle_generation = publication_->Generation();
    o.membership_fence_word = config_.membership_fence ? config_.membership_fence->Load() : 0;
    o.running = config_.consensus && config_.consensus->IsRunning() && running_;
    o.is_resident = !hibernated_.load(std::memory_order_acquire) &&
                    (holds_residency_slot_ || (o.running && !config_.resident_admission));
    o.quarantined = QuarantinedLocked();
    o.no_work_in_flight = !WorkInFlightLocked();
    if (o.running && !o.quarantined) {
        o.leader_raft_id = config_.consensus->LeaderId();
        // The peers are optional: if the adapter cannot give them, the pointer stays null and the
        // rest of the observation still counts.
        try {
            o.committed_peers = config_.consensus->CommittedPeerIndex();
        } catch (...) {
            o.committed_peers.reset();
        }
    }
    return o;
}

// Hands leadership to the target only if nothing changed since the observation. fence_changed asks
// for a new observation, refused means the group is busy or unfit right now, and converged means
// the target already leads.
MurrePreferredLeadershipRequestResult MurreMultiRaftGroupRuntime::RequestPreferredLeadershipIfCurrent(
    const MurrePreferredLeadershipFence& f) {
    using R = MurrePreferredLeadershipRequestResult;
    if (!config_.membership_fence) return R::fence_changed;
    // The fence's mutex comes before runtime_mutex_; taking them the other way round could
    // deadlock with this call.
    std::lock_guard fence(config_.membership_fence->Mutex());
    Lock lk(runtime_mutex_);
    auto* adapter = config_.consensus.get();
    if (!adapter || !running_ || !adapter->IsRunning() || hibernated_.load() || !queue_.empty() ||
        !pending_keys_.empty() || !inflight_.empty() || !inflight_accounting_.empty() || inflight_batch_count_ ||
        inflight_proposal_count_)
        return R::refused;
    // Reads since the last EvaluateQuiesce count as activity. Zero for the target or the
    // generation means a fence that was not filled in.
    if (LockFreeReadActivity() != lock_free_read_activity_seen_ || f.target_raft_id == 0 || f.lifecycle_generation == 0)
        return R::refused;
    const std::uint64_t word = config_.membership_fence->Load();
    // The word must be the observed one and have its active bit clear. If 6 was observed, 7 is a
    // change in progress and 8 one that has already finished; both are turned down.
    if (publication_->Generation() != f.lifecycle_generation || (word & 1) || word != f.membership_fence_word)
        return R::fence_changed;
    if (QuarantinedLocked()) return R::refused;
    std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> index;
    try {
        index = adapter->CommittedPeerIndex();
    } catch (...) {
        return R::refused;
    }
    const MurreMultiRaftPeer* target = index ? index->ByRaftId(f.target_raft_id) : nullptr;
    // The target has to be a voter in the very membership that was observed, because a learner
    // cannot lead.
    if (!index || index->membership_config_index != f.membership_config_index || !target || target->learner)
        return R::fence_changed;
    const std::int64_t leader = adapter->LeaderId();
    // Tested before this node's own leadership: after a transfer has worked, this node no longer
    // leads, and that would otherwise be reported as a changed fence.
    if (leader == static_cast<std::int64_t>(f.target_raft_id)) return R::converged;
    if (leader != static_cast<std::int64_t>(config_.local_raft_id) || !adapter->IsLeader()) return R::fence_changed;
    if (!adapter->CanTransferLeadership(f.target_raft_id)) return R::target_unavailable;
    try {
        return adapter->TransferLeadership(f.target_raft_id) ? R::accepted : R::refused;
    } catch (...) {
        return R::refused;
    }
}

// ---- membership ----

std::vector<MurreMultiRaftPeer> MurreMultiRaftGroupRuntime::CommittedPeers() {
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    std::vector<MurreMultiRaftPeer> own;
    {
        Lock lk(runtime_mutex_);
        adapter = config_.consensus;
        own = config_.peers;
    }
    if (adapter) {
        auto committed = adapter->CommittedPeers();
        if (!committed.empty()) return committed;
    }
    return own;
}

// Takes back both kinds of lease before the members change, because a lease was granted under the
// old membership. It returns the list the edit starts from, preferring the committed one. Leases
// are not restored if the change fails.
std::vector<MurreMultiRaftPeer> MurreMultiRaftGroupRuntime::PrepareMembershipChangeLocked() {
    WithdrawFollowerLeaseLocked();
    if (config_.read_gate) {
        MurreGroupLease lease;
        lease.term = leader_lease_term_;
        config_.read_gate->SetLease(lease, NextGateTimeLocked(0));
        NoteGateEventLocked(MurreWakeTrigger::configuration_change);
    }
    if (config_.consensus) {
        auto committed = config_.consensus->CommittedPeers();
        if (!committed.empty()) return committed;
    }
    return config_.peers;
}

// After a change commits the adapter's committed list is the truth: a list built before an
// overlapping change would drop that change's member from the transport's table.
void MurreMultiRaftGroupRuntime::InstallMembershipResult(const std::string& result,
                                                         const std::vector<MurreMultiRaftPeer>& built) {
    // Only an "ok," answer changes the peers; after any other one the current list stays in place.
    if (!StartsWithOk(result)) return;
    std::vector<MurreMultiRaftPeer> list;
    if (config_.consensus) list = config_.consensus->CommittedPeers();
    if (list.empty()) list = built;
    config_.peers = list;
    if (config_.transport) config_.transport->SetGroupPeers(config_.raft_group_id, list);
}

namespace {
// Counts a membership call from its start to its answer.
struct MembershipCall {
    explicit MembershipCall(std::atomic<std::uint64_t>& calls) : calls_(calls) { calls_.fetch_add(1); }
    ~MembershipCall() { calls_.fetch_sub(1); }
    MembershipCall(const MembershipCall&) = delete;
    MembershipCall& operator=(const MembershipCall&) = delete;

   private:
    std::atomic<std::uint64_t>& calls_;
};
}  // namespace

// Tells the transport about the learner before the adapter is asked, so the leader can reach the
// new node while the change is under way. If the adapter refuses, the earlier list is put back.
// membership_mutex_ runs one change at a time, since runtime_mutex_ is released during the
// adapter's call.
std::string MurreMultiRaftGroupRuntime::AddLearner(const MurreMultiRaftPeer& peer) {
    MembershipCall call(membership_calls_);
    std::lock_guard membership(membership_mutex_);
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    std::vector<MurreMultiRaftPeer> current, built;
    {
        Lock lk(runtime_mutex_);
        adapter = config_.consensus;
        current = PrepareMembershipChangeLocked();
        built = current;
        MurreMultiRaftPeer entry = peer;
        entry.learner = true;
        // A node that is already listed is replaced, so adding it again with a new address or raft
        // id does not leave two entries under one name.
        auto it = std::find_if(built.begin(), built.end(), [&](const auto& p) { return p.node_id == peer.node_id; });
        if (it != built.end())
            *it = entry;
        else
            built.push_back(entry);
        if (config_.transport) config_.transport->SetGroupPeers(config_.raft_group_id, built);
    }
    if (!adapter) return "raft_not_started";
    const std::string r = adapter->AddLearner(peer);
    Lock lk(runtime_mutex_);
    if (StartsWithOk(r))
        InstallMembershipResult(r, built);
    else if (config_.transport)
        config_.transport->SetGroupPeers(config_.raft_group_id, current);
    return r;
}

// Shared course of promotion and removal. The edited list is a fallback for an adapter that
// reports no committed members. Unlike AddLearner, the transport is left alone until the change
// has committed, so a member being removed can still be reached for it.
std::string MurreMultiRaftGroupRuntime::ChangeMembership(
    const std::function<void(std::vector<MurreMultiRaftPeer>&)>& edit,
    const std::function<std::string(MurreMultiRaftConsensusAdapter&)>& change) {
    MembershipCall call(membership_calls_);
    std::lock_guard membership(membership_mutex_);
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    std::vector<MurreMultiRaftPeer> built;
    {
        Lock lk(runtime_mutex_);
        adapter = config_.consensus;
        built = PrepareMembershipChangeLocked();
        edit(built);
    }
    if (!adapter) return "raft_not_started";
    // Called without runtime_mutex_, so proposals go on while the change is replicated.
    const std::string r = change(*adapter);
    Lock lk(runtime_mutex_);
    InstallMembershipResult(r, built);
    return r;
}

std::string MurreMultiRaftGroupRuntime::PromoteServer(const std::string& node_id, std::uint64_t raft_id) {
    return ChangeMembership(
        [&](std::vector<MurreMultiRaftPeer>& built) {
            // Finds the member by raft id. A raft id that is not in the list edits nothing here,
            // and the adapter's answer decides what happens.
            for (auto& p : built) {
                if (p.raft_id != raft_id) continue;
                p.learner = false;
                p.priority = 1;
                if (p.node_id.empty()) p.node_id = node_id;
            }
        },
        [&](MurreMultiRaftConsensusAdapter& adapter) { return adapter.PromoteServer(node_id, raft_id); });
}

std::string MurreMultiRaftGroupRuntime::RemoveServer(const std::string& node_id, std::uint64_t raft_id) {
    return ChangeMembership(
        [&](std::vector<MurreMultiRaftPeer>& built) {
            std::erase_if(built, [&](const auto& p) { return p.raft_id == raft_id; });
        },
        [&](MurreMultiRaftConsensusAdapter& adapter) { return adapter.RemoveServer(node_id, raft_id); });
}

}  // namespace duckdb
