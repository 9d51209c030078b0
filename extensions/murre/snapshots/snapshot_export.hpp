#pragma once
// Exports of a group's database into a verified artifact directory: the single-identity export
// and the group export, both from one read transaction, published under the final name only
// when complete.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"

namespace duckdb {

class Connection;
class DatabaseInstance;

// "ok,<index>,<checksum>". Index 0 stands for the applied index, term 0 for the durable term.
std::string MurreExportDuckDBSnapshotArtifacts(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                               const std::string& group_id, const std::string& catalog_id,
                                               const std::string& tenant_id, std::uint64_t index, std::uint64_t term,
                                               const std::string& catalog_alias = "");
std::string MurreExportDuckDBSnapshot(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                      const std::string& group_id, const std::string& catalog_id,
                                      const std::string& tenant_id, const std::string& catalog_alias = "");

// The whole group; empty catalog and tenant give the group scope identity.
std::string MurreExportGroupSnapshot(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                     const std::string& group_id, std::uint64_t index, std::uint64_t term,
                                     const std::string& catalog_alias = "", const std::string& catalog_id = "",
                                     const std::string& tenant_id = "");
// The second half, on a connection with an open transaction, which it commits.
std::string MurreMaterializeGroupSnapshotArtifacts(Connection& connection, FileSystem& fs,
                                                   const std::string& artifact_dir, const std::string& group_id,
                                                   std::uint64_t index, std::uint64_t term,
                                                   const std::vector<MurreSnapshotIdentity>& identities,
                                                   const std::string& catalog_id = "",
                                                   const std::string& tenant_id = "");
std::string MurreWriteGroupSnapshotArtifacts(Connection& connection, FileSystem& fs, const std::string& artifact_dir,
                                             const std::string& group_id, std::uint64_t index, std::uint64_t term,
                                             const std::vector<MurreSnapshotIdentity>& identities);

}  // namespace duckdb
