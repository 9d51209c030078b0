/*
 * Exports a database's replicated state as a snapshot artifact directory, either for one catalog
 * and tenant or for a whole group. Both routes open a transaction, check the scope, read the
 * applied index and term, and dump the data under that same transaction, so the stamp and the rows
 * belong together. The dump goes to a staging directory next to the target. After COMMIT,
 * `PublishStaged` adds the manifest, verifies the result and renames it into place. A failure
 * after staging has begun removes the staging directory and rethrows.
 */
#include "extensions/murre/snapshots/snapshot_export.hpp"

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/group_dump.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

// Swallows errors because it also runs inside catch blocks, where a second exception would replace
// the one being reported.
void RemoveTree(FileSystem& fs, const std::string& path) {
    try {
        if (fs.DirectoryExists(path)) fs.RemoveDirectory(path);
    } catch (...) {
    }
}

// Publishes a staged directory: manifest, verification, rename, directory sync, verification.
MurreSnapshotManifest PublishStaged(FileSystem& fs, const std::string& staging, const std::string& artifact_dir,
                                    MurreSnapshotManifest manifest) {
    // The manifest is written and verified while the directory still has its staging name, so a
    // directory that fails verification never appears under `artifact_dir`.
    MurreWriteSnapshotManifest(fs, staging, manifest);
    auto verified = MurreVerifySnapshotManifest(fs, staging, manifest.group_id, manifest.catalog_id, manifest.tenant_id,
                                                manifest.last_included_index);
    MurreSnapshotCrashPoint("export-staged");
    // The staging name is `artifact_dir` plus a suffix, so this is a rename within one parent
    // directory. Syncing that parent afterwards makes the new name durable.
    fs.MoveFile(staging, artifact_dir);
    MurreSyncParentDirectory(fs, artifact_dir);
    MurreVerifySnapshotManifest(fs, artifact_dir, manifest.group_id, manifest.catalog_id, manifest.tenant_id,
                                manifest.last_included_index);
    return verified;
}

std::unique_ptr<Connection> SnapshotConnection(DatabaseInstance& db) {
    auto connection = std::make_unique<Connection>(db);
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    return connection;
}

// Read without the schema ensure: the export's transaction stays a reader.
std::uint64_t ReadAppliedIndex(Connection& connection, const std::string& group_id) {
    std::uint64_t index = 0;
    MurreTryReadReplicatedAppliedIndex(connection, group_id, index);
    return index;
}

struct Stamp {
    std::uint64_t index = 0;
    std::uint64_t term = 0;
};

// Settles which index and term the manifest carries. With applied index 10 and durable term 3, a
// request of 0/0 gives 10/3, 9 is refused, 10/0 gives 10/3, 12/0 gives 12/0, 10/4 is refused and
// 12/4 gives 12/4.
Stamp ChooseStamp(const char* subject, std::uint64_t applied, std::uint64_t durable_term, std::uint64_t index,
                  std::uint64_t term) {
    if (index == 0) return {applied, durable_term};
    // The dump already contains entries up to `applied`; a lower stamp would make a restored group
    // apply some of them twice.
    if (index < applied) {
        throw IOException("DuckDB %s export recorded applied index %llu is ahead of the requested snapshot index %llu",
                          subject, applied, index);
    }
    // The durable term belongs to the applied index only, so a higher index without a term is
    // stamped 0, meaning unknown. Seeding a record from such an artifact is refused.
    if (term == 0) return {index, index == applied ? durable_term : 0};
    // A durable term of 0 means none was recorded, so there is nothing to contradict the caller's
    // term.
    if (index == applied && durable_term != 0 && durable_term != term) {
        throw IOException("DuckDB %s export term %llu does not match durable applied term %llu", subject, term,
                          durable_term);
    }
    return {index, term};
}

}  // namespace

