#pragma once
// The direct dump of a group: schema.sql (DDL, one statement a line), one Parquet file per table
// holding the group's rows, and load.sql (one plain COPY a line).
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"

namespace duckdb {

class Connection;

// Runs inside the caller's open transaction.
void MurreWriteDirectGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& directory,
                                   const std::string& group_id, const std::vector<MurreSnapshotIdentity>& identities);
void MurreMaterializeDirectGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& directory,
                                         const std::string& group_id,
                                         const std::vector<MurreSnapshotIdentity>& identities);

}  // namespace duckdb
