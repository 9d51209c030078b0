/*
 * Builds a fresh DuckDB file from verified snapshot artifacts under a temporary name, then
 * publishes it by moving it onto the target. The package install unpacks and calls the managed
 * install, which writes a marker and calls the quiesced install; that one moves the old file set
 * aside, publishes, verifies and rolls back on failure. The plain install shares the build step
 * but requires that the target has no database. Progress is kept in file names derived from the
 * target and snapshot, so recovery of an interrupted swap must run before leftover names are
 * cleared.
 */
#include "extensions/murre/snapshots/file_swap.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "common/atomic_file.hpp"
#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "duckdb/common/virtual_file_system.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/snapshot_extensions.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

// Ties the marker, temporary and replaced names to one target, checksum and applied index. The
// same inputs give the same names on a rerun, which is why leftovers are cleared before use.
std::uint64_t QuiescedHash(const std::string& target, const MurreSnapshotManifest& manifest) {
    return qm::fnv1a64(target + manifest.artifact_checksum + std::to_string(manifest.last_included_index));
}

// Takes pointers so that the callers' braced lists copy no strings; the pointers need to live only
// for the call.
bool EmptyArgument(const std::vector<const std::string*>& arguments) {
    for (auto* argument : arguments) {
        if (argument->empty()) return true;
    }
    return false;
}

// 8 << 20 is 8,388,608 bytes. The comparison is inclusive, so artifacts of exactly that size still
// import on one thread.
constexpr std::uint64_t kSingleThreadImportBytes = 8ull << 20;

// Opens each artifact just to read its size. The sum only picks the thread count, so it has no
// part in checking the artifacts.
std::uint64_t ArtifactBytes(FileSystem& fs, const std::string& artifact_dir) {
    std::uint64_t total = 0;
    for (auto& name : CollectSnapshotArtifactFiles(fs, artifact_dir)) {
        auto handle = fs.OpenFile(fs.JoinPath(artifact_dir, name), FileFlags::FILE_FLAGS_READ);
        // A negative size counts as 0; cast to unsigned it would wrap to a huge total and wrongly
        // select the parallel import.
        total += static_cast<std::uint64_t>(std::max<int64_t>(fs.GetFileSize(*handle), 0));
    }
    return total;
}

// The engine's syncs while a temporary database is built (the new file's header, the import's
// commit, each step of the checkpoint) protect a file that is garbage until it is published;
// the finished file is synced once before it is moved into place.
class UnsyncedLocalFileSystem final : public LocalFileSystem {
   public:
    // Only the sync is dropped; reads, writes and renames are still those of LocalFileSystem. Use
    // it for files that can be rebuilt from the artifacts, never for a published database.
    void FileSync(FileHandle&) override {}
};

// Syncing flushes the file's data whichever handle wrote it, so a read handle opened after the
// build is enough.
void SyncFile(FileSystem& fs, const std::string& path) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    fs.FileSync(*handle);
}

// Imports the artifacts into a new database at `temporary` (the live install's checks of peer
// SQL included), requires the manifest's applied index and checkpoints it.
void ImportIntoTemporaryDatabase(FileSystem& fs, const std::string& artifact_dir, const std::string& temporary,
                                 const MurreSnapshotManifest& manifest, const char* checkpoint_label,
                                 const char* mismatch, bool snapshot_extensions_only) {
    // Small artifacts import faster on the caller's thread alone than by starting the workers;
    // large ones keep the engine's parallel import.
    DBConfig config;
    if (ArtifactBytes(fs, artifact_dir) <= kSingleThreadImportBytes)
        config.SetOptionByName("threads", Value::BIGINT(1));
    // The config takes ownership of this file system, so the unsynced behaviour is confined to
    // this one temporary instance. The `fs` passed in still syncs normally.
    config.file_system = make_uniq<VirtualFileSystem>(make_uniq<UnsyncedLocalFileSystem>());
    if (snapshot_extensions_only) config.options.load_extensions = false;
    DuckDB database(temporary, &config);
    // With default extension loading switched off above, the extensions the import needs must be
    // loaded before the artifacts are installed.
    if (snapshot_extensions_only) MurreLoadSnapshotExtensions(database);
    MurreInstallDuckDBSnapshotArtifacts(*database.instance, fs, artifact_dir, manifest.group_id, manifest.catalog_id,
                                        manifest.tenant_id);
    Connection connection(database);
    ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
    // Starts at 0, so if the read leaves it unset the comparison below fails for any snapshot
    // whose index is above 0.
    std::uint64_t applied = 0;
    MurreTryReadReplicatedAppliedIndex(connection, manifest.group_id, applied);
    if (applied != manifest.last_included_index) throw IOException(mismatch);
    // The checkpoint folds the write-ahead log into the main file. Publishing moves only that one
    // file, so rows still in the log would be lost without it. The database closes when the locals
    // go out of scope.
    MurreExecuteOrThrow(connection, "CHECKPOINT", checkpoint_label);
}

