/*
 * Applies one group's committed Raft entries to its target, keeps the outcomes until proposers
 * collect them, and makes, sends, receives and installs the group's snapshots. commit appends
 * results that CollectResults finds from a cursor opened before the proposal was appended. The
 * apply mutex serializes whatever changes or captures applied state; it is taken first, and
 * results_mutex_ or the flight lock only briefly inside it. A failed apply or a half-done install
 * latches a quarantine that keeps later entries away from the target, and adopting a whole
 * snapshot clears it. Work on the executor touches only shared records and checks a generation
 * number before publishing.
 */
#include "extensions/murre/runtime/adapter/state_machine.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/fnv1a.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/runtime/lifecycle_publication.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"

namespace duckdb {

namespace {

constexpr std::uint32_t kDynamicGroupRegister = 19;
// Starts the outcome message both for the batch whose apply failed and for batches that arrive
// while the latch is set.
constexpr const char* kQuarantinedPrefix = "apply outcome unknown (group quarantined): ";

// Moves the cell only upwards. A failed exchange reloads cur, so the loop also ends when another
// thread has stored something higher: with 7 in the cell, raising to 5 changes nothing and raising
// to 9 stores 9.
void RaiseCell(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
    std::uint64_t cur = cell.load(std::memory_order_acquire);
    while (cur < value && !cell.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
    }
}

// fmt must contain exactly one %llu. Callers append exception text to the returned string and do
// not pass it in, so a percent sign in that text is not read as a conversion and the text is not
// cut at the buffer's end.
std::string Format(const char* fmt, std::uint64_t index) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long long>(index));
    return buf;
}

// Call it only inside a catch block: it rethrows the current exception to learn its type, and a
// bare throw with no exception in flight ends the process.
std::string CurrentErrorText(const char* unknown) {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknown;
    }
}

// Lowest byte first, whatever the host's byte order, as ReadLittleEndianU64 expects. The value 258
// becomes the bytes 2, 1 and six zeros.
void PutU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// Only a real change of the latch is noted, so latching twice in a row counts once. A plain store
// on the latch would leave that note out of step with its value.
void MurreExchangeApplyQuarantineLatch(std::atomic<bool>& latch, bool value) {
    if (latch.exchange(value, std::memory_order_acq_rel) != value) MurreNoteApplyQuarantineLatchChange(value);
}

// Writes the tag, the index, the group id, the shard id and the payload.
// MurreDecodeSnapshotPayload reads them in this same order, so the two must change together.
std::string MurreBuildSnapshotPayload(std::uint64_t index, const std::string& group_id, const std::string& shard_id,
                                      const std::string& payload) {
    std::string out = "MMRSM1";
    PutU64(out, index);
    AppendLengthPrefixedString(out, group_id);
    AppendLengthPrefixedString(out, shard_id);
    AppendLengthPrefixedString(out, payload);
    return out;
}

// False means the bytes are not a whole envelope: wrong tag, a field cut short, or bytes left over
// at the end. The fields read before the failure are already in out, so use it only when the
// answer is true. Recovery relies on false to treat a payload as bare target data.
bool MurreDecodeSnapshotPayload(std::string_view bytes, MurreDecodedSnapshotPayload& out) {
    if (bytes.size() < 6 || bytes.substr(0, 6) != "MMRSM1") return false;
    std::uint64_t pos = 6;
    if (!ReadLittleEndianU64(bytes, pos, out.index)) return false;
    if (!ReadLengthPrefixedString(bytes, pos, out.group_id)) return false;
    if (!ReadLengthPrefixedString(bytes, pos, out.shard_id)) return false;
    if (!ReadLengthPrefixedString(bytes, pos, out.payload)) return false;
    return pos == bytes.size();
}

