/*
 * Plays the consensus layer from a script, with an in-memory log index and no network.
 * BeginPropose passes a batch through the batch format, gives it the next index and either applies
 * it at once or parks it in batches_ until CommitPending. Results travel back through a
 * MurreScriptedPendingConsensus, which is completed after the adapter's mutex is released so that
 * its callback may call the adapter again. Leadership, leases, fences and membership answers come
 * from the setters, and Stop cancels the batches still waiting.
 */
#include "extensions/murre/testing/runtime/scripted_adapter.hpp"

#include <algorithm>
#include <stdexcept>

#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

// When a result is staged, this call publishes it and still answers false, which reproduces a
// completion that lands just after the test. The next call answers true.
bool MurreScriptedPendingConsensus::IsReady() {
    std::function<void()> run;
    {
        std::lock_guard lock(mutex_);
        if (!complete_on_next_test_) return ready_;
        // Cleared under the lock, so only one of several concurrent callers publishes the staged
        // result.
        complete_on_next_test_ = false;
        results_ = std::move(staged_);
        ready_ = true;
        run = std::move(callback_);
        callback_ = nullptr;
    }
    cv_.notify_all();
    // Run without the lock, because the callback may call Results or IsReady, which take it.
    if (run) run();
    return false;
}

// Blocks without a time limit. It does not publish a staged result itself; an IsReady call has to
// do that.
bool MurreScriptedPendingConsensus::Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
    return true;
}

void MurreScriptedPendingConsensus::OnReady(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        // The first callback wins and later ones are dropped, so the callback runs at most once.
        if (armed_) return;
        armed_ = true;
        // If the result is not there yet, whoever completes it runs the callback on their thread;
        // otherwise it runs below on the caller's thread.
        if (!ready_) {
            callback_ = std::move(callback);
            return;
        }
    }
    if (callback) callback();
}

std::vector<MurreMultiRaftConsensusResult> MurreScriptedPendingConsensus::Results() {
    std::lock_guard lock(mutex_);
    // Asking too early is an error, so an unfinished batch cannot be mistaken for one with no
    // results. Once ready, each call returns a fresh copy.
    if (!ready_) throw std::runtime_error("scripted consensus result is not ready");
    return results_;
}

void MurreScriptedPendingConsensus::Complete(std::vector<MurreMultiRaftConsensusResult> results) {
    std::function<void()> run;
    {
        std::lock_guard lock(mutex_);
        // The first completion stands. Stop relies on this: it completes every parked batch, and
        // those already committed keep their real results.
        if (ready_) return;
        results_ = std::move(results);
        ready_ = true;
        run = std::move(callback_);
        // A moved-from std::function has no specified content, so it is emptied explicitly.
        callback_ = nullptr;
    }
    cv_.notify_all();
    if (run) run();
}

// Only stages the results; Wait and Results still see an unfinished batch until IsReady is called.
void MurreScriptedPendingConsensus::CompleteDuringNextIsReady(std::vector<MurreMultiRaftConsensusResult> results) {
    std::lock_guard lock(mutex_);
    staged_ = std::move(results);
    complete_on_next_test_ = true;
}

// Gives one rejection per request id, in the order of the ids, all with the same formatted text. A
// batch that fails this way still answers each proposal.
std::vector<MurreMultiRaftConsensusResult> MurreFailedConsensusResults(const std::vector<std::string>& request_ids,
                                                                       const std::string& failure) {
    std::vector<MurreRejectionDetail> details = {{"reason", failure}};
    const std::string rejection = MurreFormatRejection(12, details);
    std::vector<MurreMultiRaftConsensusResult> out;
    for (const auto& id : request_ids) {
        MurreMultiRaftConsensusResult r;
        r.request_id = id;
        r.code = MurreMultiRaftProposalCode::admission_rejected;
        r.message = rejection;
        out.push_back(std::move(r));
    }
    return out;
}

MurreScriptedConsensusAdapter::MurreScriptedConsensusAdapter() = default;

// The caller holds mutex_. Entries are a name with an optional argument after a comma, such as
// "propose,3" or "promote,n2", and stay in call order.
void MurreScriptedConsensusAdapter::LogLocked(std::string call) {
    calls_.push_back(std::move(call));
}

