#pragma once
// A group's snapshot leaving through the object tier: encrypted upload, download, reseed of a
// fresh database that goes on applying the log, a later snapshot under a second child prefix,
// then the durability frontier, scope and tamper cases on that layout. Answers one fact line.
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/snapshot/snapshot_services.hpp"

namespace duckdb {

inline constexpr const char* kMurreObjectTierProbeLabel = "DuckDB snapshot object-tier reseed probe";

// "ok,encrypted=%s,plaintext_seen=%s,wrong_key_rejected=true,legacy_plaintext_rejected=true".
std::string ProbeDuckDBSnapshotObjectTierReseed(FileSystem& fs, const std::string& directory, const std::string& key,
                                                const MurreSnapshotProbeServices& services =
                                                    MurreDefaultSnapshotProbeServices());

}  // namespace duckdb
