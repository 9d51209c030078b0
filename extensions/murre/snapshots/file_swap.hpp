#pragma once
// Installs that build a new database file from an artifact directory beside the target and
// move it into place: onto a path with no database yet, or over a file set nothing has open
// (quiesced, proven by a marker written for this target and snapshot), and the recovery of a
// target whose old file set a crash left under the replaced names.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/storage/file_swap_recovery.hpp"

namespace duckdb {

// The seven-line marker binding a quiesced install to `target` and the manifest's snapshot.
std::string MurreWriteQuiescedInstallMarker(const std::string& target, const MurreSnapshotManifest& manifest);
// target + ".murre-quiesced." + the decimal FNV-1a of target, checksum and decimal index.
std::string MurreManagedQuiesceMarkerPath(const std::string& target, const MurreSnapshotManifest& manifest);

// Refuses an empty or object-store path (invalid input) and a path any member of whose file set
// exists (I/O "DuckDB snapshot file-swap target already exists").
void MurreCheckFileSwapTarget(FileSystem& fs, const std::string& target);
void MurreRequireAbsentFileSwapTarget(FileSystem& fs, const std::string& target);

// Opens the file as a database of its own and requires the manifest's applied index and identity.
void MurreVerifySnapshotDatabaseFile(FileSystem& fs, const std::string& path, const MurreSnapshotManifest& manifest);

// Clears the file set at `to`, then moves each listed member of `from` that exists back to `to`,
// syncing the directory after each move.
void MurreRestoreDatabaseFileSet(FileSystem& fs, const std::string& from, const std::string& to,
                                 const std::vector<std::string>& suffixes);
void MurreRestoreReplacedDuckDBFileSet(FileSystem& fs, const std::string& from, const std::string& to,
                                       const std::vector<std::string>& suffixes);

bool DirectoryHasEntryWithPrefix(FileSystem& fs, const std::string& directory, const std::string& prefix);

// Each returns "ok,<index>,<checksum>" of the manifest.
std::string MurreFileSwapInstall(FileSystem& fs, const std::string& artifact_dir, const std::string& target,
                                 const std::string& group_id, const std::string& catalog_id,
                                 const std::string& tenant_id);
std::string MurreInstallDuckDBSnapshotFileSwap(FileSystem& fs, const std::string& artifact_dir,
                                               const std::string& target, const std::string& group_id,
                                               const std::string& catalog_id, const std::string& tenant_id);
std::string MurreQuiescedFileSwapInstall(FileSystem& fs, const std::string& artifact_dir, const std::string& target,
                                         const std::string& marker_path, const std::string& group_id,
                                         const std::string& catalog_id, const std::string& tenant_id);
std::string MurreInstallDuckDBSnapshotQuiescedFileSwap(FileSystem& fs, const std::string& artifact_dir,
                                                       const std::string& target, const std::string& marker_path,
                                                       const std::string& group_id, const std::string& catalog_id,
                                                       const std::string& tenant_id);
// Writes the marker, runs the quiesced install and removes the marker whatever the outcome.
std::string MurreManagedFileSwapInstall(FileSystem& fs, const std::string& artifact_dir, const std::string& target,
                                        const std::string& group_id, const std::string& catalog_id,
                                        const std::string& tenant_id);
std::string MurreInstallDuckDBSnapshotManagedFileSwap(FileSystem& fs, const std::string& artifact_dir,
                                                      const std::string& target, const std::string& group_id,
                                                      const std::string& catalog_id, const std::string& tenant_id);

class DatabaseInstance;

// Unpacks a package (decrypted with a non-empty key) into `work_dir`, requires its group and
// index to be these, and installs it by managed file swap; the work directory is removed after.
std::string MurreInstallDuckDBSnapshotPackageManagedFileSwap(DatabaseInstance& db, FileSystem& fs,
                                                             const std::string& package_bytes,
                                                             const std::string& work_dir, const std::string& target,
                                                             const std::string& group_id, std::uint64_t index,
                                                             const std::string& key);

}  // namespace duckdb
