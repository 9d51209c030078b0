// The SQL helpers, identities, freshness and export checks on in-memory and file databases:
// the edge lists as (setup -> result or text) rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/group_dump.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace {

using namespace duckdb;
using snapshot_test::Exec;
using snapshot_test::RefusalOf;
using snapshot_test::ScratchDir;

// The result is not quoted. Callers append a schema name such as main and put the double quotes
// around the whole themselves.
std::string Prefix(const std::string& catalog, const std::string& tenant) {
    return MurreSnapshotScopeSchemaPrefix(catalog, tenant);
}

// Gives each test its own database file and one open connection. The members are destroyed in
// reverse order of declaration, so the connection and the database close before the scratch
// directory is removed; keep dir first.
class TargetChecks : public ::testing::Test {
   protected:
    ScratchDir dir;
    std::unique_ptr<DuckDB> db;
    std::unique_ptr<Connection> c;
    void SetUp() override {
        // DuckDB names the catalog after the file's stem, so this database is t.
        // CatalogCountsSeeWhatTheListingSees relies on that name to switch back with USE.
        db = std::make_unique<DuckDB>(dir / "t.db");
        c = std::make_unique<Connection>(*db);
    }
    // Makes a group look used: an applied index, one recorded catalog/tenant pair, and that pair's
    // scope schema holding table t with one row. The arguments are pasted into the SQL without
    // escaping, so they must hold no quotes. A failing statement marks the test failed, but its
    // ASSERT leaves Exec alone and the later statements still run.
    void Group(const std::string& group, const std::string& catalog, const std::string& tenant, std::uint64_t index) {
        MurreEnsureReplicatedInternalTables(*c);
        // The term is fixed at 2. ExportChecksAndStamps expects it in the manifest when the caller
        // names no term and takes the recorded index.
        MurreRecordReplicatedAppliedIndex(*c, group, index, 2);
        Exec(*c, "INSERT INTO murre_internal.catalog_group_identities VALUES ('" + group + "', '" + catalog + "', '" +
                     tenant + "', 1, 1)");
        Exec(*c, "CREATE SCHEMA IF NOT EXISTS \"" + Prefix(catalog, tenant) + "main\"");
        Exec(*c, "CREATE TABLE IF NOT EXISTS \"" + Prefix(catalog, tenant) + "main\".t(a INT)");
        Exec(*c, "INSERT INTO \"" + Prefix(catalog, tenant) + "main\".t VALUES (1)");
    }
};

// Pins the exact results and refusal texts of the small helpers. The label a caller passes becomes
// the start of the refusal, as in "two rows" below.
TEST_F(TargetChecks, SqlHelpers) {
    EXPECT_EQ(MurreQuoteSqlIdentifier(""), "\"\"");
    // An inner quote is doubled and the whole is then wrapped, so one character turns into four.
    EXPECT_EQ(MurreQuoteSqlIdentifier("\""), "\"\"\"\"");
    EXPECT_EQ(MurreQuoteSqlIdentifier("main"), "\"main\"");
    EXPECT_EQ(MurreSqlStringLiteral("it's"), "'it''s'");
    EXPECT_EQ(MurreQueryScalarUBigint(*c, "SELECT 7::UBIGINT", "seven"), 7u);
    // Two rows are refused with the same text as a missing row: the helper wants a single value
    // and does not pick the first.
    EXPECT_EQ(RefusalOf([&] { MurreQueryScalarUBigint(*c, "SELECT * FROM range(2)", "two rows"); }),
              "two rows returned no row");
    // rfind with position 0 tests the start of the text alone. What follows the label is DuckDB's
    // own message and is left open here.
    EXPECT_EQ(RefusalOf([&] { MurreExecuteOrThrow(*c, "SELECT nope", "step"); }).rfind("step failed: ", 0), 0u);
    // The last argument is the column count the caller expects. NULL arrives as an empty string,
    // so the caller cannot tell the two apart.
    auto rows = MurreQuerySnapshotTextRows(*c, "SELECT NULL::VARCHAR, 'x'", "rows", 2);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"", "x"}));
    EXPECT_EQ(RefusalOf([&] { MurreQuerySnapshotTextRows(*c, "SELECT 1, 2", "cols", 1); }),
              "cols returned an unexpected column count");
    // A newline ends a line: the blank line in the middle is kept, while the final newline adds no
    // empty entry. The next check gives the same kind of result without a final newline.
    EXPECT_EQ(MurreSplitSnapshotSqlLines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(MurreSplitSnapshotSqlLines("a\nb"), (std::vector<std::string>{"a", "b"}));
    // Here the marker stands for both catalog and tenant. In the next check it fills the catalog
    // alone, and the pair does not count as group scoped.
    EXPECT_TRUE(MurreIsGroupSnapshotScope("__murre_group_scope__", "__murre_group_scope__"));
    EXPECT_FALSE(MurreIsGroupScopedSnapshotIdentity("__murre_group_scope__", "t"));
    // The lease binds an exact alias only.
    Exec(*c, "ATTACH ':memory:' AS Cat1");
    // DuckDB's own name lookup ignores case and would take cat1 for Cat1, so this refusal shows
    // that the lease compares the spelling itself.
    EXPECT_EQ(RefusalOf([&] { MurreBindSnapshotCatalogReadLease(*c, "cat1"); }),
              "DuckDB snapshot catalog 'cat1' is not attached");
    EXPECT_TRUE(MurreBindSnapshotCatalogReadLease(*c, ""));
    // RefusalOf returns an empty text when nothing was thrown, so this checks that the load
    // succeeds.
    EXPECT_EQ(RefusalOf([&] { MurreLoadPinnedParquetExtension(*c); }), "");
}

