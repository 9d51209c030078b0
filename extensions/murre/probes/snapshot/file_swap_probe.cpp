/*
 * Drives snapshot installs that put a whole database file at a target path, and checks both the
 * result and what stays on disk. The caller's database is the source: entries are committed to it,
 * it is exported, and the export is installed and opened separately to compare index, row count
 * and sum. The steps build on each other, since one target path is first created, then replaced
 * twice, and the expected numbers grow with each commit. Refused installs must leave the target as
 * it was or absent. The first broken expectation throws.
 */
#include "extensions/murre/probes/snapshot/file_swap_probe.hpp"

#include <algorithm>

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/probes/snapshot/snapshot_paths.hpp"
#include "extensions/murre/probes/snapshot/snapshot_refusal.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {
namespace file_swap_probe {

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

// Opens the published file by itself, checks it and closes it before the next install.
void RequirePublished(const std::string& path, const MurreSnapshotProbeIdentity& id, std::uint64_t index,
                      std::uint64_t rows, std::uint64_t sum) {
    // A local object, so the file is closed on return and also when the check throws. A later
    // install replaces this same path.
    MurreSnapshotProbeDatabase published(path);
    MurreSnapshotProbeRequireState(*published.instance, id, index, rows, sum);
}

// Builds the text that a quiesced install is expected to return for this manifest, so the
// comparisons below cover the manifest's identity and not just success.
std::string Identity(const MurreSnapshotManifest& manifest) {
    return MurreFormatSnapshotObjectIdentity("ok", manifest);
}

}  // namespace file_swap_probe

