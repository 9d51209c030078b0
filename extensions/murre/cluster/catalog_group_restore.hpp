#pragma once
// Restoring a new catalog group's physical catalog from the node's snapshot objects when this
// node never replayed the group's registration (it was applied at or before the snapshot the
// base group was seeded from).
#include <cstdint>
#include <functional>
#include <string>

namespace duckdb {

class Connection;
class DatabaseInstance;
class FileSystem;

// The snapshot services a restore calls. An empty member answers "<function> is not available
// in this build" (invalid input) when called.
struct MurreCatalogGroupRestoreFunctions {
    // False when the group has no retained seeded snapshot in the log directory.
    std::function<bool(DatabaseInstance&, FileSystem&, const std::string& log_dir, const std::string& group,
                       const std::string& key, std::uint64_t& index, std::uint64_t& term, std::string& payload)>
        read_seeded_snapshot;
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& payload, const std::string& work_dir,
                       const std::string& database_path, const std::string& group, std::uint64_t index,
                       const std::string& key)>
        install_package;
    std::function<std::string(const std::string& object_root, const std::string& base_group,
                              const std::string& catalog_id, const std::string& tenant_id, const std::string& group)>
        derive_object_prefix;
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& object_prefix, const std::string& work_dir,
                       const std::string& group, const std::string& scope, const std::string& key)>
        download_objects;
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& work_dir, const std::string& log_dir,
                       const std::string& group, const std::string& catalog_id, const std::string& tenant_id,
                       const std::string& key)>
        seed_metadata;
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& work_dir, const std::string& database_path,
                       const std::string& group, const std::string& scope, const std::string& key)>
        install_artifact;
};
MurreCatalogGroupRestoreFunctions MurreDefaultCatalogGroupRestoreFunctions();

struct MurreCatalogGroupRestoreRequest {
    std::string base_group_id;
    std::string raft_group_id;
    std::string catalog_group;
    std::uint64_t base_seeded_snapshot_index = 0;
    std::string raft_log_dir;
    std::string log_key;
    std::string database_path;
    std::string object_root;
    std::string work_root;
    std::string catalog_id;
    std::string tenant_id;
};

// The scope marker every restore step names.
inline constexpr const char* MURRE_GROUP_SCOPE_MARKER = "__murre_group_scope__";

// "dynamic_restore_" + the decimal FNV-1a 64 of the group id's bytes, under the work root.
std::string MurreCatalogGroupRestoreWorkDir(const std::string& work_root, const std::string& raft_group_id);

// Runs the restore when it is due; `base` reads the base group's catalog. Returns what it did:
// "not_seeded", "not_registered", "registered_after_seed", "catalog_current", "retained" or
// "objects". Throws the restore's errors; the work directory never outlives a failure.
std::string MurreRestoreCatalogGroupIfNeeded(DatabaseInstance& db, FileSystem& fs, Connection& base,
                                             const MurreCatalogGroupRestoreRequest& request,
                                             const MurreCatalogGroupRestoreFunctions& functions);

}  // namespace duckdb