// First builds up things that must not count as use, then adds one thing at a time that must. All
// rows work on the same database, so each undo has to remove everything its setup added.
TEST_F(TargetChecks, Freshness) {
    EXPECT_TRUE(MurreSnapshotTargetIsFresh(*c));
    // The internal tables may exist as long as they hold no telling rows. Rows in murre_local and
    // tables of an attached database do not count either, which the second freshness check proves
    // for all of them together.
    MurreEnsureReplicatedInternalTables(*c);
    Exec(*c, "CREATE SCHEMA murre_local");
    Exec(*c, "CREATE TABLE murre_local.x(a INT)");
    Exec(*c, "INSERT INTO murre_local.x VALUES (1)");
    Exec(*c, "ATTACH ':memory:' AS other");
    Exec(*c, "CREATE TABLE other.main.busy(a INT)");
    EXPECT_TRUE(MurreSnapshotTargetIsFresh(*c));
    // The internal tables and the group map count through their rows, but a table in main counts
    // by existing, even when empty.
    struct Case {
        const char* name;
        const char* setup;
        const char* undo;
    } cases[] = {
        {"a topic frontier", "INSERT INTO murre_internal.topic_frontiers VALUES ('c', 1, 1, 'g', 't', 'cg', 0, 0)",
         "DELETE FROM murre_internal.topic_frontiers"},
        {"an empty table in main", "CREATE TABLE main.empty(a INT)", "DROP TABLE main.empty"},
        {"a map row", "INSERT INTO __murre_sql_group_map VALUES ('g', 't', 'c', 'k', 1, 'g', '', 1, 1, 1)",
         "DELETE FROM __murre_sql_group_map"},
        {"an applied index", "INSERT INTO murre_internal.raft_applied_state VALUES ('g', 1, 1)",
         "DELETE FROM murre_internal.raft_applied_state"},
    };
    for (auto& row : cases) {
        Exec(*c, row.setup);
        EXPECT_FALSE(MurreSnapshotTargetIsFresh(*c)) << row.name;
        // The throwing form must agree with the yes/no form on the same state.
        EXPECT_EQ(RefusalOf([&] { MurreRequireFreshInstallTarget(*c); }),
                  "DuckDB snapshot install target is not fresh");
        Exec(*c, row.undo);
        // Being fresh again shows that this setup alone caused the refusal, and gives the next row
        // a clean start.
        EXPECT_TRUE(MurreSnapshotTargetIsFresh(*c)) << row.name;
    }
}