void MurreScriptedConsensusAdapter::SetAutoCommit(bool on) {
    std::lock_guard lock(mutex_);
    auto_commit_ = on;
}
void MurreScriptedConsensusAdapter::SetCompleteDuringFirstTest(bool on) {
    std::lock_guard lock(mutex_);
    complete_during_first_test_ = on;
}
void MurreScriptedConsensusAdapter::SetLeader(std::int64_t leader_id, std::uint64_t term) {
    std::lock_guard lock(mutex_);
    leader_ = leader_id;
    term_ = term;
    // Before Start the published leader stays -1 even though leader_ is set; Start then publishes
    // it.
    published_leader_.store(started_ ? leader_id : -1);
}
void MurreScriptedConsensusAdapter::SetCommittedPeers(std::vector<MurreMultiRaftPeer> peers, std::uint64_t index) {
    // Built before the lock is taken, so the lock covers just the pointer swap. A reader holding
    // the earlier index keeps it unchanged.
    auto built = MurreBuildCommittedPeerIndex(std::move(peers), index);
    std::lock_guard lock(mutex_);
    committed_ = std::move(built);
}
void MurreScriptedConsensusAdapter::SetLeaseProof(const MurreGroupLease& lease) {
    std::lock_guard lock(mutex_);
    lease_ = lease;
}
void MurreScriptedConsensusAdapter::SetPipelined(bool on) {
    std::lock_guard lock(mutex_);
    pipelined_ = on;
}
// A non-empty text makes Start throw it on each call until the text is set to empty again.
void MurreScriptedConsensusAdapter::SetStartFailure(std::string text) {
    std::lock_guard lock(mutex_);
    start_failure_ = std::move(text);
}
void MurreScriptedConsensusAdapter::SetStopFailures(int count) {
    std::lock_guard lock(mutex_);
    stop_failures_ = count;
}
void MurreScriptedConsensusAdapter::SetPublishStopDuringStart(bool on) {
    std::lock_guard lock(mutex_);
    publish_stop_during_start_ = on;
}
void MurreScriptedConsensusAdapter::SetWriteFenceAnswer(bool answer) {
    std::lock_guard lock(mutex_);
    fence_answer_ = answer;
}
void MurreScriptedConsensusAdapter::SetListenerIdle(bool idle) {
    std::lock_guard lock(mutex_);
    listener_idle_ = idle;
}
void MurreScriptedConsensusAdapter::SetMembershipAnswer(const std::string& op, std::string answer) {
    std::lock_guard lock(mutex_);
    // Answers queue up per operation and are used oldest first; the names looked up are "add",
    // "promote" and "remove".
    membership_answers_[op].push_back(std::move(answer));
}
void MurreScriptedConsensusAdapter::SetMembershipHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    membership_hook_ = std::move(hook);
}
// This hook runs inside ApplyLocked with mutex_ held, unlike the membership hook, which runs with
// it released.
void MurreScriptedConsensusAdapter::SetAnswerHook(
    std::function<void(std::vector<MurreMultiRaftConsensusResult>&)> hook) {
    std::lock_guard lock(mutex_);
    answer_hook_ = std::move(hook);
}

std::vector<std::string> MurreScriptedConsensusAdapter::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}
// Counts every batch parked so far. Committed and cancelled ones stay in the list, so a position
// keeps meaning the same batch.
std::size_t MurreScriptedConsensusAdapter::PendingCount() {
    std::lock_guard lock(mutex_);
    return batches_.size();
}
std::shared_ptr<MurreScriptedPendingConsensus> MurreScriptedConsensusAdapter::Pending(std::size_t i) {
    std::lock_guard lock(mutex_);
    return batches_.at(i).pending;
}
std::uint64_t MurreScriptedConsensusAdapter::LastLogIndex() {
    std::lock_guard lock(mutex_);
    // next_log_index_ is the index the next batch will get: if the latest batch got 7 it is 8, and
    // this returns 7.
    return next_log_index_ - 1;
}
bool MurreScriptedConsensusAdapter::StartedNow() {
    std::lock_guard lock(mutex_);
    return started_;
}
std::uint64_t MurreScriptedConsensusAdapter::StopCount() {
    std::lock_guard lock(mutex_);
    return stop_count_;
}