// Builds with the snapshot extensions alone first. User tables that need another (a JSON column,
// an ICU collation, a generated column over their functions) fail that import, which leaves no
// table behind; the file is then built again from nothing with every extension, and that build's
// error is the one reported. The finished file is synced once.
void BuildTemporaryDatabase(FileSystem& fs, const std::string& artifact_dir, const std::string& temporary,
                            const MurreSnapshotManifest& manifest, const char* checkpoint_label, const char* mismatch) {
    try {
        ImportIntoTemporaryDatabase(fs, artifact_dir, temporary, manifest, checkpoint_label, mismatch, true);
    } catch (const std::exception&) {
        // Clears the whole file set at `temporary`, despite the name. Without it the second build
        // would open the half-built file of the first and meet its leftovers instead of starting
        // empty.
        MurreSnapshotWalCompanionPaths(fs, temporary);
        ImportIntoTemporaryDatabase(fs, artifact_dir, temporary, manifest, checkpoint_label, mismatch, false);
    }
    // This runs after the import's database object is gone, so the sync covers everything the
    // build wrote. It makes up for the syncs that UnsyncedLocalFileSystem ignored and must stay
    // ahead of the publishing move.
    if (fs.FileExists(temporary)) SyncFile(fs, temporary);
}

// Verification reads only the Murre metadata tables, so the file opens with Murre alone: loading
// a stored catalog binds no function or type of the user tables. An open that fails that way is
// retried with the default extensions, so a file that needs them still verifies.
std::unique_ptr<DuckDB> OpenForVerification(const std::string& path) {
    // `database` is local to the try block, so a first attempt that throws, or whose extension
    // does not load, has closed the file before the second open below starts.
    try {
        DBConfig config;
        config.SetOptionByName("threads", Value::BIGINT(1));
        config.options.load_extensions = false;
        auto database = std::make_unique<DuckDB>(path, &config);
        if (ExtensionHelper::LoadExtension(*database, "murre") == ExtensionLoadResult::LOADED_EXTENSION) {
            return database;
        }
    } catch (...) {
    }
    // Errors from this second open are not caught and reach the caller, so a file that opens
    // neither way fails verification.
    DBConfig config;
    config.SetOptionByName("threads", Value::BIGINT(1));
    return std::make_unique<DuckDB>(path, &config);
}

// Returns the first column of the first row. An empty result or a NULL counts as 0, while a failed
// query throws, so a missing metadata table is not mistaken for zero identities.
std::uint64_t IdentityCount(Connection& connection, const std::string& sql, const std::vector<Value>& values) {
    auto result = MurreRunSnapshotQuery(connection, sql, values);
    if (!result || result->HasError()) throw IOException("DuckDB snapshot database file metadata verification failed");
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0) return 0;
    const auto value = chunk->GetValue(0, 0);
    return value.IsNull() ? 0 : value.GetValue<uint64_t>();
}

}  // namespace