// The existence checks read the catalog: they must see what duckdb_tables() (base tables) and
// information_schema.tables (views too) list for the current database, in the caller's
// transaction.
TEST_F(TargetChecks, ExistenceChecksSeeWhatTheListingsSee) {
    // The schema is made by hand, since the checks need nothing in it but the names below.
    Exec(*c, "CREATE SCHEMA murre_internal");
    Exec(*c, "CREATE TABLE murre_internal.base(a INT)");
    Exec(*c, "CREATE VIEW murre_internal.shown AS SELECT 1 AS a");
    // A quote in the name breaks a lookup that pastes the name into SQL text unescaped.
    Exec(*c, "CREATE TABLE murre_internal.\"it's\"(a INT)");
    Exec(*c, "ATTACH ':memory:' AS other");
    Exec(*c, "CREATE SCHEMA other.murre_internal");
    Exec(*c, "CREATE TABLE other.murre_internal.elsewhere(a INT)");
    // A second connection to the same database keeps a transaction open, so its table exists but
    // must stay invisible to c.
    Connection peer(*db);
    Exec(peer, "BEGIN TRANSACTION");
    Exec(peer, "CREATE TABLE murre_internal.uncommitted(a INT)");
    // The table mine is also uncommitted, but it belongs to the transaction the checks run in, so
    // it must be found.
    Exec(*c, "BEGIN TRANSACTION");
    Exec(*c, "CREATE TABLE murre_internal.mine(a INT)");
    // table_exists is about base tables and relation_exists also takes views, so the two differ
    // for shown alone.
    struct Case {
        const char* table;
        bool table_exists;
        bool relation_exists;
    } cases[] = {
        {"base", true, true},          {"shown", false, true}, {"it's", true, true},      {"elsewhere", false, false},
        {"uncommitted", false, false}, {"mine", true, true},   {"missing", false, false},
    };
    for (auto& row : cases) {
        EXPECT_EQ(MurreSnapshotInternalTableExists(*c, row.table), row.table_exists) << row.table;
        EXPECT_EQ(MurreSnapshotInternalRelationExists(*c, row.table), row.relation_exists) << row.table;
        EXPECT_EQ(MurreGroupSnapshotIdentityTableExists(*c, row.table), row.relation_exists) << row.table;
        // Asks DuckDB's listing the same question in the same transaction, so the expected column
        // is held against the real catalog too. The name is a bound parameter, which lets it's
        // through without escaping.
        const auto listed = MurreQuerySnapshotCount(
            *c,
            "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_schema = 'murre_internal' AND "
            "table_catalog = current_database() AND table_name = ?",
            "listing", {Value(row.table)});
        EXPECT_EQ(listed != 0, row.relation_exists) << row.table;
    }
    Exec(*c, "ROLLBACK");
    Exec(peer, "ROLLBACK");
    // The answer must follow the rollback: a result remembered from inside the transaction would
    // still say true.
    EXPECT_FALSE(MurreSnapshotInternalTableExists(*c, "mine"));
    // An aborted transaction fails the lookup with the label instead of answering.
    Exec(*c, "BEGIN TRANSACTION");
    // The failing query aborts the open transaction, and DuckDB refuses further work in it until
    // the rollback below.
    EXPECT_FALSE(c->Query("SELECT error('boom')")->GetError().empty());
    EXPECT_EQ(RefusalOf([&] {
                  MurreSnapshotInternalTableExists(*c, "base");
              }).rfind("DuckDB snapshot internal base-table lookup failed: ", 0),
              0u);
    Exec(*c, "ROLLBACK");
}