// Runs the handlers without the flight lock, so a handler may call back into the snapshot methods.
// Whoever passes a non-empty list must have raised completions_in_progress by one under that lock
// beforehand. A handler that throws is logged, and the rest still run.
void MurreCompleteSnapshotRequests(MurreMultiRaftSnapshotState& state, std::vector<MurreSnapshotDoneFn> requests,
                                   bool success, nuraft::ptr<std::exception> error) {
    for (auto& request : requests) {
        if (!request) continue;
        try {
            // A fresh copy for each handler, so one that changes its argument does not alter what
            // the next one gets.
            bool ok = success;
            request(ok, error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "multi-raft snapshot completion handler threw: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "multi-raft snapshot completion handler threw an unknown exception\n");
        }
    }
    std::lock_guard lock(state.flight_lock);
    // One step down for the whole list, matching the one step up by the caller. An empty list was
    // not counted and so is not subtracted.
    if (!requests.empty() && state.completions_in_progress > 0) --state.completions_in_progress;
    state.completion.notify_all();
}

// Ends the flight and takes its waiters in one hold of the lock. Done in two steps, a
// create_snapshot in between could join a flight that is already over and wait for an answer that
// does not come. The count goes up in the same hold, so WaitForSnapshotCompletions cannot see zero
// while handlers are still due.
void MurreCompleteSnapshotFlight(MurreMultiRaftSnapshotState& state, bool success, nuraft::ptr<std::exception> error) {
    std::vector<MurreSnapshotDoneFn> requests;
    {
        std::lock_guard lock(state.flight_lock);
        state.in_flight = false;
        state.in_flight_index = 0;
        requests.swap(state.pending);
        if (!requests.empty()) ++state.completions_in_progress;
    }
    MurreCompleteSnapshotRequests(state, std::move(requests), success, std::move(error));
}

// A missing committed index cell is replaced by a private one, so committed_index_ can be used
// without a check. The apply target, log store, log engine, latch, executor and lifecycle
// publication may each be empty, and the code tests them before use.
MurreMultiRaftStateMachine::MurreMultiRaftStateMachine(std::string group_id, std::string shard_id,
                                                       std::shared_ptr<MurreMultiRaftApplyTarget> apply_target,
                                                       nuraft::ptr<nuraft::log_store> log_store,
                                                       std::shared_ptr<MurreMultiRaftLogEngine> log_engine,
                                                       std::shared_ptr<std::atomic<bool>> quarantine_latch,
                                                       std::shared_ptr<MurreMultiRaftSnapshotExecutor> executor,
                                                       std::shared_ptr<std::atomic<std::uint64_t>> committed_index,
                                                       std::shared_ptr<MurreMultiRaftLifecyclePublication> lifecycle)
    : group_id_(std::move(group_id)),
      shard_id_(std::move(shard_id)),
      apply_target_(std::move(apply_target)),
      log_store_(std::move(log_store)),
      log_engine_(std::move(log_engine)),
      quarantine_(std::move(quarantine_latch)),
      executor_(std::move(executor)),
      snapshot_(std::make_shared<MurreMultiRaftSnapshotState>()),
      committed_index_(committed_index ? std::move(committed_index) : std::make_shared<std::atomic<std::uint64_t>>(0)),
      lifecycle_(std::move(lifecycle)) {}

void MurreMultiRaftStateMachine::RaiseResidency(std::uint64_t index) {
    if (lifecycle_) lifecycle_->RaiseResidencyMutationIndex(index);
}

// Call with results_mutex_ held. Positions are absolute: results_[0] sits at base_position_, and
// popping from the front raises the base, so cursors stay valid while the queue shrinks.
void MurreMultiRaftStateMachine::TrimLocked() {
    const std::uint64_t end = base_position_ + results_.size();
    std::uint64_t bound = end;
    // With no cursor open everything goes. Otherwise the oldest cursor, or the collected floor if
    // that is higher, sets the limit: with positions 10 to 14 held, the oldest cursor at 12 and
    // the floor at 0, positions 10 and 11 are dropped and the base becomes 12.
    if (!open_cursors_.empty()) bound = std::min(end, std::max(collected_floor_, *open_cursors_.begin()));
    while (base_position_ < bound && !results_.empty()) {
        results_.pop_front();
        ++base_position_;
    }
}

void MurreMultiRaftStateMachine::LatchApplyQuarantine(std::uint64_t log_index, const std::string& reason) {
    // The in-memory latch is set first, so the group stops applying even when storing the record
    // below fails or throws. Both failures are only logged, because the callers are on the commit
    // or install path and have to finish it.
    if (quarantine_) MurreExchangeApplyQuarantineLatch(*quarantine_, true);
    if (!log_engine_) return;
    try {
        if (!log_engine_->QuarantineGroupForApplyFailure(group_id_, log_index, reason))
            std::fprintf(stderr, "multi-raft state machine could not persist apply quarantine for %s at index %llu\n",
                         group_id_.c_str(), static_cast<unsigned long long>(log_index));
    } catch (...) {
        std::fprintf(stderr, "multi-raft state machine apply quarantine failed for %s at index %llu\n",
                     group_id_.c_str(), static_cast<unsigned long long>(log_index));
    }
}

// Holds the apply mutex from start to end, so a snapshot is prepared either before or after a
// whole entry and not in the middle of one. Failures to decode or apply do not stop the index: the
// entry counts as consumed and the quarantine latch records that the target missed it.
nuraft::ptr<nuraft::buffer> MurreMultiRaftStateMachine::commit(std::uint64_t log_idx, nuraft::buffer& data) {
    std::lock_guard apply(snapshot_->apply_mutex);
    std::vector<MurreMultiRaftProposalInput> proposals;
    if (!MurreDecodeMultiRaftProposalBatch(data.view(), proposals)) {
        // No request ids can be read from such an entry, so no results are stored. A proposer
        // waiting for them runs into the CollectResults deadline and gets a short list.
        LatchApplyQuarantine(log_idx, Format("committed apply decode failed at index %llu", log_idx));
        std::fprintf(stderr, "multi-raft state machine skipped undecodable committed proposal for %s at index %llu\n",
                     group_id_.c_str(), static_cast<unsigned long long>(log_idx));
        {
            std::lock_guard lock(results_mutex_);
            last_applied_ = log_idx;
            TrimLocked();
        }
        RaiseCell(*committed_index_, log_idx);
        results_signal_.notify_all();
        return nuraft::buffer::alloc(0);
    }
    std::uint64_t term = 0;
    // The term only labels the results. If the log store cannot give it, the entry is applied all
    // the same, with term 0.
    if (log_store_) {
        try {
            term = log_store_->term_at(log_idx);
        } catch (...) {
        }
    }
    std::vector<MurreMultiRaftAppliedCommand> commands;
    commands.reserve(proposals.size());
    bool other_group = false;
    for (auto& p : proposals) {
        MurreMultiRaftAppliedCommand c;
        c.group_id = group_id_;
        c.shard_id = shard_id_;
        c.tenant_id = p.tenant_id;
        c.catalog_id = p.catalog_id;
        c.table_id = p.table_id;
        c.command_version = p.command_version;
        c.shard_epoch = p.shard_epoch;
        c.bucket_id = p.bucket_id;
        c.request_id = p.request_id;
        c.request_epoch = p.request_epoch;
        c.request_sequence = p.request_sequence;
        c.log_index = log_idx;
        c.term = term;
        c.applied_index = log_idx;
        c.payload_type = p.payload_type;
        // Moved, not copied: from here on the payload lives in the command, and p.payload must not
        // be read.
        c.payload = std::move(p.payload);
        c.decoded = p.cached_entry;
        // One foreign proposal is enough to refuse the whole batch below, so a batch is not
        // applied in part.
        if (p.raft_group_id != group_id_) other_group = true;
        commands.push_back(std::move(c));
    }
    std::string quarantine_reason;
    // Once latched, the stored apply_failure reason is looked up for each batch, so proposers see
    // the original cause. Every branch that fails to find it still sets some text, because a
    // non-empty reason is what keeps the batch away from the target.
    if (quarantine_ && quarantine_->load(std::memory_order_acquire)) {
        if (!log_engine_) {
            quarantine_reason = "committed apply quarantine latched";
        } else {
            try {
                const auto record = log_engine_->GroupQuarantine(group_id_);
                if (record.quarantined && record.kind == "apply_failure" && !record.reason.empty())
                    quarantine_reason = record.reason;
                else
                    quarantine_reason = "committed apply quarantine could not be loaded";
            } catch (...) {
                quarantine_reason = "committed apply quarantine status unavailable";
            }
        }
    }
    // Quarantine is tested before the group check and the target. The outcome is reported as
    // unknown and not as failed, since the state that these commands would have met is itself in
    // doubt.
    if (!quarantine_reason.empty()) {
        for (auto& c : commands) {
            c.outcome = MurreMultiRaftApplyOutcome::apply_outcome_unknown;
            c.outcome_message = kQuarantinedPrefix + quarantine_reason;
        }
    } else if (other_group) {
        for (auto& c : commands) {
            c.outcome = MurreMultiRaftApplyOutcome::precondition_failed;
            c.outcome_message = "committed batch targets a different raft group";
        }
    } else if (apply_target_) {
        try {
            apply_target_->ApplyBatch(commands);
        } catch (...) {
            const std::string cause = CurrentErrorText("unknown exception");
            const std::string reason = Format("committed apply failed at index %llu: ", log_idx) + cause;
            // The target may have applied part of the batch before it threw, so no later entry may
            // build on it until a snapshot replaces its state.
            LatchApplyQuarantine(log_idx, reason);
            for (auto& c : commands) {
                // A command that the target had already given another outcome keeps it; only those
                // still marked ok lose that claim.
                if (c.outcome != MurreMultiRaftApplyOutcome::ok) continue;
                c.outcome = MurreMultiRaftApplyOutcome::apply_outcome_unknown;
                c.outcome_message = kQuarantinedPrefix + reason;
            }
        }
    }
    bool residency = false;
    {
        std::lock_guard lock(results_mutex_);
        // Each command holds its proposal's payload, moved there above.
        for (std::size_t i = 0; i < proposals.size(); ++i) {
            const auto& p = proposals[i];
            const auto& payload = commands[i].payload;
            // Counts non-empty payloads whatever their outcome, so refused and quarantined
            // commands are included. It measures what was committed here, not what the target
            // accepted.
            if (!payload.empty()) ++applied_count_;
            // Each payload is hashed on top of the previous digest, so the value depends on order
            // as well as content. Empty payloads go in too, although they are not counted.
            digest_ = qm::fnv1a64_sized(payload, digest_);
            if (p.cached_entry && (p.cached_entry->payload_type == kDynamicGroupRegister ||
                                   p.cached_entry->payload_type == MURRE_ENTRY_DYNAMIC_GROUP_RESIDENCY))
                residency = true;
        }
        // A kept result needs its payload, not a second, decoded form of it.
        for (auto& c : commands) {
            c.decoded.reset();
            results_.push_back(std::move(c));
        }
        // Set in the same hold of the lock that stores the results, so a reader under
        // results_mutex_ does not see the index without them.
        last_applied_ = log_idx;
        // Where nobody has a cursor open, as on a replica that only follows, this drops the
        // results just added, so the queue does not grow.
        TrimLocked();
    }
    if (residency) RaiseResidency(log_idx);
    // Raised after the apply step and after the results are stored: a reader without locks that
    // sees this index can count on both being finished.
    RaiseCell(*committed_index_, log_idx);
    // The results were added under the lock that waiting collectors hold while they search, so no
    // wakeup falls between their search and their wait.
    results_signal_.notify_all();
    return nuraft::buffer::from_string(proposals.back().request_id);
}

// A configuration entry has no results and does not reach the target, but it takes up a log index.
// The applied index has to step over it, or a snapshot at that index would be refused as ahead of
// the committed state.
void MurreMultiRaftStateMachine::commit_config(std::uint64_t log_idx, nuraft::ptr<nuraft::cluster_config>&) {
    std::lock_guard apply(snapshot_->apply_mutex);
    {
        std::lock_guard lock(results_mutex_);
        last_applied_ = std::max(last_applied_, log_idx);
    }
    RaiseCell(*committed_index_, log_idx);
}

std::uint64_t MurreMultiRaftStateMachine::last_commit_index() {
    return committed_index_->load(std::memory_order_acquire);
}

// The cursor is the position that the next stored result will get. Opened before the append, it
// lies at or before the batch's own results; entries of other proposers may come in between, and
// CollectResults skips them by id.
std::uint64_t MurreMultiRaftStateMachine::OpenResultCursor() {
    std::lock_guard lock(results_mutex_);
    const std::uint64_t position = base_position_ + results_.size();
    open_cursors_.insert(position);
    return position;
}

// A cursor that is not found is ignored. The trim runs at once because this may have been the
// oldest cursor, the one that held results back.
void MurreMultiRaftStateMachine::ReleaseResultCursor(std::uint64_t cursor) {
    std::lock_guard lock(results_mutex_);
    auto it = open_cursors_.find(cursor);
    // Erased through the iterator and not by value, which removes a single entry even where equal
    // positions are held.
    if (it != open_cursors_.end()) open_cursors_.erase(it);
    TrimLocked();
}

// Looks for the ids in the order given and waits until all are there or the deadline passes. Each
// new round searches again from the start, since the lock is given up while waiting and positions
// may have been trimmed or reset. The caller has to compare the sizes, because a late batch comes
// back as a shorter list and not as an exception.
std::vector<MurreMultiRaftConsensusOutcome> MurreMultiRaftStateMachine::CollectResults(
    std::uint64_t cursor, const std::vector<std::string>& ids, std::uint64_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(results_mutex_);
    std::vector<MurreMultiRaftConsensusOutcome> out;
    for (;;) {
        out.clear();
        std::uint64_t start = std::max(collected_floor_, cursor);
        bool missing = false;
        for (const auto& id : ids) {
            const std::uint64_t end = base_position_ + results_.size();
            bool found = false;
            // Positions below the base have been trimmed, and indexing with them would wrap below
            // zero, so the search starts at the base at the earliest.
            for (std::uint64_t pos = std::max(start, base_position_); pos < end; ++pos) {
                const auto& c = results_[pos - base_position_];
                if (c.request_id != id) continue;
                MurreMultiRaftConsensusOutcome o;
                o.request_id = c.request_id;
                o.log_index = c.log_index;
                o.term = c.term;
                o.applied_index = c.applied_index;
                o.code = c.outcome == MurreMultiRaftApplyOutcome::ok ? MurreMultiRaftProposalCode::accepted
                                                                     : MurreMultiRaftProposalCode::plan_rejected;
                o.outcome = MurreMultiRaftApplyOutcomeName(c.outcome);
                o.outcome_message = c.outcome_message;
                o.message = c.outcome_message;
                out.push_back(std::move(o));
                // The next id is searched only after this match, so an id that occurs twice in a
                // batch gets two different results. With the cursor at 5 and results x, a, b at 5,
                // 6 and 7, the ids a, b match at 6 and 7 and leave start at 8.
                start = pos + 1;
                found = true;
                break;
            }
            if (!found) {
                missing = true;
                break;
            }
        }
        if (!missing) {
            // Only a complete batch moves the floor, which lets the trim pass this batch's results
            // even while its own cursor is still open.
            collected_floor_ = std::max(collected_floor_, start);
            TrimLocked();
            return out;
        }
        if (results_signal_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a commit may have landed with the deadline.
            if (std::chrono::steady_clock::now() >= deadline) {
                // Report what was found, in order, without moving the floor.
                return out;
            }
        }
    }
}

// The hooks are stored under results_mutex_ and copied out under it before they are called outside
// it. Replacing one does not disturb a call already under way, and a hook may use this object's
// accessors without deadlock.
void MurreMultiRaftStateMachine::SetClusterConfigHook(MurreClusterConfigHook hook) {
    std::lock_guard lock(results_mutex_);
    config_hook_ = std::move(hook);
}

void MurreMultiRaftStateMachine::SetSnapshotPersistenceHook(MurreSnapshotPersistenceHook hook) {
    std::lock_guard lock(results_mutex_);
    persistence_hook_ = std::move(hook);
}

void MurreMultiRaftStateMachine::SetApplyLockWaitHook(std::function<void()> hook) {
    std::lock_guard lock(results_mutex_);
    apply_lock_wait_hook_ = std::move(hook);
}

std::uint64_t MurreMultiRaftStateMachine::AppliedCount() {
    std::lock_guard lock(results_mutex_);
    return applied_count_;
}
std::uint64_t MurreMultiRaftStateMachine::AppliedDigest() {
    std::lock_guard lock(results_mutex_);
    return digest_;
}
std::uint64_t MurreMultiRaftStateMachine::RetainedResults() {
    std::lock_guard lock(results_mutex_);
    return results_.size();
}
std::uint64_t MurreMultiRaftStateMachine::LastAppliedIndex() {
    std::lock_guard lock(results_mutex_);
    return last_applied_;
}

// ---- snapshots

nuraft::ptr<nuraft::snapshot> MurreMultiRaftStateMachine::last_snapshot() {
    std::lock_guard lock(snapshot_->flight_lock);
    return snapshot_->last_snapshot;
}

std::uint64_t MurreMultiRaftStateMachine::LastSnapshotIndex() {
    std::lock_guard lock(snapshot_->flight_lock);
    return snapshot_->last_snapshot ? snapshot_->last_snapshot->get_last_log_idx() : 0;
}

std::string MurreMultiRaftStateMachine::LastSnapshotError() {
    std::lock_guard lock(snapshot_->flight_lock);
    return snapshot_->last_error;
}

// The cheap test before a snapshot is attempted: no while quarantined, stopping, or still close to
// the last failure. A failure at index 100 with a retry distance of 50 puts the fence at 150, so
// 149 answers false and 150 answers true.
bool MurreMultiRaftStateMachine::chk_create_snapshot() {
    if (quarantine_ && quarantine_->load(std::memory_order_acquire)) return false;
    {
        std::lock_guard lock(snapshot_->flight_lock);
        if (snapshot_->stopping) return false;
    }
    return committed_index_->load(std::memory_order_acquire) >= snapshot_->retry_fence.load(std::memory_order_acquire);
}

// Error text and retry fence are set before the flight is completed, so a handler that looks at
// either sees this failure. The caller lets go of the apply mutex first, because handlers run
// inside this call.
void MurreMultiRaftStateMachine::FailSnapshotCreation(std::uint64_t index, const std::string& message) {
    std::fprintf(stderr, "multi-raft runtime snapshot create failed for %s: %s\n", group_id_.c_str(), message.c_str());
    {
        std::lock_guard lock(snapshot_->flight_lock);
        snapshot_->last_error = message;
    }
    snapshot_->retry_fence.store(index + snapshot_->retry_distance.load(std::memory_order_acquire),
                                 std::memory_order_release);
    MurreCompleteSnapshotFlight(*snapshot_, false, std::make_shared<std::runtime_error>(message));
}

// Under the apply lock.
void MurreMultiRaftStateMachine::PublishSnapshotLocked(std::uint64_t index, std::uint64_t term,
                                                       const nuraft::ptr<nuraft::cluster_config>& conf,
                                                       const std::string& payload) {
    std::string bytes = MurreBuildSnapshotPayload(index, group_id_, shard_id_, payload);
    auto descriptor =
        nuraft::cs_new<nuraft::snapshot>(index, term, conf, bytes.size(), nuraft::snapshot::logical_object);
    {
        // Envelope and descriptor change in one hold of the lock. read_logical_snp_obj takes both
        // under the same lock, so it does not pair one snapshot's index with the bytes of another.
        std::lock_guard lock(snapshot_->flight_lock);
        snapshot_->bytes = std::make_shared<const std::string>(std::move(bytes));
        snapshot_->last_snapshot = descriptor;
        snapshot_->last_error.clear();
    }
    // Zero removes the distance left by an earlier failure, so the next snapshot is not held back
    // by it.
    snapshot_->retry_fence.store(0, std::memory_order_release);
}

namespace {

// An empty return means that no hook is set and there is nothing to persist. A hook that is set
// but returns nothing is an error, since going on would announce a snapshot that was not stored.
// Preparing is separate from Publish so that the last checks can run in between.
std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence> PreparePublication(const MurreSnapshotPersistenceHook& hook,
                                                                              std::uint64_t index, std::uint64_t term,
                                                                              const std::string& payload) {
    if (!hook) return nullptr;
    auto publication = hook(index, term, payload);
    if (!publication) throw std::runtime_error("multi-raft snapshot persistence preparation returned no publication");
    return publication;
}

}  // namespace

// Runs one snapshot at a time. After the flight is claimed, the target's state is captured under
// the apply mutex; then the export runs either on the executor, with commits going on meanwhile,
// or right here under the mutex. when_done is answered once through the flight's waiter list,
// whether the snapshot was made, failed, was dropped by the executor or was stopped.
void MurreMultiRaftStateMachine::create_snapshot(nuraft::snapshot& s, MurreSnapshotDoneFn& when_done) {
    const std::uint64_t index = s.get_last_log_idx();
    const std::uint64_t term = s.get_last_log_term();
    const nuraft::ptr<nuraft::cluster_config> conf = s.get_last_config();
    std::string refusal;
    {
        std::lock_guard lock(snapshot_->flight_lock);
        if (snapshot_->stopping) {
            refusal = "multi-raft snapshot requested while group is stopping";
        } else if (snapshot_->in_flight) {
            // A request at or below the running index is satisfied by that flight, and one above
            // it is not. With index 100 in flight, a request for 90 joins and one for 120 is
            // refused.
            if (snapshot_->in_flight_index < index) {
                refusal = "newer multi-raft snapshot requested while an older snapshot is in flight";
            } else {
                snapshot_->pending.push_back(when_done);
                return;
            }
        } else {
            snapshot_->in_flight = true;
            snapshot_->in_flight_index = index;
            snapshot_->pending.push_back(when_done);
        }
        // Counted under the same lock that decided the refusal, so a stop that waits for
        // completions also waits for this handler.
        if (!refusal.empty()) ++snapshot_->completions_in_progress;
    }
    if (!refusal.empty()) {
        MurreCompleteSnapshotRequests(*snapshot_, {when_done}, false, std::make_shared<std::runtime_error>(refusal));
        return;
    }
    // Tried without blocking first, so that the wait hook runs only when a commit or install
    // really holds the mutex.
    std::unique_lock apply(snapshot_->apply_mutex, std::try_to_lock);
    try {
        if (!apply.owns_lock()) {
            std::function<void()> wait_hook;
            {
                std::lock_guard lock(results_mutex_);
                wait_hook = apply_lock_wait_hook_;
            }
            if (wait_hook) wait_hook();
            apply.lock();
        }
        // Read after the mutex is held: a commit that was running before may just have failed and
        // latched it.
        if (quarantine_ && quarantine_->load(std::memory_order_acquire))
            throw std::runtime_error("multi-raft runtime snapshot refuses quarantined apply state");
        std::shared_ptr<MurreMultiRaftApplyTarget> target;
        MurreSnapshotPersistenceHook hook;
        {
            std::lock_guard lock(results_mutex_);
            // A snapshot labelled with an index that has not been committed here would claim
            // entries that the target does not hold.
            if (index == 0 || index > committed_index_->load(std::memory_order_acquire))
                throw std::runtime_error("multi-raft runtime snapshot index is ahead of committed state");
            target = apply_target_;
            hook = persistence_hook_;
        }
        if (!target) throw std::runtime_error("multi-raft runtime snapshot requires an apply target");
        // Called under the apply mutex, so no commit changes the target while its state is being
        // captured.
        std::unique_ptr<MurreMultiRaftPreparedSnapshot> prepared_owned = target->PrepareSnapshot(index);
        if (prepared_owned && executor_) {
            std::shared_ptr<MurreMultiRaftPreparedSnapshot> prepared(std::move(prepared_owned));
            std::uint64_t generation;
            {
                std::lock_guard lock(snapshot_->flight_lock);
                // Read while the apply mutex is still held, so no install can slip in between the
                // capture and this number. A later change of the generation therefore means that
                // the captured state is outdated.
                generation = snapshot_->generation;
            }
            // From here commits may go on: the prepared object carries what the export needs, and
            // serializing it can take long.
            apply.unlock();
            auto state = snapshot_;
            auto latch = quarantine_;
            auto group = group_id_;
            auto shard = shard_id_;
            // The task holds only shared records, never the state machine.
            auto work = [state, latch, group, shard, index, term, conf, hook, prepared, generation] {
                try {
                    {
                        // An early way out that saves the export when the group has stopped or a
                        // newer state was adopted while the task sat in the queue.
                        std::lock_guard lock(state->flight_lock);
                        if (state->stopping || state->generation != generation)
                            throw std::runtime_error("multi-raft snapshot cancelled before serialization");
                    }
                    const std::string payload = prepared->Export();
                    auto publication = PreparePublication(hook, index, term, payload);
                    // The export ran without the mutex, so the checks are repeated under it.
                    // Stopping and adopting a snapshot both raise the generation while holding the
                    // apply mutex, so neither can come between these checks and the publishing
                    // below.
                    std::lock_guard apply_lock(state->apply_mutex);
                    {
                        std::lock_guard lock(state->flight_lock);
                        if (state->generation != generation)
                            throw std::runtime_error("multi-raft runtime snapshot was superseded during serialization");
                    }
                    // A commit may have failed while the export ran. Nothing new is offered as a
                    // snapshot while the group's state is in doubt.
                    if (latch && latch->load(std::memory_order_acquire))
                        throw std::runtime_error(
                            "multi-raft runtime snapshot observed quarantined apply state after export");
                    // Persisted before it becomes visible in memory, so last_snapshot does not
                    // name a snapshot whose publication threw.
                    if (publication) publication->Publish();
                    std::string bytes = MurreBuildSnapshotPayload(index, group, shard, payload);
                    auto descriptor = nuraft::cs_new<nuraft::snapshot>(index, term, conf, bytes.size(),
                                                                       nuraft::snapshot::logical_object);
                    {
                        std::lock_guard lock(state->flight_lock);
                        state->bytes = std::make_shared<const std::string>(std::move(bytes));
                        state->last_snapshot = descriptor;
                        state->last_error.clear();
                    }
                    state->retry_fence.store(0, std::memory_order_release);
                } catch (...) {
                    const std::string message = CurrentErrorText("unknown multi-raft runtime snapshot create error");
                    std::fprintf(stderr, "multi-raft runtime snapshot create failed for %s: %s\n", group.c_str(),
                                 message.c_str());
                    {
                        std::lock_guard lock(state->flight_lock);
                        state->last_error = message;
                    }
                    state->retry_fence.store(index + state->retry_distance.load(std::memory_order_acquire),
                                             std::memory_order_release);
                    MurreCompleteSnapshotFlight(*state, false, std::make_shared<std::runtime_error>(message));
                    return;
                }
                // Reached after the try block has released the apply mutex, so the handlers run
                // without it.
                MurreCompleteSnapshotFlight(*state, true, nullptr);
            };
            // For a task the executor drops without running it. It leaves the same traces as a
            // failure and ends the flight; otherwise in_flight would stay set and later requests
            // would join it or be refused.
            auto on_drop = [state, group, index] {
                const std::string message = "multi-raft snapshot executor stopped before serialization";
                std::fprintf(stderr, "multi-raft runtime snapshot create failed for %s: %s\n", group.c_str(),
                             message.c_str());
                {
                    std::lock_guard lock(state->flight_lock);
                    state->last_error = message;
                }
                state->retry_fence.store(index + state->retry_distance.load(std::memory_order_acquire),
                                         std::memory_order_release);
                MurreCompleteSnapshotFlight(*state, false, nullptr);
            };
            // A refused submission goes to the catch block below, which fails the flight like any
            // other error.
            if (!executor_->Submit(std::move(work), std::move(on_drop)))
                throw std::runtime_error("multi-raft snapshot executor queue is full or stopping");
            // The flight is still open on this return; the task or its drop handler completes it
            // later.
            return;
        }
        // Without an executor or a prepared object the export runs here with the apply mutex held,
        // so commits wait until it is done.
        const std::string payload = prepared_owned ? prepared_owned->Export() : target->ExportSnapshot(index);
        if (quarantine_ && quarantine_->load(std::memory_order_acquire))
            throw std::runtime_error("multi-raft runtime snapshot observed quarantined apply state after export");
        if (auto publication = PreparePublication(hook, index, term, payload)) publication->Publish();
        PublishSnapshotLocked(index, term, conf, payload);
    } catch (...) {
        const std::string message = CurrentErrorText("unknown multi-raft runtime snapshot create error");
        // The mutex may already be free, when the failure came after it was given up for the
        // executor, and unlocking it twice would throw.
        if (apply.owns_lock()) apply.unlock();
        FailSnapshotCreation(index, message);
        return;
    }
    apply.unlock();
    MurreCompleteSnapshotFlight(*snapshot_, true, nullptr);
}

namespace {

// What one send reads from: the envelope of the snapshot it started with.
struct MurreSnapshotSendContext {
    std::uint64_t index;
    // Shared ownership keeps this envelope alive for the send even after a newer snapshot has
    // replaced it in the shared state.
    std::shared_ptr<const std::string> bytes;
};

}  // namespace

int MurreMultiRaftStateMachine::read_logical_snp_obj(nuraft::snapshot& s, void*& user_snp_ctx, std::uint64_t obj_id,
                                                     nuraft::ptr<nuraft::buffer>& data_out, bool& is_last_obj) {
    // A send reads the snapshot that was the newest at its first read to the end, so that a
    // newer one made meanwhile does not make it start over.
    auto* send = static_cast<MurreSnapshotSendContext*>(user_snp_ctx);
    // Only the first read of a send looks at the shared state, and it needs the newest snapshot to
    // be the one asked for. The context made here belongs to the caller, who gives it back through
    // free_user_snp_ctx.
    if (!send) {
        std::lock_guard lock(snapshot_->flight_lock);
        if (!snapshot_->last_snapshot || snapshot_->last_snapshot->get_last_log_idx() != s.get_last_log_idx() ||
            !snapshot_->bytes)
            return -1;
        user_snp_ctx = send = new MurreSnapshotSendContext{s.get_last_log_idx(), snapshot_->bytes};
    }
    // A context stays bound to the index it started with; using it for another snapshot would mix
    // two envelopes.
    if (send->index != s.get_last_log_idx()) return -1;
    // An id this large has no object; the product would wrap.
    if (obj_id > UINT64_MAX / MURRE_SNAPSHOT_OBJECT_BYTES) return -1;
    const std::uint64_t offset = obj_id * MURRE_SNAPSHOT_OBJECT_BYTES;
    const std::uint64_t length = send->bytes->size();
    // Objects are consecutive slices of the envelope. If they were 4 bytes each, an envelope of 10
    // bytes would give 4, 4 and 2 bytes for ids 0, 1 and 2, with id 2 marked last, and id 3 would
    // be refused here.
    if (offset >= length) return -1;
    const std::uint64_t n = std::min<std::uint64_t>(length - offset, MURRE_SNAPSHOT_OBJECT_BYTES);
    data_out = nuraft::buffer::from_bytes(send->bytes->data() + offset, n);
    is_last_obj = offset + n >= length;
    return static_cast<int>(n);
}

// Accepts an empty context, since deleting null does nothing, and clears the pointer so that a
// second call is harmless.
void MurreMultiRaftStateMachine::free_user_snp_ctx(void*& user_snp_ctx) {
    delete static_cast<MurreSnapshotSendContext*>(user_snp_ctx);
    user_snp_ctx = nullptr;
}

// Call with results_mutex_ held. With receive_started_ false, the next object must be a first one,
// so a broken transfer can only begin again at id 0.
void MurreMultiRaftStateMachine::ClearReceiveLocked() {
    receive_.clear();
    receive_next_ = 0;
    receive_final_ = false;
    receive_started_ = false;
}

// Collects the objects in strict order. The method returns nothing, so a refusal shows in other
// ways: obj_id is not advanced, the buffer is dropped, and apply_snapshot later finds no finished
// transfer and returns false.
void MurreMultiRaftStateMachine::save_logical_snp_obj(nuraft::snapshot&, std::uint64_t& obj_id, nuraft::buffer& data,
                                                      bool is_first_obj, bool is_last_obj) {
    std::lock_guard lock(results_mutex_);
    try {
        if (data.size() == 0) throw std::runtime_error("multi-raft snapshot install received an empty logical object");
        if (is_first_obj) {
            if (obj_id != 0) throw std::runtime_error("multi-raft snapshot install first object id mismatch");
            receive_.clear();
            receive_next_ = 0;
            receive_final_ = false;
            receive_started_ = true;
        } else {
            if (!receive_started_ || receive_next_ == 0)
                throw std::runtime_error(
                    "multi-raft snapshot install received a non-first object before the first object");
            if (receive_final_)
                throw std::runtime_error("multi-raft snapshot install received data after the final logical object");
        }
        // Repeated and skipped ids both end the transfer; appending either would shift the rest of
        // the envelope.
        if (obj_id != receive_next_) throw std::runtime_error("multi-raft snapshot install logical object id mismatch");
        receive_.append(data.view());
        ++receive_next_;
        // Tells the sender which object to send next: after id 0 has been accepted it reads 1.
        obj_id = receive_next_;
        if (is_last_obj) receive_final_ = true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "multi-raft snapshot object rejected for %s: %s\n", group_id_.c_str(), e.what());
        ClearReceiveLocked();
    }
}