std::string ProbeDuckDBNativeSnapshotFileSwap(DatabaseInstance& db, FileSystem& fs, const std::string& d,
                                              const MurreSnapshotProbeServices& ops) {
    using namespace file_swap_probe;
    if (d.empty()) throw InvalidInputException("DuckDB-native snapshot file-swap probe directory must not be empty");
    // Starts from a fresh directory, because the first install needs an unused target and the
    // later checks look for leftover files by prefix.
    MurreFreshProbeScratch(fs, kMurreFileSwapProbeLabel, d);
    const auto id = MurreSnapshotProbeIdentityOf("mswap_", d);
    const auto key = "file-swap-object-reseed-key-" + MurreProbeIdentitySuffix(d);
    auto at = [&](const char* name) { return fs.JoinPath(d, name); };
    // The plain install and both quiesced installs share this path, so their order matters.
    const auto target = at("published.duckdb");
    auto machine = MurreSnapshotProbeMachine(db, id.group);

    // Seed and plain swap.
    const auto seed = MurreSnapshotProbeSeedEntries(id, {{500, "swap_snapshot_0"}, {501, "swap_snapshot_1"}});
    for (std::uint64_t i = 0; i < seed.size(); i++) MurreSnapshotProbeCommit(*machine, i + 1, seed[i]);
    // Three log entries carry two rows: 500 + 501 = 1001.
    MurreSnapshotProbeRequireState(db, id, 3, 2, 1001);
    const auto exported = ops.export_artifacts(db, fs, at("duckdb_export"), id.group, id.catalog, id.tenant, 0, 0, "");
    // The install must return the very text that the export returned, which ties the published
    // file to that export.
    if (ops.file_swap_install(fs, at("duckdb_export"), target, id.group, id.catalog, id.tenant) != exported) {
        Fail("DuckDB snapshot file-swap install result diverged from export");
    }
    if (!fs.FileExists(target)) Fail("DuckDB snapshot file-swap did not publish target database");
    RequirePublished(target, id, 3, 2, 1001);
    // A plain install only creates. The target now exists, so the same call must be refused
    // instead of overwriting it.
    MurreExpectSnapshotRefusal("file-swap target reuse", "already exists", [&] {
        ops.file_swap_install(fs, at("duckdb_export"), target, id.group, id.catalog, id.tenant);
    });

    // Quiesced reseed over the published target.
    MurreSnapshotProbeCommit(*machine, seed.size() + 1,
                             MurreSnapshotProbeAppendEntry(id, {{777, "swap_reseed"}}, ":reseed_append"));
    // One more entry at index 4 adds a third row: 1001 + 777 = 1778. The published file still has
    // the old state, so the next install has a visible effect.
    MurreSnapshotProbeRequireState(db, id, 4, 3, 1778);
    ops.export_artifacts(db, fs, at("duckdb_export_reseed"), id.group, id.catalog, id.tenant, 0, 0, "");
    const auto m4 = ops.verify_manifest(fs, at("duckdb_export_reseed"), id.group, id.catalog, id.tenant, 4);
    // The marker is made from the target path and this manifest, so it has to be written after the
    // export is verified and cannot be prepared earlier.
    MurreWriteSnapshotArtifactFile(fs, at("published.quiesced"), MurreWriteQuiescedInstallMarker(target, m4));
    if (ops.quiesced_file_swap_install(fs, at("duckdb_export_reseed"), target, at("published.quiesced"), id.group,
                                       id.catalog, id.tenant) != Identity(m4)) {
        Fail("DuckDB snapshot quiesced file-swap result diverged from manifest");
    }
    RequirePublished(target, id, 4, 3, 1778);
    // Looks for files by prefix, since the rest of a backup's name is not known here.
    if (DirectoryHasEntryWithPrefix(fs, d, "published.duckdb.replaced.")) {
        Fail("DuckDB snapshot quiesced file-swap leaked replacement backup");
    }

    // A marker that does not match the snapshot.
    ops.export_artifacts(db, fs, at("duckdb_export_bad_marker"), id.group, id.catalog, id.tenant, 0, 0, "");
    const auto m4b = ops.verify_manifest(fs, at("duckdb_export_bad_marker"), id.group, id.catalog, id.tenant, 4);
    MurreWriteSnapshotArtifactFile(fs, at("published.bad-quiesced"), "not-a-valid-quiesce-marker\n");
    // Guards the test itself: if the bad text equalled the proper marker, the refusal expected
    // below would prove nothing.
    if (MurreReadSnapshotObject(fs, at("published.bad-quiesced")) == MurreWriteQuiescedInstallMarker(target, m4b)) {
        Fail("DuckDB snapshot quiesced file-swap bad marker unexpectedly matched");
    }
    MurreExpectSnapshotRefusal("quiesced file-swap marker mismatch", "quiesce marker", [&] {
        ops.quiesced_file_swap_install(fs, at("duckdb_export_bad_marker"), target, at("published.bad-quiesced"),
                                       id.group, id.catalog, id.tenant);
    });
    // The refused install must leave the earlier published state, not a missing or half-replaced
    // file.
    RequirePublished(target, id, 4, 3, 1778);

    // Object-tier quiesced reseed.
    const auto prefix = MurreSnapshotProbeObjectPrefix(fs, d, id, "quiesced_reseed");
    MurreSnapshotProbeCommit(*machine, seed.size() + 2,
                             MurreSnapshotProbeAppendEntry(id, {{888, "swap_object_reseed"}}, ":object_reseed_append"));
    // The entry at index 5 adds the fourth row: 1778 + 888 = 2666.
    MurreSnapshotProbeRequireState(db, id, 5, 4, 2666);
    ops.export_artifacts(db, fs, at("duckdb_export_object_reseed"), id.group, id.catalog, id.tenant, 0, 0, "");
    const auto m5 = ops.verify_manifest(fs, at("duckdb_export_object_reseed"), id.group, id.catalog, id.tenant, 5);
    // The upload and the install below must use the same prefix and key, as the install reads
    // these objects back.
    ops.upload_objects(db, fs, at("duckdb_export_object_reseed"), prefix, "", id.group, id.catalog, id.tenant, key);
    MurreWriteSnapshotArtifactFile(fs, at("published.object-quiesced"), MurreWriteQuiescedInstallMarker(target, m5));
    // Takes the snapshot from the object prefix through a download directory, not from the local
    // export. The result must still match the manifest verified locally.
    if (ops.quiesced_objects_install(db, fs, prefix, at("duckdb_object_reseed_download"), target,
                                     at("published.object-quiesced"), id.group, id.catalog, id.tenant,
                                     key) != Identity(m5)) {
        Fail("DuckDB snapshot object quiesced file-swap result diverged from manifest");
    }
    // The download directory is only a stopover and must be gone after a successful install.
    if (fs.DirectoryExists(at("duckdb_object_reseed_download"))) {
        Fail("DuckDB snapshot object quiesced file-swap leaked download artifact");
    }
    RequirePublished(target, id, 5, 4, 2666);

    // An install from an artifact that lost a file after its manifest was written.
    const auto partial = at("duckdb_export_partial");
    {
        // The connection is limited to this block, so it is closed before the exported files are
        // listed and changed.
        Connection connection(db);
        ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
        // The export below writes Parquet, so the extension has to be loaded first.
        MurreLoadPinnedParquetExtension(connection);
        MurreExecuteOrThrow(connection, "EXPORT DATABASE " + MurreSqlStringLiteral(partial) + " (FORMAT PARQUET)",
                            "DuckDB-native file-swap partial snapshot export");
    }
    MurreSnapshotManifest manifest;
    manifest.group_id = id.group;
    manifest.catalog_id = id.catalog;
    manifest.tenant_id = id.tenant;
    manifest.last_included_index = seed.size();
    // Written while the exported files are all present. Removing a file before this point would
    // leave the manifest consistent with the smaller set.
    MurreWriteSnapshotManifest(fs, partial, manifest);
    std::vector<std::string> files;
    CollectSnapshotArtifactFiles(fs, partial, "", files);
    // Also protects `files.front()` below, which is undefined on an empty vector.
    if (files.empty()) Fail("DuckDB-native snapshot file-swap probe could not find an artifact file to remove");
    // Sorting makes the removed file independent of the order in which the directory is listed.
    std::sort(files.begin(), files.end());
    fs.TryRemoveFile(fs.JoinPath(partial, files.front()));
    // A path not used before, so anything found under this name comes from the refused install.
    const auto failed = at("failed-published.duckdb");
    MurreExpectSnapshotRefusal("file-swap interrupted install", "checksum", [&] {
        ops.file_swap_install(fs, partial, failed, id.group, id.catalog, id.tenant);
    });
    // The write-ahead log is checked too, because a database can leave that file beside its main
    // one.
    if (fs.FileExists(failed) || fs.FileExists(failed + ".wal")) {
        Fail("DuckDB snapshot file-swap probe published failed target");
    }
    // A temporary database under this prefix would show that the failed install did not clean up
    // after itself.
    if (DirectoryHasEntryWithPrefix(fs, d, "failed-published.duckdb.installing.")) {
        Fail("DuckDB snapshot file-swap probe leaked failed temp database");
    }
    MurreRemoveProbeScratch(fs, kMurreFileSwapProbeLabel, d);
    return "ok";
}

}  // namespace duckdb
