#pragma once
// The shared log engine of a node: every Raft group's log, made durable through one block store
// with group commit. Every holder keeps it alive through a shared reference.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/raft/log/log_records.hpp"
#include "extensions/murre/raft/types/log_entry.hpp"

namespace duckdb {

class MurreMultiRaftLogEngine {
   public:
    using EntryPtr = nuraft::ptr<nuraft::log_entry>;

    virtual ~MurreMultiRaftLogEngine() = default;

    virtual void RegisterGroup(const std::string& group_id) = 0;
    virtual void UnregisterGroup(const std::string& group_id) = 0;
    virtual std::uint64_t Append(const std::string& group_id, const EntryPtr& entry) = 0;
    virtual void WriteAt(const std::string& group_id, std::uint64_t index, const EntryPtr& entry) = 0;
    // (ok, durable index): ok when everything up to next slot - 1 at the call is durable.
    virtual std::pair<bool, std::uint64_t> Flush(const std::string& group_id) = 0;
    virtual std::uint64_t StartIndex(const std::string& group_id) = 0;
    virtual std::uint64_t NextSlot(const std::string& group_id) = 0;
    virtual EntryPtr EntryAt(const std::string& group_id, std::uint64_t index) = 0;
    virtual nuraft::ptr<std::vector<EntryPtr>> LogEntries(const std::string& group_id, std::uint64_t start,
                                                          std::uint64_t end) = 0;
    virtual std::uint64_t DurableIndex(const std::string& group_id) = 0;
    virtual std::uint64_t TotalUndurableEntryCount() = 0;
    virtual bool CompactThrough(const std::string& group_id, std::uint64_t index) = 0;
    virtual bool InstallSnapshotThrough(const std::string& group_id, std::uint64_t index) = 0;
    virtual bool Recover() = 0;
    virtual bool RecoverGroup(const std::string& group_id) = 0;
    virtual std::string StoreName() = 0;
    virtual bool Encrypted() = 0;
    virtual std::string EncryptionKeyId() = 0;
    virtual std::uint64_t AppenderBatches() = 0;
    virtual std::uint64_t AppenderEntries() = 0;
    virtual std::uint64_t AppenderTotalMicros() = 0;
    virtual std::uint64_t AppenderMaxBatchMicros() = 0;
    virtual std::uint64_t PhysicalFlushes() = 0;
    // 1 to 1000000; anything else throws std::invalid_argument.
    virtual void SetGroupCommitWindowMicros(std::uint64_t micros) = 0;
    virtual std::uint64_t GroupCommitWindowMicros() = 0;
    virtual std::uint64_t GroupCommitBatches() = 0;
    virtual std::uint64_t GroupCommitWaiters() = 0;
    virtual std::uint64_t GroupCommitGroups() = 0;
    virtual std::uint64_t GroupCommitMaxBatchGroups() = 0;
    virtual std::uint64_t GroupCommitMaxWaitMicros() = 0;
    virtual std::uint64_t AppendMaxConcurrency() = 0;
    virtual bool IsGroupQuarantined(const std::string& group_id) = 0;
    virtual std::string GroupQuarantineReason(const std::string& group_id) = 0;
    virtual multiraft::GroupQuarantineRecord GroupQuarantine(const std::string& group_id) = 0;
    // False when persisting fails; never throws.
    virtual bool QuarantineGroupForApplyFailure(const std::string& group_id, std::uint64_t first_index,
                                                const std::string& reason) = 0;
    // Lifts the group's "apply_failure" quarantine, stored and in memory, so that its entries
    // apply again; false when it had none or it could not be cleared.
    virtual bool LiftApplyQuarantine(const std::string& group_id) = 0;
    // The term of a held entry without copying its payload; 0 when absent.
    virtual std::uint64_t TermAt(const std::string& group_id, std::uint64_t index) = 0;
};

}  // namespace duckdb
