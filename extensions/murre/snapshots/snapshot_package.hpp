#pragma once
// Packages of an artifact directory: built into a file in one streamed pass (both FNV-1a
// trailers and AES-GCM), unpacked from a file under a sibling ".unpacking." name, validated and
// installed; the prepared group snapshot that turns one read transaction into a package later;
// and the ordered object reader and writer that carry a package between nodes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/write_behind.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/shared_ptr.hpp"
#include "extensions/murre/apply/replicated/snapshot_package_functions.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"

namespace duckdb {

class DatabaseInstance;
class MurrePhysicalCatalogReadLease;

constexpr std::uint64_t kMurreSnapshotObjectBytes = 1048576;

// Byte-string forms (wrappers over the file forms).
std::string MurreBuildDuckDBSnapshotPackage(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                            const std::string& key);
MurreSnapshotPackage MurreUnpackDuckDBSnapshotPackage(DatabaseInstance& db, FileSystem& fs,
                                                      const std::string& package_bytes, const std::string& key,
                                                      const std::string& artifact_dir);
void MurreValidateDuckDBSnapshotPackage(DatabaseInstance& db, const std::string& package_bytes,
                                        const std::string& group_id, std::uint64_t index, const std::string& key);
std::string MurreInstallDuckDBSnapshotPackage(DatabaseInstance& db, FileSystem& fs, const std::string& package_bytes,
                                              const std::string& artifact_dir, const std::string& group_id,
                                              std::uint64_t index, const std::string& key,
                                              const std::string& catalog_alias = "");
std::string MurreExportDuckDBGroupSnapshotPackage(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                  const std::string& group_id, std::uint64_t index,
                                                  const std::string& key);

// File forms. The build returns the package's size.
std::uint64_t MurreBuildDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                  const std::string& key, const std::string& package_path);

class MurrePackageFileWriter;
struct MurrePackageWriterOptions;

// An artifact directory's package laid out before a byte of it is written: the manifest, the
// files in name order, the plain length. `Write` streams the files into a writer made for that
// length and refuses them when they do not match the manifest's artifact checksum.
class MurreSnapshotPackageBuild {
   public:
    MurreSnapshotPackageBuild(FileSystem& fs, std::string artifact_dir);
    const MurreSnapshotManifest& Manifest() const { return manifest_; }
    std::uint64_t PlainLength() const { return plain_length_; }
    void Write(MurrePackageFileWriter& writer);

   private:
    FileSystem& fs_;
    std::string artifact_dir_;
    MurreSnapshotManifest manifest_;
    std::vector<std::string> names_;
    std::vector<std::uint64_t> sizes_;
    std::string header_;
    std::uint64_t plain_length_ = 0;
};

// Builds the package into a new file at `path`, which the caller names and removes on failure,
// synced when asked; the package is decoded from its bytes as they are written, with every check
// of a read of the file, and that decoding is returned (its errors are thrown).
MurreSnapshotPackage MurreBuildVerifiedDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs,
                                                                 MurreSnapshotPackageBuild& build,
                                                                 const std::string& key, const std::string& path,
                                                                 bool sync);
// The same inside a frame: `options.head` goes first, and `tail` (given the record chains of the
// options) after the package.
MurreSnapshotPackage MurreBuildFramedVerifiedDuckDBSnapshotPackageFile(
    DatabaseInstance& db, FileSystem& fs, MurreSnapshotPackageBuild& build, const std::string& key,
    const std::string& path, MurrePackageWriterOptions options,
    const std::function<std::string(std::uint64_t, std::uint64_t)>& tail);
MurreSnapshotPackage MurreUnpackDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs,
                                                          const std::string& package_path, const std::string& key,
                                                          const std::string& artifact_dir);
void MurreValidateDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs, const std::string& package_path,
                                            const std::string& group_id, std::uint64_t index, const std::string& key);
std::string MurreInstallDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs, const std::string& package_path,
                                                  const std::string& artifact_dir, const std::string& group_id,
                                                  std::uint64_t index, const std::string& key,
                                                  const std::string& catalog_alias = "");

// IOException "DuckDB-native NuRaft snapshot package metadata mismatch: ..." unless both match.
void MurreRequireSnapshotPackageIdentity(const MurreSnapshotPackage& package, const std::string& group_id,
                                         std::uint64_t index);

// The lease may be empty.
std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> MurrePrepareDuckDBGroupSnapshot(
    DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir, const std::string& group_id,
    std::uint64_t index, const std::string& key, std::shared_ptr<MurrePhysicalCatalogReadLease> lease = nullptr);

// Serves a package file as objects of `object_bytes`, object k at offset k * object_bytes.
class MurreSnapshotPackageObjectReader {
   public:
    MurreSnapshotPackageObjectReader(FileSystem& fs, const std::string& package_path,
                                     std::uint64_t object_bytes = kMurreSnapshotObjectBytes);
    std::uint64_t Size() const { return size_; }
    std::uint64_t ObjectCount() const;
    // False past the last object; `last` tells whether this is it.
    bool Read(std::uint64_t object_id, std::string& out, bool& last);

   private:
    FileSystem& fs_;
    std::string path_;
    std::uint64_t object_bytes_;
    std::uint64_t size_ = 0;
    unique_ptr<FileHandle> handle_;
};

// Receives objects in order into a package file: never past `expected_size` (set by the
// capture) nor the disk's free space less 1 GiB. Refusals throw IOException.
class MurreSnapshotPackageObjectWriter {
   public:
    MurreSnapshotPackageObjectWriter(FileSystem& fs, const std::string& package_path, std::uint64_t expected_size);
    ~MurreSnapshotPackageObjectWriter();
    void Write(std::uint64_t object_id, const std::string& bytes, bool last);
    bool Complete() const { return complete_; }
    std::uint64_t Received() const { return received_; }
    std::uint64_t Objects() const { return next_object_; }

   private:
    FileSystem& fs_;
    std::string path_;
    std::string partial_;
    std::uint64_t expected_size_;
    std::uint64_t received_ = 0;
    std::uint64_t next_object_ = 0;
    bool complete_ = false;
    unique_ptr<FileHandle> handle_;
    // Writeback starts as the objects arrive, so the sync after the last one waits for little.
    std::unique_ptr<qm::WriteBehind> behind_;
};

}  // namespace duckdb
