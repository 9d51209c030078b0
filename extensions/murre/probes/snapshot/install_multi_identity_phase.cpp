#include "extensions/murre/probes/snapshot/install_multi_identity_phase.hpp"

#include "duckdb.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/meta/meta_verify.hpp"
#include "extensions/murre/probes/snapshot/install_probe_support.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {
namespace install_multi_identity_phase {

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

std::unique_ptr<Connection> Quiet(DatabaseInstance& db) {
    auto connection = std::make_unique<Connection>(db);
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    return connection;
}

struct Identity {
    std::string catalog, tenant, schema, table;
    std::uint64_t value;
    std::string text;
};

void AppendIdentityEntries(std::vector<std::string>& out, const std::string& group, const std::string& session,
                           const Identity& x) {
    MurreProbeEntryContext context{session, out, group};
    MurreProbeMakeSchemaTableAppendEntries(context, x.catalog, x.tenant, x.schema, x.table, x.value, x.text);
}

void Capture(MurreMemoryStateMachine& m, nuraft::snapshot& s) {
    MurreProbeSnapshotCompletion done;
    auto handler = done.Handler();
    m.create_snapshot(s, handler);
    if (!done.called || !done.result || done.error || !m.last_snapshot()) {
        throw InternalException("DuckDB-native NuRaft multi-identity snapshot probe failed to create snapshot: %s",
                                done.ErrorText());
    }
}

void RequireRows(DatabaseInstance& db, const std::string& group, const Identity& a, const Identity& b,
                 std::uint64_t index) {
    MurreVerifyAppliedIndex(db, group, index);
    MurreQueryTypedRowStats(db, a.catalog, a.tenant, a.schema, a.table, 1, a.value);
    MurreQueryTypedRowStats(db, b.catalog, b.tenant, b.schema, b.table, 1, b.value);
}

std::string BindingInsert(const std::string& group, const std::string& catalog_group, const Identity& a,
                          const Identity& b) {
    auto row = [&](const Identity& x) {
        return "(" + MurreSqlStringLiteral(x.catalog) + ", " + MurreSqlStringLiteral(x.tenant) + ", " +
               MurreSqlStringLiteral(catalog_group) + ", " + MurreSqlStringLiteral(group) + ", 1)";
    };
    return "INSERT INTO murre_internal.catalog_scope_bindings(catalog_id, tenant_id, catalog_group, group_id, "
           "first_applied_index) VALUES " +
           row(a) + ", " + row(b);
}

}  // namespace install_multi_identity_phase

