/*
 * Turns a batch of proposals into one Raft log entry and gives back a handle that later yields one
 * result per request id. MurreBeginNuRaftPropose waits briefly for leadership, encodes the batch,
 * opens a result cursor in the state machine and appends; the handle then waits for the append and
 * collects what commit stored from that cursor on. The cursor has to be open before the append and
 * must be released on every way out, because open cursors hold results back from trimming. The raw
 * append result is given up once, through the tracker.
 */
#include "extensions/murre/runtime/adapter/propose.hpp"

#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "extensions/murre/runtime/adapter/lease_issuer.hpp"
#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

namespace {
constexpr std::uint8_t kRejectNuRaftAppendFailed = 12;
constexpr const char* kMalformedEntry = "MMRB2-injected-malformed-committed-entry";
}  // namespace

// The rejection text is formatted once and copied into one result per id, in the order of the ids;
// an empty id list gives an empty vector.
std::vector<MurreMultiRaftConsensusResult> MurreBuildFailedProposalResults(const std::vector<std::string>& request_ids,
                                                                           const std::string& failure,
                                                                           bool outcome_unknown) {
    std::vector<MurreRejectionDetail> details{{"reason", failure}};
    // The entry may still commit: a retry is proposed again and the target's dedup keeps it once.
    if (outcome_unknown) details.push_back({"outcome", "unknown"});
    const std::string rejection = MurreFormatRejection(kRejectNuRaftAppendFailed, details);
    std::vector<MurreMultiRaftConsensusResult> results;
    results.reserve(request_ids.size());
    for (const auto& id : request_ids) {
        MurreMultiRaftConsensusResult r;
        r.request_id = id;
        r.code = MurreMultiRaftProposalCode::admission_rejected;
        r.message = rejection;
        results.push_back(std::move(r));
    }
    return results;
}

MurreNuRaftAppendTracker::MurreNuRaftAppendTracker(nuraft::ptr<MurreNuRaftAppendResult> r)
    : result(std::move(r)), ready(std::make_shared<std::atomic<bool>>(false)) {
    // The append may have finished before the tracker exists, and no callback is armed yet, so the
    // flag is set here.
    if (result && result->has_result()) ready->store(true, std::memory_order_release);
}

MurreNuRaftAppendTracker::~MurreNuRaftAppendTracker() {
    Retire();
}

void MurreNuRaftAppendTracker::Retire() {
    bool expected = false;
    // An explicit Retire and the destructor can both get here; the exchange lets only the first
    // hand the result over.
    if (!retired.compare_exchange_strong(expected, true)) return;
    // The last reference goes through the retirement queue, never on a thread that may still
    // hold the result's own lock.
    MurreRetireNuRaftAppendResult(std::move(result));
}

// When the result is already there, the callback runs at once on the calling thread. Otherwise the
// handler captures just the flag and the callback, not the tracker, so it can still run after the
// tracker is gone. The flag is set first, so a callback that asks IsReady gets true.
void MurreArmNuRaftAppendReadyFlag(const nuraft::ptr<MurreNuRaftAppendResult>& result,
                                   const std::shared_ptr<std::atomic<bool>>& ready, std::function<void()> callback) {
    if (!result || !ready) return;
    if (result->has_result()) {
        ready->store(true, std::memory_order_release);
        if (callback) callback();
        return;
    }
    result->when_ready(
        [ready, callback = std::move(callback)](nuraft::ptr<nuraft::buffer>&, nuraft::ptr<std::exception>&) {
            ready->store(true, std::memory_order_release);
            if (callback) callback();
        });
}

bool MurreWaitNuRaftAppendResult(MurreNuRaftAppendTracker& tracker) {
    if (!tracker.result) return false;
    if (tracker.ready->load(std::memory_order_acquire)) return true;
    if (!tracker.result->has_result()) tracker.result->get();
    // The result is checked again after get, so a get that comes back without one is reported as
    // false and not as ready.
    if (!tracker.result->has_result()) return false;
    tracker.ready->store(true, std::memory_order_release);
    return true;
}

PendingNuRaftConsensus::PendingNuRaftConsensus(std::shared_ptr<MurreNuRaftAppendTracker> tracker,
                                               std::shared_ptr<MurreMultiRaftStateMachine> state_machine,
                                               std::shared_ptr<MurreMultiRaftStateManager> state_manager,
                                               std::string group_id, std::vector<std::string> request_ids,
                                               std::uint64_t window_token)
    : tracker_(std::move(tracker)),
      state_machine_(std::move(state_machine)),
      state_manager_(std::move(state_manager)),
      group_id_(std::move(group_id)),
      request_ids_(std::move(request_ids)),
      window_token_(window_token) {}

PendingNuRaftConsensus::~PendingNuRaftConsensus() {
    // Covers handles dropped before Results succeeded; without it their cursor would keep holding
    // stored results.
    ReleaseWindow();
}

void PendingNuRaftConsensus::ReleaseWindow() {
    if (window_released_) return;
    window_released_ = true;
    if (state_machine_) state_machine_->ReleaseResultCursor(window_token_);
}

// Looks at the result as well as the flag, since the flag stays false until a callback is armed or
// someone waits.
bool PendingNuRaftConsensus::IsReady() {
    if (!tracker_) return false;
    if (tracker_->ready->load(std::memory_order_acquire)) return true;
    return tracker_->result && tracker_->result->has_result();
}

