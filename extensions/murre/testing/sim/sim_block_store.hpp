#pragma once
// The shared log engine's block store on a simulated disk, for tests and the simulator.
//
// One append-only file of records: u32 body length, the body, u32 CRC-32 of the body. A body is
// u8 kind then: 1 row (group, u64 index, u64 term, u16 type, u64 timestamp, u8 has_crc, u32 crc,
// payload); 2 truncate (group, u64 from); 3 compaction (group, u64 through); 4 quarantine (group,
// kind, u64 first index, u64 failure count, reason); 5 quarantine cleared (group); 6 commit
// (u64 sequence). Strings are u32 length and bytes. Records count only once a commit record
// follows them: a physical flush writes its groups' truncations, rows and compactions, then one
// commit record, and syncs before it returns. Opening cuts the file after the last commit
// record that reads back whole. Staging is in memory, as the engine expects of any store.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/raft/log/shared_block_store.hpp"
#include "extensions/murre/testing/sim/disk.hpp"

namespace murre::sim {

class SimBlockStore final : public duckdb::multiraft::SharedBlockStore {
   public:
    explicit SimBlockStore(SimDisk& disk, std::string file = "multiraft-log");

    void StageRecord(const std::string& group_id, std::uint64_t log_index,
                     const duckdb::multiraft::LogRecord& record) override;
    void StageTruncateFrom(const std::string& group_id, std::uint64_t from_index) override;
    void StageCompaction(const std::string& group_id, std::uint64_t compacted_through) override;
    void DropStagedGroup(const std::string& group_id) override;
    void PhysicalFlush(const std::vector<std::string>& group_ids) override;

    std::vector<duckdb::multiraft::ReplayRecord> ReplayRecords() override;
    std::vector<duckdb::multiraft::ReplayRecord> ReplayGroupRecords(const std::string& group_id) override;
    std::vector<duckdb::multiraft::CompactionRow> ReplayCompactions() override;

    void PersistQuarantine(const duckdb::multiraft::GroupQuarantineRecord& record) override;
    void ClearQuarantine(const std::string& group_id) override;
    std::vector<duckdb::multiraft::GroupQuarantineRecord> ReplayQuarantines() override;

    std::string StoreName() const override { return "sim:" + file_; }
    bool Encrypted() const override { return false; }
    std::string EncryptionKeyId() const override { return {}; }
    std::uint64_t AppenderBatches() override;
    std::uint64_t AppenderEntries() override;
    std::uint64_t AppenderTotalMicros() override { return 0; }
    std::uint64_t AppenderMaxBatchMicros() override { return 0; }
    std::uint64_t PhysicalFlushes() override;

    // Crash points for sweeps: disk writes and syncs made so far, counted from 0.
    std::uint64_t disk_ops() const;
    // The machine stops at disk operation `op`: with `torn`, a write still lands and the crash
    // keeps a torn prefix of everything unsynced; without, the operation never happens. From
    // then on the store touches the disk no more, while its callers carry on unaware.
    void crash_at(std::uint64_t op, bool torn);
    bool down() const;
    // Commits of this store made durable: physical flushes and quarantine changes.
    std::uint64_t commits() const;
    // Records cut off as torn or uncommitted when the file was opened.
    std::size_t torn_records() const { return torn_; }

   private:
    struct Staged {
        std::vector<std::pair<std::uint64_t, duckdb::multiraft::LogRecord>> rows;
        bool truncate = false;
        std::uint64_t truncate_from = 0;
        bool compact = false;
        std::uint64_t compact_through = 0;
    };
    // What the committed records of the file say.
    struct Image {
        std::map<std::string, std::map<std::uint64_t, duckdb::multiraft::LogRecord>> rows;
        std::map<std::string, std::uint64_t> floors;
        std::map<std::string, duckdb::multiraft::GroupQuarantineRecord> quarantines;
        std::uint64_t sequence = 0;
    };

    Image Read(std::size_t* committed_end, std::size_t* torn) const;
    // Each disk operation passes the crash point first; a store that is down skips them all.
    bool AtCrashPoint();
    void Crash();
    void Write(const std::string& body);
    void Commit();

    SimDisk& disk_;
    std::string file_;
    mutable std::mutex mutex_;
    std::map<std::string, Staged> staged_;
    std::uint64_t sequence_ = 0;
    std::uint64_t batches_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t flushes_ = 0;
    std::uint64_t ops_ = 0;
    std::uint64_t commits_ = 0;
    bool crash_armed_ = false;
    std::uint64_t crash_op_ = 0;
    bool crash_torn_ = false;
    bool down_ = false;
    std::size_t torn_ = 0;
};

}  // namespace murre::sim