// The catalog count sees what information_schema.tables lists for the current database: tables
// and views in every schema, not other databases, temporary tables, other transactions' tables or
// the system's views; inside the caller's transaction and after USE of another database.
TEST_F(TargetChecks, CatalogCountsSeeWhatTheListingSees) {
    Exec(*c, "CREATE SCHEMA s");
    Exec(*c, "CREATE TABLE s.t(a INT)");
    Exec(*c, "CREATE VIEW v AS SELECT 1 AS a");
    Exec(*c, "CREATE TABLE \"it's\"(a INT)");
    Exec(*c, "CREATE TEMP TABLE scratch(a INT)");
    Exec(*c, "ATTACH ':memory:' AS other");
    Exec(*c, "CREATE TABLE other.elsewhere(a INT)");
    Connection peer(*db);
    Exec(peer, "BEGIN TRANSACTION");
    Exec(peer, "CREATE TABLE uncommitted(a INT)");
    // Counts with the helper and with the listing under the same filter, leaving out schema s, and
    // requires equal numbers. It returns the count so that the caller can also pin the value;
    // otherwise two equally wrong counts would pass.
    auto same = [&](const std::string& where) {
        std::uint64_t counted = 0;
        // The callback decides by schema name which relations count. The last argument is a format
        // whose %s takes the error text, as the aborted transaction at the end shows.
        EXPECT_TRUE(MurreSnapshotCountCatalogRelations(
            *c, [](const std::string& schema, CatalogEntry&) { return schema != "s"; }, counted, "count: %s"));
        const auto listed = MurreQuerySnapshotCount(
            *c,
            "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_catalog = current_database() AND "
            "table_schema <> 's'",
            "listing", {});
        EXPECT_EQ(counted, listed) << where;
        return counted;
    };
    // The two are the view v and the table it's. s.t is filtered out, and scratch, elsewhere and
    // uncommitted must not show up.
    EXPECT_EQ(same("committed"), 2u);
    Exec(*c, "BEGIN TRANSACTION");
    Exec(*c, "CREATE TABLE mine(a INT)");
    // The table mine, not yet committed, makes the third.
    EXPECT_EQ(same("own transaction"), 3u);
    Exec(*c, "ROLLBACK");
    Exec(peer, "ROLLBACK");
    Exec(*c, "USE other");
    // With other as the current database, its table elsewhere is the one relation left to count.
    EXPECT_EQ(same("another database"), 1u);
    Exec(*c, "USE t");
    // The freshness check counts the same way: one user table makes the target used.
    Exec(*c, "DROP VIEW v");
    Exec(*c, "DROP TABLE \"it's\"");
    // With v and it's gone, s.t is the remaining user table. Dropping it makes the target fresh
    // although the temporary table and the attached database are still there.
    EXPECT_FALSE(MurreSnapshotTargetIsFresh(*c));
    Exec(*c, "DROP TABLE s.t");
    EXPECT_TRUE(MurreSnapshotTargetIsFresh(*c));
    // An aborted transaction fails the count with its text.
    Exec(*c, "BEGIN TRANSACTION");
    EXPECT_FALSE(c->Query("SELECT error('boom')")->GetError().empty());
    std::uint64_t counted = 0;
    EXPECT_EQ(RefusalOf([&] {
                  MurreSnapshotCountCatalogRelations(
                      *c, [](const std::string&, CatalogEntry&) { return true; }, counted, "count failed: %s");
              }).rfind("count failed: ", 0),
              0u);
    Exec(*c, "ROLLBACK");
}

