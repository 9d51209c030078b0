#pragma once
// The state machine of one Raft group whose state is a DuckDB database. Every committed entry
// carries an encoded replicated entry and is applied once; the applied index is kept durable
// (in the database's murre_internal.raft_applied_state for a named group, else in the durable
// record "raft-applied.bin") and checked against the log at start. Entries this build cannot
// apply are skipped with one DEGRADED line and counted. Snapshots travel as logical objects of
// 65,536 bytes: a DuckDB-native package for a named group with a data directory, else the
// payload history ("PNSM").
//
// Lock order: the state machine's mutex, then the database's catalog mutex (shared to apply,
// capture and construct; exclusive to install).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/meta/meta_apply_runner.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class Connection;
class DatabaseInstance;

constexpr std::size_t kMurreLogicalSnapshotObjectBytes = 65536;

class MurreMemoryStateMachine : public nuraft::state_machine {
   public:
    // Loads the durable state: the stored snapshot, log compaction through it, the applied
    // index and its fit to the log, and in legacy mode the replay of the retained log.
    MurreMemoryStateMachine(DatabaseInstance& database, std::string group_id, FileSystem* file_system,
                            std::string data_directory, std::shared_ptr<nuraft::log_store> log_store,
                            std::string snapshot_key);
    // No files and nothing loaded.
    MurreMemoryStateMachine(DatabaseInstance& database, std::string group_id,
                            std::shared_ptr<nuraft::log_store> log_store);
    ~MurreMemoryStateMachine() override;

    nuraft::ptr<nuraft::buffer> commit(std::uint64_t log_idx, nuraft::buffer& data) override;
    void commit_config(std::uint64_t log_idx, nuraft::ptr<nuraft::cluster_config>& new_conf) override;
    void save_logical_snp_obj(nuraft::snapshot& s, std::uint64_t& obj_id, nuraft::buffer& data, bool is_first_obj,
                              bool is_last_obj) override;
    bool apply_snapshot(nuraft::snapshot& s) override;
    int read_logical_snp_obj(nuraft::snapshot& s, void*& user_snp_ctx, std::uint64_t obj_id,
                             nuraft::ptr<nuraft::buffer>& data_out, bool& is_last_obj) override;
    nuraft::ptr<nuraft::snapshot> last_snapshot() override;
    std::uint64_t last_commit_index() override;
    void create_snapshot(nuraft::snapshot& s, nuraft::async_result<bool>::handler_type& when_done) override;

    std::string LastApplyError();
    // Stores the snapshot bytes in the blob store, else as "raft-snapshot.bin", else nowhere.
    void PersistSnapshotBytes();

    // Read by the probes under `mutex`.
    mutable std::mutex mutex;
    std::condition_variable applied_signal;
    // Runs after every applied index and after a package install, with `mutex` held.
    std::function<void()> on_applied;

    std::uint64_t applied_index = 0;
    std::vector<std::string> payload_history;
    std::uint64_t committed_payload_count = 0;
    std::uint64_t committed_hash = kFnvOffset;
    std::uint64_t applied_count = 0;
    std::uint64_t failed_install_count = 0;
    std::uint64_t applied_hash = kFnvOffset;
    std::uint64_t degraded_count = 0;
    std::uint64_t first_degraded_index = 0;
    std::string last_degraded_reason;
    std::atomic<bool> install_latch{false};

    static constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
    // One entry into a hash chain: its length as 8 bytes, least significant first, then its bytes.
    static std::uint64_t ExtendHashChain(std::uint64_t hash, const std::string& payload);

   private:
    struct ReceiveState {
        std::string buffer;
        std::uint64_t objects = 0;
        std::uint64_t index = 0;
        bool final_object = false;
    };

    void BindDatabase();
    void LoadDurableState();
    void LoadStoredSnapshot();
    void ApplyEntryLocked(std::uint64_t log_idx, const std::string& payload, bool durable);
    void RewriteAppliedFileLocked(std::uint64_t index);
    void NotifyAppliedLocked();
    void ReceiveObjectLocked(nuraft::snapshot& s, std::uint64_t obj_id, nuraft::buffer& data, bool is_first_obj,
                             bool is_last_obj);
    void ClearReceiveLocked();
    void PersistSnapshotBytesLocked();
    std::string CaptureLocked(nuraft::snapshot& s);
    bool HoldsSnapshotLocked(nuraft::snapshot& s, bool package);
    void InstallLocked(nuraft::snapshot& s, bool package);
    void AdoptReceivedLocked(nuraft::snapshot& s, bool package);
    std::string WorkDirectory(const char* prefix, std::uint64_t index) const;
    void WriteInstallErrorLocked(const std::string& text);

    DatabaseInstance& database_;
    std::shared_ptr<std::shared_mutex> catalog_mutex_;
    std::unique_ptr<Connection> connection_;
    FileSystem* file_system_ = nullptr;
    std::string data_directory_;
    std::string group_id_;
    std::string snapshot_key_;
    std::shared_ptr<nuraft::log_store> log_store_;
    std::shared_ptr<MurreMetaEntryRunner> apply_runner_;
    std::shared_ptr<MurreRaftSnapshotBlobStore> snapshot_blob_store_;

    std::string current_payload_;
    std::string last_apply_error_;
    bool degraded_line_printed_ = false;
    std::string snapshot_bytes_;
    ReceiveState receive_;
    nuraft::ptr<nuraft::snapshot> current_snapshot_;
};

// Copies a snapshot object by object from `source` (into `bytes`, counting them in `objects`)
// and, with a target, saves each into it. Throws IOException "NuRaft snapshot probe failed to
// read logical snapshot chunk", "NuRaft snapshot probe save object id did not advance" or
// "NuRaft snapshot probe did not copy any logical snapshot chunks".
void MurreCopyLogicalSnapshot(MurreMemoryStateMachine& source, MurreMemoryStateMachine* target,
                              nuraft::snapshot& snapshot, std::string& bytes, std::uint64_t& objects);

}  // namespace duckdb
