/*
 * Decides whether a catalog group's database file has to be rebuilt from a snapshot, and rebuilds
 * it if so. The checks come first, and each can end the call with a named outcome before anything
 * on disk is replaced. A rebuild prefers the seeded snapshot kept in the Raft log directory and
 * turns to the object store only when there is none. The snapshot steps are called through a
 * struct of functions, whose default set forwards to the snapshot library. One work directory per
 * group holds the intermediate files; it is cleared before a rebuild starts and again when it
 * ends, whether it succeeded or threw.
 */
#include "extensions/murre/cluster/catalog_group_restore.hpp"

#include <filesystem>
#include <system_error>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/storage/database_files.hpp"

namespace duckdb {

namespace {

[[noreturn]] void RestoreServiceMissing(const char* function) {
    throw InvalidInputException("%s is not available in this build", std::string(function));
}

// Checks a member right before its use, so an incomplete set fails only on the path that needs the
// absent member: a "retained" restore never asks for `download_objects`. The result refers to the
// caller's own function, so the struct has to outlive it.
template <class F>
const F& Required(const F& function, const char* name) {
    if (!function) RestoreServiceMissing(name);
    return function;
}

// A link in the work directory's place is removed, never followed.
void RemoveWorkDir(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // A path that does not exist is the normal case on a first attempt and ends here without an
    // error.
    if (ec || status.type() == fs::file_type::not_found) return;
    // A symbolic link to a directory has the type symlink here, so it takes the plain `remove`
    // branch: the link goes and the directory it points to keeps its contents.
    if (status.type() == fs::file_type::directory)
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    if (ec) throw IOException("dynamic group restore could not remove work directory %s: %s", path, ec.message());
}

// The catalog file already carries this group's identity and a replayed index. A file that does
// not open is no reason to restore over it: the restore would drop what its WAL holds.
bool CatalogFileIsCurrent(FileSystem& fs, const std::string& path, const std::string& raft_group_id) {
    if (!fs.FileExists(path)) return false;
    // The file is opened as a database of its own and closed again when this function returns, so
    // no handle from this check is left when a restore swaps the file. The connection is declared
    // after it and is therefore destroyed first.
    std::unique_ptr<DuckDB> separate;
    try {
        separate = MurreOpenGroupDatabaseFile(path);
    } catch (const std::exception& e) {
        throw IOException(
            "catalog group '%s' keeps its database file %s, which does not open, so it is not restored "
            "over: %s",
            raft_group_id, path, ErrorData(e).RawMessage());
    }
    Connection c(*separate);
    std::uint64_t applied = 0;
    // An applied index of 0 means that nothing was replayed into the file, so it counts as
    // replaceable even though it exists and opens.
    if (!MurreTryReadReplicatedAppliedIndex(c, raft_group_id, applied) || applied == 0) return false;
    auto identity = c.Query("SELECT group_id FROM murre_local.physical_catalog_identity");
    // A failed query, for instance because the identity table does not exist, counts as not
    // current, just like zero rows or several; only a single row naming this group keeps the file.
    if (identity->HasError() || identity->RowCount() != 1) return false;
    const Value id = identity->GetValue(0, 0);
    return !id.IsNull() && id.ToString() == raft_group_id;
}

}  // namespace

// Builds the default set from lambdas without captures, so it holds no state and can be copied and
// kept freely. The lambdas only fit the struct's signatures to the library calls.
MurreCatalogGroupRestoreFunctions MurreDefaultCatalogGroupRestoreFunctions() {
    MurreCatalogGroupRestoreFunctions f;
    f.read_seeded_snapshot = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& group,
                                const std::string& key, std::uint64_t& index, std::uint64_t& term,
                                std::string& payload) {
        return MurreReadNuRaftSeededSnapshotPayload(db, fs, dir, group, key, false, index, term, payload);
    };
    f.seed_metadata = [](DatabaseInstance& db, FileSystem& fs, const std::string& work_dir, const std::string& log_dir,
                         const std::string& group, const std::string& catalog_id, const std::string& tenant_id,
                         const std::string& key) {
        // An empty key selects the overload that takes neither the database instance nor a key.
        if (key.empty())
            MurreSeedNuRaftSnapshotMetadata(fs, work_dir, log_dir, group, catalog_id, tenant_id);
        else
            MurreSeedNuRaftSnapshotMetadata(db, fs, work_dir, log_dir, group, catalog_id, tenant_id, key);
    };
    f.install_package = [](DatabaseInstance& db, FileSystem& fs, const std::string& payload, const std::string& work,
                           const std::string& database_path, const std::string& group, std::uint64_t index,
                           const std::string& key) {
        MurreInstallDuckDBSnapshotPackageManagedFileSwap(db, fs, payload, work, database_path, group, index, key);
    };
    // The instance and the key are accepted only to match the member's signature. The one scope
    // value fills both of the last two arguments of the install call.
    f.install_artifact = [](DatabaseInstance&, FileSystem& fs, const std::string& work,
                            const std::string& database_path, const std::string& group, const std::string& scope,
                            const std::string&) {
        MurreInstallDuckDBSnapshotManagedFileSwap(fs, work, database_path, group, scope, scope);
    };
    f.derive_object_prefix = MurreDeriveGroupSnapshotObjectPrefix;
    f.download_objects = [](DatabaseInstance& db, FileSystem& fs, const std::string& prefix, const std::string& work,
                            const std::string& group, const std::string& scope, const std::string& key) {
        MurreDownloadDuckDBSnapshotObjects(db, fs, prefix, work, group, scope, scope, key);
    };
    return f;
}

