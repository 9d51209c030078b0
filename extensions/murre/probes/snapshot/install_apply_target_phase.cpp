#include "extensions/murre/probes/snapshot/install_apply_target_phase.hpp"

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/probes/snapshot/snapshot_refusal.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/meta/meta_verify.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {
namespace install_apply_target_phase {

using Runner = MurreReplicatedEntryApplyTargetRunner;

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

std::unique_ptr<Connection> Quiet(DatabaseInstance& db) {
    auto connection = std::make_unique<Connection>(db);
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    return connection;
}

// A runner over the database and a fresh directory below D, opened on the group.
struct OpenRunner {
    std::unique_ptr<Runner> runner;
    OpenRunner(DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& group) {
        fs.CreateDirectory(dir);
        runner = std::make_unique<Runner>(db, &fs, dir, "", nullptr, nullptr, "", nullptr);
        runner->Open({group, "", "", ""});
    }
    ~OpenRunner() {
        try {
            runner->Close();
        } catch (...) {
        }
    }
    Runner* operator->() { return runner.get(); }
    Runner& operator*() { return *runner; }
};

void ApplyAll(Runner& runner, const std::vector<std::string>& entries, std::size_t count, const char* failure) {
    for (std::size_t i = 0; i < count; i++) {
        if (!runner.TryApplyEncodedPayloadAtIndex(entries[i], i + 1, 1)) Fail(failure);
    }
}

MurreSnapshotProbeIdentity Named(const std::string& prefix, const std::string& n) {
    return {prefix + "group_" + n,   prefix + "catalog_" + n, prefix + "tenant_" + n,
            prefix + "session_" + n, prefix + "schema_" + n,  prefix + "table_" + n};
}

std::uint64_t Count(DatabaseInstance& db, const std::string& sql, const std::string& label,
                    const std::vector<Value>& values) {
    auto connection = Quiet(db);
    return MurreQuerySnapshotCount(*connection, sql, label, values);
}

std::string Flipped(std::string bytes) {
    if (!bytes.empty()) bytes.back() = static_cast<char>(bytes.back() ^ 1);
    return bytes;
}

constexpr const char* kIdentityCount =
    "SELECT count(*)::UBIGINT FROM murre_internal.catalog_group_identities WHERE group_id = ? AND catalog_id = ? AND "
    "tenant_id = ?";
constexpr const char* kResultCacheCount =
    "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND catalog_id = ? AND tenant_id = ?";

void ConfigOnlyBoundary(const MurreInstallProbeContext& run) {
    auto& id = run.id;
    auto at = [&](const char* name) { return run.fs.JoinPath(run.directory, name); };
    OpenRunner a(run.db, run.fs, at("config_only_source_raft"), id.group);
    const auto pc = a->ExportSnapshot(4);
    const auto decoded = MurreDecodeSnapshotPackage(pc);
    if (decoded.group_id != id.group || decoded.last_included_index != 4) {
        Fail("DuckDB-native NuRaft config-only snapshot boundary diverged");
    }
    ExpectExportRefused("config-only snapshot behind data apply", "cover applied index", *a, run.entries);
    MurreSnapshotProbeDatabase b1;
    {
        OpenRunner b(*b1.instance, run.fs, at("config_only_target_raft"), id.group);
        b->InstallSnapshot(4, pc);
    }
    MurreVerifyAppliedIndex(*b1.instance, id.group, 4);
    MurreQueryTypedRowStats(*b1.instance, id.catalog, id.tenant, id.schema, id.table, 2, 1801);
}

}  // namespace install_apply_target_phase

void ExpectExportRefused(const std::string& label, const std::string& fragment,
                         MurreReplicatedEntryApplyTargetRunner& runner, const std::vector<std::string>& entries) {
    MurreExpectSnapshotRefusal(label, fragment, [&] { runner.ExportSnapshot(entries.size() - 1); });
}

void ExpectInstallRefused(const std::string& label, const std::string& fragment,
                          MurreReplicatedEntryApplyTargetRunner& runner, const std::vector<std::string>& entries,
                          const std::string& package, bool below) {
    MurreExpectSnapshotRefusal(label, fragment,
                               [&] { runner.InstallSnapshot(entries.size() - (below ? 1 : 0), package); });
}

void MurreInstallProbeApplyTargetPhase(const MurreInstallProbeContext& run) {
    using namespace install_apply_target_phase;
    auto& fs = run.fs;
    auto& id = run.id;
    auto& e = run.entries;
    auto at = [&](const char* name) { return fs.JoinPath(run.directory, name); };
    ConfigOnlyBoundary(run);

    // An addressed package, and the same data under a manifest one index behind it.
    const auto addressed_dir = at("nonfresh_addressed_package");
    const auto pa = MurreExportDuckDBGroupSnapshotPackage(run.db, fs, addressed_dir, id.group, 3, "");
    const auto pa_meta = MurreDecodeSnapshotPackage(pa);
    if (pa_meta.group_id != id.group || !MurreIsGroupSnapshotScope(pa_meta.catalog_id, pa_meta.tenant_id) ||
        pa_meta.last_included_index != 3) {
        Fail("DuckDB-native NuRaft addressed snapshot package metadata diverged");
    }
    auto manifest = MurreReadSnapshotManifest(fs, addressed_dir);
    manifest.last_included_index = e.size() - 1;
    MurreWriteSnapshotManifest(fs, addressed_dir, manifest);
    const auto pr = MurreBuildDuckDBSnapshotPackage(run.db, fs, addressed_dir, "");
    const auto pr_meta = MurreDecodeSnapshotPackage(pr);
    if (pr_meta.group_id != id.group || pr_meta.last_included_index != 2) {
        Fail("DuckDB-native NuRaft ahead-index rollback package metadata diverged");
    }
    {
        MurreSnapshotProbeDatabase r1;
        {
            OpenRunner c(*r1.instance, fs, at("nonfresh_rollback_raft"), id.group);
            ApplyAll(*c, e, 1, "DuckDB-native NuRaft rollback target setup rejected typed payload");
            ExpectInstallRefused("non-fresh addressed atomic replacement", "ahead of manifest", *c, e, pr, true);
        }
        MurreVerifyAppliedIndex(*r1.instance, id.group, 1);
        if (Count(*r1.instance, kIdentityCount, "DuckDB-native NuRaft rollback target identity check",
                  {Value(id.group), Value(id.catalog), Value(id.tenant)}) != 1) {
            Fail("DuckDB-native NuRaft failed install did not roll back target identity");
        }
    }

    // A target behind the floor, replaced beside a sibling group in the same database.
    const auto sibling = Named("mnuraft_snap_sibling_", run.suffix);
    {
        MurreSnapshotProbeDatabase r2;
        auto& db2 = *r2.instance;
        OpenRunner dr(db2, fs, at("nonfresh_replacement_raft"), id.group);
        ApplyAll(*dr, e, e.size() - 1, "DuckDB-native NuRaft non-fresh target setup rejected typed payload");
        if (dr->AppliedIndex() != 2) Fail("DuckDB-native NuRaft non-fresh target did not remain behind snapshot floor");
        OpenRunner ds(db2, fs, at("nonfresh_sibling_raft"), sibling.group);
        ApplyAll(*ds, MurreSnapshotProbeSeedEntries(sibling, {{404, "sibling_survives"}}, ":append"), 3,
                 "DuckDB-native NuRaft sibling target setup rejected typed payload");
        MurreQueryTypedRowStats(db2, sibling.catalog, sibling.tenant, sibling.schema, sibling.table, 1, 404);
        {
            Connection connection(db2);
            MurreExecuteOrThrow(connection, "DROP TABLE murre_internal.cluster_membership_intent",
                                "DuckDB-native NuRaft pre-membership-schema target setup");
            MurreExecuteOrThrow(connection, "DROP TABLE murre_internal.catalog_group_registry",
                                "DuckDB-native NuRaft pre-registry-schema target setup");
        }
        dr->InstallSnapshot(3, pa);
        if (dr->AppliedIndex() != 3) Fail("DuckDB-native NuRaft non-fresh target did not advance to snapshot floor");
        MurreQueryTypedRowStats(db2, id.catalog, id.tenant, id.schema, id.table, 2, 1801);
        {
            auto connection = Quiet(db2);
            const auto name =
                MurreSqlQuoteIdentifier(MurreReplicatedPhysicalSchemaNameForScope(id.catalog, id.tenant, id.schema)) +
                "." + MurreSqlQuoteIdentifier(run.generated_table);
            if (MurreQueryScalarUBigint(*connection, "SELECT sum(doubled)::UBIGINT FROM " + name,
                                        "DuckDB-native group snapshot generated-column verification") != 16) {
                Fail("DuckDB-native group snapshot did not preserve generated-column semantics");
            }
        }
        MurreQueryTypedRowStats(db2, sibling.catalog, sibling.tenant, sibling.schema, sibling.table, 1, 404);
        MurreVerifyAppliedIndex(db2, sibling.group, 3);
        {
            auto connection = Quiet(db2);
            if (MurreQueryScalarUBigint(*connection,
                                        "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_schema = "
                                        "'murre_internal' AND table_name IN ('cluster_membership_intent', "
                                        "'catalog_group_registry')",
                                        "DuckDB-native NuRaft lifecycle-schema upgrade check") != 2) {
                Fail("DuckDB-native NuRaft snapshot did not upgrade the lifecycle schema");
            }
        }
        dr->InstallSnapshot(3, pa);
        ExpectInstallRefused("corrupt equal-index addressed snapshot", "checksum", *dr, e, Flipped(pa), false);
        ExpectInstallRefused("wrong-index equal addressed snapshot", "metadata mismatch", *dr, e, pr, false);
        const auto ps = MurreExportDuckDBGroupSnapshotPackage(db2, fs, at("nonfresh_sibling_package"), sibling.group,
                                                              3, "");
        ExpectInstallRefused("wrong-group equal addressed snapshot", "metadata mismatch", *dr, e, ps, false);
        bool stale_refused = false;
        try {
            dr->InstallSnapshot(2, pa);
        } catch (const std::exception& ex) {
            stale_refused = ErrorData(ex).RawMessage().find("stale snapshot") != std::string::npos;
        }
        if (!stale_refused) Fail("DuckDB-native NuRaft non-fresh target accepted a stale snapshot floor");
        MurreQueryTypedRowStats(db2, id.catalog, id.tenant, id.schema, id.table, 2, 1801);
        MurreQueryTypedRowStats(db2, sibling.catalog, sibling.tenant, sibling.schema, sibling.table, 1, 404);
    }

    // The probe's catalog and tenant owned by another group, seen only through its result cache.
    {
        auto shared = Named("mnuraft_snap_shared_", run.suffix);
        shared.catalog = id.catalog;
        shared.tenant = id.tenant;
        MurreSnapshotProbeDatabase r3;
        auto& db3 = *r3.instance;
        OpenRunner f1(db3, fs, at("nonfresh_shared_target_raft"), id.group);
        ApplyAll(*f1, e, 1, "DuckDB-native NuRaft shared-identity target setup rejected typed payload");
        OpenRunner f2(db3, fs, at("nonfresh_shared_sibling_raft"), shared.group);
        ApplyAll(*f2, MurreSnapshotProbeSeedEntries(shared, {{505, "shared_identity_survives"}}, ":append"), 3,
                 "DuckDB-native NuRaft shared-identity sibling setup rejected typed payload");
        {
            Connection connection(db3);
            MurreExecuteOrThrow(connection,
                                "DELETE FROM murre_internal.catalog_group_identities WHERE group_id = " +
                                    MurreSqlStringLiteral(shared.group),
                                "DuckDB-native NuRaft shared-identity legacy ownership setup");
        }
        if (Count(db3, kResultCacheCount, "DuckDB-native NuRaft shared-identity fallback ownership check",
                  {Value(shared.group), Value(id.catalog), Value(id.tenant)}) == 0) {
            Fail("DuckDB-native NuRaft shared-identity probe lacks fallback durable ownership evidence");
        }
        ExpectInstallRefused("shared-identity addressed replacement", "shared by another group", *f1, e, pa, false);
        MurreVerifyAppliedIndex(db3, id.group, 1);
        MurreVerifyAppliedIndex(db3, shared.group, 3);
        MurreQueryTypedRowStats(db3, id.catalog, id.tenant, shared.schema, shared.table, 1, 505);
    }

    // A package that brings an identity another group already owns in the target.
    {
        auto incoming = Named("mnuraft_snap_incoming_", run.suffix);
        incoming.group = id.group;
        const auto owner = "mnuraft_snap_incoming_sibling_" + run.suffix;
        const auto j = MurreSnapshotProbeSeedEntries(incoming, {{606, "incoming_identity"}}, ":append");
        MurreSnapshotProbeDatabase r4;
        std::string pi;
        {
            OpenRunner i1(*r4.instance, fs, at("incoming_identity_source_raft"), id.group);
            ApplyAll(*i1, j, 3, "DuckDB-native NuRaft incoming-identity source rejected typed payload");
            pi = i1->ExportSnapshot(3);
        }
        MurreSnapshotProbeDatabase r5;
        auto& db5 = *r5.instance;
        {
            OpenRunner i2(db5, fs, at("incoming_identity_target_raft"), id.group);
            ApplyAll(*i2, e, 1, "DuckDB-native NuRaft incoming-identity target setup rejected typed payload");
            {
                Connection connection(db5);
                MurreExecuteOrThrow(
                    connection,
                    "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
                    "applied_index, applied_term, outcome_code, result_metadata, payload_identity) VALUES (" +
                        MurreSqlStringLiteral(owner) + ", " + MurreSqlStringLiteral(incoming.catalog) + ", " +
                        MurreSqlStringLiteral(incoming.tenant) + ", 'incoming_identity_owner', 1, 1, 1, 'ok', '', '')",
                    "DuckDB-native NuRaft incoming-identity sibling ownership setup");
            }
            ExpectInstallRefused("incoming shared-identity addressed replacement", "shared by another group", *i2, j,
                                 pi, false);
        }
        MurreVerifyAppliedIndex(db5, id.group, 1);
        if (Count(db5, kIdentityCount, "DuckDB-native NuRaft incoming-identity target rollback check",
                  {Value(id.group), Value(id.catalog), Value(id.tenant)}) != 1 ||
            Count(db5, kResultCacheCount, "DuckDB-native NuRaft incoming-identity sibling rollback check",
                  {Value(owner), Value(incoming.catalog), Value(incoming.tenant)}) != 1) {
            Fail("DuckDB-native NuRaft incoming-identity rejection did not roll back atomically");
        }
    }
}

}  // namespace duckdb