// Batches may be committed in any order, but each just once: a second call would apply the batch
// again while its handle kept the first results. A position out of range throws from at().
void MurreScriptedConsensusAdapter::CommitPending(std::size_t i) {
    std::shared_ptr<MurreScriptedPendingConsensus> pending;
    std::vector<MurreMultiRaftConsensusResult> results;
    {
        std::lock_guard lock(mutex_);
        auto& b = batches_.at(i);
        pending = b.pending;
        results = ApplyLocked(b.log_index, b.proposals);
    }
    // Completed outside the block above, so the callback does not run under mutex_.
    pending->Complete(std::move(results));
}

// The caller holds mutex_. Turns proposals into commands, lets the target apply them as one batch,
// and builds results from the outcomes the target wrote into those commands. Results keep the
// order of the proposals.
std::vector<MurreMultiRaftConsensusResult> MurreScriptedConsensusAdapter::ApplyLocked(
    std::uint64_t log_index, const std::vector<MurreMultiRaftProposalInput>& proposals) {
    std::vector<MurreMultiRaftAppliedCommand> commands;
    commands.reserve(proposals.size());
    for (const auto& p : proposals) {
        MurreMultiRaftAppliedCommand c;
        c.group_id = group_id_;
        c.tenant_id = p.tenant_id;
        c.catalog_id = p.catalog_id;
        c.table_id = p.table_id;
        c.shard_id = p.shard_id;
        c.command_version = p.command_version;
        c.shard_epoch = p.shard_epoch;
        c.bucket_id = p.bucket_id;
        c.request_id = p.request_id;
        c.request_epoch = p.request_epoch;
        c.request_sequence = p.request_sequence;
        // The whole batch shares one index, as one log entry would. That is why MurreKvApplyTarget
        // lets a command at its current index through.
        c.log_index = c.applied_index = log_index;
        c.term = term_;
        c.payload_type = p.payload_type;
        c.payload = p.payload;
        commands.push_back(std::move(c));
    }
    // Without a target the commands keep their default outcome and the batch still commits.
    if (apply_target_) apply_target_->ApplyBatch(commands);
    std::vector<MurreMultiRaftConsensusResult> out;
    out.reserve(commands.size());
    for (const auto& c : commands) {
        MurreMultiRaftConsensusResult r;
        r.request_id = c.request_id;
        r.log_index = r.applied_index = log_index;
        r.term = term_;
        r.outcome = MurreMultiRaftApplyOutcomeName(c.outcome);
        r.outcome_message = c.outcome_message;
        r.message = c.outcome_message;
        out.push_back(std::move(r));
    }
    std::uint64_t cur = commit_index_.load();
    // Raises the index and does not lower it: committing the batch at 5 and then the one at 4
    // leaves 5. A failed exchange reloads cur, so the loop ends once the stored value is high
    // enough. Coming after the apply, the new index is not visible before the target has the
    // batch.
    while (cur < log_index && !commit_index_.compare_exchange_weak(cur, log_index)) {
    }
    // The hook comes last and may change the answers, for example to report an error for a batch
    // that did commit.
    if (answer_hook_) answer_hook_(out);
    return out;
}

void MurreScriptedConsensusAdapter::BindLifecyclePublication(std::shared_ptr<MurreMultiRaftLifecyclePublication> p) {
    std::lock_guard lock(mutex_);
    // publication_ is locked before use in Start, so it does not keep the publication alive; if
    // the owner is gone nothing is published.
    publication_ = p;
}

void MurreScriptedConsensusAdapter::Start(const MurreMultiRaftGroupConfig& config) {
    std::shared_ptr<MurreMultiRaftLifecyclePublication> publish_stop;
    {
        std::lock_guard lock(mutex_);
        LogLocked("start");
        // Thrown after the call is logged but before any state changes, so a later Start begins
        // from the same point.
        if (!start_failure_.empty()) throw std::runtime_error(start_failure_);
        // Resolving the peers the way the real adapter does refuses the same configurations.
        auto peers = MurreResolveGroupPeers(config);
        // Peers set by SetCommittedPeers, or left from an earlier run, win over the configured
        // ones, which otherwise become membership index 1.
        if (!committed_) committed_ = MurreBuildCommittedPeerIndex(peers, 1);
        group_id_ = config.raft_group_id;
        local_raft_id_ = config.local_raft_id;
        apply_target_ = config.apply_target;
        started_ = true;
        published_leader_.store(leader_);
        if (publish_stop_during_start_) publish_stop = publication_.lock();
    }
    // Published with the lock released and started_ already true, so the runtime sees a stop
    // arrive while its own Start call is still running.
    if (publish_stop) publish_stop->Publish(MurreMultiRaftPublishedLifecycleState::stopped);
}

