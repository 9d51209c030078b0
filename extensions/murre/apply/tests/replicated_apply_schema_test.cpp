// The murre_internal schema on real database files: what the ensure lists create, their
// idempotence, the migrations of older layouts, the reconcile revision and the creation hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"

namespace {

using namespace duckdb;

// Errors come back as text with an "error: " prefix instead of failing the test, so callers can
// compare or search them. A result without rows gives the empty string.
std::string Scalar(Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    return result->RowCount() ? result->GetValue(0, 0).ToString() : "";
}

// ASSERT_FALSE returns from this helper alone: a failed statement marks the test as failed, but
// the caller still goes on to its next line.
void Exec(Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    ASSERT_FALSE(result->HasError()) << result->GetError() << "\n" << sql;
}

// RawMessage leaves out the exception type, so expectations hold the bare text. A call that throws
// nothing gives the empty string, which also fails any comparison with a non-empty message.
std::string RefusalOf(const std::function<void()>& f) {
    try {
        f();
    } catch (std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "";
}

// Each test works on a database file in a directory of its own. The process id and the test name
// are in the directory's name, so test processes running side by side do not share files.
class Schema : public ::testing::Test {
   protected:
    std::filesystem::path dir;
    std::unique_ptr<DuckDB> db;
    std::unique_ptr<Connection> con;

    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("murre_apply_schema_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an aborted run with the same process id would bring old tables into
        // the test, so it is emptied before the database opens.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        db = std::make_unique<DuckDB>((dir / "group.db").string());
        con = std::make_unique<Connection>(*db);
    }
    void TearDown() override {
        // The connection shares ownership of the database instance, so it goes before the
        // database, and both go before their files are deleted.
        con.reset();
        db.reset();
        std::filesystem::remove_all(dir);
    }
    // Gives the tables, indexes and non-internal views of the current database as one sorted
    // string of kind:schema.name items, so a single comparison finds both missing and surplus
    // objects. Attached databases are filtered out.
    std::string Objects() {
        return Scalar(*con,
                      "SELECT string_agg(kind || ':' || name, ' ' ORDER BY kind, name) FROM ("
                      "SELECT 'table' AS kind, schema_name || '.' || table_name AS name FROM duckdb_tables() "
                      "WHERE database_name = current_database() UNION ALL "
                      "SELECT 'view', schema_name || '.' || view_name FROM duckdb_views() WHERE NOT internal "
                      "AND database_name = current_database() UNION ALL "
                      "SELECT 'index', schema_name || '.' || index_name FROM duckdb_indexes() "
                      "WHERE database_name = current_database())");
    }
};

// Has to keep the order Objects() sorts in: index, table, view, then by qualified name. A new
// internal object belongs at its sorted place here, and a new table in murre_internal also changes
// the count of 10 that the creation hold test expects.
const char* const kEverything =
    "index:murre_internal.murre_dedup_watermark_identity_v2_idx "
    "index:murre_internal.murre_durable_request_ledger_lookup_idx "
    "table:main.__murre_sql_group_map "
    "table:murre_internal.catalog_group_identities table:murre_internal.catalog_group_registry "
    "table:murre_internal.catalog_scope_bindings table:murre_internal.cluster_membership_intent "
    "table:murre_internal.dedup_watermark table:murre_internal.multiraft_txn "
    "table:murre_internal.raft_applied_state table:murre_internal.result_cache "
    "table:murre_internal.runtime_reconcile_revision table:murre_internal.topic_frontiers "
    "view:murre_internal.applied_requests view:murre_internal.multiraft_dml_requests";

TEST_F(Schema, EnsureCreatesEverythingOnceAndAgainOnANewConnection) {
    MurreEnsureReplicatedInternalTables(*con);
    EXPECT_EQ(Objects(), kEverything);
    // False because the full ensure above already covered this connection. Further down the same
    // call gives true on a fresh connection, although the file then holds the schema already: the
    // result follows the connection, not the file.
    EXPECT_FALSE(MurreEnsureReplicatedApplySchema(*con));

    // The connection remembers: a second call runs nothing, so a table dropped behind it stays gone.
    Exec(*con, "INSERT INTO murre_internal.raft_applied_state VALUES ('g', 3, 1)");
    Exec(*con, "DROP TABLE murre_internal.topic_frontiers");
    MurreEnsureReplicatedInternalTables(*con);
    EXPECT_FALSE(MurreReplicatedInternalTableExists(*con, "topic_frontiers"));

    // A new connection runs the lists again: what was missing returns, rows stay.
    Connection other(*db);
    MurreEnsureReplicatedInternalTables(other);
    EXPECT_EQ(Objects(), kEverything);
    // The row ('g', 3, 1) went in before the lists ran again, so reading 3 shows that creating the
    // missing table did not remake the existing ones.
    EXPECT_EQ(Scalar(other, "SELECT applied_index FROM murre_internal.raft_applied_state"), "3");

    // The file reopens with the same objects.
    con.reset();
    db = std::make_unique<DuckDB>((dir / "group.db").string());
    con = std::make_unique<Connection>(*db);
    EXPECT_TRUE(MurreEnsureReplicatedApplySchema(*con));
    MurreEnsureReplicatedInternalTables(*con);
    EXPECT_EQ(Objects(), kEverything);
}

// After a crash the engine can checkpoint the ledger's lookup index without the rows it
// recovered from the log; the next ensure builds the index again.
TEST_F(Schema, ALookupIndexThatLostRecoveredRowsIsBuiltAgain) {
    const auto path = (dir / "group.db").string();
    MurreEnsureReplicatedInternalTables(*con);
    // Puts the still empty ledger and its index into the database file, so that the 50 rows
    // inserted next exist in the log alone.
    Exec(*con, "CHECKPOINT");
    // Closing the database normally checkpoints and empties the log. With that left on there would
    // be no rows to recover on the next open, and the test would not reach the state it needs.
    Exec(*con, "PRAGMA disable_checkpoint_on_shutdown");
    Exec(*con,
         "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, request_lookup_key) "
         "SELECT 'g', 'c', 't', 'r' || i, 'k' || i FROM range(50) t(i)");
    con.reset();
    db.reset();  // the crash: the rows are only in the log
    {
        DuckDB plain(path);  // opened and closed again before anything used the index
        Connection c(plain);
        ASSERT_EQ(Scalar(c, "SELECT count(*) FROM murre_internal.result_cache"), "50");
    }
    db = std::make_unique<DuckDB>(path);
    con = std::make_unique<Connection>(*db);
    const char* lookup = "SELECT count(*) FROM murre_internal.result_cache WHERE request_lookup_key = 'k49'";
    // Checks the setup, not the code under test: the filter on the key finds nothing although row
    // k49 is in the table. On an engine that keeps the rows in the index the test stops here,
    // since the rebuild below would prove nothing.
    ASSERT_EQ(Scalar(*con, lookup), "0") << "the engine kept the recovered rows in the index";
    MurreEnsureReplicatedInternalTables(*con);
    EXPECT_EQ(Scalar(*con, lookup), "1");
    EXPECT_EQ(Objects(), kEverything);
}

TEST_F(Schema, ProbesTellTablesFromViews) {
    MurreEnsureReplicatedInternalTables(*con);
    EXPECT_TRUE(MurreReplicatedInternalTableExists(*con, "result_cache"));
    // applied_requests exists, but as a view, so the table probe has to say no. Migration depends
    // on that difference, since older layouts have a real table of this name.
    EXPECT_FALSE(MurreReplicatedInternalTableExists(*con, "applied_requests"));
    EXPECT_FALSE(MurreReplicatedInternalTableExists(*con, "absent"));
    // Column names match without regard to case. An unknown column, and a schema that does not
    // exist, give false instead of an error.
    EXPECT_TRUE(MurreReplicatedApplyColumnExists(*con, "murre_internal", "result_cache", "REQUEST_LOOKUP_KEY"));
    EXPECT_FALSE(MurreReplicatedApplyColumnExists(*con, "murre_internal", "result_cache", "nope"));
    EXPECT_FALSE(MurreReplicatedApplyColumnExists(*con, "nowhere", "result_cache", "group_id"));
    auto probe = ReplicatedApplyTable(*con, "murre_internal", "catalog_scope_bindings", true);
    EXPECT_TRUE(probe.exists);
    EXPECT_EQ(probe.column_count, 5u);
    EXPECT_TRUE(probe.has_constraints);
    EXPECT_EQ(probe.column_names.front(), "catalog_id");
    // This table has no key, so the engine itself does not stop a second row for the same group.
    EXPECT_FALSE(ReplicatedApplyTable(*con, "murre_internal", "raft_applied_state", false).has_constraints);
    EXPECT_TRUE(ReplicatedApplySchemaExists(*con, "murre_internal"));
    // The schema name is compared whole: murre_internal2 must not be found through its prefix
    // murre_internal.
    EXPECT_FALSE(ReplicatedApplySchemaExists(*con, "murre_internal2"));

    // Probes look only in the connection's default database.
    Exec(*con, "ATTACH ':memory:' AS elsewhere");
    Exec(*con, "CREATE SCHEMA elsewhere.only_there");
    Exec(*con, "CREATE TABLE elsewhere.only_there.t(i INT)");
    EXPECT_FALSE(ReplicatedApplySchemaExists(*con, "only_there"));
    EXPECT_FALSE(ReplicatedApplyTable(*con, "only_there", "t", false).exists);
}

TEST_F(Schema, LegacyLayoutsMigrate) {
    // Tables as older builds left them.
    Exec(*con, "CREATE SCHEMA murre_internal");
    // This map has no owner_group_id and no commit_index column. The two column probes near the
    // end of the test check that the ensure adds them to the existing table.
    Exec(*con,
         "CREATE TABLE __murre_sql_group_map(tenant_id VARCHAR NOT NULL, catalog_id VARCHAR NOT NULL, table_key "
         "VARCHAR NOT NULL, mode UTINYINT NOT NULL, group_name VARCHAR, shard_key VARCHAR, initial_groups "
         "UINTEGER NOT NULL, shard_epoch UBIGINT NOT NULL, PRIMARY KEY(tenant_id, catalog_id, table_key))");
    Exec(*con,
         "CREATE TABLE murre_internal.catalog_group_registry(owner_group_id VARCHAR, catalog_group VARCHAR, "
         "PRIMARY KEY(owner_group_id, catalog_group))");
    // Owner o1 has two catalog groups and o2 has one. The migration has to derive the resident
    // counts 2 and 1 from these rows.
    Exec(*con, "INSERT INTO murre_internal.catalog_group_registry VALUES ('o1', 'a'), ('o1', 'b'), ('o2', 'c')");
    Exec(*con,
         "CREATE TABLE murre_internal.runtime_reconcile_revision(group_id VARCHAR PRIMARY KEY, revision UBIGINT "
         "NOT NULL)");
    // Only o1 has a revision row. That makes the migration handle both cases: filling in the count
    // of an existing row, and adding a row for o2.
    Exec(*con, "INSERT INTO murre_internal.runtime_reconcile_revision VALUES ('o1', 9)");
    Exec(*con, "CREATE TABLE murre_internal.applied_requests(group_id VARCHAR, request_id VARCHAR)");
    // Both request lists were tables in this layout and are views in the current one, so the
    // ensure has to move the rows into the ledger and free the names for the views.
    Exec(*con,
         "CREATE TABLE murre_internal.multiraft_dml_requests(raft_group_id VARCHAR, request_id VARCHAR, "
         "payload_type VARCHAR, payload_hex VARCHAR, applied BOOLEAN, rejection_reason VARCHAR)");
    // One group id has a two-byte UTF-8 character and one request id has a quote, so a copy that
    // mishandles text bytes or quoting would show up in the comparison below.
    Exec(*con,
         "INSERT INTO murre_internal.multiraft_dml_requests VALUES ('g\xc3\xa9', 'r1', 'murre.dml.v1', 'ab01', "
         "true, ''), ('g', 'r''2', 'x', '', false, 'refused')");
    Exec(*con,
         "CREATE TABLE murre_internal.dedup_watermark(group_id VARCHAR, catalog_id VARCHAR, tenant_id VARCHAR, "
         "session_id VARCHAR, applied_index UBIGINT, applied_term UBIGINT, last_request_id VARCHAR)");
    Exec(*con, "INSERT INTO murre_internal.dedup_watermark VALUES ('g', 'c', '7', 's', 4, 1, 'r')");
    Exec(*con,
         "CREATE TABLE murre_internal.result_cache(group_id VARCHAR, catalog_id VARCHAR, tenant_id VARCHAR, "
         "request_id VARCHAR, entry_hash UBIGINT, applied_index UBIGINT, applied_term UBIGINT, outcome_code "
         "VARCHAR, result_metadata VARCHAR)");
    Exec(*con, "INSERT INTO murre_internal.result_cache VALUES ('g', 'c', '7', 'old', 5, 3, 1, 'ok', '')");

    MurreEnsureReplicatedInternalTables(*con);
    EXPECT_EQ(Objects(), kEverything);
    // o1 keeps revision 9 and gets count 2 from its two registry rows. o2 had no revision row, so
    // it starts at revision 0 with count 1.
    EXPECT_EQ(Scalar(*con,
                     "SELECT string_agg(group_id || '=' || revision || '/' || resident_catalog_group_count, ' ' "
                     "ORDER BY group_id) FROM murre_internal.runtime_reconcile_revision"),
              "o1=9/2 o2=0/1");
    // The added count column must refuse NULL in a migrated table too, so a later insert cannot
    // leave a group without a count.
    EXPECT_NE(Scalar(*con, "INSERT INTO murre_internal.runtime_reconcile_revision VALUES ('z', 1, NULL)")
                  .find("NOT NULL constraint failed"),
              std::string::npos);
    // The key puts the length before the group, the catalog and the tenant, then appends the
    // request id: 1:g, 1:c, 1:7, old. Without the lengths, different splits of the same characters
    // would give the same key.
    EXPECT_EQ(Scalar(*con, "SELECT request_lookup_key FROM murre_internal.result_cache WHERE request_id = 'old'"),
              "1:g1:c1:7old");
    // A watermark row from before ordered requests gets an empty epoch and sequence 0.
    EXPECT_EQ(Scalar(*con, "SELECT request_epoch || '/' || request_sequence FROM murre_internal.dedup_watermark"),
              "/0");
    // Read through the new view. The row r'2 comes first because a quote sorts before the digit 1,
    // and applied_index is 0 because the old table had no such column.
    EXPECT_EQ(Scalar(*con,
                     "SELECT string_agg(raft_group_id || '|' || request_id || '|' || payload_type || '|' || "
                     "payload_hex || '|' || applied || '|' || rejection_reason || '|' || applied_index, ' ' "
                     "ORDER BY request_id) FROM murre_internal.multiraft_dml_requests"),
              "g|r'2|x||false|refused|0 g\xc3\xa9|r1|murre.dml.v1|ab01|true||0");
    EXPECT_TRUE(MurreReplicatedApplyColumnExists(*con, "main", "__murre_sql_group_map", "owner_group_id"));
    EXPECT_TRUE(MurreReplicatedApplyColumnExists(*con, "main", "__murre_sql_group_map", "commit_index"));

    // Migrating again adds nothing.
    Exec(*con,
         "CREATE TABLE murre_internal.multiraft_dml_requests_copy AS SELECT * FROM "
         "murre_internal.multiraft_dml_requests");
    // Puts a table with the view's rows back under the old name, so the next ensure meets a layout
    // that looks unmigrated while the ledger already has its rows.
    Exec(*con, "DROP VIEW murre_internal.multiraft_dml_requests");
    Exec(*con, "ALTER TABLE murre_internal.multiraft_dml_requests_copy RENAME TO multiraft_dml_requests");
    // The first connection remembers that its lists have run and would skip them, so a second pass
    // needs a new one.
    Connection again(*db);
    MurreEnsureReplicatedInternalTables(again);
    // Two requests were carried over. A second pass that copied them again instead of recognising
    // them would raise this count.
    EXPECT_EQ(Scalar(again, "SELECT count(*) FROM murre_internal.result_cache WHERE payload_identity <> ''"), "2");
    EXPECT_EQ(Objects(), kEverything);
}

// Rows written without a lookup key get one from the next connection's lists, also when the
// ledger's other rows have keys and when the connection's open transaction wrote them.
TEST_F(Schema, RowsWithoutALookupKeyGetOneFromTheNextConnection) {
    MurreEnsureReplicatedInternalTables(*con);
    const std::string insert =
        "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, request_lookup_key) "
        "VALUES ";
    // One row with a key keeps the ledger from being wholly unkeyed, so a check that looks at just
    // one row or at the table as a whole could miss the others.
    Exec(*con, insert + "('g', 'c', 't', 'keyed', 'k')");
    const char* missing =
        "SELECT count(*) FROM murre_internal.result_cache WHERE request_lookup_key IS NULL OR request_lookup_key = ''";
    struct Case {
        const char* name;
        const char* key;
        bool in_transaction;
    };
    // The transaction's case first: the committed rows of the later cases widen the statistics.
    const Case cases[] = {{"empty-in-txn", "''", true}, {"empty", "''", false}, {"null", "NULL", false}};
    for (auto& row : cases) {
        SCOPED_TRACE(row.name);
        Connection next(*db);
        // Rows of an open transaction are visible to their own connection alone, so in this case
        // the connection that inserted the row must also run the lists, before it commits. It has
        // not run them yet, so they are not skipped.
        if (row.in_transaction) Exec(next, "BEGIN TRANSACTION");
        Exec(next, insert + "('g', 'c', 't', '" + row.name + "', " + row.key + ")");
        if (!row.in_transaction) {
            // The row is committed here, and a connection that has not run its lists picks it up.
            Connection after(*db);
            MurreEnsureReplicatedInternalTables(after);
        } else {
            MurreEnsureReplicatedInternalTables(next);
            Exec(next, "COMMIT");
        }
        // Read through the first connection, after the commit in the transaction case, so the
        // filled key is seen as durable and not just inside the writing transaction.
        EXPECT_EQ(Scalar(*con, missing), "0");
        // Expected key for the case "null": 1:g, 1:c, 1:t, then the request id, giving
        // 1:g1:c1:tnull.
        EXPECT_EQ(Scalar(*con, std::string("SELECT request_lookup_key FROM murre_internal.result_cache WHERE "
                                           "request_id = '") +
                                   row.name + "'"),
                  std::string("1:g1:c1:t") + row.name);
    }
}

TEST_F(Schema, ReconcileRevisionAndResidentCount) {
    MurreEnsureReplicatedApplySchema(*con);
    // A group without a row is refused rather than read as count 0, so a lost row cannot pass for
    // an empty group. The quote in the group id tests the quoting in each of the statements below.
    EXPECT_EQ(RefusalOf([&] { MurreReadResidentCatalogGroupCount(*con, "g'1"); }),
              "resident catalog-group count is missing");
    // The first call creates the row at revision 1 and the second raises it to 2. The resident
    // count of a row made this way starts at 0.
    MurreAdvanceRuntimeReconcileRevision(*con, "g'1");
    MurreAdvanceRuntimeReconcileRevision(*con, "g'1");
    EXPECT_EQ(Scalar(*con, "SELECT revision FROM murre_internal.runtime_reconcile_revision"), "2");
    EXPECT_EQ(MurreReadResidentCatalogGroupCount(*con, "g'1"), 0u);
    MurreCompareAndSetResidentCatalogGroupCount(*con, "g'1", 0, 3);
    EXPECT_EQ(MurreReadResidentCatalogGroupCount(*con, "g'1"), 3u);
    // The caller expects 0 while the stored count is 3, and the new value 5 differs from it as
    // well, so the change is refused.
    EXPECT_EQ(RefusalOf([&] { MurreCompareAndSetResidentCatalogGroupCount(*con, "g'1", 0, 5); }),
              "resident catalog-group count changed outside replicated apply");
    // A stale expectation that happens to land on the new count is not a change.
    MurreCompareAndSetResidentCatalogGroupCount(*con, "g'1", 1, 3);
}

TEST_F(Schema, FailingStatementLeavesTheConnectionToTryAgain) {
    // A view squatting on a table name makes the list fail; once it is gone the same connection succeeds.
    Exec(*con, "CREATE SCHEMA murre_internal");
    Exec(*con, "CREATE VIEW murre_internal.result_cache AS SELECT 1 AS x");
    auto message = RefusalOf([&] { MurreEnsureReplicatedInternalTables(*con); });
    // The engine's error is wrapped with the apply prefix. rfind with position 0 tests for a
    // prefix, and the full text is printed if it differs.
    EXPECT_EQ(message.rfind("typed mutation apply failed: ", 0), 0u) << message;
    Exec(*con, "DROP VIEW murre_internal.result_cache");
    // The failed run must not count as done: were the connection marked before its statements
    // succeeded, this call would skip the lists and leave the schema incomplete.
    MurreEnsureReplicatedInternalTables(*con);
    EXPECT_EQ(Objects(), kEverything);
}

TEST_F(Schema, CreationHoldPausesOnceWhileOthersWait) {
    const std::string group = "g-hold";
    auto catalog = MurrePhysicalCatalogNameForGroup(group);
    // The prefix has 12 characters and the rest 16, so the name is 28 long however long the group
    // id is.
    EXPECT_EQ(catalog.size(), std::string("murre_group_").size() + 16);
    // The hold is armed for a group, and an ensure knows its group by its current database. The
    // test therefore attaches a file under the group's catalog name and makes it current on both
    // connections.
    Exec(*con, "ATTACH '" + (dir / "held.db").string() + "' AS " + catalog);
    Exec(*con, "USE " + catalog);
    Connection second(*db);
    Exec(second, "USE " + catalog);

    auto armed = MurreSetReplicatedInternalTableInitHoldForTesting(group, 400);
    EXPECT_NE(armed.find("armed=true"), std::string::npos) << armed;
    auto start = std::chrono::steady_clock::now();
    std::thread first([&] { MurreEnsureReplicatedInternalTables(*con); });
    // Gives the first thread time to enter the 400 ms hold, so the ensure on the second connection
    // starts while the first is still inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MurreEnsureReplicatedInternalTables(second);
    first.join();
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Measured from before the thread started, so it covers the whole hold. It is a lower bound
    // alone, which a slow machine cannot break.
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));
    auto status = MurreReplicatedInternalTableInitHoldStatusForTesting();
    EXPECT_NE(status.find("armed=false"), std::string::npos) << status;
    // Both connections entered and finished, yet at most one was inside at a time: the second
    // waited for the first. armed=false shows that the hold was used up by one pause.
    EXPECT_NE(status.find("entered=2,completed=2,active=0,max_active=1"), std::string::npos) << status;
    // The ten tables of murre_internal in the attached database; the map table is in schema main
    // and is not counted.
    EXPECT_EQ(Scalar(second, "SELECT count(*) FROM duckdb_tables() WHERE database_name = '" + catalog +
                                 "' AND schema_name = 'murre_internal'"),
              "10");

    // An empty group with 0 ms disarms the hold and sets its counters back, as entered=0 below
    // shows.
    auto off = MurreSetReplicatedInternalTableInitHoldForTesting("", 0);
    EXPECT_NE(off.find("armed=false"), std::string::npos);
    // This connection's current database is the plain test file and no hold is armed, so its
    // ensure must leave the counters alone.
    Connection third(*db);
    MurreEnsureReplicatedInternalTables(third);
    EXPECT_NE(MurreReplicatedInternalTableInitHoldStatusForTesting().find("entered=0"), std::string::npos);
}

}  // namespace
