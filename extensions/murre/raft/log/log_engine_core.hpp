#pragma once
// The in-memory logs of every Raft group of a node. Every change is staged into the node's block
// store; durability comes only from the store's flush. Not thread-safe: the engine calls it under
// its locks.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "extensions/murre/raft/log/log_records.hpp"
#include "extensions/murre/raft/log/shared_block_store.hpp"

namespace duckdb::multiraft {

// On cache lines of its own: the thread appending to one group writes it while threads of other
// groups read the keys beside it in the map.
struct alignas(64) GroupLog {
    std::uint64_t start_index = 1;
    std::uint64_t durable_count = 0;
    std::vector<LogRecord> entries;
    bool quarantined = false;
    std::string kind;
    std::uint64_t first_index = 0;
    std::uint64_t failure_count = 0;
    std::string reason;
    // A physical flush running without the engine's locks may count at most this many entries
    // from the start durable; a rewrite meanwhile lowers it below the rewritten entry.
    bool flush_running = false;
    std::uint64_t flush_limit = 0;

    std::uint64_t NextSlot() const { return start_index + entries.size(); }
    std::uint64_t DurableIndex() const { return LastIndexOf(durable_count); }
    // The index of the `count`-th entry from the start; the one before the start for 0.
    std::uint64_t LastIndexOf(std::uint64_t count) const {
        if (count > 0) return start_index + count - 1;
        return start_index == 0 ? 0 : start_index - 1;
    }
    std::uint64_t UndurableCount() const { return entries.size() - durable_count; }
    void ClearQuarantine();
};

class LogEngineCore {
   public:
    explicit LogEngineCore(SharedBlockStore* store) : store_(store) {}

    void RegisterGroup(const std::string& group_id);
    void UnregisterGroup(const std::string& group_id);
    bool HasGroup(const std::string& group_id) const { return groups_.contains(group_id); }

    std::uint64_t Append(const std::string& group_id, const LogRecord& record);
    void WriteAt(const std::string& group_id, std::uint64_t index, const LogRecord& record);
    void Flush(const std::vector<std::string>& group_ids);
    // A flush in three steps, for a caller that runs the store's physical flush between them
    // without its locks: note what the flush covers, then count it durable once the flush has
    // returned (or forget it after a failure). FinishFlush answers the highest index the flush
    // was still allowed to count, lower than noted when an entry was rewritten meanwhile.
    // Unknown groups are skipped.
    void BeginFlush(const std::string& group_id);
    std::uint64_t FinishFlush(const std::string& group_id);
    void AbortFlush(const std::string& group_id);

    std::uint64_t StartIndex(const std::string& group_id) const;
    std::uint64_t NextSlot(const std::string& group_id) const;
    std::uint64_t DurableIndex(const std::string& group_id) const;
    std::uint64_t UndurableEntryCount(const std::string& group_id) const;
    // Without the quarantine test; 0 for an unknown group.
    std::uint64_t UndurableEntryCountUnchecked(const std::string& group_id) const;
    std::uint64_t TotalUndurableEntryCount() const;
    bool GetEntry(const std::string& group_id, std::uint64_t index, LogRecord& out) const;
    // The term without copying the payload; 0 when the index is not held.
    std::uint64_t TermAt(const std::string& group_id, std::uint64_t index) const;

    bool IsGroupQuarantined(const std::string& group_id) const;
    std::string GroupQuarantineReason(const std::string& group_id) const;
    GroupQuarantineRecord GroupQuarantine(const std::string& group_id) const;
    void ApplyQuarantineRecord(const GroupQuarantineRecord& record);
    void QuarantineGroup(const std::string& group_id, const std::string& kind, std::uint64_t first_index,
                         const std::string& reason);
    void RestoreDurableQuarantines();
    // Clears an "apply_failure" quarantine, stored and in memory; false for any other state.
    bool LiftApplyQuarantine(const std::string& group_id);

    void CompactThrough(const std::string& group_id, std::uint64_t index);
    void InstallSnapshotThrough(const std::string& group_id, std::uint64_t index);

    void Recover();
    void RecoverGroup(const std::string& group_id);
    void ReplayRecordsIntoGroup(const std::string& group_id, GroupLog& log, const std::vector<ReplayRecord>& rows,
                                bool has_floor);

   private:
    GroupLog& Group(const std::string& group_id);
    const GroupLog& Group(const std::string& group_id) const;

    SharedBlockStore* store_;
    std::map<std::string, GroupLog> groups_;
};

// Process-wide test counters and knobs.
void NoteQuarantineSlowProbe();
std::uint64_t QuarantineSlowProbesInProcess();
void SetQuarantinePersistFailuresForTesting(std::uint64_t count);
bool ConsumeQuarantinePersistFailureForTesting();

}  // namespace duckdb::multiraft
