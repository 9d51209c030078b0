/*
 * Declares a table of callable slots that a probe receives by const reference and calls in place
 * of the free functions. The slots share a calling style: database and file system where needed,
 * then paths, then the group, catalog and tenant scope, and a key where objects are involved.
 * Nearly all of these are plain strings, so the compiler does not catch arguments in the wrong
 * order.
 */
#pragma once
// The snapshot operations the snapshot probes call, gathered in one struct so a test can swap
// one of them for a broken double and watch the probe catch it. The defaults are the real ones.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"

namespace duckdb {

// Forward declarations are enough, since both classes appear here only as references in
// signatures.
class Connection;
class DatabaseInstance;

// Default arguments do not pass through std::function, so a call through a slot must spell out
// each parameter, flags and aliases included.
struct MurreSnapshotProbeServices {
    // Index comes before term, and both are 64-bit integers, so a swap goes unnoticed by the
    // compiler.
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& artifact_dir, const std::string& group,
                              const std::string& catalog, const std::string& tenant, std::uint64_t index,
                              std::uint64_t term, const std::string& catalog_alias)>
        export_artifacts;
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& artifact_dir, const std::string& group,
                              const std::string& catalog, const std::string& tenant, const std::string& catalog_alias,
                              bool caller_holds_catalog_mutex)>
        install_artifacts;
    // Checks against an expected index but takes no term, unlike the export.
    std::function<MurreSnapshotManifest(FileSystem&, const std::string& artifact_dir, const std::string& group,
                                        const std::string& catalog, const std::string& tenant, std::uint64_t index)>
        verify_manifest;
    // Returns nothing, so a target that is not fresh can be reported only by throwing.
    std::function<void(Connection&)> require_fresh_target;
    // Takes no database instance: the target is named by its path.
    std::function<std::string(FileSystem&, const std::string& artifact_dir, const std::string& target,
                              const std::string& group, const std::string& catalog, const std::string& tenant)>
        file_swap_install;
    // The marker path sits between the target and the scope, which shifts group, catalog and
    // tenant one place against the slot above.
    std::function<std::string(FileSystem&, const std::string& artifact_dir, const std::string& target,
                              const std::string& marker, const std::string& group, const std::string& catalog,
                              const std::string& tenant)>
        quiesced_file_swap_install;
    // The durability root stands before the scope here, but last, after the key, in
    // upload_and_record_dr_status.
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& artifact_dir,
                              const std::string& object_prefix, const std::string& durability_root,
                              const std::string& group, const std::string& catalog, const std::string& tenant,
                              const std::string& key)>
        upload_objects;
    // Source then destination: the object prefix comes before the artifact directory, the reverse
    // of the upload.
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& object_prefix,
                              const std::string& artifact_dir, const std::string& group, const std::string& catalog,
                              const std::string& tenant, const std::string& key)>
        download_objects;
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& object_prefix,
                              const std::string& artifact_dir, const std::string& target, const std::string& marker,
                              const std::string& group, const std::string& catalog, const std::string& tenant,
                              const std::string& key)>
        quiesced_objects_install;
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& artifact_dir,
                              const std::string& object_prefix, const std::string& group, const std::string& catalog,
                              const std::string& tenant, const std::string& key, const std::string& durability_root)>
        upload_and_record_dr_status;
    // A vector of pairs keeps the order of the entries, so a probe can compare sequence as well as
    // content.
    std::function<std::vector<std::pair<std::string, std::string>>(DatabaseInstance&)> dr_status;
    std::function<void()> clear_dr_status_cache;
};

const MurreSnapshotProbeServices& MurreDefaultSnapshotProbeServices();

}  // namespace duckdb