// The quiesced install rebuilds this text and compares it with the marker file as a whole.
// Changing a field, its order or the final newline makes markers written earlier stop matching.
std::string MurreWriteQuiescedInstallMarker(const std::string& target, const MurreSnapshotManifest& manifest) {
    return "MURRE_DUCKDB_SNAPSHOT_QUIESCED_V1\ntarget_db_path=" + target + "\ngroup_id=" + manifest.group_id +
           "\ncatalog_id=" + manifest.catalog_id + "\ntenant_id=" + manifest.tenant_id +
           "\nlast_included_index=" + std::to_string(manifest.last_included_index) +
           "\nartifact_checksum=" + manifest.artifact_checksum + "\n";
}

// For a target "/d/a.db" the marker is "/d/a.db.murre-quiesced." followed by the decimal hash, so
// it sits beside the database and differs between snapshots.
std::string MurreManagedQuiesceMarkerPath(const std::string& target, const MurreSnapshotManifest& manifest) {
    return target + ".murre-quiesced." + std::to_string(QuiescedHash(target, manifest));
}

void MurreCheckFileSwapTarget(FileSystem& fs, const std::string& target) {
    if (target.empty()) throw InvalidInputException("DuckDB snapshot file-swap target path must not be empty");
    if (MurreIsRemoteObjectStorePath(target)) {
        throw InvalidInputException("DuckDB snapshot file-swap target must be a local file path, not object storage");
    }
    if (MurreDuckDBFileSetExists(fs, target)) throw IOException("DuckDB snapshot file-swap target already exists");
}

void MurreRequireAbsentFileSwapTarget(FileSystem& fs, const std::string& target) {
    MurreCheckFileSwapTarget(fs, target);
}

// Opens the file as a separate database, so nothing else may have it open. Both installs of an
// existing target rely on the exception thrown here: before the swap it stops the move, after it
// the old files are brought back.
void MurreVerifySnapshotDatabaseFile(FileSystem& fs, const std::string& path, const MurreSnapshotManifest& manifest) {
    if (!fs.FileExists(path)) throw IOException("DuckDB snapshot database file verification target is missing");
    auto database = OpenForVerification(path);
    Connection connection(*database);
    ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
    std::uint64_t applied = 0;
    MurreTryReadReplicatedAppliedIndex(connection, manifest.group_id, applied);
    if (applied != manifest.last_included_index) {
        throw IOException("DuckDB snapshot database file applied-index verification failed");
    }
    // A group-scoped manifest names no single tenant and catalog, so one or more identity rows for
    // the group are enough.
    if (MurreIsGroupScopedSnapshotIdentity(manifest.catalog_id, manifest.tenant_id)) {
        if (IdentityCount(connection,
                          "SELECT count(*)::UBIGINT FROM murre_internal.catalog_group_identities WHERE group_id = ?",
                          {Value(manifest.group_id)}) == 0) {
            throw IOException("DuckDB snapshot database file has no authoritative group identity");
        }
        return;
    }
    // Here the full triple must match exactly one row: 0 means the wrong snapshot, and 2 or more
    // means duplicated identity rows, so both are refused.
    if (IdentityCount(connection,
                      "SELECT count(*)::UBIGINT FROM murre_internal.catalog_group_identities WHERE group_id = ? AND "
                      "catalog_id = ? AND tenant_id = ?",
                      {Value(manifest.group_id), Value(manifest.catalog_id), Value(manifest.tenant_id)}) != 1) {
        throw IOException(
            "DuckDB snapshot database file does not have exactly one authoritative tenant/catalog identity");
    }
}

void MurreRestoreDatabaseFileSet(FileSystem& fs, const std::string& from, const std::string& to,
                                 const std::vector<std::string>& suffixes) {
    // Emptying the destination first matters twice: the moves below do not replace existing files,
    // and a leftover member of the failed database must not be paired with the restored main file.
    MurreSnapshotWalCompanionPaths(fs, to);
    for (auto& suffix : suffixes) {
        // A listed member missing at `from` is skipped, so the list may name more suffixes than
        // were present.
        if (fs.FileExists(from + suffix)) MurreMoveFileNoReplace(from + suffix, to + suffix, "file-set restore");
    }
}

void MurreRestoreReplacedDuckDBFileSet(FileSystem& fs, const std::string& from, const std::string& to,
                                       const std::vector<std::string>& suffixes) {
    MurreRestoreDatabaseFileSet(fs, from, to, suffixes);
}