// Installs the received envelope in a fixed order: checks, persistence, target, log floor, cluster
// configuration, and the state machine's own counters last. It returns false on failure, and what
// the failure leaves behind depends on whether the target had been touched by then.
bool MurreMultiRaftStateMachine::apply_snapshot(nuraft::snapshot& s) {
    std::lock_guard apply(snapshot_->apply_mutex);
    std::string envelope;
    MurreClusterConfigHook config_hook;
    MurreSnapshotPersistenceHook persistence_hook;
    std::shared_ptr<MurreMultiRaftApplyTarget> target;
    MurreDecodedSnapshotPayload decoded;
    const std::uint64_t index = s.get_last_log_idx();
    // Set once the target or the log store may have changed: from then on a failure leaves
    // mixed state, and nothing may apply on it until a whole install succeeds.
    bool touched = false;
    try {
        {
            std::lock_guard lock(results_mutex_);
            // Without a finished transfer there is nothing to install. What has arrived so far is
            // thrown away, so the sender has to start again.
            if (receive_.empty() || !receive_final_) {
                ClearReceiveLocked();
                return false;
            }
            // The buffer is taken over before any check, so a refused envelope cannot be applied
            // by a second call.
            envelope.swap(receive_);
            ClearReceiveLocked();
            if (!MurreDecodeSnapshotPayload(envelope, decoded))
                throw std::runtime_error("multi-raft runtime snapshot decode failed");
            if (decoded.index != index) throw std::runtime_error("multi-raft runtime snapshot index mismatch");
            // The envelope names its own group and shard, so another group's data is refused
            // before it reaches this target.
            if (decoded.group_id != group_id_ || decoded.shard_id != shard_id_)
                throw std::runtime_error("multi-raft runtime snapshot identity mismatch");
            // An equal index is accepted, which lets a snapshot at the current position replace a
            // state that was quarantined.
            if (decoded.index < last_applied_)
                throw std::runtime_error("multi-raft runtime snapshot would move state backwards");
            target = apply_target_;
            config_hook = config_hook_;
            persistence_hook = persistence_hook_;
        }
        if (!target) throw std::runtime_error("multi-raft runtime snapshot install requires an apply target");
        // A failure up to here leaves the target and the log as they were, so the install fails
        // without a quarantine.
        if (auto publication = PreparePublication(persistence_hook, index, s.get_last_log_term(), decoded.payload))
            publication->Publish();
        touched = true;
        target->InstallSnapshot(index, decoded.payload);
        // The floor can only be moved on our own log store type; with another type, or none, this
        // step is skipped.
        if (auto* group_log = dynamic_cast<MurreMultiRaftGroupLogStore*>(log_store_.get())) {
            // The floor moves even past this log's end: compaction alone would leave the old start.
            if (!group_log->install_snapshot_through(index))
                throw std::runtime_error("multi-raft runtime snapshot log floor install failed");
        }
        // The configuration is adopted only once the data and the log floor are in place.
        if (config_hook && s.get_last_config()) config_hook(s.get_last_config());
    } catch (...) {
        const std::string message = CurrentErrorText("unknown exception");
        std::fprintf(stderr, "multi-raft runtime snapshot install failed for %s: %s\n", group_id_.c_str(),
                     message.c_str());
        {
            std::lock_guard lock(results_mutex_);
            ClearReceiveLocked();
        }
        // Latched again with the install's index even if the group was already quarantined, so the
        // stored record names the failure that left the mixed state.
        if (touched)
            LatchApplyQuarantine(index, Format("snapshot install incomplete at index %llu: ", index) + message);
        return false;
    }
    // Built before AdoptSnapshot, whose call moves the envelope away, because the descriptor needs
    // its size.
    auto descriptor = nuraft::cs_new<nuraft::snapshot>(index, s.get_last_log_term(), s.get_last_config(),
                                                       envelope.size(), nuraft::snapshot::logical_object);
    AdoptSnapshot(index, std::move(envelope), descriptor);
    return true;
}