void MurreScriptedConsensusAdapter::Stop() {
    std::vector<std::shared_ptr<MurreScriptedPendingConsensus>> open;
    {
        std::lock_guard lock(mutex_);
        LogLocked("stop");
        // Failed attempts count too, so StopCount gives the number of calls, not of successful
        // stops.
        ++stop_count_;
        if (stop_failures_ > 0) {
            // A scripted failure leaves the adapter running with its batches open. After
            // SetStopFailures(2), two calls throw and the third one stops it.
            --stop_failures_;
            throw std::runtime_error("scripted adapter stop failure");
        }
        started_ = false;
        published_leader_.store(-1);
        // Handles are gathered under the lock and completed after it, since completing one can run
        // a callback into this adapter.
        for (auto& b : batches_) open.push_back(b.pending);
    }
    // Batches still open end unapplied, as an append cut short by a shutdown would.
    for (auto& p : open) p->Complete(MurreFailedConsensusResults(p->RequestIds(), "cancelled"));
}

bool MurreScriptedConsensusAdapter::TryStopListenerIfIdle() {
    std::lock_guard lock(mutex_);
    return listener_idle_;
}
bool MurreScriptedConsensusAdapter::IsRunning() {
    std::lock_guard lock(mutex_);
    return started_;
}
bool MurreScriptedConsensusAdapter::IsLeader() {
    std::lock_guard lock(mutex_);
    // The sign is tested first because -1, meaning no leader, would turn into a huge value in the
    // unsigned comparison.
    return started_ && leader_ > 0 && static_cast<std::uint64_t>(leader_) == local_raft_id_;
}
std::int64_t MurreScriptedConsensusAdapter::LeaderId() {
    std::lock_guard lock(mutex_);
    return started_ ? leader_ : -1;
}
// Reads an atomic without the mutex, so it does not wait behind a batch being applied, as LeaderId
// does.
std::int64_t MurreScriptedConsensusAdapter::PublishedLeaderId() {
    return published_leader_.load();
}
std::uint64_t MurreScriptedConsensusAdapter::PublishedCommitIndex() {
    return commit_index_.load();
}
std::uint64_t MurreScriptedConsensusAdapter::PublishedAppliedIndex() {
    // ApplyLocked applies a batch before it raises the commit index, so one value serves for both.
    return commit_index_.load();
}
MurreNuRaftReplicationProgress MurreScriptedConsensusAdapter::ReplicationProgress() {
    std::lock_guard lock(mutex_);
    MurreNuRaftReplicationProgress p;
    p.term = term_;
    p.state_machine_commit_index = commit_index_.load();
    p.last_log_term = term_;
    return p;
}
MurreGroupLease MurreScriptedConsensusAdapter::ReadLeaseProof() {
    std::lock_guard lock(mutex_);
    // Quarantine hides the scripted lease without erasing it, so the lease is back once the latch
    // is released.
    return quarantined_.load() ? MurreGroupLease{} : lease_;
}
MurreReadServeResult MurreScriptedConsensusAdapter::TryServeLeaderLeaseRead(std::uint64_t min_read_index) {
    std::lock_guard lock(mutex_);
    MurreReadServeResult r;
    r.read_index = min_read_index;
    if (lease_.leader && lease_.valid) {
        r.disposition = 1;
        r.lease_served = true;
        r.label = "valid-published-leader-lease";
    } else {
        r.label = "leader-lease-unavailable";
    }
    return r;
}
void MurreScriptedConsensusAdapter::NoteFollowerReadLeaseRequest(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Id 0 is not recorded, so it leaves no entry in Calls.
    if (id != 0) LogLocked("lease_demand," + std::to_string(id));
}
bool MurreScriptedConsensusAdapter::FenceFollowerReadLeases(std::uint64_t index) {
    std::lock_guard lock(mutex_);
    // Index 0 is refused whatever answer was scripted.
    return index != 0 && fence_answer_;
}
bool MurreScriptedConsensusAdapter::ArmFollowerReadLeaseSafeWindowForTesting(std::uint64_t, std::uint64_t,
                                                                             std::uint64_t) {
    return false;
}
MurreFollowerReadLeaseIssuerStatus MurreScriptedConsensusAdapter::FollowerReadLeaseIssuerStatus() {
    std::lock_guard lock(mutex_);
    return issuer_;
}
bool MurreScriptedConsensusAdapter::YieldLeadership() {
    std::lock_guard lock(mutex_);
    LogLocked("yield");
    // Reports whether the request would be taken but leaves leader_ alone; the test makes the
    // change itself with SetLeader.
    return started_ && leader_ >= 0;
}
bool MurreScriptedConsensusAdapter::CanTransferLeadershipTo(std::uint64_t raft_id) {
    std::lock_guard lock(mutex_);
    // The target must be in the committed configuration, so a peer that appears only in the group
    // config does not qualify.
    return transfer_allowed_.load() && started_ && committed_ && committed_->ByRaftId(raft_id);
}
bool MurreScriptedConsensusAdapter::TransferLeadershipTo(std::uint64_t raft_id) {
    std::lock_guard lock(mutex_);
    LogLocked("transfer," + std::to_string(raft_id));
    // As in YieldLeadership, leader_ does not move here.
    return started_ && committed_ && committed_->ByRaftId(raft_id);
}
std::vector<MurreMultiRaftPeer> MurreScriptedConsensusAdapter::CommittedPeers() {
    std::lock_guard lock(mutex_);
    return committed_ ? committed_->peers : std::vector<MurreMultiRaftPeer>{};
}
std::shared_ptr<const MurreMultiRaftCommittedPeerIndex> MurreScriptedConsensusAdapter::CommittedPeerIndex() {
    std::lock_guard lock(mutex_);
    return committed_;
}