// Follows identities from lookup through scope coverage to the check against other groups. The
// steps build on each other's rows, and found, taken early, stays the input of the later checks.
TEST_F(TargetChecks, IdentitiesAndCoverage) {
    EXPECT_EQ(RefusalOf([&] { MurreLookupGroupSnapshotIdentity(*c, "", false); }),
              "DuckDB group snapshot identity lookup requires a group id");
    // The last argument says whether an identity is required: with false an unknown group gives an
    // empty list, with true it is refused. Both calls run before the internal tables exist.
    EXPECT_TRUE(MurreLookupGroupSnapshotIdentity(*c, "g", false).empty());
    EXPECT_EQ(RefusalOf([&] { MurreLookupGroupSnapshotIdentity(*c, "g", true); }),
              "DuckDB group snapshot requires at least one catalog/tenant identity");
    MurreEnsureReplicatedInternalTables(*c);
    Exec(*c, "CREATE TABLE murre_internal.snapshot_dr_status(group_id VARCHAR, catalog_id VARCHAR, tenant_id VARCHAR)");
    // The pairs are spread over three tables with repeats and out of order: b/x and a/z each
    // appear twice. The lookup must merge them to a/y, a/z, b/x, sorted and without duplicates.
    Exec(*c, "INSERT INTO murre_internal.catalog_group_identities VALUES ('g', 'b', 'x', 1, 1), ('g', 'a', 'z', 1, 1)");
    Exec(*c, "INSERT INTO murre_internal.snapshot_dr_status VALUES ('g', 'a', 'y'), ('g', 'b', 'x')");
    Exec(*c,
         "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id) VALUES ('g', 'q', '', "
         "'r'), ('g', 'a', 'z', 'r2')");
    const auto found = MurreLookupGroupSnapshotIdentity(*c, "g", true);
    // The pair q with an empty tenant from result_cache is skipped, which keeps the size at three.
    // The same kind of row in dedup_watermark is refused further down.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (MurreSnapshotIdentity{"a", "y"}));
    EXPECT_EQ(found[1], (MurreSnapshotIdentity{"a", "z"}));
    EXPECT_EQ(found[2], (MurreSnapshotIdentity{"b", "x"}));
    // Coverage: no scope schema passes; a scope of a pair no table records fails.
    MurreCheckGroupSnapshotScopeCoverage(*c, found);
    // The pair a/y is in found, so its schema passes. The pair other/o, added next, is recorded
    // nowhere and fails the check.
    Exec(*c, "CREATE SCHEMA \"" + Prefix("a", "y") + "main\"");
    MurreCheckGroupSnapshotScopeCoverage(*c, found);
    Exec(*c, "CREATE SCHEMA \"" + Prefix("other", "o") + "main\"");
    EXPECT_EQ(RefusalOf([&] { MurreCheckGroupSnapshotScopeCoverage(*c, found); }),
              "DuckDB group snapshot export scope is missing durable identities for physical schemas");
    Exec(*c, "INSERT INTO murre_internal.dedup_watermark(group_id, catalog_id, tenant_id) VALUES ('g', 'c', '')");
    EXPECT_EQ(RefusalOf([&] { MurreLookupGroupSnapshotIdentity(*c, "g", false); }),
              "DuckDB group snapshot identity contains empty catalog/tenant");
    // Identities another group uses are refused.
    Exec(*c, "DELETE FROM murre_internal.dedup_watermark");
    // Group h now uses b/x, which belongs to g as well.
    Exec(*c,
         "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id) VALUES ('h', 'b', 'x', "
         "'r3')");
    // The first identity in order is named, with the first table that shares it; a row without a
    // group shares nothing.
    Exec(*c,
         "INSERT INTO murre_internal.dedup_watermark(group_id, catalog_id, tenant_id) VALUES ('h', 'b', 'x'), (NULL, "
         "'a', 'y')");
    Exec(*c, "INSERT INTO murre_internal.snapshot_dr_status VALUES ('h', 'a', 'y')");
    // Both a/y and b/x are shared at this point. a/y sorts first, so it is the one named.
    EXPECT_EQ(RefusalOf([&] { MurreRequireUnsharedGroupSnapshotIdentities(*c, "g", found); }),
              "DuckDB group snapshot replacement identity catalog_id='a' tenant_id='y' is shared by another group in "
              "murre_internal.snapshot_dr_status");
    Exec(*c, "DELETE FROM murre_internal.snapshot_dr_status WHERE group_id = 'h'");
    // With h's a/y row gone, the row with a NULL group still holds a/y and must not count. b/x is
    // next; it is in both result_cache and dedup_watermark, and result_cache is reported.
    EXPECT_EQ(RefusalOf([&] { MurreRequireUnsharedGroupSnapshotIdentities(*c, "g", found); }),
              "DuckDB group snapshot replacement identity catalog_id='b' tenant_id='x' is shared by another group in "
              "murre_internal.result_cache");
    // An empty list passes although the rows of group h are still there.
    MurreRequireUnsharedGroupSnapshotIdentities(*c, "g", {});
}