// Refuses later requests and fails the waiting ones. Taking the apply mutex waits for a snapshot
// that is publishing right now. A task still exporting finds the raised generation afterwards and
// gives up without publishing.
void MurreMultiRaftStateMachine::StopSnapshots() {
    std::vector<MurreSnapshotDoneFn> requests;
    {
        std::lock_guard apply(snapshot_->apply_mutex);
        std::lock_guard lock(snapshot_->flight_lock);
        snapshot_->stopping = true;
        snapshot_->in_flight = false;
        snapshot_->in_flight_index = 0;
        ++snapshot_->generation;
        requests.swap(snapshot_->pending);
        if (!requests.empty()) ++snapshot_->completions_in_progress;
    }
    // Called after both locks are released. The waiters were moved out, so when the cancelled task
    // later completes the flight it finds none left and does not answer them twice.
    MurreCompleteSnapshotRequests(*snapshot_, std::move(requests), false, nullptr);
}

// Waits for handlers that have been taken over and not yet finished, not for the executor's task
// itself. Calling it from inside a completion handler would wait for that same handler forever.
void MurreMultiRaftStateMachine::WaitForSnapshotCompletions() {
    std::unique_lock lock(snapshot_->flight_lock);
    snapshot_->completion.wait(lock, [&] { return snapshot_->completions_in_progress == 0; });
}

