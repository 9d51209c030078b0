#pragma once
// A group's seeded snapshot record: a durable record in the Raft log directory whose body is
// "RSSM", u16 version 1, u64 last included index, u64 term, u64 package length P, the package
// and the u64 FNV-1a of everything before it (P + 38 bytes, little-endian). It lets NuRaft start
// a group whose log begins after a snapshot. Snapshots received from a peer are staged under
// "<record>.preparing.<n>" and published by `Commit`; the next read sweeps leftover staging files.
//
// Key rule: a non-empty key decrypts the package and decodes the plain form; an empty key
// decodes it as a plain package.
#include <cstdint>
#include <memory>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/runtime/apply_target.hpp"
#include "extensions/murre/snapshots/package_format.hpp"

namespace duckdb {

class DatabaseInstance;

// "raft-snapshot-group-" + decimal FNV-1a 64 of the group id + ".bin" in the log directory.
std::string MurreNuRaftSeededSnapshotPath(FileSystem& fs, const std::string& log_dir, const std::string& group_id);

// False (index, term 0, payload cleared) when there is no record. With `allow_legacy` and no
// record, "raft-snapshot.bin" in the log directory is read instead. The index given back is
// the package's own.
bool MurreReadNuRaftSeededSnapshotPayload(DatabaseInstance& db, FileSystem& fs, const std::string& log_dir,
                                          const std::string& group_id, const std::string& key, bool allow_legacy,
                                          std::uint64_t& index, std::uint64_t& term, std::string& payload);

// Writes the record under a staging name; it replaces the group's record only on `Commit`.
std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence> MurrePrepareNuRaftSeededSnapshotPayloadPersistence(
    DatabaseInstance& db, FileSystem& fs, const std::string& log_dir, const std::string& group_id, std::uint64_t index,
    std::uint64_t term, const std::string& package, const std::string& key);

// Decrypts (plain input passes) and decodes.
MurreSnapshotPackage MurreDecodeSnapshotPackageWithKey(DatabaseInstance& db, const std::string& package,
                                                       const std::string& key);

// Seeds the record from a verified artifact directory; "seeded,<index>,<artifact checksum>".
// Seeding the same artifact again writes nothing. This form takes plain packages only.
std::string MurreSeedNuRaftSnapshotMetadata(FileSystem& fs, const std::string& artifact_dir, const std::string& log_dir,
                                            const std::string& group_id, const std::string& catalog_id,
                                            const std::string& tenant_id);
// The keyed form: the key is normalised first (an empty key is refused there).
std::string MurreSeedNuRaftSnapshotMetadata(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                            const std::string& log_dir, const std::string& group_id,
                                            const std::string& catalog_id, const std::string& tenant_id,
                                            const std::string& key);

}  // namespace duckdb