std::string MurreExportDuckDBSnapshotArtifacts(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                               const std::string& group_id, const std::string& catalog_id,
                                               const std::string& tenant_id, std::uint64_t index, std::uint64_t term,
                                               const std::string& catalog_alias) {
    if (artifact_dir.empty() || group_id.empty() || catalog_id.empty() || tenant_id.empty()) {
        throw InvalidInputException(
            "DuckDB snapshot export requires non-empty artifact_dir, group_id, catalog_id, and tenant_id");
    }
    if (index == 0 && term != 0) {
        throw InvalidInputException("DuckDB snapshot export cannot stamp a term without a snapshot index");
    }
    if (fs.DirectoryExists(artifact_dir) || fs.FileExists(artifact_dir)) {
        throw IOException("DuckDB snapshot export target already exists");
    }
    // The name depends only on the request, so repeating a request that was cut short finds the
    // same path and the removal below clears what it left.
    const auto staging =
        artifact_dir + ".tmp." + std::to_string(qm::fnv1a64(artifact_dir + group_id + catalog_id + tenant_id));
    RemoveTree(fs, staging);
    try {
        auto connection = SnapshotConnection(db);
        // Held until the function's try block ends. It is declared after `connection` and is
        // therefore destroyed before it.
        auto attached = MurreBindSnapshotCatalogReadLease(*connection, catalog_alias);
        MurreLoadPinnedParquetExtension(*connection);
        // From here to COMMIT the checks, the applied index and the dump see one consistent state,
        // even while other connections write.
        MurreExecuteOrThrow(*connection, "BEGIN TRANSACTION", "DuckDB snapshot export begin");
        const auto prefix = MurreSnapshotScopeSchemaPrefix(catalog_id, tenant_id);
        // Counts schemas of the current database that are neither on the built-in list nor start
        // with the scope's prefix. A single one is enough to refuse, since the artifact would be
        // labelled with one catalog and tenant but the database holds more.
        const auto foreign = MurreQueryScalarUBigint(
            *connection,
            "SELECT count(*)::UBIGINT FROM information_schema.schemata WHERE schema_name NOT IN "
            "('information_schema', 'pg_catalog', 'murre_internal', 'murre_local', 'main', 'temp', 'system') AND "
            "catalog_name = system.main.current_database() AND NOT starts_with(schema_name, " +
                MurreSqlStringLiteral(prefix) + ")",
            "DuckDB snapshot export scope schema check");
        if (foreign != 0)
            throw IOException("DuckDB snapshot export scope is not isolated to the requested catalog/tenant");
        for (auto* table : {"result_cache", "dedup_watermark", "snapshot_dr_status"}) {
            MurreCheckSnapshotExportScopeMetadata(*connection, table, group_id, catalog_id, tenant_id);
        }
        // The existence test comes first because the count would fail to bind in a database
        // without that table.
        if (MurreSnapshotInternalRelationExists(*connection, "raft_applied_state") &&
            MurreQuerySnapshotCount(
                *connection, "SELECT count(*)::UBIGINT FROM murre_internal.raft_applied_state WHERE group_id <> ?",
                "DuckDB snapshot export scope applied-index check", {Value(group_id)}) != 0) {
            throw IOException("DuckDB snapshot export scope is not isolated to the requested group");
        }
        const auto applied = ReadAppliedIndex(*connection, group_id);
        if (applied == 0) throw IOException("DuckDB snapshot export requires a non-zero replicated applied index");
        std::uint64_t durable_term = 0;
        // Reset on failure, so that `ChooseStamp` sees 0 for "no term known".
        if (!MurreTryReadReplicatedAppliedTerm(*connection, group_id, durable_term)) durable_term = 0;
        const auto stamp = ChooseStamp("snapshot", applied, durable_term, index, term);
        MurreWriteDirectGroupSnapshot(*connection, fs, staging, group_id, {{catalog_id, tenant_id}});
        // Ends the transaction before publishing, which only works on files and needs no database
        // state.
        MurreExecuteOrThrow(*connection, "COMMIT", "DuckDB snapshot export commit");
        MurreSnapshotManifest manifest;
        manifest.group_id = group_id;
        manifest.catalog_id = catalog_id;
        manifest.tenant_id = tenant_id;
        manifest.last_included_index = stamp.index;
        manifest.term = stamp.term;
        auto verified = PublishStaged(fs, staging, artifact_dir, manifest);
        return MurreFormatSnapshotObjectIdentity("ok", verified);
    } catch (...) {
        RemoveTree(fs, staging);
        throw;
    }
}

// Index and term 0 ask `ChooseStamp` for the applied index and its durable term.
std::string MurreExportDuckDBSnapshot(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                      const std::string& group_id, const std::string& catalog_id,
                                      const std::string& tenant_id, const std::string& catalog_alias) {
    return MurreExportDuckDBSnapshotArtifacts(db, fs, artifact_dir, group_id, catalog_id, tenant_id, 0, 0,
                                              catalog_alias);
}

