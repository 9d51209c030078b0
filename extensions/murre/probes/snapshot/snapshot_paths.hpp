#pragma once
// Object prefixes the snapshot probes build below their scratch directory.
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"

namespace duckdb {

// D/object_store/<group>/<catalog>/<tenant>/snapshots, joined by the file system.
inline std::string MurreSnapshotProbeObjectRoot(FileSystem& fs, const std::string& directory,
                                                const MurreSnapshotProbeIdentity& id) {
    auto path = fs.JoinPath(directory, "object_store");
    for (auto* part : {&id.group, &id.catalog, &id.tenant}) path = fs.JoinPath(path, *part);
    return fs.JoinPath(path, "snapshots");
}

inline std::string MurreSnapshotProbeObjectPrefix(FileSystem& fs, const std::string& directory,
                                                  const MurreSnapshotProbeIdentity& id, const std::string& leaf) {
    return fs.JoinPath(MurreSnapshotProbeObjectRoot(fs, directory, id), leaf);
}

}  // namespace duckdb
