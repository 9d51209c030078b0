/*
 * Stages a record under a temporary name and later renames it over the live file, so the target is
 * never written in place. Construction does all the writing, `Commit` only moves and syncs, and
 * destruction without a completed commit discards the staged file.
 */
#include "extensions/murre/snapshots/seeded_persistence.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"

namespace duckdb {

// The lambda borrows `fs` and `record` by reference, which is enough because the delegated
// constructor calls it before returning and does not keep it.
PreparedNuRaftSeededSnapshotPersistence::PreparedNuRaftSeededSnapshotPersistence(FileSystem& fs, std::string log_dir,
                                                                                 std::string target_path,
                                                                                 std::string staging_path,
                                                                                 std::string group_id,
                                                                                 const std::string& record)
    : PreparedNuRaftSeededSnapshotPersistence(
          fs, std::move(log_dir), std::move(target_path), std::move(staging_path), std::move(group_id),
          [&](const std::string& staging) { MurreWriteFramedDurableRecord(fs, staging, record); }) {}

PreparedNuRaftSeededSnapshotPersistence::PreparedNuRaftSeededSnapshotPersistence(
    FileSystem& fs, std::string log_dir, std::string target_path, std::string staging_path, std::string group_id,
    const std::function<void(const std::string& staging_path)>& write)
    : fs_(fs),
      log_dir_(std::move(log_dir)),
      target_path_(std::move(target_path)),
      staging_path_(std::move(staging_path)),
      group_id_(std::move(group_id)) {
    try {
        fs_.TryRemoveFile(staging_path_);
        write(staging_path_);
        MurreSnapshotCrashPoint("seed-staged");
        MurreSeededSnapshotPersistenceHoldPoint(fs_, group_id_, log_dir_);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the staged file
        // is removed here. A failing removal is swallowed so that the rethrow below still carries
        // the original error.
        try {
            fs_.TryRemoveFile(staging_path_);
        } catch (...) {
        }
        throw;
    }
}

PreparedNuRaftSeededSnapshotPersistence::~PreparedNuRaftSeededSnapshotPersistence() {
    if (committed_) return;
    try {
        fs_.TryRemoveFile(staging_path_);
    } catch (...) {
    }
}

void PreparedNuRaftSeededSnapshotPersistence::Commit() {
    if (committed_) return;
    // Checked before the move, so a vanished staging file raises this error with the target
    // untouched.
    if (!fs_.FileExists(staging_path_)) {
        throw IOException("prepared NuRaft snapshot persistence staging file is missing");
    }
    fs_.MoveFile(staging_path_, target_path_);
    MurreFsyncParentDirectory(target_path_);
    // Set last: if the move or the directory sync throws, the object does not count as committed.
    committed_ = true;
}

}  // namespace duckdb
