#pragma once
// A group's catalog carried into a fresh database as a DuckDB-native snapshot artifact and
// continued from the next log index, then nine unsafe artifacts and targets that must be refused.
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/snapshot/snapshot_services.hpp"

namespace duckdb {

class DatabaseInstance;

inline constexpr const char* kMurreReseedProbeLabel = "DuckDB-native snapshot reseed probe";

// "ok" or the first broken contract. The caller's database is the source and keeps the seed.
std::string ProbeDuckDBNativeSnapshotReseed(DatabaseInstance& source, FileSystem& fs, const std::string& directory,
                                            const MurreSnapshotProbeServices& services =
                                                MurreDefaultSnapshotProbeServices());

}  // namespace duckdb
