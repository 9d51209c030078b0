#pragma once
// Scripted runs against the durable state manager of one group: the initial configuration with
// its learner, saved configuration and state across reopening, temporary files never read,
// damaged files refused (segmented backend); and with the encrypted DuckDB backend, the same
// round trip plus facts for the caller: plaintext files beside the database, marker texts in
// clear in it, and whether a legacy plaintext configuration file is refused.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/single/durable_state_manager.hpp"

namespace duckdb {

inline constexpr const char* kMurreDurableStateManagerProbeLabel = "durable Raft state manager probe";
inline constexpr const char* kMurreEncryptedStateManagerProbeLabel = "encrypted DuckDB Raft state manager probe";
inline constexpr const char* kMurreEncryptedStateManagerProbeKey = "noble-walnut-crisp-harpoon-fjord-elm";

using MurreProbeStateManagerOpener = std::function<std::unique_ptr<MurreDurableStateManager>(
    FileSystem&, const std::vector<MurreRaftPeerEndpoint>&, const MurreClusterOptions&)>;

MurreProbeStateManagerOpener MurreDurableStateManagerOpener();

std::string ProbeDurableMurreRaftStateManager(FileSystem& fs, const std::string& directory);
std::string ProbeDurableMurreRaftStateManagerInternal(FileSystem& fs, const std::string& directory,
                                                      const MurreProbeStateManagerOpener& open);

std::string ProbeEncryptedDuckDBMurreRaftStateManager(FileSystem& fs, const std::string& directory);
std::string ProbeEncryptedDuckDBMurreRaftStateManagerInternal(FileSystem& fs, const std::string& directory,
                                                              const MurreProbeStateManagerOpener& open);

// Flips the lowest bit of the file's last byte (the record's checksum trailer).
void CorruptDurableRaftStateManagerFile(FileSystem& fs, const std::string& path);

}  // namespace duckdb
