#pragma once
// The checks and the attach around an attached managed snapshot install.
#include <string>

namespace duckdb {

class ClientContext;

// Invalid input "DuckDB snapshot attached install catalog name must not be empty".
void MurreRequireSnapshotInstallCatalogName(const std::string& catalog);
// Attaches the database file at `path` under `catalog`, read-write, on a connection of its own
// (committed at once); a name in use fails as ATTACH does.
void MurreAttachSnapshotInstallTarget(ClientContext& context, const std::string& catalog, const std::string& path);

}  // namespace duckdb