// Compares from position 0, so "a.db.x" matches prefix "a.db" but "old-a.db" does not.
// Subdirectories count as well, because the callback ignores its second argument, and an empty
// prefix matches any entry.
bool DirectoryHasEntryWithPrefix(FileSystem& fs, const std::string& directory, const std::string& prefix) {
    bool found = false;
    fs.ListFiles(directory, [&](const std::string& name, bool) {
        if (name.rfind(prefix, 0) == 0) found = true;
    });
    return found;
}

std::string MurreFileSwapInstall(FileSystem& fs, const std::string& artifact_dir, const std::string& target,
                                 const std::string& group_id, const std::string& catalog_id,
                                 const std::string& tenant_id) {
    if (EmptyArgument({&artifact_dir, &target, &group_id, &catalog_id, &tenant_id})) {
        throw InvalidInputException(
            "DuckDB snapshot file-swap install requires non-empty artifact_dir, target_db_path, group_id, catalog_id, "
            "and tenant_id");
    }
    if (MurreIsRemoteObjectStorePath(target)) {
        throw InvalidInputException("DuckDB snapshot file-swap target must be a local file path, not object storage");
    }
    // Recovery goes first: an old file set that a crash left under the replaced names is put back,
    // and the absence check then sees it and refuses, instead of installing over a database that
    // only looked absent.
    MurreRecoverInterruptedFileSwap(fs, target);
    MurreRequireAbsentFileSwapTarget(fs, target);
    const auto manifest =
        MurreVerifySnapshotArtifactsAgainstManifest(fs, artifact_dir, group_id, catalog_id, tenant_id);
    MurreEnsureParentDirectory(fs, target);
    // The name depends on target and checksum alone, so a retry of the same snapshot meets its own
    // leftovers, which the next call clears.
    const auto temporary =
        MurreFileSwapSetName(target, kMurreFileSwapInstalling, qm::fnv1a64(target + manifest.artifact_checksum));
    MurreSnapshotWalCompanionPaths(fs, temporary);
    try {
        BuildTemporaryDatabase(fs, artifact_dir, temporary, manifest, "DuckDB snapshot file-swap checkpoint",
                               "DuckDB snapshot file-swap install applied-index mismatch");
        // The build can take long, so absence is checked again right before publishing. A database
        // created in the meantime is refused here, and the move itself also does not replace.
        MurreRequireAbsentFileSwapTarget(fs, target);
        if (!fs.FileExists(temporary)) throw IOException("DuckDB snapshot file-swap temp database was not created");
        MurreMoveFileNoReplace(temporary, target, "file-swap publish");
        // From here on the target is complete and synced. Stopping at this point leaves at most
        // companion files under the temporary name.
        MurreSnapshotCrashPoint("swap-after-publish");
        MurreSnapshotWalCompanionPaths(fs, temporary);
    } catch (...) {
        // Removes only the temporary names and rethrows the first error. The target is not touched
        // on this path.
        MurreSnapshotWalCompanionPaths(fs, temporary);
        throw;
    }
    return MurreFormatSnapshotObjectIdentity("ok", manifest);
}

std::string MurreInstallDuckDBSnapshotFileSwap(FileSystem& fs, const std::string& artifact_dir,
                                               const std::string& target, const std::string& group_id,
                                               const std::string& catalog_id, const std::string& tenant_id) {
    return MurreFileSwapInstall(fs, artifact_dir, target, group_id, catalog_id, tenant_id);
}