// Hashing gives a short name without any character of the group id, so an id containing a path
// separator cannot change the directory. The name is stable, which lets a later attempt find and
// clear what an interrupted one left. It also means that two restores of one group under one work
// root must not overlap, since each begins by deleting the directory.
std::string MurreCatalogGroupRestoreWorkDir(const std::string& work_root, const std::string& raft_group_id) {
    return (std::filesystem::path(work_root) / ("dynamic_restore_" + std::to_string(qm::fnv1a64(raft_group_id))))
        .string();
}

std::string MurreRestoreCatalogGroupIfNeeded(DatabaseInstance& db, FileSystem& fs, Connection& base,
                                             const MurreCatalogGroupRestoreRequest& r,
                                             const MurreCatalogGroupRestoreFunctions& f) {
    // Index 0 means that the base group was not seeded from a snapshot, so there is no seed that
    // could hide a registration from this node.
    if (r.base_seeded_snapshot_index == 0) return "not_seeded";

    std::uint64_t first_applied = 0;
    try {
        // Creates the registry table if need be, so the lookup below finds no row on a new base
        // catalog instead of failing.
        MurreEnsureReplicatedInternalTables(base);
    } catch (const std::exception& e) {
        throw IOException("dynamic group restore registry lookup failed: %s", ErrorData(e).RawMessage());
    }
    {
        auto statement = base.Prepare(
            "SELECT first_applied_index FROM murre_internal.catalog_group_registry WHERE owner_group_id = ? AND "
            "catalog_group = ?");
        if (statement->HasError())
            throw IOException("dynamic group restore registry lookup failed: %s", statement->GetError());
        vector<Value> values{Value(r.base_group_id), Value(r.catalog_group)};
        // Passing false turns streaming off, so the result is fully materialized; the cast and the
        // row counts below depend on that.
        auto result = statement->Execute(values, false);
        if (!result) throw IOException("dynamic group restore registry lookup failed: %s", "no result");
        if (result->HasError())
            throw IOException("dynamic group restore registry lookup failed: %s", result->GetError());
        auto materialized = unique_ptr_cast<QueryResult, MaterializedQueryResult>(std::move(result));
        if (!materialized) throw IOException("dynamic group restore registry lookup failed: %s", "no result");
        if (materialized->RowCount() == 0) return "not_registered";
        if (materialized->RowCount() > 1)
            throw IOException("dynamic group restore registry contains duplicate placement rows");
        const Value v = materialized->GetValue(0, 0);
        // A registration without its index cannot be placed after the seed: restore it.
        first_applied = v.IsNull() ? 0 : v.GetValue<uint64_t>();
    }
    // With a seed at index 100, a group registered at 101 reaches this node through the log and
    // needs no restore. One registered at exactly 100 is already inside the seed, so the call goes
    // on.
    if (first_applied > r.base_seeded_snapshot_index) return "registered_after_seed";
    if (CatalogFileIsCurrent(fs, r.database_path, r.raft_group_id)) return "catalog_current";
    // Only a restore needs the DR settings: a node without them reopens the groups it holds.
    if (r.object_root.empty() || r.work_root.empty() || r.catalog_id.empty() || r.tenant_id.empty())
        throw IOException("dynamic group object restore requires complete configured snapshot DR identity");

    const std::string work = MurreCatalogGroupRestoreWorkDir(r.work_root, r.raft_group_id);
    try {
        // Clears leftovers of an interrupted attempt; if they cannot be removed, the restore stops
        // before it installs anything.
        RemoveWorkDir(work);
        std::uint64_t index = 0, term = 0;
        std::string payload;
        const auto& read = Required(f.read_seeded_snapshot, "MurreReadNuRaftSeededSnapshotPayload");
        if (read(db, fs, r.raft_log_dir, r.raft_group_id, r.log_key, index, term, payload)) {
            // A retained snapshot with a zero index or term is an error and not a reason to try
            // the objects, because the read did report that a snapshot is there.
            if (index == 0 || term == 0)
                throw IOException("dynamic group '%s' has invalid retained seeded snapshot metadata", r.raft_group_id);
            Required(f.install_package, "MurreInstallDuckDBSnapshotPackageManagedFileSwap")(
                db, fs, payload, work, r.database_path, r.raft_group_id, index, r.log_key);
            RemoveWorkDir(work);
            return "retained";
        }
        const std::string prefix = Required(f.derive_object_prefix, "MurreDeriveGroupSnapshotObjectPrefix")(
            r.object_root, r.base_group_id, r.catalog_id, r.tenant_id, r.raft_group_id);
        // The order matters from here on: the download fills the work directory, and both the
        // metadata step and the install read from it.
        Required(f.download_objects, "MurreDownloadDuckDBSnapshotObjects")(db, fs, prefix, work, r.raft_group_id,
                                                                           MURRE_GROUP_SCOPE_MARKER, r.log_key);
        // The downloaded snapshot is the group's own: it carries the group scope, not the base's.
        Required(f.seed_metadata, "MurreSeedNuRaftSnapshotMetadata")(db, fs, work, r.raft_log_dir, r.raft_group_id,
                                                                     MURRE_GROUP_SCOPE_MARKER, MURRE_GROUP_SCOPE_MARKER,
                                                                     r.log_key);
        // Runs after the metadata is in the log directory, so if it throws, a later attempt can
        // find the snapshot through the retained branch above.
        Required(f.install_artifact, "MurreInstallDuckDBSnapshotManagedFileSwap")(
            db, fs, work, r.database_path, r.raft_group_id, MURRE_GROUP_SCOPE_MARKER, r.log_key);
        // Cleared so that the check below can pass only on values which this second read has
        // filled in.
        index = term = 0;
        if (!read(db, fs, r.raft_log_dir, r.raft_group_id, r.log_key, index, term, payload) || index == 0 || term == 0)
            throw IOException("dynamic group '%s' object restore did not publish seeded snapshot metadata",
                              r.raft_group_id);
        RemoveWorkDir(work);
        return "objects";
    } catch (...) {
        // A failure while cleaning up is swallowed here so that it cannot replace the error that
        // ended the restore; the `throw` below passes on that first error.
        try {
            RemoveWorkDir(work);
        } catch (...) {
        }
        throw;
    }
}

}  // namespace duckdb
