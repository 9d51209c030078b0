#include "extensions/murre/probes/snapshot/install_multi_identity_phase.hpp"

#include "duckdb.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/probes/snapshot/snapshot_probe_database.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/raft/single/meta_state_machine.hpp"
#include "extensions/murre/raft/single/meta_verify.hpp"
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
    // Request ids carry the tenant: session + ":" + tenant + ":schema", ":table" and ":append".
    const auto request = session + ":" + x.tenant;
    std::vector<std::string> entries;
    entries.push_back(MurreEncodeReplicatedMutation(group, x.catalog, x.tenant, session,
                                                    MurreReplicatedPayloadType::CREATE_SCHEMA,
                                                    request + ":schema", MurreEncodeCreateSchemaPayload(x.schema),
                                                    ""));
    entries.push_back(MurreEncodeReplicatedCreateTableMutation(group, x.catalog, x.tenant, session,
                                                               request + ":table", x.schema, x.table,
                                                               {"id", "value"},
                                                               {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, 1);
    chunk.SetValue(0, 0, Value::UBIGINT(x.value));
    chunk.SetValue(1, 0, Value(x.text));
    chunk.SetCardinality(1);
    entries.push_back(MurreEncodeReplicatedAppendChunkMutation(group, x.catalog, x.tenant, session,
                                                               request + ":append", x.schema, x.table, chunk,
                                                               ""));
    out.insert(out.end(), entries.begin(), entries.end());
}

void Capture(MurreMemoryStateMachine& m, nuraft::snapshot& s) {
    bool called = false, result = false;
    std::string error;
    nuraft::async_result<bool>::handler_type done = [&](bool& ok, nuraft::ptr<std::exception>& thrown) {
        called = true;
        result = ok;
        if (thrown) error = thrown->what();
    };
    m.create_snapshot(s, done);
    if (!called || !result || !error.empty() || !m.last_snapshot()) {
        throw InternalException("DuckDB-native NuRaft multi-identity snapshot probe failed to create snapshot: %s",
                                error.empty() ? std::string("no callback error") : error);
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

std::string MurreAppliedStateText(DatabaseInstance& db, const std::string& group) {
    try {
        auto connection = install_multi_identity_phase::Quiet(db);
        auto exists = connection->Query(
            "SELECT count(*)::UBIGINT FROM duckdb_tables() WHERE schema_name = 'murre_internal' AND table_name = "
            "'raft_applied_state' AND database_name = current_database()");
        if (!exists || exists->HasError()) return "error:lookup";
        if (exists->RowCount() == 0) return "error:empty";
        if (exists->GetValue(0, 0).GetValue<uint64_t>() == 0) return "0";
        auto rows = connection->Query("SELECT applied_index FROM murre_internal.raft_applied_state WHERE group_id = " +
                                      MurreSqlStringLiteral(group));
        if (!rows || rows->HasError()) return "error:read";
        if (rows->RowCount() == 0) return "0";
        if (rows->RowCount() > 1) return "error:duplicate";
        return rows->GetValue(0, 0).ToString();
    } catch (const std::exception& e) {
        return "error:" + ErrorData(e).RawMessage();
    }
}

void MurreCheckMultiIdentityDerivedState(const MurreMultiIdentityContext& x, DatabaseInstance& db) {
    using namespace install_multi_identity_phase;
    auto connection = Quiet(db);
    struct Check {
        std::string sql;
        std::vector<Value> values;
        const char* label;
        std::function<bool(std::uint64_t)> ok;
        const char* failure;
    };
    auto is = [](std::uint64_t want) { return [want](std::uint64_t n) { return n == want; }; };
    const Check checks[] = {
        {"SELECT count(*)::UBIGINT FROM murre_internal.catalog_group_identities WHERE group_id = ? AND catalog_id = ? "
         "AND tenant_id = ?",
         {Value(x.batch_group), Value(x.catalog_a), Value("7001")},
         "DuckDB-native NuRaft multi-identity retained identity check", is(1),
         "DuckDB-native NuRaft multi-identity snapshot lost retained tenant identity"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.catalog_scope_bindings WHERE group_id = ? AND catalog_group = ?",
         {Value(x.batch_group), Value(x.catalog_group)}, "DuckDB-native NuRaft multi-identity catalog binding check",
         is(2), "DuckDB-native NuRaft multi-identity snapshot lost catalog bindings"},
        {"SELECT count(*)::UBIGINT FROM duckdb_indexes() WHERE schema_name = 'murre_internal' AND index_name IN "
         "('murre_dedup_watermark_identity_v2_idx', 'murre_durable_request_ledger_lookup_idx') AND database_name = "
         "current_database()",
         {},
         "DuckDB-native NuRaft multi-identity derived index check", is(2),
         "DuckDB-native NuRaft multi-identity snapshot lost derived indexes"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND catalog_id = ? AND "
         "tenant_id = ? AND result_metadata = ?",
         {Value(x.batch_group), Value(x.catalog_b), Value("8002"), Value(x.multiline)},
         "DuckDB-native NuRaft multi-identity multiline result metadata check", [](std::uint64_t n) { return n != 0; },
         "DuckDB-native NuRaft multi-identity snapshot lost multiline result metadata"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.multiraft_txn WHERE (coordinator_group_id = ? OR "
         "participant_group_id = ?)",
         {Value(x.batch_group), Value(x.batch_group)}, "DuckDB-native NuRaft multi-identity txn ledger keep check",
         is(1), "DuckDB-native NuRaft multi-identity snapshot lost group txn ledger row"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.multiraft_txn WHERE coordinator_group_id = 'unrelated_group' OR "
         "participant_group_id = 'unrelated_group'",
         {}, "DuckDB-native NuRaft multi-identity txn ledger prune check", is(0),
         "DuckDB-native NuRaft multi-identity snapshot kept unrelated txn ledger row"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND request_id = ? AND "
         "payload_identity <> ''",
         {Value(x.batch_group), Value("dml_keep_" + x.suffix)}, "DuckDB-native NuRaft multi-identity DML ledger keep check",
         is(1), "DuckDB-native NuRaft multi-identity snapshot lost group DML ledger row"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = 'unrelated_group' AND "
         "payload_identity <> ''",
         {}, "DuckDB-native NuRaft multi-identity DML ledger prune check", is(0),
         "DuckDB-native NuRaft multi-identity snapshot kept unrelated DML ledger row"},
    };
    for (auto& check : checks) {
        const auto n = check.values.empty() ? MurreQueryScalarUBigint(*connection, check.sql, check.label)
                                            : MurreQuerySnapshotCount(*connection, check.sql, check.label, check.values);
        if (!check.ok(n)) Fail(check.failure);
    }
}

void MurreInstallProbeMultiIdentityPhase(const MurreInstallProbeContext& run) {
    using namespace install_multi_identity_phase;
    auto& fs = run.fs;
    const auto& n = run.suffix;
    auto at = [&](const std::string& name) { return fs.JoinPath(run.directory, name); };
    const auto group = "mnuraft_batch_group_" + n;
    const auto session = "mnuraft_batch_session_" + n;
    const auto catalog_group = "mnuraft_batch_catalog_group_" + n;
    const Identity a{UUID::ToString(UUID::GenerateRandomUUID()), "7001", "mnuraft_batch_schema_a_" + n,
                     "mnuraft_batch_table_a_" + n, 7001, "batch_a"};
    const Identity b{UUID::ToString(UUID::GenerateRandomUUID()), "8002", "mnuraft_batch_schema_b_" + n,
                     "mnuraft_batch_table_b_" + n, 8002, "batch_b"};
    const std::string multiline = "line one\nline two";
    const MurreMultiIdentityContext context{group, a.catalog, catalog_group, b.catalog, multiline, n};
    auto lit = [](const std::string& text) { return MurreSqlStringLiteral(text); };

    fs.CreateDirectory(at("multi_identity_source_raft"));
    fs.CreateDirectory(at("multi_identity_target_raft"));
    // Closed at the end: Mn, Rn, Mbt, Rt, Mb.
    auto mb = std::make_unique<MurreMemoryStateMachine>(run.db, group, &fs, at("multi_identity_source_raft"), nullptr,
                                                        "");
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
        run_sql("CREATE TABLE IF NOT EXISTS murre_internal.multiraft_txn(txn_id VARCHAR, coordinator_group_id VARCHAR, "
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
        MurreCheckMultiIdentityDerivedState(context, *file.instance);
        if (MurreAppliedStateText(*file.instance, run.id.group) != "0") {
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
    MurreCheckMultiIdentityDerivedState(context, *rt->instance);
    if (MurreAppliedStateText(*rt->instance, run.id.group) != "0") {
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
    MurreCheckMultiIdentityDerivedState(context, *rn->instance);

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
