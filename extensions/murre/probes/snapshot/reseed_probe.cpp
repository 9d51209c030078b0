/*
 * Copies one tenant's table from a live database to a new one through an export directory, and
 * checks that the copy can go on applying the log. The entry point commits the seed entries to the
 * source, exports, then commits one tail entry; the target installs the export and takes the same
 * tail, so both must end in the same state. RefusalPhase has to run last, because it works on what
 * that leaves: a finished export, a target in use and a source one entry ahead. An exception ends
 * the run before the scratch directory is removed.
 */
#include "extensions/murre/probes/snapshot/reseed_probe.hpp"

#include <algorithm>

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/probes/snapshot/snapshot_refusal.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace reseed_probe {

using Services = MurreSnapshotProbeServices;

std::unique_ptr<Connection> PrivateConnection(DatabaseInstance& db) {
    auto connection = std::make_unique<Connection>(db);
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    return connection;
}

// Writes the database's files without a Murre manifest, which the caller then adds to suit its
// case. The Parquet extension is loaded first because the export uses that format.
void PlainExport(DatabaseInstance& source, const std::string& dir, const std::string& label, FileSystem& fs) {
    if (fs.DirectoryExists(dir)) fs.RemoveDirectory(dir);
    auto connection = PrivateConnection(source);
    MurreLoadPinnedParquetExtension(*connection);
    MurreExecuteOrThrow(*connection, "EXPORT DATABASE " + MurreSqlStringLiteral(dir) + " (FORMAT PARQUET)", label);
}

// Fills in the matching group, catalog and tenant, so a case built on it is not refused for its
// identity.
MurreSnapshotManifest SeededManifest(const MurreSnapshotProbeIdentity& id, std::uint64_t abi, std::uint64_t index,
                                     const std::string& checksum) {
    MurreSnapshotManifest manifest;
    manifest.group_id = id.group;
    manifest.catalog_id = id.catalog;
    manifest.tenant_id = id.tenant;
    manifest.mutation_abi_version = abi;
    manifest.last_included_index = index;
    manifest.term = 0;
    manifest.artifact_checksum = checksum;
    return manifest;
}

// Works in a database of its own, so the second tenant's entries do not reach the source or the
// target.
void MixedScopeCase(FileSystem& fs, const std::string& d, const MurreSnapshotProbeIdentity& id, const Services& ops) {
    MurreSnapshotProbeDatabase mixed_db;
    auto& m = *mixed_db.instance;
    const auto path = fs.JoinPath(d, "duckdb_export_mixed_scope");
    MurreSnapshotProbeIdentity mixed{id.group + "_mixed",   id.catalog + "_mixed", id.tenant + "_mixed",
                                     id.session + "_mixed", id.schema + "_mixed",  id.table + "_mixed"};
    auto other = mixed;
    other.tenant = mixed.tenant + "_other";
    other.session = mixed.session + "_other";
    {
        auto machine = MurreSnapshotProbeMachine(m, mixed.group);
        // The other tenant's entries reuse the mixed session's request ids.
        std::vector<std::string> log;
        // The two tenants share group, catalog, schema, table and request ids, and differ in
        // tenant and session. That makes four entries, committed at indexes 1 to 4.
        for (auto* who : {&mixed, &other}) {
            log.push_back(MurreEncodeReplicatedMutation(who->group, who->catalog, who->tenant, who->session,
                                                        MurreReplicatedPayloadType::CREATE_SCHEMA,
                                                        mixed.session + ":schema",
                                                        MurreEncodeCreateSchemaPayload(mixed.schema), ""));
            log.push_back(MurreEncodeReplicatedCreateTableMutation(
                who->group, who->catalog, who->tenant, who->session, mixed.session + ":table", mixed.schema,
                mixed.table, {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
        }
        for (std::uint64_t i = 0; i < log.size(); i++) MurreSnapshotProbeCommit(*machine, i + 1, log[i]);
        // Expects two records per request id, one for each tenant: the second tenant's entry must
        // not pass for a repeat of the first.
        MurreCountTenantScopedRequestMetadata(m, mixed.group, mixed.catalog, mixed.session + ":schema", 2);
        MurreCountTenantScopedRequestMetadata(m, mixed.group, mixed.catalog, mixed.session + ":table", 2);
        MurreExpectSnapshotRefusal("cross-tenant export scope", "not isolated", [&] {
            ops.export_artifacts(m, fs, path, mixed.group, mixed.catalog, mixed.tenant, 0, 0, "");
        });
        // A refused export must leave nothing at its path, neither a directory nor a file.
        if (fs.DirectoryExists(path) || fs.FileExists(path)) {
            throw InternalException("DuckDB snapshot export leaked mixed-scope artifact");
        }
    }
}

// The last database is handed out through fresh, so the caller owns it and decides when it is
// destroyed.
void RefusalPhase(DatabaseInstance& source, DatabaseInstance& target, std::unique_ptr<DuckDB>& fresh, FileSystem& fs,
                  const std::string& d, const MurreSnapshotProbeIdentity& id, const Services& ops) {
    // The first export ends at index 3, so in the two identity cases the index fits and only the
    // group or tenant is wrong. The plain exports below are made after the tail entry and use 3 +
    // 1 = 4.
    const std::uint64_t seed_length = 3;
    const auto export_dir = fs.JoinPath(d, "duckdb_export");
    MurreExpectSnapshotRefusal("wrong group id", "identity mismatch", [&] {
        ops.verify_manifest(fs, export_dir, id.group + "_wrong", id.catalog, id.tenant, seed_length);
    });
    MurreExpectSnapshotRefusal("wrong tenant id", "identity mismatch", [&] {
        ops.verify_manifest(fs, export_dir, id.group, id.catalog, id.tenant + "_wrong", seed_length);
    });
    // By now this database has taken an install and a tail entry, so the freshness check must turn
    // it down.
    MurreExpectSnapshotRefusal("non-fresh install target", "not fresh", [&] {
        auto connection = PrivateConnection(target);
        ops.require_fresh_target(*connection);
    });
    MurreExpectSnapshotRefusal("immutable export target reuse", "already exists", [&] {
        ops.export_artifacts(source, fs, export_dir, id.group, id.catalog, id.tenant, 0, 0, "");
    });
    MixedScopeCase(fs, d, id, ops);

    const auto bad = fs.JoinPath(d, "duckdb_export_bad_manifest");
    PlainExport(source, bad, "DuckDB-native bad-manifest snapshot export", fs);
    // The text is wrapped in a checksummed record, so the expected refusal is about decoding the
    // manifest, not about a damaged record.
    MurreWriteChecksummedDurableRecord(fs, fs.JoinPath(bad, kMurreSnapshotManifestFileName),
                                       "not-a-murre-snapshot-manifest");
    MurreExpectSnapshotRefusal("corrupt manifest", "malformed", [&] {
        ops.verify_manifest(fs, bad, id.group, id.catalog, id.tenant, seed_length + 1);
    });

    const auto stale = fs.JoinPath(d, "duckdb_export_stale_abi");
    PlainExport(source, stale, "DuckDB-native stale-ABI snapshot export", fs);
    // Version 2 stands against the 1 used in the partial case. The text "stale" is no checksum of
    // the files either, so the expected message also needs the version to be checked before the
    // files are.
    MurreWriteChecksummedDurableRecord(fs, fs.JoinPath(stale, kMurreSnapshotManifestFileName),
                                       MurreEncodeSnapshotManifest(SeededManifest(id, 2, seed_length + 1, "stale")));
    MurreExpectSnapshotRefusal("stale ABI", "unsupported mutation ABI version", [&] {
        ops.verify_manifest(fs, stale, id.group, id.catalog, id.tenant, seed_length + 1);
    });

    const auto partial = fs.JoinPath(d, "duckdb_export_partial");
    PlainExport(source, partial, "DuckDB-native partial snapshot export", fs);
    auto manifest = SeededManifest(id, 1, seed_length + 1, "");
    // The manifest is written while the export is whole and a file is removed only afterwards, so
    // the two no longer agree.
    MurreWriteSnapshotManifest(fs, partial, manifest);
    std::vector<std::string> files;
    CollectSnapshotArtifactFiles(fs, partial, "", files);
    if (files.empty()) {
        throw InternalException("DuckDB-native snapshot reseed probe could not find an artifact file to remove");
    }
    // Sorting makes the choice of the removed file independent of the order in which the directory
    // is listed.
    std::sort(files.begin(), files.end());
    fs.TryRemoveFile(fs.JoinPath(partial, files.front()));
    MurreExpectSnapshotRefusal("partial artifact", "checksum", [&] {
        ops.verify_manifest(fs, partial, id.group, id.catalog, id.tenant, seed_length + 1);
    });

    fresh = std::make_unique<MurreSnapshotProbeDatabase>();
    MurreExpectSnapshotRefusal("interrupted install", "checksum", [&] {
        ops.install_artifacts(*fresh->instance, fs, partial, id.group, id.catalog, id.tenant, "", false);
    });
    // The failed install must leave the database as fresh as it was; an exception here means
    // something stayed behind.
    auto connection = PrivateConnection(*fresh->instance);
    ops.require_fresh_target(*connection);
}

}  // namespace reseed_probe

std::string ProbeDuckDBNativeSnapshotReseed(DatabaseInstance& source, FileSystem& fs, const std::string& directory,
                                            const MurreSnapshotProbeServices& ops) {
    using namespace reseed_probe;
    if (directory.empty()) {
        throw InvalidInputException("DuckDB-native snapshot reseed probe directory must not be empty");
    }
    MurreFreshProbeScratch(fs, kMurreReseedProbeLabel, directory);
    const auto id = MurreSnapshotProbeIdentityOf("msnap_", directory);
    const auto export_dir = fs.JoinPath(directory, "duckdb_export");
    {
        // The source comes from the caller and may already hold this schema. It is dropped before
        // the first commit, because the row counts and sums below leave no room for other rows.
        auto connection = PrivateConnection(source);
        MurreExecuteOrThrow(*connection, "DROP SCHEMA IF EXISTS " + id.schema + " CASCADE",
                            "snapshot reseed source cleanup");
    }
    // Destroyed in reverse: the freshness database, the target machine, the target, the source machine.
    std::unique_ptr<MurreMemoryStateMachine> source_machine = MurreSnapshotProbeMachine(source, id.group);
    std::unique_ptr<DuckDB> target;
    std::unique_ptr<MurreMemoryStateMachine> target_machine;
    std::unique_ptr<DuckDB> fresh;

    const auto seed = MurreSnapshotProbeSeedEntries(id, {{100, "snapshot_0"}, {101, "snapshot_1"}});
    for (std::uint64_t i = 0; i < seed.size(); i++) MurreSnapshotProbeCommit(*source_machine, i + 1, seed[i]);
    // Expects applied index 3, two rows and an id sum of 100 + 101 = 201.
    MurreSnapshotProbeRequireState(source, id, 3, 2, 201);
    MurreCountTenantScopedRequestMetadata(source, id.group, id.catalog, id.session + ":schema", 1);
    MurreCountTenantScopedRequestMetadata(source, id.group, id.catalog, id.session + ":table", 1);

    ops.export_artifacts(source, fs, export_dir, id.group, id.catalog, id.tenant, 0, 0, "");

    // Encoded once and committed to both databases at index 4, so each must reach three rows and a
    // sum of 201 + 102 = 303.
    const auto tail = MurreSnapshotProbeAppendEntry(id, {{102, "tail_0"}}, ":tail_append");
    MurreSnapshotProbeCommit(*source_machine, seed.size() + 1, tail);
    MurreSnapshotProbeRequireState(source, id, 4, 3, 303);

    target = std::make_unique<MurreSnapshotProbeDatabase>();
    auto& t = *target->instance;
    ops.install_artifacts(t, fs, export_dir, id.group, id.catalog, id.tenant, "", false);
    MurreSnapshotProbeRequireState(t, id, 3, 2, 201);
    // The request records must arrive with the snapshot too, one for each id, and not just the
    // table's rows.
    MurreCountTenantScopedRequestMetadata(t, id.group, id.catalog, id.session + ":schema", 1);
    MurreCountTenantScopedRequestMetadata(t, id.group, id.catalog, id.session + ":table", 1);

    target_machine = MurreSnapshotProbeMachine(t, id.group);
    MurreSnapshotProbeCommit(*target_machine, seed.size() + 1, tail);
    MurreSnapshotProbeRequireState(t, id, 4, 3, 303);

    RefusalPhase(source, t, fresh, fs, directory, id, ops);

    MurreRemoveProbeScratch(fs, kMurreReseedProbeLabel, directory);
    return "ok";
}

}  // namespace duckdb
