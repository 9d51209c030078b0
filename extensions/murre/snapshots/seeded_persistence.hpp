#pragma once
// A seeded snapshot record staged beside the group's seeded snapshot file and moved into place
// only on `Commit`; until then the previous file stays authoritative.
#include <functional>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

class PreparedNuRaftSeededSnapshotPersistence : public MurreMultiRaftPreparedSnapshotPersistence {
   public:
    // Writes `record` to the staging path (a leftover is removed first) and passes the
    // persistence hold of the group; any failure removes the staging file.
    PreparedNuRaftSeededSnapshotPersistence(FileSystem& fs, std::string log_dir, std::string target_path,
                                            std::string staging_path, std::string group_id, const std::string& record);
    // The same with the staging file written by `write`, for records too large to hold whole.
    PreparedNuRaftSeededSnapshotPersistence(FileSystem& fs, std::string log_dir, std::string target_path,
                                            std::string staging_path, std::string group_id,
                                            const std::function<void(const std::string& staging_path)>& write);
    ~PreparedNuRaftSeededSnapshotPersistence() override;
    // Moves the staging file over the target and syncs the directory; a second call does nothing.
    void Commit();
    void Publish() override { Commit(); }

    const std::string& TargetPath() const { return target_path_; }
    const std::string& StagingPath() const { return staging_path_; }
    bool Committed() const { return committed_; }

   private:
    FileSystem& fs_;
    std::string log_dir_;
    std::string target_path_;
    std::string staging_path_;
    std::string group_id_;
    bool committed_ = false;
};

}  // namespace duckdb
