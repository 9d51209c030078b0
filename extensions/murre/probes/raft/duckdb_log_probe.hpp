#pragma once
// The scripted run against the Raft log kept in a DuckDB file, plain or encrypted: the log
// contract, the key id across reopening, the snapshot blob inside the file and no
// raft-snapshot.bin beside it. Reports whether a known payload shows as plain bytes in the file
// and the appender counts of the two main store objects. Works in D and D + "_pack".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"

namespace duckdb {

inline constexpr const char* kMurreDuckDBLogProbeLabel = "DuckDB Raft log store probe";
inline constexpr const char* kMurreDuckDBLogProbeKey = "vireo-gazebo-fog-lumen-tapir-zed";

// (file system, directory, key) -> an open store.
using MurreProbeDuckDBLogOpener =
    std::function<std::unique_ptr<MurreDuckDBLogStore>(FileSystem&, const std::string&, const std::string&)>;

std::string ProbeDuckDBMurreRaftLogStore(FileSystem& fs, const std::string& directory, std::uint64_t count);
std::string ProbeEncryptedDuckDBMurreRaftLogStore(FileSystem& fs, const std::string& directory, std::uint64_t count);
std::string ProbeDuckDBMurreRaftLogStoreInternal(FileSystem& fs, const std::string& directory, std::uint64_t count,
                                                 const std::string& key, const MurreProbeDuckDBLogOpener& open);

}  // namespace duckdb
