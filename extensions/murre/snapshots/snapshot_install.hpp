#pragma once
// The live install of an artifact directory: a verified staging copy, then IMPORT DATABASE into
// an empty database or a merge into one that serves other groups, each in one transaction with
// the applied-index advance. Peer SQL runs only as the allowed statement kinds and targets.
#include <cstdint>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"

namespace duckdb {

class Connection;
class DatabaseInstance;

// "ok,<index>,<checksum>" of the manifest.
std::string MurreInstallDuckDBSnapshotArtifacts(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                const std::string& group_id, const std::string& catalog_id,
                                                const std::string& tenant_id, const std::string& catalog_alias = "",
                                                bool caller_holds_catalog_mutex = false);
std::string MurreInstallDuckDBSnapshot(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                       const std::string& group_id, const std::string& catalog_id,
                                       const std::string& tenant_id);

// A verified copy of an artifact directory beside it (".installing."), its load.sql pointing at
// the copied data files; removed with the object.
class MurreSnapshotInstallStaging {
   public:
    MurreSnapshotInstallStaging(FileSystem& fs, const std::string& artifact_dir, const MurreSnapshotManifest& manifest);
    ~MurreSnapshotInstallStaging();
    MurreSnapshotInstallStaging(const MurreSnapshotInstallStaging&) = delete;
    MurreSnapshotInstallStaging& operator=(const MurreSnapshotInstallStaging&) = delete;
    const std::string& Path() const { return path_; }

   private:
    FileSystem& fs_;
    std::string path_;
};

// Replaces the group's content of the connected database with the staged artifact's; runs
// inside the caller's open transaction.
void MurreMergeGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& staged_dir,
                             const std::string& group_id, const MurreSnapshotManifest& manifest);
void MurreMergeGroupSnapshotArtifact(Connection& connection, FileSystem& fs, const std::string& staged_dir,
                                     const std::string& group_id, const MurreSnapshotManifest& manifest);

// Raises the group's applied index to the manifest's.
void MurreAdvanceSnapshotAppliedIndex(Connection& connection, const std::string& group_id,
                                      const MurreSnapshotManifest& manifest);

}  // namespace duckdb
