/*
 * Supplies the pieces the install phases share: encoded log entries, a legacy ledger command,
 * checks on an installed database and a recorder for the snapshot callback. The entry builder
 * appends to a list in its context, so repeated calls build up one log for several tenants.
 * Database checks open their own connection and look at stored tables rather than at a state
 * machine. Most helpers report a broken expectation by throwing, but the applied-index reader
 * turns failures into text.
 */
#include "extensions/murre/probes/snapshot/install_probe_support.hpp"

#include <functional>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace install_probe_support {

// Turns the progress bar off in this connection's own client settings, so other connections to the
// same database keep theirs.
std::unique_ptr<Connection> Quiet(DatabaseInstance& db) {
    auto connection = make_uniq<Connection>(db);
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    return connection;
}

}  // namespace install_probe_support

// Appends three entries in the order they depend on each other: schema, table, then one row.
// Request ids join session and tenant with a step name, so session "s" and tenant "7001" give
// "s:7001:schema", "s:7001:table" and "s:7001:append". A second call with the same session and
// tenant would repeat those ids.
void MurreProbeMakeSchemaTableAppendEntries(MurreProbeEntryContext& x, const std::string& catalog_id,
                                            const std::string& tenant_id, const std::string& schema,
                                            const std::string& table, std::uint64_t row_id,
                                            const std::string& row_text) {
    const auto request = x.session_id + ":" + tenant_id;
    x.entries.push_back(MurreEncodeReplicatedMutation(x.group_id, catalog_id, tenant_id, x.session_id,
                                                      MurreReplicatedPayloadType::CREATE_SCHEMA, request + ":schema",
                                                      MurreEncodeCreateSchemaPayload(schema), ""));
    x.entries.push_back(MurreEncodeReplicatedCreateTableMutation(
        x.group_id, catalog_id, tenant_id, x.session_id, request + ":table", schema, table, {"id", "value"},
        {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
    // Column order and types must match the table entry above. The chunk has room for one row, and
    // its cardinality has to be set explicitly because writing values does not change the row
    // count.
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, 1);
    chunk.SetValue(0, 0, Value::UBIGINT(row_id));
    chunk.SetValue(1, 0, Value(row_text));
    chunk.SetCardinality(1);
    x.entries.push_back(MurreEncodeReplicatedAppendChunkMutation(x.group_id, catalog_id, tenant_id, x.session_id,
                                                                 request + ":append", schema, table, chunk, ""));
}

// Expects a database that already holds the installed group snapshot, and throws at the first
// check that fails.
void MurreProbeCheckMultiIdentityRetention(const MurreProbeMultiIdentity& x, DatabaseInstance& db) {
    auto connection = install_probe_support::Quiet(db);
    // Holds a predicate instead of an expected number, because one check accepts any count from 1
    // upwards while the others need an exact one.
    struct Check {
        std::string sql;
        std::vector<Value> values;
        const char* label;
        std::function<bool(std::uint64_t)> ok;
        const char* failure;
    };
    // The inner lambda copies the wanted count, so the predicate stays valid after this call has
    // returned.
    auto is = [](std::uint64_t want) { return [want](std::uint64_t n) { return n == want; }; };
    // Keep and prune checks come in pairs for the transaction and DML ledgers: the group's own row
    // must survive, and rows of unrelated_group must be gone. Two catalogs give two bindings, and
    // two index names give an index count of 2. The metadata check does not name a request, so
    // several matching rows are acceptable there.
    const Check checks[] = {
        {"SELECT count(*)::UBIGINT FROM murre_internal.catalog_group_identities WHERE group_id = ? AND catalog_id = ? "
         "AND tenant_id = ?",
         {Value(x.group_id), Value(x.first_catalog_id), Value("7001")},
         "DuckDB-native NuRaft multi-identity retained identity check",
         is(1),
         "DuckDB-native NuRaft multi-identity snapshot lost retained tenant identity"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.catalog_scope_bindings WHERE group_id = ? AND catalog_group = ?",
         {Value(x.group_id), Value(x.catalog_group)},
         "DuckDB-native NuRaft multi-identity catalog binding check",
         is(2),
         "DuckDB-native NuRaft multi-identity snapshot lost catalog bindings"},
        {"SELECT count(*)::UBIGINT FROM duckdb_indexes() WHERE schema_name = 'murre_internal' AND index_name IN "
         "('murre_dedup_watermark_identity_v2_idx', 'murre_durable_request_ledger_lookup_idx')",
         {},
         "DuckDB-native NuRaft multi-identity derived index check",
         is(2),
         "DuckDB-native NuRaft multi-identity snapshot lost derived indexes"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND catalog_id = ? AND "
         "tenant_id = ? AND result_metadata = ?",
         {Value(x.group_id), Value(x.second_catalog_id), Value("8002"), Value(x.result_metadata)},
         "DuckDB-native NuRaft multi-identity multiline result metadata check",
         [](std::uint64_t n) { return n >= 1; },
         "DuckDB-native NuRaft multi-identity snapshot lost multiline result metadata"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.multiraft_txn WHERE (coordinator_group_id = ? OR "
         "participant_group_id = ?)",
         {Value(x.group_id), Value(x.group_id)},
         "DuckDB-native NuRaft multi-identity txn ledger keep check",
         is(1),
         "DuckDB-native NuRaft multi-identity snapshot lost group txn ledger row"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.multiraft_txn WHERE coordinator_group_id = 'unrelated_group' OR "
         "participant_group_id = 'unrelated_group'",
         {},
         "DuckDB-native NuRaft multi-identity txn ledger prune check",
         is(0),
         "DuckDB-native NuRaft multi-identity snapshot kept unrelated txn ledger row"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND request_id = ? AND "
         "payload_identity <> ''",
         {Value(x.group_id), Value("dml_keep_" + x.dml_request_suffix)},
         "DuckDB-native NuRaft multi-identity DML ledger keep check",
         is(1),
         "DuckDB-native NuRaft multi-identity snapshot lost group DML ledger row"},
        {"SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = 'unrelated_group' AND "
         "payload_identity <> ''",
         {},
         "DuckDB-native NuRaft multi-identity DML ledger prune check",
         is(0),
         "DuckDB-native NuRaft multi-identity snapshot kept unrelated DML ledger row"},
    };
    for (auto& check : checks) {
        // Checks without parameters use the plain scalar query; the others bind their values in
        // the order of the question marks.
        const auto n = check.values.empty()
                           ? MurreQueryScalarUBigint(*connection, check.sql, check.label)
                           : MurreQuerySnapshotCount(*connection, check.sql, check.label, check.values);
        if (!check.ok(n)) throw InternalException(check.failure);
    }
}

// Returns the index as decimal text, or "error:" with a reason, and lets no exception escape. A
// caller can therefore compare the answer with an expected string in one step. A missing table and
// a group without a row both read as "0".
std::string MurreProbeReadAppliedIndexText(DatabaseInstance& db, const std::string& group_id) {
    try {
        auto connection = install_probe_support::Quiet(db);
        // Looks the table up first, because selecting from a table that does not exist would be an
        // error, while here it simply means that nothing has been applied.
        auto exists = connection->Query(
            "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_schema = 'murre_internal' AND "
            "table_name = 'raft_applied_state'");
        if (!exists || exists->HasError()) return "error:lookup";
        if (exists->RowCount() == 0 || exists->GetValue(0, 0).GetValue<uint64_t>() == 0) return "0";
        // An aggregate without grouping yields one row even when nothing matches, so no entry
        // gives count 0 and index 0. The count is fetched too because max alone would hide a
        // duplicate: rows with 3 and 5 would read as 5.
        auto result = MurreRunSnapshotQuery(
            *connection,
            "SELECT count(*)::UBIGINT, coalesce(max(applied_index), 0)::UBIGINT FROM murre_internal.raft_applied_state "
            "WHERE group_id = ?",
            {Value(group_id)});
        if (!result || result->HasError()) return "error:read";
        auto chunk = result->Fetch();
        if (!chunk || chunk->size() != 1) return "error:empty";
        // More than one row for a group makes the index ambiguous, so it is reported instead of
        // picking one.
        if (chunk->GetValue(0, 0).GetValue<uint64_t>() > 1) return "error:duplicate";
        return std::to_string(chunk->GetValue(1, 0).GetValue<uint64_t>());
    } catch (const std::exception& e) {
        // ErrorData unpacks DuckDB's exception text, so the answer carries the bare message.
        return "error:" + ErrorData(e).RawMessage();
    } catch (...) {
        return "error:unknown exception";
    }
}

// Identity, request id, payload type and payload come from the caller; version, table id and log
// index are fixed. Two commands built from the same input therefore agree in all the fields set
// here. The group id also serves as the shard id.
MurreMultiRaftAppliedCommand MurreProbeMakeLegacyLedgerCommand(const MurreProbeLegacyIdentity& x) {
    MurreMultiRaftAppliedCommand command;
    command.group_id = x.group;
    command.shard_id = x.group;
    command.catalog_id = x.catalog;
    command.tenant_id = x.tenant;
    command.table_id = "legacy_table_not_reached";
    command.command_version = 1;
    command.request_id = x.request_id;
    command.payload_type = x.payload_type;
    command.payload = x.payload;
    command.log_index = 8;
    return command;
}

void MurreProbeRequireNoRebasedStagingArtifact(FileSystem& fs, const std::string& directory,
                                               const std::string& prefix) {
    // Compares by prefix, so a leftover is found whatever follows the given text in its name.
    if (DirectoryHasEntryWithPrefix(fs, directory, prefix)) {
        throw InternalException("DuckDB-native snapshot install leaked a rebased staging artifact");
    }
}

// The handler keeps a pointer to this object, which must therefore stay alive and in place until
// the callback has run. Result and exception pointer are copied, so they remain readable after the
// callback's arguments are gone.
nuraft::async_result<bool>::handler_type MurreProbeSnapshotCompletion::Handler() {
    return [this](bool& ok, nuraft::ptr<std::exception>& thrown) {
        called = true;
        result = ok;
        error = thrown;
    };
}

// A snapshot can fail with a false result and no exception; the fixed text covers that case, so
// error is never dereferenced when empty.
std::string MurreProbeSnapshotCompletion::ErrorText() const {
    return error ? std::string(error->what()) : std::string("no callback error");
}

}  // namespace duckdb
