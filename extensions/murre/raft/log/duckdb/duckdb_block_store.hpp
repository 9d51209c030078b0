#pragma once
// The shared log's block store on DuckDB: every group's log of a node directory in one file,
// multiraft-log.duckdb, plain or attached with an encryption key. A file is open once per
// process: a second store on the same file shares the first one's instance and connection (two
// DuckDB instances writing one file would overwrite each other's checkpoints) and keeps its own
// staging, counters and hooks.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/log/multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/shared_block_store.hpp"

namespace duckdb {

class DuckDBMultiRaftSharedBlockStore final : public multiraft::SharedBlockStore {
   public:
    // Opens (creating the directory and tables) or joins the process's open instance of the file.
    // Throws IOException with the open sequence's texts.
    DuckDBMultiRaftSharedBlockStore(FileSystem& fs, const std::string& directory, const std::string& key);
    ~DuckDBMultiRaftSharedBlockStore() override;

    void StageRecord(const std::string& group_id, std::uint64_t log_index, const multiraft::LogRecord& record) override;
    void StageTruncateFrom(const std::string& group_id, std::uint64_t from_index) override;
    void StageCompaction(const std::string& group_id, std::uint64_t compacted_through) override;
    void DropStagedGroup(const std::string& group_id) override;
    void PhysicalFlush(const std::vector<std::string>& group_ids) override;
    std::vector<multiraft::ReplayRecord> ReplayRecords() override;
    std::vector<multiraft::ReplayRecord> ReplayGroupRecords(const std::string& group_id) override;
    std::vector<multiraft::CompactionRow> ReplayCompactions() override;
    void PersistQuarantine(const multiraft::GroupQuarantineRecord& record) override;
    void ClearQuarantine(const std::string& group_id) override;
    std::vector<multiraft::GroupQuarantineRecord> ReplayQuarantines() override;
    std::string StoreName() const override { return "duckdb_encrypted"; }
    bool Encrypted() const override { return encrypted_; }
    std::string EncryptionKeyId() const override { return encryption_key_id_; }
    std::uint64_t AppenderBatches() override;
    std::uint64_t AppenderEntries() override;
    std::uint64_t AppenderTotalMicros() override;
    std::uint64_t AppenderMaxBatchMicros() override;
    std::uint64_t PhysicalFlushes() override;

    // Test hooks: hold the next physical flush that has work (after it took the staged work, so
    // staging goes on), or fail the next n of them; failures injected while a flush is held fail
    // that flush when it is released.
    void ArmFlushHold();
    bool WaitForFlushHold(std::chrono::milliseconds timeout);
    void ReleaseFlushHold();
    void InjectFlushFailures(std::uint64_t count);

    // Staging areas held, and records staged for one group (-1 without an area).
    std::size_t StagedGroupCountForTesting();
    std::int64_t StagedRecordCountForTesting(const std::string& group_id);

    const std::string& DatabasePath() const { return database_path_; }
    // SQL run on the store's connection under its lock (tests edit the meta table with it).
    void ExecuteForTesting(const std::string& sql);

    struct SharedFile;

   private:
    struct StagedGroup {
        std::mutex mutex;
        std::vector<multiraft::ReplayRecord> records;
        std::vector<std::pair<std::string, std::uint64_t>> truncations;
        std::vector<std::pair<std::string, std::uint64_t>> compactions;
    };

    std::shared_ptr<StagedGroup> StagedGroupFor(const std::string& group_id);
    static void Restage(StagedGroup& area, StagedGroup& taken);
    // Under connection_mutex: the test hooks, then one transaction of the work taken from the areas.
    void WriteTaken(const std::vector<std::pair<std::string, std::unique_ptr<StagedGroup>>>& areas,
                    std::size_t records);
    std::vector<multiraft::ReplayRecord> ReplayLog(const std::string& sql, const char* failure);
    std::string Table(const char* name) const;

    std::string directory_;
    bool encrypted_;
    std::string encryption_key_id_;
    std::string database_path_;
    std::shared_ptr<SharedFile> file_;

    std::shared_mutex staged_groups_lock_;
    std::map<std::string, std::shared_ptr<StagedGroup>> staged_groups_;

    std::mutex test_hook_mutex_;
    std::condition_variable test_hook_cv_;
    bool flush_hold_armed_ = false;
    bool flush_hold_reached_ = false;
    bool flush_hold_released_ = false;
    std::uint64_t injected_flush_failures_ = 0;

    std::uint64_t appender_batches_ = 0;
    std::uint64_t appender_entries_ = 0;
    std::uint64_t appender_total_micros_ = 0;
    std::uint64_t appender_max_batch_micros_ = 0;
    std::uint64_t physical_flushes_ = 0;
};

// "sha256:" and the SHA-256 of the format label and the key; refuses an empty key.
std::string MurreMultiRaftDuckDBLogEncryptionKeyId(const std::string& key);

std::shared_ptr<multiraft::SharedBlockStore> MurreCreateDuckDBMultiRaftSharedBlockStore(FileSystem& fs,
                                                                                        const std::string& directory,
                                                                                        const std::string& key);
// A new store and engine on every call.
std::shared_ptr<MurreMultiRaftLogEngine> MurreCreateDuckDBMultiRaftLogEngine(FileSystem& fs,
                                                                             const std::string& directory,
                                                                             const std::string& key);
// One live engine per directory and key in the process.
std::shared_ptr<MurreMultiRaftLogEngine> MurreGetOrCreateDuckDBMultiRaftLogEngine(FileSystem& fs,
                                                                                  const std::string& directory,
                                                                                  const std::string& key);
// Whether the committed log in `directory` still covers the group's applied index; false on any
// failure. Creates no file.
bool MurreMultiRaftDuckDBLogRetainsAppliedEntry(FileSystem& fs, const std::string& directory, const std::string& key,
                                                const std::string& group_id, std::uint64_t applied_index);
// The same for the "shared-duckdb-log" subdirectory of `directory`.
bool MurreMultiRaftDuckDBLogHasDurableState(FileSystem& fs, const std::string& directory, const std::string& key,
                                            const std::string& group_id, std::uint64_t applied_index);

}  // namespace duckdb
