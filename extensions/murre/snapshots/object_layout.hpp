#pragma once
// Uploaded snapshots under an object prefix of one group, catalog and tenant: the keys of the
// package object, the object manifest ("OSDM", version 2) and the durability records whose names
// carry the index, the prefix's scope rule, and the listing of the durability frontier.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"

namespace duckdb {

extern const char* const kMurreSnapshotPackageObjectName;  // "murre-snapshot-package.enc"

struct MurreSnapshotObjectManifest : MurreSnapshotManifest {
    std::vector<std::string> objects;
};

std::string MurreSnapshotObjectManifestKey(const std::string& prefix);
std::string MurreSnapshotPackageObjectKey(const std::string& prefix, const std::string& artifact_checksum,
                                          const std::string& object_name);
std::string MurreSnapshotDurabilityDirectory(const std::string& durability_root);
std::string MurreSnapshotDurabilityRecordKey(FileSystem& fs, const std::string& durability_root, std::uint64_t index,
                                             const std::string& artifact_checksum);

std::string MurreEncodeSnapshotObjectManifest(const MurreSnapshotObjectManifest& manifest);
MurreSnapshotObjectManifest MurreDecodeSnapshotObjectManifest(const std::string& bytes);
// The single package object name.
std::string MurreVerifySnapshotObjectManifest(const MurreSnapshotObjectManifest& manifest, const std::string& group_id,
                                              const std::string& catalog_id, const std::string& tenant_id);
MurreSnapshotObjectManifest MurreReadSnapshotObjectManifest(FileSystem& fs, const std::string& prefix,
                                                            const std::string& group_id, const std::string& catalog_id,
                                                            const std::string& tenant_id);

// Non-empty components split at "/" and "\".
std::vector<std::string> MurreSplitPathComponents(const std::string& path);
// The prefix must hold the group, catalog and tenant ids as components in this order.
void MurreRequireSnapshotObjectPrefixScope(const std::string& prefix, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& tenant_id);

struct MurreSnapshotDurabilityRecordEntry {
    std::string path;
    std::uint64_t index = 0;
    std::string artifact_checksum;
};
// The records under the durability directory, in listing order; empty when it does not exist.
// Any bad name fails the whole listing: "DuckDB snapshot durability frontier listing failed: %s".
std::vector<MurreSnapshotDurabilityRecordEntry> ListDuckDBSnapshotDurabilityRecords(FileSystem& fs,
                                                                                    const std::string& durability_root);

}  // namespace duckdb
