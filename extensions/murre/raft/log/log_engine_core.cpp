/*
 * Holds each registered group's log as one unbroken run of records from start_index, of which the
 * first durable_count are known to be durable. Appends and rewrites stage into the store and leave
 * new records uncounted; Flush, or BeginFlush and FinishFlush around a physical flush, then raises
 * the count. Most per-group calls go through Group(), which refuses unknown groups and those whose
 * log is unusable. Quarantines, compaction and snapshots write to the store before memory changes,
 * so a throwing store call leaves the in-memory log as it was.
 */
#include "extensions/murre/raft/log/log_engine_core.hpp"

#include <algorithm>
#include <stdexcept>

namespace duckdb::multiraft {

namespace {

std::atomic<std::uint64_t> quarantine_slow_probes{0};
std::atomic<std::uint64_t> quarantine_persist_failures{0};

}  // namespace

void NoteQuarantineSlowProbe() {
    quarantine_slow_probes.fetch_add(1);
}
std::uint64_t QuarantineSlowProbesInProcess() {
    return quarantine_slow_probes.load();
}
void SetQuarantinePersistFailuresForTesting(std::uint64_t count) {
    quarantine_persist_failures.store(count);
}

// Uses up one armed failure and returns true, or returns false when none is left. With a count of
// 2, two calls in all return true, whichever threads make them.
bool ConsumeQuarantinePersistFailureForTesting() {
    auto left = quarantine_persist_failures.load();
    while (left > 0) {
        // A failed exchange reloads `left`, so the loop tests the fresh value and the counter
        // cannot wrap below zero.
        if (quarantine_persist_failures.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

void GroupLog::ClearQuarantine() {
    quarantined = false;
    kind.clear();
    first_index = 0;
    failure_count = 0;
    reason.clear();
}

// The gate for normal log access. A group quarantined for an apply failure still passes, because
// its entries are kept; any other kind throws with the stored reason. Methods that must work on a
// quarantined group look in groups_ themselves.
const GroupLog& LogEngineCore::Group(const std::string& group_id) const {
    auto it = groups_.find(group_id);
    if (it == groups_.end()) throw std::runtime_error("multiraft log: unknown group '" + group_id + "'");
    const auto& log = it->second;
    if (log.quarantined && log.kind != kApplyFailureKind)
        throw std::runtime_error("multiraft log: group '" + group_id + "' is quarantined: " + log.reason);
    return log;
}

GroupLog& LogEngineCore::Group(const std::string& group_id) {
    return const_cast<GroupLog&>(static_cast<const LogEngineCore*>(this)->Group(group_id));
}

void LogEngineCore::RegisterGroup(const std::string& group_id) {
    // Registering again leaves an existing log untouched; a new group starts empty, with 1 as its
    // next slot.
    groups_.try_emplace(group_id);
}

void LogEngineCore::UnregisterGroup(const std::string& group_id) {
    // Drops only the in-memory log; nothing is staged or removed in the store.
    groups_.erase(group_id);
}

std::uint64_t LogEngineCore::Append(const std::string& group_id, const LogRecord& record) {
    auto& log = Group(group_id);
    const auto index = log.NextSlot();
    log.entries.push_back(record);
    try {
        store_->StageRecord(group_id, index, record);
    } catch (...) {
        // A record the store never saw must not be counted durable by the next flush.
        log.entries.pop_back();
        throw;
    }
    return index;
}

// Replaces the entry at the index and drops everything after it. With entries 10 to 14, writing at
// 12 gives keep = 2: entries 10 and 11 stay, the new record becomes 12, and the next slot is 13.
// An index equal to the next slot simply appends.
void LogEngineCore::WriteAt(const std::string& group_id, std::uint64_t index, const LogRecord& record) {
    auto& log = Group(group_id);
    if (index < log.start_index || index > log.NextSlot())
        throw std::runtime_error("multiraft log: write_at would create a non-contiguous log for group '" + group_id +
                                 "'");
    // The truncation is staged before memory changes, so a failure here leaves both as they were.
    store_->StageTruncateFrom(group_id, index);
    const auto keep = index - log.start_index;
    // A flush already running may have covered the old entry, not the new one. Lowering its limit
    // stops FinishFlush from counting the rewritten entry durable.
    if (log.flush_running) log.flush_limit = std::min(log.flush_limit, keep);
    log.entries.resize(keep);
    log.durable_count = std::min(log.durable_count, keep);
    log.entries.push_back(record);
    try {
        store_->StageRecord(group_id, index, record);
    } catch (...) {
        log.entries.pop_back();  // the log stays cut at the index, as the staged truncation has it
        throw;
    }
}

void LogEngineCore::Flush(const std::vector<std::string>& group_ids) {
    if (group_ids.empty()) return;
    // Must come before the counts move: if it throws, every group keeps its old durable count. No
    // append may slip in before the loop, since the loop counts all entries present.
    store_->PhysicalFlush(group_ids);
    for (const auto& id : group_ids) {
        auto it = groups_.find(id);
        if (it != groups_.end()) it->second.durable_count = it->second.entries.size();
    }
}

void LogEngineCore::BeginFlush(const std::string& group_id) {
    auto it = groups_.find(group_id);
    if (it == groups_.end()) return;
    it->second.flush_running = true;
    // Entries appended after this point are outside the limit and wait for a later flush.
    it->second.flush_limit = it->second.entries.size();
}

std::uint64_t LogEngineCore::FinishFlush(const std::string& group_id) {
    auto it = groups_.find(group_id);
    if (it == groups_.end()) return 0;
    auto& log = it->second;
    if (log.flush_running) {
        log.flush_running = false;
        // The max keeps a count that another flush has meanwhile raised further. The min stops the
        // count from exceeding the entries still held, for example when a quarantine emptied the
        // log during the flush.
        log.durable_count = std::max(log.durable_count, std::min<std::uint64_t>(log.flush_limit, log.entries.size()));
    }
    return log.LastIndexOf(log.flush_limit);
}

void LogEngineCore::AbortFlush(const std::string& group_id) {
    auto it = groups_.find(group_id);
    // The durable count stays as it was, so the entries remain undurable until a later flush
    // succeeds.
    if (it != groups_.end()) it->second.flush_running = false;
}

std::uint64_t LogEngineCore::StartIndex(const std::string& group_id) const {
    return Group(group_id).start_index;
}
std::uint64_t LogEngineCore::NextSlot(const std::string& group_id) const {
    return Group(group_id).NextSlot();
}
std::uint64_t LogEngineCore::DurableIndex(const std::string& group_id) const {
    return Group(group_id).DurableIndex();
}
std::uint64_t LogEngineCore::UndurableEntryCount(const std::string& group_id) const {
    return Group(group_id).UndurableCount();
}

std::uint64_t LogEngineCore::UndurableEntryCountUnchecked(const std::string& group_id) const {
    auto it = groups_.find(group_id);
    return it == groups_.end() ? 0 : it->second.UndurableCount();
}

std::uint64_t LogEngineCore::TotalUndurableEntryCount() const {
    std::uint64_t total = 0;
    for (const auto& [id, log] : groups_) total += log.UndurableCount();
    return total;
}

bool LogEngineCore::GetEntry(const std::string& group_id, std::uint64_t index, LogRecord& out) const {
    const auto& log = Group(group_id);
    // Indexes below the start, such as compacted ones, and those not yet written both give false,
    // with `out` untouched.
    if (index < log.start_index || index >= log.NextSlot()) return false;
    out = log.entries[index - log.start_index];
    return true;
}

std::uint64_t LogEngineCore::TermAt(const std::string& group_id, std::uint64_t index) const {
    const auto& log = Group(group_id);
    if (index < log.start_index || index >= log.NextSlot()) return 0;
    return log.entries[index - log.start_index].term;
}

// True for an apply-failure quarantine as well, even though Group() lets such a group through.
// Each call is counted as a slow probe.
bool LogEngineCore::IsGroupQuarantined(const std::string& group_id) const {
    NoteQuarantineSlowProbe();
    auto it = groups_.find(group_id);
    return it != groups_.end() && it->second.quarantined;
}

std::string LogEngineCore::GroupQuarantineReason(const std::string& group_id) const {
    auto it = groups_.find(group_id);
    return it == groups_.end() ? std::string() : it->second.reason;
}

GroupQuarantineRecord LogEngineCore::GroupQuarantine(const std::string& group_id) const {
    GroupQuarantineRecord record;
    record.group_id = group_id;
    auto it = groups_.find(group_id);
    // An unknown group yields a record with only its id filled in.
    if (it == groups_.end()) return record;
    const auto& log = it->second;
    record.quarantined = log.quarantined;
    record.kind = log.kind;
    record.first_index = log.first_index;
    record.failure_count = log.failure_count;
    record.reason = log.reason;
    return record;
}

// Changes memory only, so it serves both a fresh quarantine and one read back from the store. A
// record that is not quarantined is ignored; it does not clear an existing quarantine.
void LogEngineCore::ApplyQuarantineRecord(const GroupQuarantineRecord& record) {
    auto it = groups_.find(record.group_id);
    if (it == groups_.end() || !record.quarantined) return;
    auto& log = it->second;
    // Other kinds drop the entries but keep start_index. An apply failure keeps both entries and
    // durable count, so the log stays usable.
    if (record.kind != kApplyFailureKind) {
        log.entries.clear();
        log.durable_count = 0;
    }
    log.quarantined = true;
    log.kind = record.kind;
    log.first_index = record.first_index;
    log.failure_count = record.failure_count;
    log.reason = record.reason;
}

void LogEngineCore::QuarantineGroup(const std::string& group_id, const std::string& kind, std::uint64_t first_index,
                                    const std::string& reason) {
    auto it = groups_.find(group_id);
    if (it == groups_.end()) return;
    const auto& log = it->second;
    GroupQuarantineRecord record{group_id, true, kind, first_index, 1, reason};
    // A repeat of the same kind keeps the first known index and raises the count: a failure at 7
    // and then at 9 is stored as first index 7, count 2. A different kind starts over at 1.
    if (log.quarantined && log.kind == kind) {
        if (log.first_index != 0) record.first_index = log.first_index;
        record.failure_count = log.failure_count + 1;
    }
    // Persisted first, so memory never shows a quarantine the store failed to take.
    store_->PersistQuarantine(record);
    ApplyQuarantineRecord(record);
}

bool LogEngineCore::LiftApplyQuarantine(const std::string& group_id) {
    auto it = groups_.find(group_id);
    if (it == groups_.end() || !it->second.quarantined || it->second.kind != kApplyFailureKind) return false;
    store_->ClearQuarantine(group_id);
    it->second.ClearQuarantine();
    return true;
}

void LogEngineCore::RestoreDurableQuarantines() {
    for (const auto& record : store_->ReplayQuarantines()) ApplyQuarantineRecord(record);
}

// Drops entries up to the index, but never past the durable ones. With start 5, durable index 8
// and a request for 20, entries 5 to 8 go and the start becomes 9.
void LogEngineCore::CompactThrough(const std::string& group_id, std::uint64_t index) {
    auto& log = Group(group_id);
    if (index < log.start_index) return;
    const auto c = std::min(index, log.DurableIndex());
    if (log.entries.empty() || c < log.start_index) return;
    store_->StageCompaction(group_id, c);
    store_->PhysicalFlush({group_id});
    log.entries.erase(log.entries.begin(), log.entries.begin() + static_cast<std::ptrdiff_t>(c - log.start_index + 1));
    log.start_index = c + 1;
    // The flush above covered the whole group, so the entries left are durable too.
    log.durable_count = log.entries.size();
}

// Unlike compaction, this may move the start past the end of the log, since the snapshot stands in
// for the missing entries. It bypasses Group() so that a quarantined group can be restored this
// way, and it clears the quarantine.
void LogEngineCore::InstallSnapshotThrough(const std::string& group_id, std::uint64_t index) {
    auto it = groups_.find(group_id);
    if (it == groups_.end()) throw std::runtime_error("multiraft log: unknown group '" + group_id + "'");
    auto& log = it->second;
    if (index < log.start_index) return;
    store_->StageCompaction(group_id, index);
    store_->PhysicalFlush({group_id});
    store_->ClearQuarantine(group_id);
    // Entries beyond the snapshot are kept. With entries 5 to 9, a snapshot at 7 leaves 8 and 9;
    // one at 9 or later empties the log.
    if (!log.entries.empty() && index + 1 < log.NextSlot()) {
        log.entries.erase(log.entries.begin(),
                          log.entries.begin() + static_cast<std::ptrdiff_t>(index - log.start_index + 1));
    } else {
        log.entries.clear();
    }
    log.start_index = index + 1;
    log.ClearQuarantine();
    log.durable_count = log.entries.size();
}

}  // namespace duckdb::multiraft