// ---- recovery at start

void MurreMultiRaftStateMachine::RecoverSeededSnapshot(std::uint64_t index, std::uint64_t term,
                                                       const std::string& payload,
                                                       const nuraft::ptr<nuraft::cluster_config>& config) {
    std::lock_guard apply(snapshot_->apply_mutex);
    // The descriptor made below is offered to followers, so an index or term of zero, or an empty
    // payload, is refused before anything changes.
    if (index == 0 || term == 0 || payload.empty())
        throw std::runtime_error("multi-raft seeded snapshot requires a non-empty payload and non-zero index/term");
    if (!config) throw std::runtime_error("multi-raft seeded snapshot requires a cluster config");
    if (!apply_target_) throw std::runtime_error("multi-raft seeded snapshot requires an apply target");
    const std::uint64_t applied = apply_target_->AppliedIndex();
    // The payload is not installed here: the caller must have brought the target to this index
    // first, as MurreRecoverGroupAtStart does.
    if (applied < index) throw std::runtime_error("multi-raft seeded snapshot is ahead of the apply target");
    // next_slot is the first free index. With a snapshot at 100 and the target at 120, a log whose
    // next slot is 121 still covers the entries in between; with 120 the last of them is missing
    // and recovery stops.
    if (applied > index && log_store_ && applied >= log_store_->next_slot())
        throw std::runtime_error("multi-raft seeded snapshot is missing retained post-snapshot log entries");
    {
        std::lock_guard lock(results_mutex_);
        if (applied < last_applied_) throw std::runtime_error("multi-raft seeded snapshot would move state backwards");
    }
    std::string bytes = MurreBuildSnapshotPayload(index, group_id_, shard_id_, payload);
    auto descriptor =
        nuraft::cs_new<nuraft::snapshot>(index, term, config, bytes.size(), nuraft::snapshot::logical_object);
    if (auto* group_log = dynamic_cast<MurreMultiRaftGroupLogStore*>(log_store_.get())) {
        if (!group_log->install_snapshot_through(index))
            throw std::runtime_error("multi-raft seeded snapshot log floor install failed");
    }
    // Adopts the target's applied index, not the snapshot's: entries between the two are already
    // in the target and must not be applied a second time.
    AdoptSnapshot(applied, std::move(bytes), descriptor);
}

