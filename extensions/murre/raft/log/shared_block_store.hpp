#pragma once
// Where the shared log engine makes its groups' logs durable. The store knows no Raft: it keeps
// opaque records per group, staged in memory until a physical flush commits them, and hands the
// committed rows back on recovery. Every operation either succeeds or throws.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/raft/log/log_records.hpp"

namespace duckdb::multiraft {

class SharedBlockStore {
   public:
    virtual ~SharedBlockStore() = default;

    // Kept for the group's next physical flush; not durable before it.
    virtual void StageRecord(const std::string& group_id, std::uint64_t log_index, const LogRecord& record) = 0;
    // At the next flush the group's durable rows from `from_index` on are deleted; staged records
    // of the group at or above it are dropped at once.
    virtual void StageTruncateFrom(const std::string& group_id, std::uint64_t from_index) = 0;
    // At the next flush the group's rows through `compacted_through` are deleted and the floor kept.
    virtual void StageCompaction(const std::string& group_id, std::uint64_t compacted_through) = 0;
    virtual void DropStagedGroup(const std::string& group_id) = 0;
    // Returns only when everything staged for the listed groups is committed, in one step.
    virtual void PhysicalFlush(const std::vector<std::string>& group_ids) = 0;

    // Ordered by group id, then log index.
    virtual std::vector<ReplayRecord> ReplayRecords() = 0;
    // One group's rows ordered by log index.
    virtual std::vector<ReplayRecord> ReplayGroupRecords(const std::string& group_id) = 0;
    // In no fixed order.
    virtual std::vector<CompactionRow> ReplayCompactions() = 0;

    // Durable when the call returns.
    virtual void PersistQuarantine(const GroupQuarantineRecord& record) = 0;
    virtual void ClearQuarantine(const std::string& group_id) = 0;
    // Ordered by group id; every record has `quarantined` set.
    virtual std::vector<GroupQuarantineRecord> ReplayQuarantines() = 0;

    virtual std::string StoreName() const = 0;
    virtual bool Encrypted() const = 0;
    virtual std::string EncryptionKeyId() const = 0;
    virtual std::uint64_t AppenderBatches() = 0;
    virtual std::uint64_t AppenderEntries() = 0;
    virtual std::uint64_t AppenderTotalMicros() = 0;
    virtual std::uint64_t AppenderMaxBatchMicros() = 0;
    virtual std::uint64_t PhysicalFlushes() = 0;
};

}  // namespace duckdb::multiraft
