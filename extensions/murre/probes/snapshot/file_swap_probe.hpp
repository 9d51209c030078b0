#pragma once
// Installs of a group's snapshot by swapping a whole database file into place: plain onto a new
// path, quiesced over an existing target (also fed from the object tier), a wrong marker and an
// artifact that lost a file refused, and nothing left behind by any of them.
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/snapshot/snapshot_services.hpp"

namespace duckdb {

class DatabaseInstance;

inline constexpr const char* kMurreFileSwapProbeLabel = "DuckDB-native snapshot file-swap probe";

// "ok" or the first broken contract. The caller's database is seeded and keeps the seed.
std::string ProbeDuckDBNativeSnapshotFileSwap(DatabaseInstance& db, FileSystem& fs, const std::string& directory,
                                              const MurreSnapshotProbeServices& services =
                                                  MurreDefaultSnapshotProbeServices());

}  // namespace duckdb