// The caller holds mutex_. A queued answer is used up by one call; with none queued the operation
// succeeds with ok_text.
std::string MurreScriptedConsensusAdapter::MembershipLocked(const std::string& op, const std::string& ok_text) {
    auto& answers = membership_answers_[op];
    if (answers.empty()) return ok_text;
    std::string a = std::move(answers.front());
    answers.pop_front();
    return a;
}

std::string MurreScriptedConsensusAdapter::AddLearner(const MurreMultiRaftPeer& peer) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        LogLocked("add," + peer.node_id);
        // The hook is copied under the lock and called without it, so it can call back into the
        // adapter, for instance to stop it in the middle of the change.
        hook = membership_hook_;
    }
    if (hook) hook("add");
    std::lock_guard lock(mutex_);
    // Checked after the hook, which may have stopped the adapter.
    if (!started_) return "raft_not_started";
    const std::string r =
        MembershipLocked("add", "ok,add_learner," + peer.node_id + "," + std::to_string(peer.raft_id));
    // Tests for the prefix "ok,". A scripted answer that starts with it changes the membership as
    // well, while any other text leaves the configuration alone.
    if (r.rfind("ok,", 0) == 0) {
        // The committed configuration carries learners at priority 0.
        auto peers = committed_ ? committed_->peers : std::vector<MurreMultiRaftPeer>{};
        MurreMultiRaftPeer learner = peer;
        learner.learner = true;
        learner.priority = 0;
        peers.push_back(learner);
        // A change builds a new configuration at the next index, so 5 becomes 6; with no
        // configuration yet the learner gets index 1.
        committed_ =
            MurreBuildCommittedPeerIndex(std::move(peers), (committed_ ? committed_->membership_config_index : 0) + 1);
    }
    return r;
}

std::string MurreScriptedConsensusAdapter::PromoteServer(const std::string& node_id, std::uint64_t raft_id) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        LogLocked("promote," + node_id);
        hook = membership_hook_;
    }
    if (hook) hook("promote");
    std::lock_guard lock(mutex_);
    if (!started_) return "raft_not_started";
    const std::string r = MembershipLocked("promote", "ok,promote_server," + node_id + "," + std::to_string(raft_id));
    if (r.rfind("ok,", 0) == 0 && committed_) {
        auto peers = committed_->peers;
        // Undoes what AddLearner set, turning the learner flag off and priority 0 into 1. An id
        // that matches no peer changes no entry, yet the index still moves on.
        for (auto& p : peers)
            if (p.raft_id == raft_id) {
                p.learner = false;
                p.priority = 1;
            }
        committed_ = MurreBuildCommittedPeerIndex(std::move(peers), committed_->membership_config_index + 1);
    }
    return r;
}