// The common end of an install and a seeded recovery. The caller holds the apply mutex and has
// already brought the target to applied.
void MurreMultiRaftStateMachine::AdoptSnapshot(std::uint64_t applied, std::string bytes,
                                               const nuraft::ptr<nuraft::snapshot>& descriptor) {
    {
        std::lock_guard lock(results_mutex_);
        last_applied_ = applied;
        // Stored results belong to the state that was replaced, so queue, positions, count and
        // digest start over. After this, the count and digest cover only what is committed after
        // the snapshot.
        results_.clear();
        base_position_ = 0;
        collected_floor_ = 0;
        applied_count_ = 0;
        digest_ = MURRE_FNV_OFFSET_BASIS;
    }
    RaiseResidency(applied);
    RaiseCell(*committed_index_, applied);
    {
        std::lock_guard lock(snapshot_->flight_lock);
        // Raised together with the new descriptor, so an export that began from the earlier state
        // cannot overwrite it with an older snapshot.
        ++snapshot_->generation;
        snapshot_->bytes = std::make_shared<const std::string>(std::move(bytes));
        snapshot_->last_snapshot = descriptor;
    }
    // Cleared only when target, counters and snapshot all describe the new state; commits are
    // still held off by the apply mutex.
    if (quarantine_) MurreExchangeApplyQuarantineLatch(*quarantine_, false);
    // Wakes collectors whose results were just dropped, so they search again from the new base and
    // do not rely on old positions.
    results_signal_.notify_all();
}