std::string MurreQuiescedFileSwapInstall(FileSystem& fs, const std::string& artifact_dir, const std::string& target,
                                         const std::string& marker_path, const std::string& group_id,
                                         const std::string& catalog_id, const std::string& tenant_id) {
    // `marker_path` is left out of this list because it has its own message below, given only
    // after the artifacts have been verified.
    if (EmptyArgument({&artifact_dir, &target, &group_id, &catalog_id, &tenant_id})) {
        throw InvalidInputException(
            "DuckDB snapshot quiesced file-swap install requires non-empty artifact_dir, target_db_path, group_id, "
            "catalog_id, and tenant_id");
    }
    if (MurreIsRemoteObjectStorePath(target)) {
        throw InvalidInputException(
            "DuckDB snapshot quiesced file-swap target must be a local file path, not object storage");
    }
    const auto manifest =
        MurreVerifySnapshotArtifactsAgainstManifest(fs, artifact_dir, group_id, catalog_id, tenant_id);
    if (marker_path.empty()) {
        throw InvalidInputException("DuckDB snapshot quiesced file-swap install requires a quiesce marker path");
    }
    if (MurreIsRemoteObjectStorePath(marker_path)) {
        throw InvalidInputException("DuckDB snapshot quiesce marker must be a local file path, not object storage");
    }
    if (!fs.FileExists(marker_path)) throw IOException("DuckDB snapshot quiesce marker is missing");
    // The whole text must be equal, so a marker written for another target path, group, index or
    // checksum does not allow this swap.
    if (MurreReadSnapshotObject(fs, marker_path) != MurreWriteQuiescedInstallMarker(target, manifest)) {
        throw IOException("DuckDB snapshot quiesce marker does not match target snapshot identity");
    }
    // Must precede the clearing of `replaced` below: after a crash between moving aside and
    // publishing, those names hold the only copy of the old database.
    MurreRecoverInterruptedFileSwap(fs, target);
    const auto hash = QuiescedHash(target, manifest);
    const auto temporary = MurreFileSwapSetName(target, kMurreFileSwapInstalling, hash);
    const auto replaced = MurreFileSwapSetName(target, kMurreFileSwapReplaced, hash);
    MurreSnapshotWalCompanionPaths(fs, temporary);
    MurreSnapshotWalCompanionPaths(fs, replaced);
    // Records which members were moved aside, in order, so that a rollback brings back just those.
    // It stays empty when the target had no database, which this install allows.
    std::vector<std::string> moved;
    bool published = false;
    try {
        BuildTemporaryDatabase(fs, artifact_dir, temporary, manifest, "DuckDB snapshot quiesced file-swap checkpoint",
                               "DuckDB snapshot quiesced file-swap install applied-index mismatch");
        // Verified while the old database is still in place, so a bad build costs nothing but the
        // temporary file.
        MurreVerifySnapshotDatabaseFile(fs, temporary, manifest);
        for (auto& suffix : MurreDuckDBFileSuffixes()) {
            if (!fs.FileExists(target + suffix)) continue;
            MurreMoveFileNoReplace(target + suffix, replaced + suffix, "quiesced file-swap move aside");
            // Noted only after the move has returned, so the rollback does not look for a member
            // that was never moved aside.
            moved.push_back(suffix);
        }
        MurreSnapshotCrashPoint("swap-after-move-aside");
        MurreMoveFileNoReplace(temporary, target, "quiesced file-swap publish");
        // Set right after the move, since the flag decides the rollback: once true, the file at
        // the target is the new one and must be cleared before the old set returns.
        published = true;
        MurreSnapshotCrashPoint("swap-after-publish");
        MurreSnapshotWalCompanionPaths(fs, temporary);
        // Checks the file again under its final name. The old set still exists as `replaced`, so a
        // failure here can be undone.
        MurreVerifySnapshotDatabaseFile(fs, target, manifest);
    } catch (...) {
        MurreSnapshotWalCompanionPaths(fs, temporary);
        // A restore that fails keeps the replaced set: it is then the only copy of the old data.
        if (published) {
            // Clears the new database from the target first, then moves the old members back. With
            // an empty `moved` list the target simply ends up absent, as it was before.
            MurreRestoreReplacedDuckDBFileSet(fs, replaced, target, moved);
        } else {
            // Members not yet moved aside are still the old database's own.
            for (auto& suffix : moved) MurreMoveFileNoReplace(replaced + suffix, target + suffix, "file-set restore");
        }
        // Reached only when the moves above did not throw, because an exception from them leaves
        // the handler at once and skips this deletion.
        MurreSnapshotWalCompanionPaths(fs, replaced);
        throw;
    }
    // Deleting the old files is the point of no return, so it waits for the second verification.
    // It lies outside the try block, so an error here does not roll back the new database.
    MurreRemoveReplacedFileSwapSets(fs, target);
    return MurreFormatSnapshotObjectIdentity("ok", manifest);
}