std::string MurreScriptedConsensusAdapter::RemoveServer(const std::string& node_id, std::uint64_t raft_id) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        LogLocked("remove," + node_id);
        hook = membership_hook_;
    }
    if (hook) hook("remove");
    std::lock_guard lock(mutex_);
    if (!started_) return "raft_not_started";
    const std::string r = MembershipLocked("remove", "ok,remove_server," + node_id + "," + std::to_string(raft_id));
    if (r.rfind("ok,", 0) == 0 && committed_) {
        auto peers = committed_->peers;
        // Matches by raft id alone; node_id serves only for the call log and the answer text.
        peers.erase(std::remove_if(peers.begin(), peers.end(), [&](const auto& p) { return p.raft_id == raft_id; }),
                    peers.end());
        committed_ = MurreBuildCommittedPeerIndex(std::move(peers), committed_->membership_config_index + 1);
    }
    return r;
}

// Returns a handle that is already complete, will complete inside its next IsReady, or waits for
// CommitPending or Stop, depending on the script.
std::shared_ptr<MurreMultiRaftPendingConsensus> MurreScriptedConsensusAdapter::BeginPropose(
    const std::vector<MurreMultiRaftProposalInput>& proposals) {
    std::vector<std::string> ids;
    for (const auto& p : proposals) ids.push_back(p.request_id);
    auto pending = std::make_shared<MurreScriptedPendingConsensus>(ids);
    std::unique_lock lock(mutex_);
    LogLocked("propose," + std::to_string(proposals.size()));
    // An injected failure is answered before an index is taken, so the failed batch leaves no gap
    // in the log.
    if (MurreTakeProposalWorkerFlushFailure(group_id_)) {
        // Released before Complete, which may run a callback that proposes again.
        lock.unlock();
        pending->Complete(MurreFailedConsensusResults(ids, "injected transient NuRaft append failure"));
        return pending;
    }
    // The bytes the log would hold, read back the way every replica reads them.
    const std::string entry = MurreEncodeMultiRaftProposalBatch(proposals);
    std::vector<MurreMultiRaftProposalInput> decoded;
    // Checked before the index is taken. What gets applied is the decoded copy, so a field the
    // format lost would show up in the results.
    if (!MurreDecodeMultiRaftProposalBatch(entry, decoded))
        throw std::runtime_error("scripted adapter could not read back its own batch");
    const std::uint64_t index = next_log_index_++;
    if (auto_commit_) {
        auto results = ApplyLocked(index, decoded);
        // Read while the lock is still held, since the setter may change it once the lock is
        // released.
        const bool late = complete_during_first_test_;
        lock.unlock();
        if (late)
            pending->CompleteDuringNextIsReady(std::move(results));
        else
            pending->Complete(std::move(results));
        return pending;
    }
    // Parked with its index already assigned, so the log order is the order of the proposals even
    // if commits come in another order.
    batches_.push_back({index, std::move(decoded), pending});
    return pending;
}

// Blocks until the batch completes. With auto commit off, another thread has to call CommitPending
// or Stop.
std::vector<MurreMultiRaftConsensusResult> MurreScriptedConsensusAdapter::Propose(
    const std::vector<MurreMultiRaftProposalInput>& proposals) {
    auto pending = BeginPropose(proposals);
    pending->Wait();
    return pending->Results();
}

bool MurreScriptedConsensusAdapter::SupportsPipelinedConsensus() {
    std::lock_guard lock(mutex_);
    return pipelined_;
}
void MurreScriptedConsensusAdapter::SetDelayedTasksPaused(bool paused) {
    std::lock_guard lock(mutex_);
    // Ignored while the adapter is stopped, so a pause set before Start has no effect.
    if (started_) paused_ = paused;
}
bool MurreScriptedConsensusAdapter::DelayedTasksPaused() {
    std::lock_guard lock(mutex_);
    return paused_;
}
// Atomic and read without mutex_, so the latch can be checked while a batch is being applied under
// the lock.
bool MurreScriptedConsensusAdapter::ApplyQuarantined() {
    return quarantined_.load();
}
void MurreScriptedConsensusAdapter::SetApplyQuarantined(bool latched) {
    quarantined_.store(latched);
}

}  // namespace duckdb