// A group dump carries the metadata tables and views, the SQL group map and its scopes' tables
// and views, in that order; another scope, a table of main and another database stay out.
TEST_F(TargetChecks, AGroupDumpCarriesTheMetadataAndItsScopesOnly) {
    // Only a/x is recorded for g. The scope b/y below gets a schema, a table, a view and an index
    // but no identity, so nothing ties it to the group.
    Group("g", "a", "x", 3);
    const auto mine = "\"" + Prefix("a", "x") + "main\"";
    const auto theirs = "\"" + Prefix("b", "y") + "main\"";
    Exec(*c, "CREATE VIEW " + mine + ".mine_v AS SELECT a FROM " + mine + ".t");
    Exec(*c, "CREATE SCHEMA " + theirs);
    Exec(*c, "CREATE TABLE " + theirs + ".theirs_t(b INT)");
    Exec(*c, "CREATE VIEW " + theirs + ".theirs_v AS SELECT 1 AS b");
    Exec(*c, "CREATE INDEX mine_idx ON " + mine + ".t(a)");
    Exec(*c, "CREATE INDEX theirs_idx ON " + theirs + ".theirs_t(b)");
    Exec(*c, "CREATE TABLE main.plain_t(c INT)");
    Exec(*c, "CREATE INDEX plain_idx ON main.plain_t(c)");
    Exec(*c, "ATTACH ':memory:' AS other");
    Exec(*c, "CREATE SCHEMA other.murre_internal");
    Exec(*c, "CREATE TABLE other.murre_internal.elsewhere_t(d INT)");
    // This has the same name as the group map in the current database, so the name cannot tell
    // them apart in the dump. The column e INT is the mark searched for below.
    Exec(*c, "CREATE TABLE other.main.__murre_sql_group_map(e INT)");

    const auto identities = MurreLookupGroupSnapshotIdentity(*c, "g", true);
    const auto tables = MurreListGroupSnapshotTables(*c, "g", identities, MurreGroupSnapshotScopePredicate(identities));
    std::string names;
    // Joins the names in the order returned, so the comparisons below check the order as well as
    // the set.
    for (auto& table : tables) names += (names.empty() ? "" : " ") + table.schema + "." + table.name;
    // Cuts the list at the first name in main: the internal tables come before it, and the group
    // map and the scope's tables after it.
    EXPECT_EQ(names.substr(0, names.find(" main.")),
              "murre_internal.catalog_group_identities murre_internal.catalog_group_registry "
              "murre_internal.catalog_scope_bindings murre_internal.cluster_membership_intent "
              "murre_internal.dedup_watermark murre_internal.multiraft_txn murre_internal.raft_applied_state "
              "murre_internal.result_cache murre_internal.runtime_reconcile_revision murre_internal.topic_frontiers");
    // The view mine_v is missing here because the list holds tables; it is looked for in
    // schema.sql instead.
    EXPECT_EQ(names.substr(names.find(" main.") + 1), "main.__murre_sql_group_map " + Prefix("a", "x") + "main.t");

    auto& fs = FileSystem::GetFileSystem(*db->instance);
    const std::string dump = dir / "dump";
    // The caller opens the transaction around the dump, so its reads see one state of the
    // database.
    Exec(*c, "BEGIN TRANSACTION");
    MurreWriteDirectGroupSnapshot(*c, fs, dump, "g", identities);
    Exec(*c, "COMMIT");
    std::ifstream in(dump + "/schema.sql");
    std::stringstream text;
    text << in.rdbuf();
    const auto schema_sql = text.str();
    // Beyond the listed tables, the text must carry views, indexes and the CREATE SCHEMA of the
    // scope. The two request relations named first are not in the table list above either.
    for (const std::string& present :
         std::vector<std::string>{"murre_internal.applied_requests", "murre_internal.multiraft_dml_requests", "mine_v",
                                  "__murre_sql_group_map", "murre_durable_request_ledger_lookup_idx", "mine_idx",
                                  "CREATE SCHEMA " + mine + ";"}) {
        EXPECT_NE(schema_sql.find(present), std::string::npos) << present;
    }
    for (const char* absent : {"theirs_t", "theirs_v", "theirs_idx", "plain_t", "plain_idx", "elsewhere_t", "e INT"}) {
        EXPECT_EQ(schema_sql.find(absent), std::string::npos) << absent;
    }
    // A view over a table can be created only after it, so a replay of the file needs this order.
    // The check compares the first occurrence of each.
    EXPECT_LT(schema_sql.find("CREATE TABLE"), schema_sql.find("CREATE VIEW"));
}

