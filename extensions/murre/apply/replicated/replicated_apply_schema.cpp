/*
 * Creates and upgrades the tables, views and indexes that replicated apply keeps in a database,
 * and answers small catalog questions about them. An ensure call looks at a flag on the
 * connection, takes one process-wide mutex, then runs its statements one by one. A schema
 * statement is first matched against a few known text forms and tested in the catalog, so one with
 * nothing to do is not executed. Process-wide lists of attached databases spare later connections
 * the index binding and the ledger check. The apply schema must come before the internal tables,
 * because they live in the schema it creates.
 */
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/index_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/catalog/entry_lookup_info.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/parser/constraint.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/storage/statistics/string_stats.hpp"
#include "duckdb/storage/storage_manager.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace duckdb {
namespace {

// Setup progress of one connection, kept in its registered client state. A flag is set after its
// statements have run without throwing, so the next call tries a failed setup again.
struct MurreReplicatedApplyContextState : ClientContextState {
    bool apply_schema_ready = false;
    bool internal_tables_ready = false;
};

// The registry keeps its own shared pointer to the state, so the returned reference stays valid
// after the temporary one is gone.
MurreReplicatedApplyContextState& ContextState(Connection& connection) {
    return *connection.context->registered_state->GetOrCreate<MurreReplicatedApplyContextState>(
        "murre_replicated_apply_state");
}

// One lock for the whole process: it serialises schema creation across connections and databases,
// and also guards the two database lists below. It is not recursive, so code that runs under it
// must not call a function that takes it again.
std::mutex& CreationMutex() {
    static std::mutex m;
    return m;
}

// Attached databases whose indexes a connection has bound since they were attached.
std::vector<weak_ptr<AttachedDatabase>>& BoundDatabases() {
    // Weak pointers, so that the list does not keep a detached database alive. Listed() drops the
    // expired ones.
    static std::vector<weak_ptr<AttachedDatabase>> bound;
    return bound;
}

// Attached databases whose request-ledger index a connection has checked since they were attached.
std::vector<weak_ptr<AttachedDatabase>>& CheckedLedgers() {
    static std::vector<weak_ptr<AttachedDatabase>> checked;
    return checked;
}

// The connection's default database. Callers handle a null result by doing the full work and
// recording nothing.
shared_ptr<AttachedDatabase> CurrentDatabase(Connection& connection) {
    auto& context = *connection.context;
    return DatabaseManager::Get(context).GetDatabase(DatabaseManager::GetDefaultDatabase(context));
}

// An in-memory database replays nothing: every index in it was bound when it was made.
bool ReplaysStorage(AttachedDatabase& database) {
    // The order of the tests matters: the storage manager is asked only when the catalog is
    // DuckDB's own. Another kind of catalog counts as replaying, so its indexes get bound.
    return !database.GetCatalog().IsDuckCatalog() || !database.GetStorageManager().InMemory();
}

// Under CreationMutex.
bool Listed(std::vector<weak_ptr<AttachedDatabase>>& bound, const shared_ptr<AttachedDatabase>& database) {
    // The loop does not stop at a match, because the same pass removes expired entries. A database
    // that was detached and attached again is a new object, so it is not found even if it reuses
    // the old address: the old weak pointer has expired.
    bool found = false;
    for (auto it = bound.begin(); it != bound.end();) {
        auto held = it->lock();
        if (!held) {
            it = bound.erase(it);
            continue;
        }
        if (held.get() == database.get()) found = true;
        ++it;
    }
    return found;
}

// State of the test hook that counts creations and can pause one of them. All fields are read and
// written under `lock`.
struct InitHold {
    std::mutex lock;
    // While false, passages are not counted at all.
    bool configured = false;
    std::string catalog;
    uint64_t hold_ms = 0;
    // One-shot: the first passage whose catalog matches clears it, and later ones run through.
    bool armed = false;
    // Raised by each new setting of the hold. A passage remembers the value it started under,
    // which tells it whether the counters are still its own.
    uint64_t generation = 0;
    // The counters start from zero with each generation; a finished passage moves one from active
    // to completed, while entered keeps the total.
    uint64_t entered = 0;
    uint64_t completed = 0;
    uint64_t active = 0;
    uint64_t max_active = 0;
};

InitHold& Hold() {
    static InitHold hold;
    return hold;
}

// Counts one creation while it runs; pauses it once when the hold names its catalog.
class HoldPassage {
   public:
    // The caller holds CreationMutex while it builds this object, so a pause here also holds up
    // creation on other connections. It also means that max_active stays at 1 as long as creations
    // really are serialised: a second connection waits at the mutex before it is counted.
    explicit HoldPassage(Connection& connection) {
        auto& hold = Hold();
        std::unique_lock<std::mutex> l(hold.lock);
        // `counted` stays false, so the destructor does nothing even if a hold is configured while
        // this creation runs.
        if (!hold.configured) return;
        counted = true;
        generation = hold.generation;
        hold.entered++;
        hold.active++;
        if (hold.active > hold.max_active) hold.max_active = hold.active;
        // The passage is counted by now, whether or not it will pause.
        if (!hold.armed || DatabaseManager::GetDefaultDatabase(*connection.context) != hold.catalog) return;
        // Cleared while the lock is still held, so two passages cannot both take the same pause.
        hold.armed = false;
        auto pause = hold.hold_ms;
        // The pause must run unlocked: its callback takes the same non-recursive lock, and a test
        // needs that lock to read the status or to arm again.
        l.unlock();
        // Arming again (a new generation) ends the pause.
        MurreTestHoldPause(std::chrono::milliseconds(pause), [this] {
            auto& current = Hold();
            std::lock_guard<std::mutex> guard(current.lock);
            return current.generation != generation;
        });
    }
    ~HoldPassage() {
        if (!counted) return;
        auto& hold = Hold();
        std::lock_guard<std::mutex> l(hold.lock);
        // The counters were reset since this passage entered, so it is not part of what they now
        // count.
        if (hold.generation != generation) return;
        if (hold.active) hold.active--;
        hold.completed++;
    }
    // A copy would count the same creation as completed twice.
    HoldPassage(const HoldPassage&) = delete;
    HoldPassage& operator=(const HoldPassage&) = delete;

