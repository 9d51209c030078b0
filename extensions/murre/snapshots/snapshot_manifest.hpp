#pragma once
// The artifact directory's manifest ("MSDM" in a durable record named
// "murre-snapshot-manifest.bin"), the artifact checksum over every other file, and the
// collection, write, read and verification of a directory.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

extern const char* const kMurreSnapshotManifestFileName;

struct MurreSnapshotManifest {
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::uint64_t mutation_abi_version = 1;
    std::uint64_t last_included_index = 0;
    std::uint64_t term = 0;
    std::string artifact_checksum;
};

// Relative names of every regular file below root/relative_start, depth first in listing order,
// leaving out the top-level manifest. A link, device or fifo throws IOException "snapshot
// artifact directory holds a file that is not a regular file: %s".
void CollectSnapshotArtifactFiles(FileSystem& fs, const std::string& root, const std::string& relative_start,
                                  std::vector<std::string>& out);
std::vector<std::string> CollectSnapshotArtifactFiles(FileSystem& fs, const std::string& root);

// Lowercase hex SHA-256 over the sorted files (u64 name length, name, u64 size, content), read
// in 1 MiB chunks.
std::string MurreComputeSnapshotArtifactChecksum(FileSystem& fs, const std::string& directory);

std::string MurreEncodeSnapshotManifest(const MurreSnapshotManifest& manifest);
MurreSnapshotManifest MurreDecodeSnapshotManifest(const std::string& payload);

// Fills in the artifact checksum and publishes the manifest atomically.
void MurreWriteSnapshotManifest(FileSystem& fs, const std::string& directory, MurreSnapshotManifest& manifest);
MurreSnapshotManifest MurreReadSnapshotManifest(FileSystem& fs, const std::string& directory);
MurreSnapshotManifest MurreVerifySnapshotManifest(FileSystem& fs, const std::string& directory,
                                                  const std::string& group_id, const std::string& catalog_id,
                                                  const std::string& tenant_id, std::uint64_t index);
// Read, then verified for its own identity and index.
MurreSnapshotManifest MurreVerifySnapshotArtifactsAgainstManifest(FileSystem& fs, const std::string& directory,
                                                                  const std::string& group_id,
                                                                  const std::string& catalog_id,
                                                                  const std::string& tenant_id);

// "%s,%llu,%s": the word, the manifest's index and its artifact checksum.
std::string MurreFormatSnapshotObjectIdentity(const std::string& word, const MurreSnapshotManifest& manifest);

}  // namespace duckdb