// Walks one manifest through the four states of the recorded index: absent, behind, equal and
// ahead.
TEST_F(TargetChecks, AppliedIndexAdvance) {
    MurreEnsureReplicatedInternalTables(*c);
    MurreSnapshotManifest manifest;
    manifest.group_id = "g";
    manifest.last_included_index = 9;
    // A group without a record reads as 0 and is refused; the advance does not create the record.
    EXPECT_EQ(RefusalOf([&] { MurreAdvanceSnapshotAppliedIndex(*c, "g", manifest); }),
              "DuckDB snapshot install applied-index advance mismatch: recorded 0, manifest 9");
    MurreRecordReplicatedAppliedIndex(*c, "g", 4, 1);
    // A recorded 4 is behind the manifest's 9 and is moved up to 9.
    MurreAdvanceSnapshotAppliedIndex(*c, "g", manifest);
    std::uint64_t index = 0;
    MurreTryReadReplicatedAppliedIndex(*c, "g", index);
    EXPECT_EQ(index, 9u);
    // Repeating the advance at an equal index must pass, so the same step can run twice.
    MurreAdvanceSnapshotAppliedIndex(*c, "g", manifest);
    manifest.last_included_index = 8;
    // The recorded 9 is past the manifest's 8. The index is not moved back; the call is refused.
    EXPECT_EQ(RefusalOf([&] { MurreAdvanceSnapshotAppliedIndex(*c, "g", manifest); }),
              "DuckDB snapshot install applied-index mismatch: imported 9 is ahead of manifest 8");
}