   private:
    bool counted = false;
    uint64_t generation = 0;
};

// The catalog entry `name` of `type` in `schema` of the connection's current database, looked up
// in its transaction: what the statement's own IF [NOT] EXISTS would find. Inside a transaction of
// `context`.
optional_ptr<CatalogEntry> LookupEntry(ClientContext& context, const std::string& schema, const std::string& name,
                                       CatalogType type) {
    // Using the catalog transaction of `context` makes schema changes visible that the same
    // transaction has made but not committed.
    auto& catalog = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
    auto schema_entry = catalog.GetSchema(context, schema, OnEntryNotFound::RETURN_NULL);
    // A missing schema gives the same answer as a missing entry.
    if (!schema_entry) return nullptr;
    return schema_entry->LookupEntry(catalog.GetCatalogTransaction(context), EntryLookupInfo(type, name));
}

// LookupEntry for callers with no transaction open. If one is already active, the lookup joins it
// and sees its changes.
optional_ptr<CatalogEntry> FindEntry(Connection& c, const std::string& schema, const std::string& name,
                                     CatalogType type) {
    optional_ptr<CatalogEntry> found;
    c.context->RunFunctionInTransaction([&] { found = LookupEntry(*c.context, schema, name, type); });
    return found;
}

// The type is compared because DuckDB keeps tables and views under one set of names: a lookup for
// a table can return a view. In that case the answer is false, so the statement runs and the
// engine decides.
bool HasEntry(Connection& c, const std::string& schema, const std::string& name, CatalogType type) {
    auto entry = FindEntry(c, schema, name, type);
    return entry && entry->type == type;
}

// What a schema statement's IF [NOT] EXISTS tests, read once per statement text.
struct NoopTest {
    // NO_INDEX is the reverse of the others: its statement does nothing when the entry is absent.
    // NONE, the default, means that no form matched and the statement has to run.
    enum Kind { NONE, SCHEMA, TABLE, DEFAULT_TABLE, VIEW, INDEX, NO_INDEX, COLUMN } kind = NONE;
    std::string schema, name, column;
};

// The patterns are case-sensitive and expect single spaces. A statement spelled differently reads
// as NONE and is executed, which costs time but gives the same result through its own IF [NOT]
// EXISTS. For example, "DROP INDEX IF EXISTS s.i" reads as NO_INDEX with schema s and name i.
NoopTest ReadNoopTest(const std::string& sql) {
    static const std::regex create_schema(R"(^CREATE SCHEMA IF NOT EXISTS (\w+)$)");
    static const std::regex create_table(R"(^CREATE TABLE IF NOT EXISTS (\w+)\.(\w+)\()");
    // `\w+` takes neither a dot nor a quote. A qualified name therefore cannot match the
    // unqualified form below, and quoted names match neither.
    static const std::regex create_default_table(R"(^CREATE TABLE IF NOT EXISTS (\w+)\()");
    static const std::regex create_view(R"(^CREATE VIEW IF NOT EXISTS (\w+)\.(\w+) AS )");
    static const std::regex add_column(R"(^ALTER TABLE (\w+)\.(\w+) ADD COLUMN IF NOT EXISTS (\w+) )");
    static const std::regex create_index(R"(^CREATE INDEX IF NOT EXISTS (\w+) ON (\w+)\.\w+\()");
    static const std::regex drop_index(R"(^DROP INDEX IF EXISTS (\w+)\.(\w+)$)");
    std::smatch m;
    NoopTest test;
    if (std::regex_search(sql, m, create_schema)) {
        test = {NoopTest::SCHEMA, m[1], "", ""};
    } else if (std::regex_search(sql, m, create_table)) {
        test = {NoopTest::TABLE, m[1], m[2], ""};
    } else if (std::regex_search(sql, m, create_default_table)) {
        test = {NoopTest::DEFAULT_TABLE, "", m[1], ""};
    } else if (std::regex_search(sql, m, create_view)) {
        test = {NoopTest::VIEW, m[1], m[2], ""};
    } else if (std::regex_search(sql, m, drop_index)) {
        test = {NoopTest::NO_INDEX, m[1], m[2], ""};
    } else if (std::regex_search(sql, m, create_index)) {
        // The groups are swapped because the index name comes first in the text: "CREATE INDEX IF
        // NOT EXISTS i ON s.t(" gives m[1] = i and m[2] = s. The table name is matched but not
        // kept.
        test = {NoopTest::INDEX, m[2], m[1], ""};
    } else if (std::regex_search(sql, m, add_column)) {
        test = {NoopTest::COLUMN, m[1], m[2], m[3]};
    }
    return test;
}

// Saves running the patterns again for a statement that was seen before. The returned reference
// outlives the lock because entries are not erased, and an unordered_map keeps references to its
// elements valid when it grows.
const NoopTest& CachedNoopTest(const std::string& sql) {
    static std::mutex lock;
    static std::unordered_map<std::string, NoopTest> tests;
    std::lock_guard<std::mutex> l(lock);
    auto found = tests.find(sql);
    if (found == tests.end()) found = tests.emplace(sql, ReadNoopTest(sql)).first;
    return found->second;
}

// True for a schema statement of the forms above (schema-qualified names) whose IF [NOT] EXISTS
// would make it do nothing; every other statement runs.
bool SchemaStatementIsNoop(Connection& c, const std::string& sql) {
    const auto& test = CachedNoopTest(sql);
    switch (test.kind) {
        case NoopTest::SCHEMA: {
            bool exists = false;
            auto& context = *c.context;
            context.RunFunctionInTransaction([&] {
                auto& catalog = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
                exists = catalog.GetSchema(context, test.schema, OnEntryNotFound::RETURN_NULL) != nullptr;
            });
            return exists;
        }
        case NoopTest::TABLE:
            return HasEntry(c, test.schema, test.name, CatalogType::TABLE_ENTRY);
        case NoopTest::DEFAULT_TABLE: {
            auto& context = *c.context;
            // An unqualified name resolves through the search path, so the test has to look in the
            // schema where the engine would create the table.
            const auto schema = ClientData::Get(context).catalog_search_path->GetDefault().schema;
            return HasEntry(c, schema.empty() ? DEFAULT_SCHEMA : schema, test.name, CatalogType::TABLE_ENTRY);
        }
        case NoopTest::VIEW:
            return HasEntry(c, test.schema, test.name, CatalogType::VIEW_ENTRY);
        case NoopTest::INDEX:
            return HasEntry(c, test.schema, test.name, CatalogType::INDEX_ENTRY);
        case NoopTest::NO_INDEX:
            // Absence is what makes DROP INDEX IF EXISTS do nothing, hence the negation. A missing
            // schema counts as absence too.
            return !FindEntry(c, test.schema, test.name, CatalogType::INDEX_ENTRY);
        case NoopTest::COLUMN: {
            auto entry = FindEntry(c, test.schema, test.name, CatalogType::TABLE_ENTRY);
            // With no such table the statement is not a no-op: it runs, and the engine raises its
            // own error.
            if (!entry || entry->type != CatalogType::TABLE_ENTRY) return false;
            for (auto& column : entry->Cast<TableCatalogEntry>().GetColumns().Logical()) {
                // DuckDB compares column names without regard to case, so the test does the same.
                if (StringUtil::CIEquals(column.Name(), test.column)) return true;
            }
            return false;
        }
        case NoopTest::NONE:
            break;
    }
    return false;
}

// Statements without a test, such as the UPDATE, INSERT and DROP statements below, are executed
// each time they get here. Their callers guard them where that matters.
void RunSchemaStatement(Connection& c, const std::string& sql) {
    if (!SchemaStatementIsNoop(c, sql)) MurreExecuteReplicatedApplySql(c, sql);
}

// The schema comes first because the registry and revision tables are created inside it. An error
// throws out of the sequence, and the caller then leaves its ready flag unset.
void RunApplySchemaStatements(Connection& c) {
    RunSchemaStatement(c, "CREATE SCHEMA IF NOT EXISTS murre_internal");
    RunSchemaStatement(c, MurreSqlGroupMapTableDdl());
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table without this column
    // needs the ALTER. The ALTER has no IF NOT EXISTS of its own and would fail on a table that
    // has the column, which is why it is tested here.
    if (!MurreReplicatedApplyColumnExists(c, "main", "__murre_sql_group_map", "owner_group_id")) {
        RunSchemaStatement(c, "ALTER TABLE __murre_sql_group_map ADD COLUMN owner_group_id VARCHAR DEFAULT ''");
    }
    if (!MurreReplicatedApplyColumnExists(c, "main", "__murre_sql_group_map", "commit_index")) {
        RunSchemaStatement(c, "ALTER TABLE __murre_sql_group_map ADD COLUMN commit_index UBIGINT DEFAULT 0");
    }
    RunSchemaStatement(
        c,
        "CREATE TABLE IF NOT EXISTS murre_internal.catalog_group_registry(owner_group_id VARCHAR, catalog_group "
        "VARCHAR, desired_resident BOOLEAN DEFAULT true, residency_generation UBIGINT DEFAULT 0, first_applied_index "
        "UBIGINT DEFAULT 0, PRIMARY KEY(owner_group_id, catalog_group))");
    // Name and definition of the columns that an existing registry table may lack. They repeat the
    // definitions in the CREATE TABLE above and have to stay in step with them.
    const char* const registry_columns[][2] = {{"desired_resident", "BOOLEAN DEFAULT true"},
                                               {"residency_generation", "UBIGINT DEFAULT 0"},
                                               {"first_applied_index", "UBIGINT DEFAULT 0"}};
    for (auto& column : registry_columns) {
        if (!MurreReplicatedApplyColumnExists(c, "murre_internal", "catalog_group_registry", column[0])) {
            RunSchemaStatement(c, std::string("ALTER TABLE murre_internal.catalog_group_registry ADD COLUMN ") +
                                      column[0] + " " + column[1]);
        }
    }
    // Created after the registry, because the backfill below counts registry rows.
    RunSchemaStatement(
        c,
        "CREATE TABLE IF NOT EXISTS murre_internal.runtime_reconcile_revision(group_id VARCHAR PRIMARY KEY, revision "
        "UBIGINT NOT NULL, resident_catalog_group_count UBIGINT NOT NULL DEFAULT 0)");
    // A table just made by the statement above already has the column, so this whole block is
    // skipped for it.
    if (!MurreReplicatedApplyColumnExists(c, "murre_internal", "runtime_reconcile_revision",
                                          "resident_catalog_group_count")) {
        // The engine adds no column with a constraint: the column comes without NOT NULL, gets its
        // values, then takes the constraint.
        RunSchemaStatement(c,
                           "ALTER TABLE murre_internal.runtime_reconcile_revision ADD COLUMN "
                           "resident_catalog_group_count UBIGINT DEFAULT 0");
        // Gives each owner in the registry a row. An owner with three registry rows, two of them
        // desired, gets revision 0 and count 2. An owner that already has a row keeps its
        // revision, and its count is set by the UPDATE that follows.
        RunSchemaStatement(
            c,
            "INSERT INTO murre_internal.runtime_reconcile_revision(group_id, revision, resident_catalog_group_count) "
            "SELECT owner_group_id, 0, count(*) FILTER (WHERE desired_resident) FROM "
            "murre_internal.catalog_group_registry GROUP BY owner_group_id ON CONFLICT(group_id) DO NOTHING");
        // Fills the rows that were there before the INSERT. count(*) gives 0, not NULL, for a
        // group without registry rows, so no NULL is left to make SET NOT NULL fail.
        RunSchemaStatement(
            c,
            "UPDATE murre_internal.runtime_reconcile_revision AS revisions SET resident_catalog_group_count = (SELECT "
            "count(*) FROM murre_internal.catalog_group_registry AS registry WHERE registry.owner_group_id = "
            "revisions.group_id AND registry.desired_resident)");
        RunSchemaStatement(c,
                           "ALTER TABLE murre_internal.runtime_reconcile_revision ALTER COLUMN "
                           "resident_catalog_group_count SET NOT NULL");
    }
}

// Unlike MurreExecuteReplicatedApplySql, it hands the rows back and names the ledger check in its
// error.
unique_ptr<MaterializedQueryResult> LedgerCheck(Connection& c, const std::string& sql) {
    auto result = c.Query(sql);
    if (!result || result->HasError())
        throw InvalidInputException("replicated apply request ledger check failed: %s",
                                    result ? result->GetError() : std::string("no result"));
    return result;
}

// The committed statistics of the ledger, read outside any transaction that has written (its own
// rows are not in them): whether it holds no row at all, and whether no row can lack its lookup key.
struct LedgerStatistics {
    // Stays false when the table or its key column is missing, or when the transaction has already
    // written. The other two fields are then false as well, so the caller runs the backfill and
    // the check.
    bool known = false;
    bool empty = false;
    bool every_key_set = false;
};

LedgerStatistics ReadLedgerStatistics(Connection& c) {
    LedgerStatistics read;
    auto& context = *c.context;
    context.RunFunctionInTransaction([&] {
        auto entry = LookupEntry(context, "murre_internal", "result_cache", CatalogType::TABLE_ENTRY);
        if (!entry || entry->type != CatalogType::TABLE_ENTRY) return;
        auto& table = entry->Cast<TableCatalogEntry>();
        // Both the storage and the statistics read below need a table of DuckDB's own kind that
        // has the key column.
        if (!table.IsDuckTable() || !table.ColumnExists("request_lookup_key")) return;
        if (DuckTransaction::Get(context, table.ParentCatalog()).ChangesMade()) return;
        read.known = true;
        read.empty = table.GetStorage().GetTotalRows() == 0;
        auto& column = table.GetColumn("request_lookup_key");
        // Statistics are bounds and can be wider than the rows they describe. A doubtful answer
        // therefore leaves every_key_set false, which only means that the backfill is run.
        auto stats = table.GetStatistics(context, column.Logical().index);
        // The smallest key's first bytes: empty when a row may hold '' (or the bounds are unknown).
        read.every_key_set = stats && stats->GetType().id() == LogicalTypeId::VARCHAR && !stats->CanHaveNull() &&
                             !StringStats::Min(*stats).empty();
    });
    return read;
}

// Takes the newest lookup key as a sample and compares two counts made for it. Equal counts leave
// the index alone, different ones rebuild it.
void RepairRequestLookupIndex(Connection& c) {
    auto newest = LedgerCheck(c, MurreNewestRequestLookupKeySql());
    // Without a key there is nothing to compare.
    if (newest->RowCount() == 0) return;
    auto counts = LedgerCheck(c, MurreRequestLookupIndexCheckSql(newest->GetValue(0, 0).ToString()));
    // GetValue takes the column first and then the row, so this compares the two columns of the
    // first row.
    if (counts->GetValue(0, 0) == counts->GetValue(1, 0)) return;
    // A rebuild cut short leaves no index; the schema statements of the next open make it again.
    for (auto& sql : MurreRequestLookupIndexRebuildStatements()) MurreExecuteReplicatedApplySql(c, sql);
}

// Needs the murre_internal schema, so RunApplySchemaStatements must have run before. Later
// statements depend on earlier ones: the ledger table must exist before rows are copied into it
// and before the view over it is made.
void RunInternalTableStatements(Connection& c) {
    RunSchemaStatement(c, MurreMembershipIntentTableDdl());
    RunSchemaStatement(
        c,
        "CREATE TABLE IF NOT EXISTS murre_internal.multiraft_txn(txn_id VARCHAR, coordinator_group_id VARCHAR, "
        "participant_group_id VARCHAR, participant_group_ids VARCHAR, participant_payload_type VARCHAR, "
        "participant_payload_hex VARCHAR, prepared BOOLEAN, outcome VARCHAR, applied BOOLEAN, abort_visible BOOLEAN, "
        "PRIMARY KEY(txn_id, participant_group_id))");
    // Read when the backfill comes, after the statements that make the table: the backfill adds no
    // row, so they still tell an empty ledger afterwards.
    const auto backfill = MurreRequestLookupKeyBackfillSql();
    LedgerStatistics statistics;
    for (auto& sql : MurreDurableRequestLedgerSchemaStatements()) {
        // The backfill is recognised by its exact text, so the list must contain the same string
        // that MurreRequestLookupKeyBackfillSql returns.
        if (sql == backfill) {
            statistics = ReadLedgerStatistics(c);
            // No row lacks a key, so the backfill would change nothing.
            if (statistics.every_key_set) continue;
        }
        RunSchemaStatement(c, sql);
    }
    // What the check guards against comes from storage; once the attached database has passed it,
    // the engine keeps the index and the rows together.
    auto database = CurrentDatabase(c);
    // A null database cannot be listed, so in that case the check is made on each run.
    if (!database || !Listed(CheckedLedgers(), database)) {
        // A ledger known to be empty has no rows that the index could disagree with. Unknown
        // statistics lead to the check.
        if (!statistics.known || !statistics.empty) RepairRequestLookupIndex(c);
        // A repair inside a transaction may still be rolled back.
        if (database && !c.context->transaction.HasActiveTransaction())
            CheckedLedgers().push_back(weak_ptr<AttachedDatabase>(database));
    }
    RunSchemaStatement(c,
                       "CREATE TABLE IF NOT EXISTS murre_internal.raft_applied_state(group_id VARCHAR, "
                       "applied_index UBIGINT, applied_term UBIGINT)");
    for (auto& sql : MurreDedupWatermarkSchemaStatements()) RunSchemaStatement(c, sql);
    RunSchemaStatement(
        c,
        "CREATE TABLE IF NOT EXISTS murre_internal.catalog_group_identities(group_id VARCHAR, catalog_id VARCHAR, "
        "tenant_id VARCHAR, first_applied_index UBIGINT, last_seen_applied_index UBIGINT)");
    RunSchemaStatement(
        c,
        "CREATE TABLE IF NOT EXISTS murre_internal.catalog_scope_bindings(catalog_id VARCHAR PRIMARY KEY, tenant_id "
        "VARCHAR NOT NULL, catalog_group VARCHAR NOT NULL, group_id VARCHAR NOT NULL, first_applied_index UBIGINT NOT "
        "NULL)");
    RunSchemaStatement(
        c,
        "CREATE TABLE IF NOT EXISTS murre_internal.topic_frontiers(catalog_id VARCHAR NOT NULL, topic_id UBIGINT NOT "
        "NULL, pipeline UTINYINT NOT NULL, group_id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, catalog_group "
        "VARCHAR NOT NULL, cold_boundary UBIGINT NOT NULL, sequence_high_watermark UBIGINT NOT NULL, PRIMARY "
        "KEY(catalog_id, topic_id, pipeline))");
    // The view created near the end has this same name, and a table holding the name would block
    // it. The test is true for real tables only, so that view is not dropped on a later run.
    if (MurreReplicatedInternalTableExists(c, "applied_requests")) {
        RunSchemaStatement(c, "DROP TABLE murre_internal.applied_requests");
    }
    // Moves the rows of this table into result_cache and then drops it, so a later run finds no
    // table and skips the copy.
    if (MurreReplicatedInternalTableExists(c, "multiraft_dml_requests")) {
        // The copy below selects applied_index, so the column must exist first.
        RunSchemaStatement(c,
                           "ALTER TABLE murre_internal.multiraft_dml_requests ADD COLUMN IF NOT EXISTS "
                           "applied_index UBIGINT DEFAULT 0");
        // Group g1, request r7, payload type dml and payload hex ab give the lookup key
        // "2:g10:0:r7" and the payload identity "3:dmlab". The group length is counted in bytes,
        // the type length in characters. Both expressions occur twice, in the SELECT and in NOT
        // EXISTS, and must stay alike: otherwise a row already in the ledger is not recognised and
        // is copied again.
        RunSchemaStatement(
            c,
            "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
            "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) SELECT "
            "raft_group_id, '', '', request_id, 0, applied_index, 0, CASE WHEN applied THEN 'ok' ELSE "
            "'precondition_failed' END, rejection_reason, length(payload_type)::VARCHAR || ':' || payload_type || "
            "payload_hex, octet_length(encode(raft_group_id))::VARCHAR || ':' || raft_group_id || '0:0:' || request_id "
            "FROM murre_internal.multiraft_dml_requests legacy WHERE NOT EXISTS (SELECT 1 FROM "
            "murre_internal.result_cache current WHERE current.request_lookup_key = "
            "octet_length(encode(legacy.raft_group_id))::VARCHAR || ':' || legacy.raft_group_id || '0:0:' || "
            "legacy.request_id AND current.group_id = legacy.raft_group_id AND current.request_id = legacy.request_id "
            "AND current.payload_identity = length(legacy.payload_type)::VARCHAR || ':' || legacy.payload_type || "
            "legacy.payload_hex)");
        // Dropped only after the copy has succeeded, since a failed INSERT throws before this
        // line.
        RunSchemaStatement(c, "DROP TABLE murre_internal.multiraft_dml_requests");
    }
    // Comes after the ledger table it reads from and after the DROP that frees its name.
    RunSchemaStatement(
        c,
        "CREATE VIEW IF NOT EXISTS murre_internal.applied_requests AS SELECT group_id, catalog_id, tenant_id, "
        "request_id, entry_hash, applied_index, applied_term FROM murre_internal.result_cache WHERE payload_identity "
        "= '' AND outcome_code <> 'request_identity_conflict'");
    RunSchemaStatement(c, MurreDmlRequestsViewStatement());
}

// Lets the callers build a message even when there is no result object to ask.
std::string ErrorText(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

}  // namespace

// Throws on the first error, so a caller running several statements stops at the one that failed.
// Any rows the statement returns are discarded.
void MurreExecuteReplicatedApplySql(Connection& connection, const std::string& sql) {
    auto result = connection.Query(sql);
    if (!result || result->HasError()) {
        throw InvalidInputException("typed mutation apply failed: %s", ErrorText(result.get()));
    }
}

// Reads the catalog directly instead of running a query, and takes all its facts in one
// transaction so that they agree. A missing schema or table leaves the probe as it was
// constructed.
MurreReplicatedApplyTableProbe ReplicatedApplyTable(Connection& connection, const std::string& schema,
                                                    const std::string& table, bool want_column_names) {
    MurreReplicatedApplyTableProbe probe;
    auto& context = *connection.context;
    context.RunFunctionInTransaction([&] {
        auto& catalog = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
        auto schema_entry = catalog.GetSchema(context, schema, OnEntryNotFound::RETURN_NULL);
        if (!schema_entry) return;
        auto entry = schema_entry->LookupEntry(catalog.GetCatalogTransaction(context),
                                               EntryLookupInfo(CatalogType::TABLE_ENTRY, table));
        // A view can come back under the table lookup and does not count as a table here.
        if (!entry || entry->type != CatalogType::TABLE_ENTRY) return;
        auto& table_entry = entry->Cast<TableCatalogEntry>();
        probe.exists = true;
        probe.column_count = table_entry.GetColumns().LogicalColumnCount();
        probe.has_constraints = !table_entry.GetConstraints().empty();
        // Copying the names is left to callers that ask for them; a plain existence test does
        // without.
        if (want_column_names) {
            for (auto& column : table_entry.GetColumns().Logical()) probe.column_names.push_back(column.Name());
        }
    });
    return probe;
}

bool ReplicatedApplySchemaExists(Connection& connection, const std::string& schema) {
    bool exists = false;
    auto& context = *connection.context;
    context.RunFunctionInTransaction([&] {
        auto& catalog = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
        exists = catalog.GetSchema(context, schema, OnEntryNotFound::RETURN_NULL) != nullptr;
    });
    return exists;
}

bool MurreReplicatedInternalTableExists(Connection& connection, const std::string& table) {
    return ReplicatedApplyTable(connection, "murre_internal", table, false).exists;
}

// A missing table also gives false, so an ALTER based on this answer needs the table to have been
// created first, as the schema statements above do.
bool MurreReplicatedApplyColumnExists(Connection& connection, const std::string& schema, const std::string& table,
                                      const std::string& column) {
    auto probe = ReplicatedApplyTable(connection, schema, table, true);
    for (auto& name : probe.column_names) {
        if (StringUtil::CIEquals(name, column)) return true;
    }
    return false;
}

// The primary key leaves out owner_group_id, so a table key has one row within its tenant and
// catalog, whichever group owns it. The name is unqualified and thus lands in the default schema.
// Keep the opening words and the "(" right after the name as they are: ReadNoopTest matches them.
std::string MurreSqlGroupMapTableDdl() {
    return "CREATE TABLE IF NOT EXISTS __murre_sql_group_map(owner_group_id VARCHAR NOT NULL, tenant_id VARCHAR NOT "
           "NULL, catalog_id VARCHAR NOT NULL, table_key VARCHAR NOT NULL, mode UTINYINT NOT NULL, group_name VARCHAR, "
           "shard_key VARCHAR, initial_groups UINTEGER NOT NULL, shard_epoch UBIGINT NOT NULL, commit_index UBIGINT "
           "NOT NULL, PRIMARY KEY(tenant_id, catalog_id, table_key))";
}

// Holds at most one row per owner group. It lives in murre_internal, so that schema must exist
// before this statement runs.
std::string MurreMembershipIntentTableDdl() {
    return "CREATE TABLE IF NOT EXISTS murre_internal.cluster_membership_intent(owner_group_id VARCHAR PRIMARY KEY, "
           "generation UBIGINT, active BOOLEAN, intent_payload BLOB)";
}

// Returns true only from the call that ran the statements, and false when this connection was
// already set up, including through MurreEnsureReplicatedInternalTables.
bool MurreEnsureReplicatedApplySchema(Connection& connection) {
    auto& state = ContextState(connection);
    if (state.apply_schema_ready) return false;
    std::lock_guard<std::mutex> l(CreationMutex());
    // Tested again because the setup may have finished while this call waited for the mutex.
    if (state.apply_schema_ready) return false;
    RunApplySchemaStatements(connection);
    state.apply_schema_ready = true;
    return true;
}

// Tables of the current database with an index or a primary-key, unique or foreign-key
// constraint, read from the schemas duckdb_indexes() and duckdb_constraints() walk, with the schema
// names they show.
std::vector<std::pair<std::string, std::string>> IndexedTables(Connection& connection) {
    // A set, because a table can qualify more than once: one with a primary key and two indexes is
    // listed a single time. It also gives the tables a fixed order.
    std::set<std::pair<std::string, std::string>> tables;
    auto& context = *connection.context;
    context.RunFunctionInTransaction([&] {
        auto& current = Catalog::GetCatalog(context, DatabaseManager::GetDefaultDatabase(context));
        for (auto& reference : Catalog::GetAllSchemas(context)) {
            auto& schema = reference.get();
            // The list covers the schemas of other attached databases too, and only the current
            // one is to be bound.
            if (&schema.catalog != &current) continue;
            const auto name = TenantIsolation::StripPrefixForDisplay(context, schema.name);
            schema.Scan(context, CatalogType::INDEX_ENTRY, [&](CatalogEntry& entry) {
                tables.emplace(name, entry.Cast<IndexCatalogEntry>().GetTableName());
            });
            schema.Scan(context, CatalogType::TABLE_ENTRY, [&](CatalogEntry& entry) {
                // The scan over tables also returns views, which have no constraints to read.
                if (entry.type != CatalogType::TABLE_ENTRY) return;
                for (auto& constraint : entry.Cast<TableCatalogEntry>().GetConstraints()) {
                    // DuckDB represents a primary key as a UNIQUE constraint, so it is covered
                    // here. The indexes behind such constraints have no catalog entry of their
                    // own, and the index scan above would miss them.
                    if (constraint->type == ConstraintType::UNIQUE || constraint->type == ConstraintType::FOREIGN_KEY) {
                        tables.emplace(name, entry.name);
                        break;
                    }
                }
            });
        }
    });
    return {tables.begin(), tables.end()};
}

// Stops at the first table that fails, so returning normally means that the statement succeeded
// for each listed table.
void MurreBindDatabaseIndexes(Connection& connection) {
    std::vector<std::pair<std::string, std::string>> tables;
    try {
        tables = IndexedTables(connection);
    } catch (const std::exception& e) {
        // Rethrown as the same exception type that the other failures here use.
        throw InvalidInputException("replicated apply index listing failed: %s", ErrorData(e).Message());
    }
    for (auto& entry : tables) {
        // Quoting keeps a name with spaces, capitals or keywords usable in the statement.
        auto table = StringUtil::Format("%s.%s", SQLIdentifier(entry.first), SQLIdentifier(entry.second));
        // A delete binds the table's indexes, which applies the rows the log replay left buffered.
        auto bound = connection.Query("DELETE FROM " + table + " WHERE false");
        if (!bound || bound->HasError()) {
            throw InvalidInputException("replicated apply could not bind the indexes of %s: %s", table,
                                        ErrorText(bound.get()));
        }
    }
}

// Works in a fixed order: bind the indexes, then the apply schema, then the internal tables.
// Binding comes first so that rows left over from replay are in the indexes before any statement
// below reads or changes the tables.
void MurreEnsureReplicatedInternalTables(Connection& connection) {
    auto& state = ContextState(connection);
    if (state.internal_tables_ready) return;
    std::lock_guard<std::mutex> l(CreationMutex());
    if (state.internal_tables_ready) return;
    // Built after the second test, so that only calls doing real work are counted. Being declared
    // after the lock guard, it is destroyed first and leaves the count while the mutex is still
    // held.
    HoldPassage passage(connection);
    // Binding applies what replay left buffered; bound indexes stay bound while the database is
    // attached, and indexes made later are bound when made.
    auto database = CurrentDatabase(connection);
    // An in-memory DuckDB database skips the binding altogether. Without a database to look up,
    // the binding is done.
    if (!database || (ReplaysStorage(*database) && !Listed(BoundDatabases(), database))) {
        MurreBindDatabaseIndexes(connection);
        // Recorded after the binding has returned, so a failure leaves the database unlisted and
        // the next call binds again.
        if (database) BoundDatabases().push_back(weak_ptr<AttachedDatabase>(database));
    }
    // Calls the statements directly, because MurreEnsureReplicatedApplySchema would lock the
    // CreationMutex already held here.
    if (!state.apply_schema_ready) {
        RunApplySchemaStatements(connection);
        state.apply_schema_ready = true;
    }
    RunInternalTableStatements(connection);
    state.internal_tables_ready = true;
}

// A group without a row starts at revision 1, with the resident count at its default of 0. An
// existing row goes up by one, say from 4 to 5, and keeps its count.
void MurreAdvanceRuntimeReconcileRevision(Connection& connection, const std::string& group_id) {
    auto result =
        connection.Query("INSERT INTO murre_internal.runtime_reconcile_revision(group_id, revision) VALUES (" +
                         MurreSqlQuoteLiteral(group_id) +
                         ", 1) ON CONFLICT(group_id) DO UPDATE SET revision = runtime_reconcile_revision.revision + 1");
    if (!result || result->HasError()) {
        throw InvalidInputException("runtime reconcile revision advance failed: %s", ErrorText(result.get()));
    }
}

// The group must already have a row; a missing one is an error and is not read as 0.
uint64_t MurreReadResidentCatalogGroupCount(Connection& connection, const std::string& group_id) {
    auto result = connection.Query(
        "SELECT resident_catalog_group_count FROM murre_internal.runtime_reconcile_revision WHERE group_id = " +
        MurreSqlQuoteLiteral(group_id));
    if (!result || result->HasError()) {
        throw InvalidInputException("resident catalog-group count read failed: %s", ErrorText(result.get()));
    }
    auto chunk = result->Fetch();
    // group_id is the primary key, so the size is 1 or there is no row.
    if (!chunk || chunk->size() != 1) throw InvalidInputException("resident catalog-group count is missing");
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

// Changes the count only if it still equals `expected`, then reads it back to learn the outcome.
// With expected 3 and desired 4, a stored 3 becomes 4 and passes. A stored 5 matches no row, reads
// back as 5 and throws. A count that is already 4 passes as well.
void MurreCompareAndSetResidentCatalogGroupCount(Connection& connection, const std::string& group_id, uint64_t expected,
                                                 uint64_t desired) {
    auto result =
        connection.Query("UPDATE murre_internal.runtime_reconcile_revision SET resident_catalog_group_count = " +
                         std::to_string(desired) + " WHERE group_id = " + MurreSqlQuoteLiteral(group_id) +
                         " AND resident_catalog_group_count = " + std::to_string(expected));
    if (!result || result->HasError()) {
        throw InvalidInputException("resident catalog-group count update failed: %s", ErrorText(result.get()));
    }
    // The UPDATE reports no error when it matches no row, so the value itself has to be checked. A
    // missing row throws inside the read.
    if (MurreReadResidentCatalogGroupCount(connection, group_id) != desired) {
        throw InvalidInputException("resident catalog-group count changed outside replicated apply");
    }
}

// The same group id gives the same name each time, and the name has a fixed length of 12 + 16 = 28
// characters. A hash of 0xab would give murre_group_00000000000000ab.
std::string MurrePhysicalCatalogNameForGroup(const std::string& group_id) {
    // Sixteen hex digits and the terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016" PRIx64, qm::fnv1a64(group_id));
    return "murre_group_" + std::string(hex);
}

// Sets the hold anew and resets its counters. The new generation ends a pause in progress and
// keeps older passages out of the new counts. An empty group id switches counting off; a hold of 0
// ms with a group id counts creations without pausing any.
std::string MurreSetReplicatedInternalTableInitHoldForTesting(const std::string& group_id, uint64_t hold_ms) {
    auto& hold = Hold();
    std::lock_guard<std::mutex> l(hold.lock);
    hold.generation++;
    hold.catalog = group_id.empty() ? std::string() : MurrePhysicalCatalogNameForGroup(group_id);
    hold.hold_ms = hold_ms;
    hold.entered = hold.completed = hold.active = hold.max_active = 0;
    hold.armed = hold_ms != 0 && !group_id.empty();
    hold.configured = !group_id.empty();
    return StringUtil::Format("group=%s,catalog=%s,hold_ms=%llu,armed=%s,generation=%llu", group_id, hold.catalog,
                              static_cast<unsigned long long>(hold.hold_ms), hold.armed ? "true" : "false",
                              static_cast<unsigned long long>(hold.generation));
}

// Everything is formatted under the lock, so the numbers belong to one moment and one generation.
// A paused creation does not block this call, since it waits without holding the lock.
std::string MurreReplicatedInternalTableInitHoldStatusForTesting() {
    auto& hold = Hold();
    std::lock_guard<std::mutex> l(hold.lock);
    return StringUtil::Format(
        "catalog=%s,hold_ms=%llu,armed=%s,generation=%llu,entered=%llu,completed=%llu,active=%llu,max_active=%llu",
        hold.catalog, static_cast<unsigned long long>(hold.hold_ms), hold.armed ? "true" : "false",
        static_cast<unsigned long long>(hold.generation), static_cast<unsigned long long>(hold.entered),
        static_cast<unsigned long long>(hold.completed), static_cast<unsigned long long>(hold.active),
        static_cast<unsigned long long>(hold.max_active));
}

}  // namespace duckdb
