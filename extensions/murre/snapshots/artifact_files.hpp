#pragma once
// File-level pieces the snapshot paths share: the payload-history artifact ("PNSM"), whole-file
// and object writers and readers, and a DuckDB database file with its write-ahead-log companions.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/storage/database_files.hpp"

namespace duckdb {

constexpr std::uint64_t kMurreSnapshotArtifactMaxPayload = 16777216;
// Objects read whole from a remote store (manifests, records) are refused above this.
constexpr std::uint64_t kMurreSnapshotObjectReadLimit = 67108864;

struct MurreSnapshotArtifact {
    std::uint64_t last_included_index = 0;
    std::vector<std::string> payloads;
};

// Validates the layout, replaces `payloads` and stores the index.
void MurreDecodeSnapshotArtifact(const std::string& bytes, std::uint64_t& index, std::vector<std::string>& payloads);
// The writer of the same layout; a payload over 16 MiB throws InvalidInputException "Murre
// snapshot payload exceeds maximum size".
std::string MurreEncodeSnapshotArtifact(const MurreSnapshotArtifact& artifact);

// Replaces the file with exactly these bytes: remove, create, write all, sync, close, sync the
// parent directory.
void MurreWriteSnapshotArtifactFile(FileSystem& fs, const std::string& path, const std::string& bytes);
// The same without the directory sync, for a file whose directory the caller syncs afterwards.
void MurreWriteSnapshotArtifactFileInStaging(FileSystem& fs, const std::string& path, const std::string& bytes);
// The same without the syncs (object storage keeps its file sync), for a scratch file that is read
// back in this process and removed.
void MurreWriteSnapshotScratchFile(FileSystem& fs, const std::string& path, const std::string& bytes);
// The whole content; a short read throws IOException "failed to read snapshot object".
std::string MurreReadSnapshotObject(FileSystem& fs, const std::string& path);
// Reads exactly n bytes at the handle's position; a short read throws an I/O error with `failure`.
void MurreReadExactly(FileHandle& handle, char* out, std::size_t n, const char* failure);
// Writes a new object; an existing one with the same bytes is kept, with other bytes refused.
void MurreWriteSnapshotObject(FileSystem& fs, const std::string& key, const std::string& bytes);
// The same from a file, and the copy of an object into a new local file, both in 1 MiB pieces.
void MurreWriteSnapshotObjectFromFile(FileSystem& fs, const std::string& key, const std::string& source);
void MurreCopySnapshotObjectToFile(FileSystem& fs, const std::string& key, const std::string& destination);
// A new local object whose bytes `produce` writes to a new file at the path it is given, and
// syncs; published like every local object (write-once, the same bytes already there are kept).
void MurreWriteLocalSnapshotObjectWith(FileSystem& fs, const std::string& key,
                                       const std::function<void(const std::string& path)>& produce);
// Creates the parent directories of a local path; object-store paths are left alone.
void MurreCreateSnapshotObjectParentDirectories(FileSystem& fs, const std::string& path);
void MurreEnsureSnapshotObjectParentDirectory(FileSystem& fs, const std::string& path);
void MurreEnsureParentDirectory(FileSystem& fs, const std::string& path);

}  // namespace duckdb
