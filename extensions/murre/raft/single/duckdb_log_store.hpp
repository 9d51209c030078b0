#pragma once
// The log of one Raft group in a DuckDB file of its own, "raft-log.duckdb": plain, or attached
// as "vlog" to an in-memory instance with a GCM key. The file also holds the log's metadata and
// the named blobs of the group's state manager and state machine.
//
// Appends are held and queued; a flush writes the queue in one transaction through one query
// appender. `write_at`, `compact` and `apply_pack` are single transactions after which every
// held entry is committed, so they also store the durable index. One store per file in the
// process (DuckDB keeps other processes out).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class DuckDB;
class Connection;
class PreparedStatement;

// A log store that keeps the group's snapshot bytes itself.
class MurreRaftSnapshotBlobStore {
   public:
    virtual ~MurreRaftSnapshotBlobStore() = default;
    virtual void SaveSnapshotBlob(const std::string& payload) = 0;
    // False, with `payload` untouched, when none is stored.
    virtual bool ReadSnapshotBlob(std::string& payload) = 0;
};

class MurreDuckDBLogStore : public nuraft::log_store, public MurreRaftSnapshotBlobStore {
   public:
    // An empty key opens the file plain. `instance_fs`, when given, is the file system of the
    // store's own DuckDB instance.
    MurreDuckDBLogStore(FileSystem& fs, std::string directory, std::string key,
                        unique_ptr<FileSystem> instance_fs = nullptr);
    ~MurreDuckDBLogStore() override;

    std::uint64_t next_slot() const override;
    std::uint64_t start_index() const override;
    nuraft::ptr<nuraft::log_entry> last_entry() const override;
    std::uint64_t append(nuraft::ptr<nuraft::log_entry>& entry) override;
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) override;
    void end_of_append_batch(std::uint64_t start, std::uint64_t count) override;
    nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> log_entries(std::uint64_t start,
                                                                         std::uint64_t end) override;
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override;
    std::uint64_t term_at(std::uint64_t index) override;
    nuraft::ptr<nuraft::buffer> pack(std::uint64_t index, std::int32_t count) override;
    void apply_pack(std::uint64_t index, nuraft::buffer& pack) override;
    bool compact(std::uint64_t last_log_index) override;
    bool flush() override;
    std::uint64_t last_durable_index() override;

    void SaveSnapshotBlob(const std::string& payload) override;
    bool ReadSnapshotBlob(std::string& payload) override;

    void SaveManagerBlob(const std::string& name, const std::string& payload);
    bool ReadManagerBlob(const std::string& name, std::string& payload);
    std::string EncryptionKeyId() const;
    const std::string& DatabasePath() const { return database_path_; }

    // Appender batches and rows written to the log table, with their total and longest time.
    std::uint64_t appender_batches() const;
    std::uint64_t appender_entries() const;
    std::uint64_t appender_total_micros() const;
    std::uint64_t appender_max_batch_micros() const;

    // Runs a statement that returns no rows on the store's connection; a failure throws
    // IOException "DuckDB Raft log SQL failed: %s".
    void ExecuteSqlOrThrow(const std::string& sql);

   private:
    using Row = std::pair<std::uint64_t, nuraft::ptr<nuraft::log_entry>>;

    std::string Table(const char* name) const { return prefix_ + name; }
    std::string ReadMeta(const std::string& key, const std::string& fallback);
    void WriteMeta(const std::string& key, const std::string& value);
    void FlushPendingAppendsLocked();
    void AppendRowsLocked(const std::vector<Row>& rows);
    template <class F>
    void InTransactionLocked(F&& body);
    void LoadLog();
    std::uint64_t NextSlotLocked() const { return start_ + entries_.size(); }

    std::string directory_;
    std::string database_path_;
    std::string registered_path_;
    std::string key_;
    std::string key_id_;
    bool encrypted_;
    std::string prefix_;
    std::unique_ptr<DuckDB> database_;
    std::unique_ptr<Connection> connection_;
    // The statements of every flush, prepared once.
    std::unique_ptr<PreparedStatement> begin_, commit_, write_meta_;

    mutable std::mutex mutex_;
    std::uint64_t start_ = 1;
    std::vector<nuraft::ptr<nuraft::log_entry>> entries_;
    std::vector<Row> pending_;
    std::uint64_t last_durable_ = 0;
    std::uint64_t appender_batches_ = 0;
    std::uint64_t appender_entries_ = 0;
    std::uint64_t appender_total_micros_ = 0;
    std::uint64_t appender_max_batch_micros_ = 0;
};

// "sha256:" and the SHA-256 of this store's format label and the key; empty for no key.
std::string MurreDuckDBLogKeyId(const std::string& key);

}  // namespace duckdb