std::string MurreExportGroupSnapshot(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                     const std::string& group_id, std::uint64_t index, std::uint64_t term,
                                     const std::string& catalog_alias, const std::string& catalog_id,
                                     const std::string& tenant_id) {
    if (index == 0 && term != 0) {
        throw InvalidInputException("DuckDB group snapshot export cannot stamp a term without a snapshot index");
    }
    auto connection = SnapshotConnection(db);
    auto attached = MurreBindSnapshotCatalogReadLease(*connection, catalog_alias);
    MurreLoadPinnedParquetExtension(*connection);
    // Left open on purpose: `MurreMaterializeGroupSnapshotArtifacts` dumps under this transaction
    // and commits it. If something throws before that, destroying the connection rolls it back.
    MurreExecuteOrThrow(*connection, "BEGIN TRANSACTION", "DuckDB group snapshot export begin");
    auto identities = MurreLookupGroupSnapshotIdentity(*connection, group_id, true);
    MurreCheckGroupSnapshotScopeCoverage(*connection, identities);
    const auto applied = ReadAppliedIndex(*connection, group_id);
    if (applied == 0) throw IOException("DuckDB group snapshot export requires a non-zero replicated applied index");
    std::uint64_t durable_term = 0;
    if (!MurreTryReadReplicatedAppliedTerm(*connection, group_id, durable_term)) durable_term = 0;
    const auto stamp = ChooseStamp("group snapshot", applied, durable_term, index, term);
    return MurreMaterializeGroupSnapshotArtifacts(*connection, fs, artifact_dir, group_id, stamp.index, stamp.term,
                                                  identities, catalog_id, tenant_id);
}

// Expects an open transaction on `connection`, in which the caller has determined `index`, `term`
// and `identities`, and commits it once the dump is written. When it throws before that COMMIT,
// ending the transaction is left to the connection's owner. The index and term go into the
// manifest as given, without a check against the applied state.
std::string MurreMaterializeGroupSnapshotArtifacts(Connection& connection, FileSystem& fs,
                                                   const std::string& artifact_dir, const std::string& group_id,
                                                   std::uint64_t index, std::uint64_t term,
                                                   const std::vector<MurreSnapshotIdentity>& identities,
                                                   const std::string& catalog_id, const std::string& tenant_id) {
    if (artifact_dir.empty() || group_id.empty()) {
        throw InvalidInputException("DuckDB group snapshot export requires non-empty artifact_dir and group_id");
    }
    if (fs.DirectoryExists(artifact_dir) || fs.FileExists(artifact_dir)) {
        throw IOException("DuckDB group snapshot export target already exists");
    }
    // Both or neither: one given without the other is refused. With both empty, the group scope
    // name fills the two fields.
    if (catalog_id.empty() != tenant_id.empty()) {
        throw InvalidInputException("DuckDB group snapshot manifest identity must provide both catalog and tenant");
    }
    MurreSnapshotManifest manifest;
    manifest.group_id = group_id;
    manifest.catalog_id = catalog_id.empty() ? MurreGroupScopeName() : catalog_id;
    manifest.tenant_id = tenant_id.empty() ? MurreGroupScopeName() : tenant_id;
    manifest.last_included_index = index;
    manifest.term = term;
    const auto staging = artifact_dir + ".tmp." + std::to_string(qm::fnv1a64(artifact_dir + group_id));
    RemoveTree(fs, staging);
    try {
        MurreWriteDirectGroupSnapshot(connection, fs, staging, group_id, identities);
        MurreExecuteOrThrow(connection, "COMMIT", "DuckDB group snapshot export commit");
        // Placed after COMMIT, so the export's transaction is no longer open while this runs, and
        // before publishing, so `artifact_dir` does not exist yet.
        MurreGroupSnapshotMaterializationHoldPoint(fs, group_id, staging);
        auto verified = PublishStaged(fs, staging, artifact_dir, manifest);
        return MurreFormatSnapshotObjectIdentity("ok", verified);
    } catch (...) {
        RemoveTree(fs, staging);
        throw;
    }
}

// Stamps the manifest with the default catalog and tenant arguments. The rule about the open
// transaction applies here too, since the call commits it.
std::string MurreWriteGroupSnapshotArtifacts(Connection& connection, FileSystem& fs, const std::string& artifact_dir,
                                             const std::string& group_id, std::uint64_t index, std::uint64_t term,
                                             const std::vector<MurreSnapshotIdentity>& identities) {
    return MurreMaterializeGroupSnapshotArtifacts(connection, fs, artifact_dir, group_id, index, term, identities);
}

}  // namespace duckdb