TEST_F(TargetChecks, ExportChecksAndStamps) {
    Group("g", "c1", "t1", 57);
    auto& instance = *db->instance;
    auto& fs = FileSystem::GetFileSystem(instance);
    struct Case {
        const char* name;
        // An index of 0 asks for the recorded one, here 57, and a term of 0 means the caller names
        // none.
        std::uint64_t index, term;
        const char* result;  // "ok,<index>" prefix and term, or the refusal
        // The term expected in the manifest. At index 57 it is the recorded 2. At 60 the recorded
        // term does not apply, so the stamp is the caller's 5, or 0 if none was given. Refused
        // rows do not read this field.
        std::uint64_t term_stamped;
    } cases[] = {
        {"applied", 0, 0, "ok,57,", 2},
        {"applied with its term", 57, 2, "ok,57,", 2},
        {"term of another leader", 57, 4, "DuckDB snapshot export term 4 does not match durable applied term 2", 0},
        {"above the applied index", 60, 0, "ok,60,", 0},
        {"above with a term", 60, 5, "ok,60,", 5},
        {"below", 50, 0, "DuckDB snapshot export recorded applied index 57 is ahead of the requested snapshot index 50",
         0},
        {"term without index", 0, 5, "DuckDB snapshot export cannot stamp a term without a snapshot index", 0},
    };
    int n = 0;
    for (auto& row : cases) {
        // Each row gets a new directory, x0 onwards, because an existing target is refused. The
        // check after the loop uses x0 again for that reason.
        const auto target = dir / ("x" + std::to_string(n++));
        std::string result;
        const auto text = RefusalOf([&] {
            result = MurreExportDuckDBSnapshotArtifacts(instance, fs, target, "g", "c1", "t1", row.index, row.term);
        });
        // The start of the expected text selects the branch: success is compared by prefix, a
        // refusal by its full text.
        if (std::string(row.result).rfind("ok,", 0) == 0) {
            // This is an ASSERT because the manifest read below needs an export that succeeded.
            ASSERT_EQ(text, "") << row.name;
            EXPECT_EQ(result.rfind(row.result, 0), 0u) << row.name << ": " << result;
            EXPECT_EQ(MurreReadSnapshotManifest(fs, target).term, row.term_stamped) << row.name;
        } else {
            EXPECT_EQ(text, row.result) << row.name;
            // A refused export must leave no target directory, or a retry to the same path would
            // be refused as existing.
            EXPECT_FALSE(std::filesystem::exists(target)) << row.name;
        }
    }
    EXPECT_EQ(RefusalOf([&] { MurreExportDuckDBSnapshotArtifacts(instance, fs, dir / "x0", "g", "c1", "t1", 0, 0); }),
              "DuckDB snapshot export target already exists");
    // A stale staging directory of a crashed export is replaced.
    std::filesystem::create_directories(dir / "y.tmp.stale");
    // The bare call is the check: an exception would fail the test.
    MurreExportDuckDBSnapshotArtifacts(instance, fs, dir / "y", "g", "c1", "t1", 0, 0);
    // Rows of another tenant, another group or another scope are refused; payload and system rows are not.
    Exec(*c,
         "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, payload_identity) "
         "VALUES ('g', 'c9', 't9', 'r', 'p'), ('g', '__murre_membership', 'system', 'r2', '')");
    MurreExportDuckDBSnapshotArtifacts(instance, fs, dir / "z1", "g", "c1", "t1", 0, 0);
    Exec(*c,
         "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, payload_identity) "
         "VALUES ('g', 'c1', 't2', 'r3', '')");
    // Three rows of group g now lie outside c1/t1, but outside_rows is 1: the row with a payload
    // identity and the system row are not counted.
    EXPECT_EQ(RefusalOf([&] { MurreExportDuckDBSnapshotArtifacts(instance, fs, dir / "z2", "g", "c1", "t1", 0, 0); }),
              "DuckDB snapshot export scope is not isolated to the requested group/catalog/tenant: table=result_cache "
              "outside_rows=1");
    // Removes the cause of the last refusal, so that the next one can come only from the schema.
    Exec(*c, "DELETE FROM murre_internal.result_cache WHERE tenant_id = 't2'");
    // An empty schema of another tenant is enough to be refused; it needs no table.
    Exec(*c, "CREATE SCHEMA \"" + Prefix("c1", "t2") + "main\"");
    EXPECT_EQ(RefusalOf([&] { MurreExportDuckDBSnapshotArtifacts(instance, fs, dir / "z3", "g", "c1", "t1", 0, 0); }),
              "DuckDB snapshot export scope is not isolated to the requested catalog/tenant");
    Exec(*c, "DROP SCHEMA \"" + Prefix("c1", "t2") + "main\"");
    // Group h has nothing but an applied index, and that alone stops the scoped export.
    MurreRecordReplicatedAppliedIndex(*c, "h", 3, 1);
    EXPECT_EQ(RefusalOf([&] { MurreExportDuckDBSnapshotArtifacts(instance, fs, dir / "z4", "g", "c1", "t1", 0, 0); }),
              "DuckDB snapshot export scope is not isolated to the requested group");
    for (auto* name : {"z2", "z3", "z4"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    // The group export: stamps as above; a manifest identity needs both texts.
    EXPECT_EQ(RefusalOf([&] { MurreExportGroupSnapshot(instance, fs, dir / "w1", "g", 0, 5); }),
              "DuckDB group snapshot export cannot stamp a term without a snapshot index");
    // The refusal has the same text as the identity lookup gives for an empty group in
    // IdentitiesAndCoverage.
    EXPECT_EQ(RefusalOf([&] { MurreExportGroupSnapshot(instance, fs, dir / "w2", "", 0, 0); }),
              "DuckDB group snapshot identity lookup requires a group id");
    EXPECT_EQ(RefusalOf([&] { MurreExportGroupSnapshot(instance, fs, dir / "w3", "g", 0, 0, "", "c1", ""); }),
              "DuckDB group snapshot manifest identity must provide both catalog and tenant");
    // The applied index of h is still recorded, yet the group export passes where the scoped
    // export was refused. Index 0 again resolves to 57.
    EXPECT_EQ(MurreExportGroupSnapshot(instance, fs, dir / "w4", "g", 0, 0).rfind("ok,57,", 0), 0u);
    // Without a catalog and tenant from the caller, the manifest carries the group scope marker as
    // its catalog.
    EXPECT_EQ(MurreReadSnapshotManifest(fs, dir / "w4").catalog_id, "__murre_group_scope__");
}

}  // namespace
