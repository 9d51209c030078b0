#pragma once
// The object tier: a snapshot uploaded under an object prefix as its encrypted package, its
// object manifest and a durability record; the download of the newest fully verified copy the
// frontier vouches for; and installs of downloaded snapshots by file swap.
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"

namespace duckdb {

class DatabaseInstance;

struct MurreSnapshotObjectCandidate {
    std::string prefix;
    MurreSnapshotObjectManifest manifest;
};

// "ok,<index>,<checksum>". An empty durability root is the object prefix.
std::string MurreUploadDuckDBSnapshotObjects(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                             const std::string& object_prefix, const std::string& durability_root,
                                             const std::string& group_id, const std::string& catalog_id,
                                             const std::string& tenant_id, const std::string& key);

// The verified manifests of the prefix itself and of its children, newest first.
std::vector<MurreSnapshotObjectCandidate> ResolveDuckDBSnapshotObjectCandidates(FileSystem& fs,
                                                                                const std::string& object_prefix,
                                                                                const std::string& group_id,
                                                                                const std::string& catalog_id,
                                                                                const std::string& tenant_id);

std::string MurreDownloadDuckDBSnapshotObjects(DatabaseInstance& db, FileSystem& fs, const std::string& object_prefix,
                                               const std::string& artifact_dir, const std::string& group_id,
                                               const std::string& catalog_id, const std::string& tenant_id,
                                               const std::string& key);

std::string MurreInstallDuckDBSnapshotObjectsFileSwap(DatabaseInstance& db, FileSystem& fs,
                                                      const std::string& object_prefix, const std::string& artifact_dir,
                                                      const std::string& target, const std::string& group_id,
                                                      const std::string& catalog_id, const std::string& tenant_id,
                                                      const std::string& key);
std::string MurreInstallDuckDBSnapshotObjectsQuiescedFileSwap(
    DatabaseInstance& db, FileSystem& fs, const std::string& object_prefix, const std::string& artifact_dir,
    const std::string& target, const std::string& marker_path, const std::string& group_id,
    const std::string& catalog_id, const std::string& tenant_id, const std::string& key);
std::string MurreInstallDuckDBSnapshotObjectsManagedFileSwap(DatabaseInstance& db, FileSystem& fs,
                                                             const std::string& object_prefix,
                                                             const std::string& artifact_dir, const std::string& target,
                                                             const std::string& group_id, const std::string& catalog_id,
                                                             const std::string& tenant_id, const std::string& key);

// The prefix of another group under the base group's: the base group, catalog and tenant
// components become the target group and the group scope marker twice.
std::string MurreDeriveGroupSnapshotObjectPrefix(const std::string& base_prefix, const std::string& base_group_id,
                                                 const std::string& catalog_id, const std::string& tenant_id,
                                                 const std::string& target_group_id);

}  // namespace duckdb
