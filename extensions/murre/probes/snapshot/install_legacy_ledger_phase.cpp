#include "extensions/murre/probes/snapshot/install_legacy_ledger_phase.hpp"

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/probes/snapshot/install_probe_support.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {
namespace install_legacy_ledger_phase {

void ApplyOnce(const std::shared_ptr<MurreSharedCatalogApplyTarget>& target, const std::string& group,
               MurreMultiRaftAppliedCommand command, std::uint64_t index) {
    MurreDmlApplyTargetRunner runner(target, nullptr);
    runner.Open({group, "", group, "shared::" + group});
    command.log_index = index;
    runner.Apply(command);
    runner.Close();
}

}  // namespace install_legacy_ledger_phase

void MurreInstallProbeRealPackageInstall(DatabaseInstance& db, FileSystem& fs, const std::string& package,
                                         const std::string& work_dir, const std::string& group, std::uint64_t index) {
    MurreInstallDuckDBSnapshotPackage(db, fs, package, work_dir, group, index, "", "");
}

void MurreInstallProbeLegacyLedgerPhase(const MurreInstallProbeContext& run,
                                        const MurreInstallProbePackageInstall& install) {
    using namespace install_legacy_ledger_phase;
    auto& fs = run.fs;
    auto at = [&](const char* name) { return fs.JoinPath(run.directory, name); };
    auto lit = [](const std::string& text) { return MurreSqlStringLiteral(text); };
    const auto group = "mnuraft_legacy_group_" + run.suffix;
    const auto catalog = "mnuraft_legacy_catalog_" + run.suffix;
    const auto tenant = "mnuraft_legacy_tenant_" + run.suffix;
    const auto request = "mnuraft_legacy_request_" + run.suffix;
    const auto payload = MurreLowerHex("legacy-deduplicated-payload");
    const auto artifact = at("legacy_pre_t126_artifact");
    // The old ledger keeps the payload as hex; the command carries its bytes.
    auto command = MurreProbeMakeLegacyLedgerCommand(
        {group, catalog, tenant, request, "legacy_payload_v1", "legacy-deduplicated-payload"});

    MurreSnapshotProbeDatabase l1;
    {
        Connection connection(*l1.instance);
        ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
        MurreLoadPinnedParquetExtension(connection);
        const std::pair<std::string, const char*> statements[] = {
            {"CREATE SCHEMA murre_internal", "legacy snapshot schema setup"},
            {"CREATE TABLE murre_internal.raft_applied_state(group_id VARCHAR, applied_index UBIGINT, applied_term "
             "UBIGINT)",
             "legacy snapshot applied-state setup"},
            {"CREATE TABLE murre_internal.catalog_group_identities(group_id VARCHAR, catalog_id VARCHAR, tenant_id "
             "VARCHAR, first_applied_index UBIGINT, last_seen_applied_index UBIGINT)",
             "legacy snapshot identity setup"},
            {"CREATE TABLE murre_internal.multiraft_dml_requests(raft_group_id VARCHAR, request_id VARCHAR, "
             "payload_type VARCHAR, payload_hex VARCHAR, applied BOOLEAN, rejection_reason VARCHAR)",
             "legacy snapshot request-ledger setup"},
            {"INSERT INTO murre_internal.raft_applied_state VALUES (" + lit(group) + ", 7, 1)",
             "legacy snapshot applied-state insert"},
            {"INSERT INTO murre_internal.catalog_group_identities VALUES (" + lit(group) + ", " + lit(catalog) + ", " +
                 lit(tenant) + ", 1, 7)",
             "legacy snapshot identity insert"},
            {"INSERT INTO murre_internal.multiraft_dml_requests VALUES (" + lit(group) + ", " + lit(request) + ", " +
                 lit("legacy_payload_v1") + ", " + lit(payload) + ", true, '')",
             "legacy snapshot request-ledger insert"},
            {"EXPORT DATABASE " + lit(artifact) + " (FORMAT PARQUET)", "legacy snapshot artifact export"},
        };
        for (auto& [sql, label] : statements) MurreExecuteOrThrow(connection, sql, label);
    }
    MurreSnapshotManifest manifest;
    manifest.group_id = group;
    manifest.catalog_id = MurreGroupScopeName();
    manifest.tenant_id = MurreGroupScopeName();
    manifest.last_included_index = 7;
    manifest.term = 1;
    MurreWriteSnapshotManifest(fs, artifact, manifest);
    const auto pl = MurreBuildDuckDBSnapshotPackage(*l1.instance, fs, artifact, "");

    MurreSnapshotProbeDatabase l2;
    install(*l2.instance, fs, pl, at("legacy_pre_t126_install"), group, 7);
    auto target = std::make_shared<MurreSharedCatalogApplyTarget>(*l2.instance, "");
    ApplyOnce(target, group, command, 8);
    ApplyOnce(target, group, command, 9);
    {
        Connection connection(*l2.instance);
        const auto rows = MurreQuerySnapshotCount(
            connection,
            "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND request_id = ? AND "
            "payload_identity <> '' AND outcome_code = 'ok'",
            "legacy snapshot migrated request lookup", {Value(group), Value(request)});
        if (rows != 1 || MurreSnapshotInternalTableExists(connection, "multiraft_dml_requests")) {
            throw InternalException("pre-T1.26 snapshot request ledger did not migrate exactly once");
        }
    }
    const auto pn =
        MurreExportDuckDBGroupSnapshotPackage(*l2.instance, fs, at("legacy_next_current_artifact"), group, 9, "");
    MurreSnapshotProbeDatabase l3;
    install(*l3.instance, fs, pn, at("legacy_next_current_install"), group, 9);
    ApplyOnce(std::make_shared<MurreSharedCatalogApplyTarget>(*l3.instance, ""), group, command, 10);
}

}  // namespace duckdb