std::string MurreInstallDuckDBSnapshotQuiescedFileSwap(FileSystem& fs, const std::string& artifact_dir,
                                                       const std::string& target, const std::string& marker_path,
                                                       const std::string& group_id, const std::string& catalog_id,
                                                       const std::string& tenant_id) {
    return MurreQuiescedFileSwapInstall(fs, artifact_dir, target, marker_path, group_id, catalog_id, tenant_id);
}

// The marker is built from the same manifest fields that the quiesced install derives again from
// `artifact_dir`, so the directory must not change between the two verifications or the marker no
// longer matches. The caller must make sure nothing has the target open.
std::string MurreManagedFileSwapInstall(FileSystem& fs, const std::string& artifact_dir, const std::string& target,
                                        const std::string& group_id, const std::string& catalog_id,
                                        const std::string& tenant_id) {
    if (EmptyArgument({&artifact_dir, &target, &group_id, &catalog_id, &tenant_id})) {
        throw InvalidInputException(
            "DuckDB snapshot managed file-swap install requires non-empty artifact_dir, target_db_path, group_id, "
            "catalog_id, and tenant_id");
    }
    const auto manifest =
        MurreVerifySnapshotArtifactsAgainstManifest(fs, artifact_dir, group_id, catalog_id, tenant_id);
    const auto marker = MurreManagedQuiesceMarkerPath(target, manifest);
    MurreWriteSnapshotArtifactFile(fs, marker, MurreWriteQuiescedInstallMarker(target, manifest));
    // Swallows removal errors so that they neither hide the install's own exception nor turn a
    // finished install into a failure.
    auto remove_marker = [&] {
        try {
            fs.TryRemoveFile(marker);
        } catch (...) {
        }
    };
    std::string result;
    try {
        result = MurreQuiescedFileSwapInstall(fs, artifact_dir, target, marker, group_id, catalog_id, tenant_id);
    } catch (...) {
        remove_marker();
        throw;
    }
    remove_marker();
    return result;
}

std::string MurreInstallDuckDBSnapshotManagedFileSwap(FileSystem& fs, const std::string& artifact_dir,
                                                      const std::string& target, const std::string& group_id,
                                                      const std::string& catalog_id, const std::string& tenant_id) {
    return MurreManagedFileSwapInstall(fs, artifact_dir, target, group_id, catalog_id, tenant_id);
}

std::string MurreInstallDuckDBSnapshotPackageManagedFileSwap(DatabaseInstance& db, FileSystem& fs,
                                                             const std::string& package_bytes,
                                                             const std::string& work_dir, const std::string& target,
                                                             const std::string& group_id, std::uint64_t index,
                                                             const std::string& key) {
    // Index 0 counts as not given. These checks run before anything is unpacked, so a refusal
    // leaves the work directory untouched.
    if (target.empty() || group_id.empty() || index == 0) {
        throw InvalidInputException(
            "DuckDB-native seeded snapshot file-swap requires target path, group id, and index");
    }
    // The existence test matters because unpacking can fail before it has created the directory.
    auto remove_work = [&] {
        if (fs.DirectoryExists(work_dir)) fs.RemoveDirectory(work_dir);
    };
    std::string result;
    try {
        const auto package = MurreUnpackDuckDBSnapshotPackage(db, fs, package_bytes, key, work_dir);
        // Compared before the install starts, so a package of another group or index never reaches
        // the target.
        MurreRequireSnapshotPackageIdentity(package, group_id, index);
        // The unpacked work directory serves as the artifact directory. Catalog and tenant come
        // from the package, since the caller names only the group and index.
        result =
            MurreManagedFileSwapInstall(fs, work_dir, target, package.group_id, package.catalog_id, package.tenant_id);
    } catch (...) {
        // A cleanup error is dropped here so that the caller sees why the install failed.
        try {
            remove_work();
        } catch (...) {
        }
        throw;
    }
    remove_work();
    return result;
}

}  // namespace duckdb
