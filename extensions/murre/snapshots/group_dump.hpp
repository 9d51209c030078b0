#pragma once
// The direct dump of a group: schema.sql (DDL, one statement a line), one Parquet file per table
// holding the group's rows, and load.sql (one plain COPY a line).
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"

namespace duckdb {

class Connection;

// One table of the dump: its DDL, the row filter of the group, the columns as the dump selects
// them (text leaves for the types Parquet would round) and as the load names them.
struct MurreGroupSnapshotTable {
    std::string schema;
    std::string name;
    std::string qualified;
    std::string ddl;
    std::string filter;
    std::string select_list;
    std::string column_list;
};

// The starts_with predicate over the identities' scope prefixes.
std::string MurreGroupSnapshotScopePredicate(const std::vector<MurreSnapshotIdentity>& identities);
// The filter of one table; `columns` are its logical column names, lower-cased.
std::string MurreGroupSnapshotRowFilter(const std::string& schema, const std::string& table,
                                        const std::vector<std::string>& columns, const std::string& group_id,
                                        const std::vector<MurreSnapshotIdentity>& identities);
std::vector<MurreGroupSnapshotTable> MurreListGroupSnapshotTables(Connection& connection, const std::string& group_id,
                                                                  const std::vector<MurreSnapshotIdentity>& identities,
                                                                  const std::string& predicate);

// Runs inside the caller's open transaction.
void MurreWriteDirectGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& directory,
                                   const std::string& group_id, const std::vector<MurreSnapshotIdentity>& identities);
void MurreMaterializeDirectGroupSnapshot(Connection& connection, FileSystem& fs, const std::string& directory,
                                         const std::string& group_id,
                                         const std::vector<MurreSnapshotIdentity>& identities);

}  // namespace duckdb