// For a start without a snapshot payload: the target's durable state is trusted, provided the log
// fits it. Snapshot, count and digest are left alone, unlike in AdoptSnapshot, because no state is
// replaced here.
void MurreMultiRaftStateMachine::RecoverAppliedIndex(std::uint64_t expected_applied) {
    std::lock_guard apply(snapshot_->apply_mutex);
    if (!apply_target_ || apply_target_->AppliedIndex() != expected_applied)
        throw std::runtime_error("durable applied-index recovery does not match the apply target");
    // The applied entry must lie below the log's first free slot. With next_slot 51, an applied
    // index of 50 passes and 51 is refused, since new entries would otherwise reuse indexes that
    // the target already counts as applied.
    if (log_store_ && expected_applied >= log_store_->next_slot())
        throw std::runtime_error("durable applied-index recovery is ahead of the retained Raft log");
    {
        std::lock_guard lock(results_mutex_);
        if (expected_applied < last_applied_)
            throw std::runtime_error("durable applied-index recovery would move committed state backwards");
        last_applied_ = expected_applied;
        results_.clear();
        base_position_ = 0;
        collected_floor_ = 0;
    }
    RaiseCell(*committed_index_, expected_applied);
    results_signal_.notify_all();
}

// Answers true whenever it cannot tell: an entry without a buffer, one that does not decode and a
// decoder that throws all count as carrying data. False therefore means that each application
// entry was read and none of its proposals carries data, or that there was no such entry.
bool MurreNuRaftAppendAdvancesFollowerVisibleData(const nuraft::req_msg& request) {
    if (request.get_type() != nuraft::msg_type::append_entries_request) return false;
    std::vector<MurreMultiRaftProposalInput> proposals;
    for (const auto& entry : request.log_entries()) {
        // Empty slots and entries that are not application log, such as configuration changes,
        // hold no proposals and are passed over.
        if (!entry || entry->get_val_type() != nuraft::log_val_type::app_log) continue;
        if (entry->is_buf_null()) return true;
        try {
            if (!MurreDecodeMultiRaftProposalBatch(entry->get_buf().view(), proposals)) return true;
        } catch (...) {
            return true;
        }
        for (const auto& p : proposals)
            if (p.carries_data) return true;
    }
    return false;
}

}  // namespace duckdb