void MurreInstallProbeMultiIdentityPhase(const MurreInstallProbeContext& run) {
    using namespace install_multi_identity_phase;
    auto& fs = run.fs;
    const auto& n = run.suffix;
    auto at = [&](const std::string& name) { return fs.JoinPath(run.directory, name); };
    const auto group = "mnuraft_batch_group_" + n;
    const auto session = "mnuraft_batch_session_" + n;
    const auto catalog_group = "mnuraft_batch_catalog_group_" + n;
    const Identity a{UUID::ToString(UUID::GenerateRandomUUID()),
                     "7001",
                     "mnuraft_batch_schema_a_" + n,
                     "mnuraft_batch_table_a_" + n,
                     7001,
                     "batch_a"};
    const Identity b{UUID::ToString(UUID::GenerateRandomUUID()),
                     "8002",
                     "mnuraft_batch_schema_b_" + n,
                     "mnuraft_batch_table_b_" + n,
                     8002,
                     "batch_b"};
    const std::string multiline = "line one\nline two";
    const MurreProbeMultiIdentity context{group, a.catalog, catalog_group, b.catalog, multiline, n};
    auto lit = [](const std::string& text) { return MurreSqlStringLiteral(text); };

    fs.CreateDirectory(at("multi_identity_source_raft"));
    fs.CreateDirectory(at("multi_identity_target_raft"));
    // Closed at the end: Mn, Rn, Mbt, Rt, Mb.
    auto mb =
        std::make_unique<MurreMemoryStateMachine>(run.db, group, &fs, at("multi_identity_source_raft"), nullptr, "");
    std::vector<std::string> entries;
    AppendIdentityEntries(entries, group, session, a);
    AppendIdentityEntries(entries, group, session, b);
    for (std::uint64_t i = 0; i < entries.size(); i++) mb->commit(i + 1, *MurreBufferFromString(entries[i]));
    RequireRows(run.db, group, a, b, 6);

    {
        Connection connection(run.db);
        auto run_sql = [&](const std::string& sql, const char* label) { MurreExecuteOrThrow(connection, sql, label); };
        const auto b_scope = " WHERE group_id = " + lit(group) + " AND catalog_id = " + lit(b.catalog) +
                             " AND tenant_id = " + lit(b.tenant);
        const auto a_scope = " WHERE group_id = " + lit(group) + " AND catalog_id = " + lit(a.catalog) +
                             " AND tenant_id = " + lit(a.tenant);
        run_sql(BindingInsert(group, catalog_group, a, b), "DuckDB-native NuRaft multi-identity catalog binding setup");
        run_sql("UPDATE murre_internal.result_cache SET result_metadata = " + lit(multiline) + b_scope,
                "DuckDB-native NuRaft multi-identity multiline result metadata setup");
        run_sql("DELETE FROM murre_internal.result_cache" + a_scope,
                "DuckDB-native NuRaft multi-identity retained identity result-cache prune");
        run_sql("DELETE FROM murre_internal.dedup_watermark" + a_scope,
                "DuckDB-native NuRaft multi-identity retained identity watermark prune");
        run_sql(
            "CREATE TABLE IF NOT EXISTS murre_internal.multiraft_txn(txn_id VARCHAR, coordinator_group_id VARCHAR, "
            "participant_group_id VARCHAR, participant_group_ids VARCHAR, participant_payload_type VARCHAR, "
            "participant_payload_hex VARCHAR, prepared BOOLEAN, outcome VARCHAR, applied BOOLEAN, abort_visible "
            "BOOLEAN, PRIMARY KEY(txn_id, participant_group_id))",
            "DuckDB-native NuRaft multi-identity txn ledger setup");
        run_sql("INSERT INTO murre_internal.multiraft_txn VALUES (" + lit("txn_keep_" + n) + ", " + lit(group) + ", " +
                    lit(group) + ", " + lit(group) + ", 'APPEND_CHUNK', '00', TRUE, 'COMMIT', TRUE, FALSE)",
                "DuckDB-native NuRaft multi-identity txn ledger keep row");
        run_sql("INSERT INTO murre_internal.multiraft_txn VALUES (" + lit("txn_drop_" + n) +
                    ", 'unrelated_group', 'unrelated_group', 'unrelated_group', 'APPEND_CHUNK', '00', TRUE, 'COMMIT', "
                    "TRUE, FALSE)",
                "DuckDB-native NuRaft multi-identity txn ledger unrelated row");
        const std::string dml =
            "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
            "applied_index, applied_term, outcome_code, result_metadata, payload_identity) VALUES (";
        run_sql(dml + lit(group) + ", " + lit(b.catalog) + ", " + lit(b.tenant) + ", " + lit("dml_keep_" + n) +
                    ", 0, 1, 1, 'ok', '', '12:APPEND_CHUNK00')",
                "DuckDB-native NuRaft multi-identity unified DML request keep row");
        run_sql(dml + "'unrelated_group', " + lit(b.catalog) + ", " + lit(b.tenant) + ", " + lit("dml_drop_" + n) +
                    ", 0, 1, 1, 'ok', '', '12:APPEND_CHUNK00')",
                "DuckDB-native NuRaft multi-identity unified DML request unrelated row");
    }

    nuraft::snapshot s2(entries.size(), 1, nuraft::cs_new<nuraft::cluster_config>(), 0,
                        nuraft::snapshot::logical_object);
    Capture(*mb, s2);
    std::string p2;
    std::uint64_t objects = 0;
    MurreCopyLogicalSnapshot(*mb, nullptr, s2, p2, objects);
    s2.set_size(p2.size());
    const auto meta = MurreDecodeSnapshotPackage(p2);
    const auto& scope = MurreGroupScopeName();
    if (meta.group_id != group || meta.catalog_id != scope || meta.tenant_id != scope ||
        meta.last_included_index != 6) {
        Fail("DuckDB-native NuRaft multi-identity snapshot package metadata diverged");
    }
    const auto sd = fs.JoinPath(at("multi_identity_source_raft"), "nuraft-duckdb-snapshot-6");
    std::vector<std::string> files;
    CollectSnapshotArtifactFiles(fs, sd, "", files);
    bool parquet = false;
    for (auto& file : files) {
        if (StringUtil::EndsWith(file, ".csv")) Fail("DuckDB-native NuRaft multi-identity snapshot exported CSV data");
        if (StringUtil::EndsWith(file, ".parquet")) parquet = true;
    }
    if (!parquet) Fail("DuckDB-native NuRaft multi-identity snapshot exported no Parquet data");

    const auto swapped = at("multi_identity_group_scope_fileswap.duckdb");
    const auto answer = MurreManagedFileSwapInstall(fs, sd, swapped, group, scope, scope);
    if (answer.rfind("ok,", 0) != 0) {
        throw InternalException("DuckDB-native NuRaft multi-identity file-swap install failed: %s", answer);
    }
    {
        MurreSnapshotProbeDatabase file(swapped);
        RequireRows(*file.instance, group, a, b, 6);
        MurreProbeCheckMultiIdentityRetention(context, *file.instance);
        if (MurreProbeReadAppliedIndexText(*file.instance, run.id.group) != "0") {
            Fail("DuckDB-native NuRaft multi-identity file-swap snapshot leaked an unrelated group");
        }
    }

    auto rt = std::make_unique<MurreSnapshotProbeDatabase>();
    auto mbt = std::make_unique<MurreMemoryStateMachine>(*rt->instance, group, &fs, at("multi_identity_target_raft"),
                                                         nullptr, "");
    std::string copied;
    MurreCopyLogicalSnapshot(*mb, mbt.get(), s2, copied, objects);
    if (!mbt->apply_snapshot(s2)) {
        throw InternalException("DuckDB-native NuRaft multi-identity snapshot failed to install: %s",
                                mbt->LastApplyError());
    }
    RequireRows(*rt->instance, group, a, b, 6);
    MurreProbeCheckMultiIdentityRetention(context, *rt->instance);
    if (MurreProbeReadAppliedIndexText(*rt->instance, run.id.group) != "0") {
        Fail("DuckDB-native NuRaft multi-identity snapshot leaked an unrelated group");
    }

    fs.CreateDirectory(at("multi_identity_nonfresh_target_raft"));
    auto rn = std::make_unique<MurreSnapshotProbeDatabase>();
    auto mn = std::make_unique<MurreMemoryStateMachine>(*rn->instance, group, &fs,
                                                        at("multi_identity_nonfresh_target_raft"), nullptr, "");
    for (std::uint64_t i = 0; i < entries.size(); i++) mn->commit(i + 1, *MurreBufferFromString(entries[i]));
    {
        Connection connection(*rn->instance);
        MurreExecuteOrThrow(connection, BindingInsert(group, catalog_group, a, b),
                            "DuckDB-native NuRaft multi-identity non-fresh binding setup");
    }
    const auto installed = MurreInstallDuckDBSnapshotArtifacts(*rn->instance, fs, sd, group, scope, scope, "", false);
    if (installed.rfind("ok,", 0) != 0) {
        throw InternalException("DuckDB-native NuRaft multi-identity non-fresh install failed: %s", installed);
    }
    MurreVerifyAppliedIndex(*rn->instance, group, 6);
    MurreProbeCheckMultiIdentityRetention(context, *rn->instance);

    for (std::uint64_t k = 1; k <= 2; k++) {
        const auto binding = MurreEncodeReplicatedCatalogScopeBinding(
            group, group, a.catalog, a.tenant, "catalog_scope_binding:post_snapshot:" + std::to_string(k),
            catalog_group);
        mn->commit(entries.size() + k, *MurreBufferFromString(binding));
    }
    MurreVerifyAppliedIndex(*rn->instance, group, 8);
    {
        auto connection = Quiet(*rn->instance);
        if (MurreQuerySnapshotCount(*connection,
                                    "SELECT count(*)::UBIGINT FROM murre_internal.dedup_watermark WHERE group_id = ? "
                                    "AND catalog_id = ? AND tenant_id = ? AND session_id = 'catalog_scope_binding' AND "
                                    "applied_index = ?",
                                    "DuckDB-native NuRaft post-snapshot catalog binding watermark replay",
                                    {Value(group), Value(a.catalog), Value(a.tenant), Value::UBIGINT(8)}) != 1) {
            Fail("DuckDB-native NuRaft post-snapshot catalog binding replay lost its dedup watermark");
        }
    }
    mn.reset();
    rn.reset();
    mbt.reset();
    rt.reset();
    mb.reset();
}

}  // namespace duckdb