bool PendingNuRaftConsensus::Wait() {
    return tracker_ && MurreWaitNuRaftAppendResult(*tracker_);
}

void PendingNuRaftConsensus::OnReady(std::function<void()> callback) {
    if (!tracker_ || !tracker_->result) return;
    bool expected = false;
    // The first callback wins: a later OnReady on the same handle registers nothing.
    if (!tracker_->armed.compare_exchange_strong(expected, true)) return;
    MurreArmNuRaftAppendReadyFlag(tracker_->result, tracker_->ready, std::move(callback));
}

// The outcome is cached on success, because Retire takes the append result away and the released
// window may be trimmed. When it throws, nothing is marked ready and the window stays open until
// the handle is destroyed.
std::vector<MurreMultiRaftConsensusResult> PendingNuRaftConsensus::Results() {
    if (results_ready_) return results_;
    if (!tracker_ || !tracker_->result) throw std::runtime_error("NuRaft async append result is null");
    if (!MurreWaitNuRaftAppendResult(*tracker_)) throw std::runtime_error("NuRaft async append result is not ready");
    // Checked before the append result is read, so a failed state manager surfaces as an exception
    // and not as a rejection per request.
    MurreThrowIfNuRaftSystemExit(state_manager_, group_id_);
    const std::string failure = MurreDescribeRaftAppendResult(tracker_->result, true);
    if (!failure.empty()) {
        // TIMEOUT and CANCELLED tell only that the wait ended, not that the entry was dropped, so
        // these two are reported with an unknown outcome.
        const auto code = tracker_->result->get_result_code();
        results_ = MurreBuildFailedProposalResults(request_ids_, failure,
                                                   code == nuraft::TIMEOUT || code == nuraft::CANCELLED);
    } else {
        results_ = state_machine_ ? state_machine_->CollectResults(window_token_, request_ids_)
                                  : std::vector<MurreMultiRaftConsensusResult>{};
        // CollectResults returns a shorter list when its deadline passes, for instance after an
        // entry that could not be decoded and so stored no results.
        if (results_.size() != request_ids_.size())
            throw std::runtime_error("NuRaft state machine did not apply the full proposal batch");
    }
    tracker_->Retire();
    results_ready_ = true;
    ReleaseWindow();
    return results_;
}

std::shared_ptr<MurreMultiRaftPendingConsensus> MurreBeginNuRaftPropose(
    const MurreProposeContext& c, const std::vector<MurreMultiRaftProposalInput>& proposals) {
    if (!c.server || !c.state_machine) throw std::runtime_error("NuRaft consensus adapter is not running");
    MurreThrowIfNuRaftSystemExit(c.state_manager, c.group_id);
    std::vector<std::string> ids;
    ids.reserve(proposals.size());
    for (const auto& p : proposals) ids.push_back(p.request_id);
    // Gives an election up to 100 x 10 ms, about one second, to settle, and looks for a state
    // manager failure after each sleep.
    for (int i = 0; i < 100 && !MurreServerLeads(*c.server); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        MurreThrowIfNuRaftSystemExit(c.state_manager, c.group_id);
    }
    if (!MurreServerLeads(*c.server)) {
        const std::int32_t leader = c.server->get_leader();
        std::string text = "leader unavailable";
        // A leader id equal to our own while we do not lead is left out as useless. With local id
        // 2, an observed 3 is named in the text, while 2 or a negative id is not.
        if (leader >= 0 && !(leader == c.server->get_id() && !c.server->is_leader()))
            text += " (observed leader id " + std::to_string(leader) + ")";
        return std::make_shared<MurreImmediateFailedConsensus>(std::move(ids), std::move(text));
    }
    // Encoding comes before the cursor is opened, so an encoder that throws leaves no cursor
    // behind.
    std::string bytes = MurreEncodeMultiRaftProposalBatch(proposals);
    if (MurreTakeMalformedCommittedEntryForTesting()) bytes = kMalformedEntry;
    std::vector<nuraft::ptr<nuraft::buffer>> entries{nuraft::buffer::from_string(bytes)};
    // Opened before the append because the entry can commit on another thread before
    // append_entries returns; with no cursor open, commit would trim its results at once.
    const std::uint64_t token = c.state_machine->OpenResultCursor();
    nuraft::ptr<MurreNuRaftAppendResult> result;
    try {
        if (MurreTakeProposalWorkerFlushFailure(c.group_id))
            throw std::runtime_error("injected transient NuRaft append failure");
        result = c.server->append_entries(entries);
    } catch (const std::bad_alloc&) {
        c.state_machine->ReleaseResultCursor(token);
        throw;
    } catch (const std::exception& e) {
        c.state_machine->ReleaseResultCursor(token);
        return std::make_shared<MurreImmediateFailedConsensus>(std::move(ids),
                                                               std::string("append_entries_exception,") + e.what());
    } catch (...) {
        c.state_machine->ReleaseResultCursor(token);
        return std::make_shared<MurreImmediateFailedConsensus>(std::move(ids), "append_entries_exception,unknown");
    }
    if (!result) {
        c.state_machine->ReleaseResultCursor(token);
        return std::make_shared<MurreImmediateFailedConsensus>(std::move(ids), "append_entries_null_result");
    }
    auto tracker = std::make_shared<MurreNuRaftAppendTracker>(std::move(result));
    return std::make_shared<PendingNuRaftConsensus>(std::move(tracker), c.state_machine, c.state_manager, c.group_id,
                                                    std::move(ids), token);
}

}  // namespace duckdb
