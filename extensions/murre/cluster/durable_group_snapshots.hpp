#pragma once
// A group's NuRaft configuration, server state and seeded snapshots kept in the node's Raft log
// directory through the callbacks of its configuration.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "extensions/murre/runtime/group_config.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace duckdb {

class DatabaseInstance;
class FileSystem;

// The durable records behind the callbacks. An absent member answers "<function> is not
// available in this build" (invalid input) when called.
struct MurreDurableSnapshotFunctions {
    std::function<bool(FileSystem&, const std::string& dir, const std::string& group, std::string& out)> read_config;
    std::function<void(FileSystem&, const std::string& dir, const std::string& group, const std::string& bytes)>
        persist_config;
    std::function<bool(FileSystem&, const std::string& dir, const std::string& group, std::string& out)> read_state;
    std::function<void(FileSystem&, const std::string& dir, const std::string& group, const std::string& bytes)>
        persist_state;
    std::function<bool(DatabaseInstance&, FileSystem&, const std::string& dir, const std::string& group,
                       const std::string& key, bool single_group, std::uint64_t& index, std::uint64_t& term,
                       std::string& payload)>
        read_seeded_snapshot;
    std::function<std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence>(
        DatabaseInstance&, FileSystem&, const std::string& dir, const std::string& group, std::uint64_t index,
        std::uint64_t term, const std::string& artifact, const std::string& key)>
        prepare_seeded_snapshot;
};

// Installs the six callbacks (nothing when `raft_log_dir` is empty), preloads a retained seeded
// snapshot, and refuses (IOException) a group whose catalog applied entries that neither a
// seeded snapshot nor the shared log accounts for.
void ConfigureDurableGroupSnapshots(MurreMultiRaftGroupConfig& config, DatabaseInstance& db, FileSystem& fs,
                                    const std::string& raft_log_dir, const std::string& raft_group_id,
                                    const std::string& log_key, bool single_group,
                                    const std::shared_ptr<MurrePhysicalCatalogRegistry>& registry,
                                    const MurrePhysicalCatalogBinding& binding,
                                    const MurreDurableSnapshotFunctions& functions);

}  // namespace duckdb
