#pragma once
// The disaster-recovery status of a best-effort upload: healthy at once, still healthy after the
// database is reopened with the process cache emptied, and stale after a failed upload, also
// across a reopen. Works in a private database file inside the scratch directory.
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/snapshot/snapshot_services.hpp"

namespace duckdb {

inline constexpr const char* kMurreDRStatusProbeLabel = "DuckDB snapshot DR status persistence probe";

std::string ProbeDuckDBSnapshotDRStatusPersistence(FileSystem& fs, const std::string& directory,
                                                   const MurreSnapshotProbeServices& services =
                                                       MurreDefaultSnapshotProbeServices());

}  // namespace duckdb
