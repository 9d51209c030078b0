/*
 * Loads a fixed list of linked extensions into a database, one after another, and stops with an
 * exception at the first that does not report itself loaded.
 */
#include "extensions/murre/snapshots/snapshot_extensions.hpp"

#include "duckdb/main/extension_helper.hpp"

namespace duckdb {

void MurreLoadSnapshotExtensions(DuckDB& database) {
    for (const char* name : {"parquet", "murre", "core_functions"}) {
        if (ExtensionHelper::LoadExtension(database, name) != ExtensionLoadResult::LOADED_EXTENSION) {
            throw InternalException("snapshot database could not load the linked extension %s", name);
        }
    }
}

}  // namespace duckdb
