// ATTACH ... (TYPE tantivy): its tables against read_tantivy, INSERT, access modes, the
// statements an index cannot carry out, the attached names tantivy_search resolves, and an
// index rewritten under an attached database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "duckdb/common/arrow/result_arrow_wrapper.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace fs = std::filesystem;

namespace {

// Each test works on a fresh in-memory engine and a 1000-document index that SetUp writes with
// COPY into a temporary directory and attaches as docs. Statements go through the connection con,
// and their outcome comes back as a plain string, so that a count, a missing row and an engine
// error can all be checked with the same string comparisons. Because index and engine are rebuilt
// for each test, a test may add to, detach or delete the index without touching the next one.
// Tests that need a second view of the index open another connection or another engine instance of
// their own.
class TantivyCatalog : public ::testing::Test {
   protected:
    // Members are destroyed in reverse order, so the connection and the engine are gone before the
    // directory that holds their index.
    qm::testing::TempDir dir{"tantivy-catalog"};
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    std::string index() const { return (dir.path() / "i").string(); }
    // The COPY has to come first: the attached tables take their fields from an index that already
    // exists.
    void SetUp() override {
        run(copy_sql(index(), 1000));
        run(attach());
    }
    // Ids run from 0 to rows - 1 and the body repeats the id, so with rows = 5 the last document
    // is id 4, 'doc 4', stamped four seconds after midnight. Each body holds the word doc, so a
    // search for it counts the whole index.
    static std::string copy_sql(const std::string& to, int rows) {
        return "COPY (SELECT range AS id, 'doc ' || range AS body, TIMESTAMP '2024-01-01' + INTERVAL (range) SECOND "
               "AS ts FROM range(" +
               std::to_string(rows) + ")) TO '" + to + "' (FORMAT tantivy, text_fields 'body')";
    }
    // The options land directly behind the type inside the parentheses, so a non-empty value must
    // bring its own leading comma: ", READ_ONLY" gives (TYPE tantivy, READ_ONLY).
    std::string attach(const std::string& name = "docs", const std::string& options = "") const {
        return "ATTACH '" + index() + "' AS " + name + " (TYPE tantivy" + options + ")";
    }
    // ASSERT_FALSE returns from this helper alone; the calling test records the failure and goes
    // on with its next statement.
    void run(const std::string& sql) {
        auto r = con.Query(sql);
        ASSERT_FALSE(r->HasError()) << sql << ": " << r->GetError();
    }
    // Reduces a result to its first value. Errors, empty results and NULL each get a text of their
    // own, so a failed query never passes for a count and its message shows up in the failed
    // comparison.
    std::string one(const std::string& sql) {
        auto r = con.Query(sql);
        if (r->HasError()) return "error: " + r->GetError();
        if (r->RowCount() == 0) return "no rows";
        return r->GetValue(0, 0).IsNull() ? "NULL" : r->GetValue(0, 0).ToString();
    }
    // For statements that must fail. One that succeeds is recorded as a failure here and gives an
    // empty string, in which the caller's search for a message then finds nothing either.
    std::string error(const std::string& sql) {
        auto r = con.Query(sql);
        EXPECT_TRUE(r->HasError()) << sql;
        return r->HasError() ? r->GetError() : "";
    }
};

TEST_F(TantivyCatalog, BothTablesReadTheIndex) {
    const std::string read = "read_tantivy('" + index() + "')";
    EXPECT_EQ(one("SELECT count(*) FROM docs.main.main"), "1000");
    // Table names match without regard to case, as elsewhere in the engine.
    EXPECT_EQ(one("SELECT count(*) FROM docs.main.DOCS"), "1000");
    // EXCEPT ALL counts duplicates, and it is run in both directions: one direction alone would
    // miss rows that only the other side has. Zero both ways means the same rows the same number
    // of times.
    EXPECT_EQ(one("SELECT count(*) FROM (FROM docs.main.main EXCEPT ALL FROM " + read + ")"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM (FROM " + read + " EXCEPT ALL FROM docs.main.docs)"), "0");
    // The index shows up as two tables with the same content, one called main and one called after
    // the attached database.
    EXPECT_EQ(one("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM duckdb_tables() WHERE "
                  "database_name = 'docs'"),
              "docs,main");
    // The ten ids 10 to 19 add up to 145, so a filter that dropped or doubled a boundary row would
    // show.
    EXPECT_EQ(one("SELECT sum(id) FROM docs.main.main WHERE id BETWEEN 10 AND 19"), "145");
    EXPECT_NE(error("SELECT * FROM docs.main.other").find("does not exist"), std::string::npos);
    // The index has no row ids.
    EXPECT_EQ(one("SELECT count(rowid) FROM docs.main.main"), "0");
}

TEST_F(TantivyCatalog, ShowTablesListsTheIndexTables) {
    // Both entries must list the columns in the order in which the COPY wrote them.
    EXPECT_EQ(one("SELECT string_agg(name || ':' || column_names::VARCHAR, ',' ORDER BY name) FROM (SHOW ALL TABLES) "
                  "WHERE database = 'docs'"),
              "docs:[id, body, ts],main:[id, body, ts]");
    run("USE docs");
    EXPECT_EQ(one("SELECT string_agg(name, ',' ORDER BY name) FROM (SHOW TABLES)"), "docs,main");
    // With the default database switched back, the next listing finds the tables through the name
    // it is given and not through USE.
    run("USE memory");
    EXPECT_EQ(one("SELECT string_agg(name, ',' ORDER BY name) FROM (SHOW TABLES FROM docs)"), "docs,main");
}

TEST_F(TantivyCatalog, InsertAddsDocumentsEveryReaderSees) {
    EXPECT_EQ(one("INSERT INTO docs.main.main (id, body) VALUES (5000, 'fresh words')"), "1");
    // count(ts) skips NULL. The new document raises count(*) to 1001 but leaves count(ts) at 1000,
    // which shows that a column left out of the INSERT is read back as NULL.
    EXPECT_EQ(one("SELECT count(*) || ',' || count(ts) FROM docs.main.main"), "1001,1000");
    EXPECT_EQ(one("SELECT id FROM tantivy_search('docs', 'fresh', 5)"), "5000");
    // An INSERT whose source has no rows succeeds and reports 0.
    EXPECT_EQ(one("INSERT INTO docs.main.docs SELECT * FROM docs.main.main WHERE false"), "0");
    // BY NAME pairs the columns by name, so body may come before id and ts may be missing.
    EXPECT_EQ(one("INSERT INTO docs.main.main BY NAME SELECT 'by name' AS body, 6000::UBIGINT AS id"), "1");
    EXPECT_EQ(one("SELECT body FROM docs.main.main WHERE id = 6000"), "by name");
    // The writer takes plain Arrow types whatever the connection's result settings.
    run("SET produce_arrow_string_view = true");
    run("SET arrow_large_buffer_size = true");
    EXPECT_EQ(one("INSERT INTO docs.main.main (id, body) VALUES (7000, 'views')"), "1");
    // Documents are in the index once the statement ends, also for another database instance.
    duckdb::DuckDB other(nullptr);
    // This instance has nothing attached and reads the index by its path.
    duckdb::Connection c2(other);
    auto r = c2.Query("SELECT count(*) FROM read_tantivy('" + index() + "')");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    // The fixture's 1000 documents plus ids 5000, 6000 and 7000; the empty INSERT added none.
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "1003");
}

// Millions of rows fill the writer's arena many times over; every row lands, once.
TEST_F(TantivyCatalog, InsertOfMillionsOfRows) {
    // The new ids start at 1000, right behind the fixture's 0 to 999, so all ids stay distinct and
    // the last one is 3000999. A lost row would lower the count, and a row written twice would
    // push it above the distinct count.
    EXPECT_EQ(one("INSERT INTO docs.main.main (id, body) SELECT range + 1000, 'word' || (range % 1000) FROM "
                  "range(3000000)"),
              "3000000");
    EXPECT_EQ(one("SELECT count(*) || ',' || count(DISTINCT id) || ',' || max(id) FROM docs.main.main"),
              "3001000,3001000,3000999");
    // range % 1000 is 7 once in every thousand rows, which makes 3000 hits in three million. The
    // limit of 100000 lies well above that, so it cannot hide a wrong number.
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('docs', 'word7', 100000)"), "3000");
}

TEST_F(TantivyCatalog, FailedInsertLeavesTheIndexAsItWas) {
    // The error comes up at row 5000, with thousands of good rows ahead of it in the same
    // statement; none of them may stay. Their ids repeat ones the index already has, so the check
    // goes by the total count.
    auto e = error(
        "INSERT INTO docs.main.main (id, body) SELECT range, CASE WHEN range = 5000 THEN error('stop') ELSE 'x' END "
        "FROM range(10000)");
    EXPECT_NE(e.find("stop"), std::string::npos) << e;
    EXPECT_EQ(one("SELECT count(*) FROM docs.main.main"), "1000");
    EXPECT_NE(error("INSERT INTO docs.main.main (id) VALUES ('not a number')").find("Conversion"), std::string::npos);
    EXPECT_EQ(one("SELECT count(*) FROM docs.main.main"), "1000");
}

TEST_F(TantivyCatalog, AccessModesAndOptions) {
    // The same index may be attached under several names at once, and the access mode belongs to
    // the name: ro refuses the INSERT that rw accepts below.
    run(attach("ro", ", READ_ONLY"));
    EXPECT_NE(error("INSERT INTO ro.main.main (id) VALUES (1)").find("read-only mode"), std::string::npos);
    EXPECT_EQ(one("SELECT count(*) FROM ro.main.main"), "1000");
    run(attach("rw", ", READ_WRITE"));
    EXPECT_EQ(one("INSERT INTO rw.main.main (id) VALUES (1)"), "1");
    EXPECT_NE(error(attach("bad", ", READ_ONLY 'maybe'")).find("maybe"), std::string::npos);
    // The parser lowers the case of option names, so the misspelled option is quoted in lower
    // case.
    EXPECT_NE(error(attach("typo", ", READ_OLNY")).find("\"read_olny\""), std::string::npos);
    // An ATTACH that fails over its options must not leave a database behind.
    EXPECT_EQ(one("SELECT count(*) FROM duckdb_databases() WHERE database_name IN ('bad', 'typo')"), "0");
}

TEST_F(TantivyCatalog, StatementsTheIndexCannotCarryOutFailCleanly) {
    run("FROM docs.main.main LIMIT 1");
    // Each pair is a statement and a text its error must contain. An empty text is found in any
    // string, so for those statements the loop checks only that they fail, and fail as ordinary
    // errors.
    const std::pair<const char*, const char*> cases[] = {
        {"DROP TABLE docs.main.main", "DROP is not supported in the full-text index \"docs\""},
        {"DROP TABLE IF EXISTS docs.main.docs", "DROP is not supported"},
        {"DROP SCHEMA docs.main CASCADE", "DROP SCHEMA is not supported"},
        {"CREATE SCHEMA docs.other", "CREATE SCHEMA is not supported in the full-text index \"docs\""},
        {"CREATE VIEW docs.main.v AS SELECT 1", "CREATE VIEW is not supported in the full-text index \"docs\""},
        {"CREATE SEQUENCE docs.main.s", "CREATE SEQUENCE is not supported"},
        {"CREATE MACRO docs.main.m(x) AS x + 1", "CREATE FUNCTION is not supported"},
        {"CREATE TYPE docs.main.mood AS ENUM ('a', 'b')", "CREATE TYPE is not supported"},
        {"CREATE OR REPLACE TABLE docs.main.main (x INT)", ""},
        {"ALTER TABLE docs.main.main ADD COLUMN x INT", "does not support ALTER"},
        {"ALTER TABLE docs.main.main RENAME TO other", "does not support ALTER"},
        {"COMMENT ON TABLE docs.main.main IS 'c'", "does not support ALTER or COMMENT ON"},
        {"CREATE INDEX ix ON docs.main.main (id)", "does not support CREATE INDEX"},
        {"DELETE FROM docs.main.main WHERE id = 1", "does not support DELETE"},
        {"UPDATE docs.main.main SET body = 'x' WHERE id = 1", "does not support UPDATE"},
        {"MERGE INTO docs.main.main USING (SELECT 1::UBIGINT AS id) s ON s.id = main.id WHEN MATCHED THEN DELETE",
         "does not support MERGE INTO"},
        {"INSERT INTO docs.main.main (id) VALUES (1) ON CONFLICT DO NOTHING", ""},
        {"INSERT INTO docs.main.main (id) VALUES (1) RETURNING id", "does not support RETURNING"},
        // Tables of its own would vanish with the next ATTACH.
        {"CREATE TABLE docs.notes (x INT)", "CREATE TABLE is not supported in the full-text index \"docs\""},
        {"CREATE TABLE docs.main.t AS FROM range(3)", "CREATE TABLE is not supported"},
    };
    for (auto [sql, text] : cases) {
        auto e = error(sql);
        EXPECT_EQ(e.find("INTERNAL"), std::string::npos) << sql << ": " << e;
        // A fatal error makes DuckDB invalidate the whole database, after which the remaining
        // cases would fail for the wrong reason.
        EXPECT_EQ(e.find("FATAL"), std::string::npos) << sql << ": " << e;
        EXPECT_NE(e.find(text), std::string::npos) << sql << ": " << e;
        // Counted after every statement, so that a refusal which still changed the index is pinned
        // to the statement that did it.
        EXPECT_EQ(one("SELECT count(*) FROM docs.main.main"), "1000") << "after " << sql;
    }
    // A checkpoint leaves the index's tables to the index.
    run("CHECKPOINT docs");
    EXPECT_EQ(one("SELECT count(*) FROM docs.main.main"), "1000");
    // Nothing refused shows afterwards, and the index tables are still both there.
    EXPECT_EQ(one("SELECT string_agg(name, ',' ORDER BY name) FROM (SHOW TABLES FROM docs)"), "docs,main");
}

TEST_F(TantivyCatalog, AttachedNamesResolveWhileAttached) {
    const std::string search = "SELECT count(*) FROM tantivy_search('docs', 'doc')";
    EXPECT_EQ(one(search), "1000");
    // A failed duplicate ATTACH leaves the attached name to the database that holds it.
    EXPECT_NE(error(attach()).find("already exists"), std::string::npos);
    EXPECT_EQ(one(search), "1000");
    // The old and the new database share one name here; once the replacement is done, the name
    // must lead to the new one.
    run("ATTACH OR REPLACE '" + index() + "' AS docs (TYPE tantivy)");
    EXPECT_EQ(one(search), "1000");
    run("DETACH docs");
    // After DETACH the name has to stop resolving, and the error still says which name was asked
    // for.
    EXPECT_NE(error(search).find("docs"), std::string::npos);
    // Attached as Docs and asked for as DOCS: the lookup ignores case.
    run(attach("Docs"));
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('DOCS', 'doc')"), "1000");
}

// A tenant's attached index answers to the names the tenant wrote, as a table and in
// tantivy_search; the administrator's attached names are no names of the tenant's, and asking
// for one shows nothing of where the administrator's index lies.
TEST_F(TantivyCatalog, TenantsNameTheirOwnIndexes) {
    const auto base = dir.path() / "acme";
    fs::create_directories(base);
    // Five documents against the fixture's 1000, so a count tells which of the two indexes
    // answered.
    run(copy_sql((base / "notes").string(), 5));
    // A second connection to the same engine instance. The settings below are made on it alone,
    // and con goes on as the administrator.
    duckdb::Connection tenant(db);
    auto on = [&](const std::string& sql) {
        auto r = tenant.Query(sql);
        if (r->HasError()) return "error: " + r->GetError();
        return r->RowCount() ? r->GetValue(0, 0).ToString() : std::string("no rows");
    };
    // SET and ATTACH return no rows when they succeed, so "no rows" is the good outcome here and a
    // failure would read "error: ...". Both settings come before the ATTACH, whose relative
    // location 'notes' is found under the base path.
    ASSERT_EQ(on("SET quillmarsh.base_path = '" + base.string() + "'"), "no rows");
    ASSERT_EQ(on("SET quillmarsh.tenant_id = 'acme'"), "no rows");
    ASSERT_EQ(on("ATTACH 'notes' AS jot (TYPE tantivy)"), "no rows");
    // The table takes the attached name jot, not the directory name notes.
    EXPECT_EQ(on("SELECT count(*) FROM jot.jot"), "5");
    EXPECT_EQ(on("SELECT count(*) FROM jot.main.jot"), "5");
    EXPECT_EQ(on("SELECT count(*) FROM jot.main"), "5");
    EXPECT_EQ(on("SELECT count(*) FROM tantivy_search('jot', 'doc')"), "5");
    // The administrator's "docs" (attached by the fixture) and the tenant's "jot" stay apart.
    const auto asked = on("SELECT count(*) FROM tantivy_search('docs', 'doc')");
    EXPECT_TRUE(asked.starts_with("error: ")) << asked;
    EXPECT_EQ(asked.find(dir.path().string()), std::string::npos) << asked;
    // The separation holds the other way round too: the administrator cannot search by the
    // tenant's name.
    EXPECT_NE(one("SELECT count(*) FROM tantivy_search('jot', 'doc')").find("error: "), std::string::npos);
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('docs', 'doc')"), "1000");
}

TEST_F(TantivyCatalog, RewrittenIndexIsMatchedByName) {
    EXPECT_EQ(one("SELECT count(*) FROM docs.main.main"), "1000");
    // The same fields in another order read by name (the rewrite's own reads drop the cached index).
    fs::remove_all(index());
    run("SELECT tantivy_cache_clear()");
    // The first index had id, body, ts; this one has body, ts, id, while docs stays attached with
    // the old order. Read by position, the text would end up in the id column.
    run("COPY (SELECT 'doc ' || range AS body, TIMESTAMP '2024-01-01' AS ts, range AS id FROM range(5)) TO '" +
        index() + "' (FORMAT tantivy, text_fields 'body')");
    EXPECT_EQ(one("SELECT string_agg(id || ':' || body, ',' ORDER BY id) FROM docs.main.main"),
              "0:doc 0,1:doc 1,2:doc 2,3:doc 3,4:doc 4");
    // A field retyped or gone is refused by name.
    fs::remove_all(index());
    run("SELECT tantivy_cache_clear()");
    // Only the type of id differs from what docs was attached with, so the error has to single out
    // that field.
    run("COPY (SELECT range::VARCHAR AS id, 'x' AS body, TIMESTAMP '2024-01-01' AS ts FROM range(5)) TO '" + index() +
        "' (FORMAT tantivy)");
    auto e = error("SELECT * FROM docs.main.main");
    EXPECT_NE(e.find("changed since it was attached: field 'id'"), std::string::npos) << e;
}

// Field names that differ only in case make no table of the engine: the entries are views, which
// read as read_tantivy reads, and INSERT is refused as into any view.
TEST_F(TantivyCatalog, FieldNamesEqualButForCase) {
    const auto path = (dir / "cases").string();
    // The engine compares column names without case, so a table cannot have both a and A, but a
    // query result can. That result is fed to the index writer directly as an Arrow stream.
    auto result = con.Query("SELECT 1::BIGINT AS a, 2::BIGINT AS \"A\"");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    // The wrapper is never deleted here because it belongs to its stream: the stream's release
    // callback deletes it.
    auto* wrapper = new duckdb::ResultArrowArrayStreamWrapper(std::move(result), 2048);
    ArrowArrayStream stream = wrapper->stream;
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    auto* writer = tantivy_hot_writer_create(
        path.c_str(), &schema,
        R"({"arena_bytes":20000000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":[]})");
    // Released before the check on the writer, so that a failed creation does not leak the schema.
    schema.release(&schema);
    ASSERT_NE(writer, nullptr) << tantivy_last_error();
    EXPECT_EQ(tantivy_hot_writer_write(writer, &stream), 1) << tantivy_last_error();
    // In the Arrow C interface a null release marks a stream that was already released or moved,
    // so this call frees only what the writer has left.
    if (stream.release) stream.release(&stream);
    EXPECT_EQ(tantivy_hot_writer_commit(writer, nullptr), 0) << tantivy_last_error();
    tantivy_hot_writer_destroy(writer);

    run("ATTACH '" + path + "' AS cases (TYPE tantivy)");
    EXPECT_EQ(one("SELECT count(*) FROM duckdb_views() WHERE database_name = 'cases'"), "2");
    // The same answer, or the same refusal, but for the statement it quotes.
    auto first_line = [&](const std::string& sql) {
        auto text = one(sql);
        // Without a line break find returns npos and substr keeps the whole text, so a plain count
        // passes through unchanged.
        return text.substr(0, text.find('\n'));
    };
    EXPECT_EQ(first_line("SELECT count(*) FROM cases.main.main"),
              first_line("SELECT count(*) FROM read_tantivy('" + path + "')"));
    EXPECT_NE(error("INSERT INTO cases.main.cases VALUES (3, 4)").find("is not an table"), std::string::npos);
}

TEST_F(TantivyCatalog, LocationsAndSchemas) {
    fs::create_directories(dir / "plain");
    // An empty location, an existing directory without an index, and an S3 scheme in capitals.
    // Each ATTACH must fail as an ordinary error and leave no database x behind.
    for (std::string location : {std::string(), (dir / "plain").string(), std::string("S3://b/x")}) {
        auto e = error("ATTACH '" + location + "' AS x (TYPE tantivy)");
        EXPECT_EQ(e.find("INTERNAL"), std::string::npos) << location << ": " << e;
        EXPECT_EQ(one("SELECT count(*) FROM duckdb_databases() WHERE database_name = 'x'"), "0");
    }
    // A location with a quote.
    auto quoted = duckdb::StringUtil::Replace((dir / "it's").string(), "'", "''");
    // Inside the SQL literal the quote is doubled, it''s, while the directory on disk is named
    // it's.
    run("COPY (SELECT 1 AS a) TO '" + quoted + "' (FORMAT tantivy)");
    run("ATTACH '" + quoted + "' AS q (TYPE tantivy)");
    EXPECT_EQ(one("SELECT a FROM q.main.q"), "1");
    // A field named rowid is a column like any other.
    auto r = (dir / "r").string();
    run("COPY (SELECT 7 AS rowid, 'x' AS body) TO '" + r + "' (FORMAT tantivy)");
    run("ATTACH '" + r + "' AS r (TYPE tantivy)");
    // In the fixture's index rowid is NULL for every row; here a real field has that name, and its
    // stored value must win.
    EXPECT_EQ(one("SELECT rowid FROM r.main.main"), "7");
    // A pattern reads every index it names but takes no INSERT.
    run("ATTACH '" + (dir / "[i]").string() + "' AS g (TYPE tantivy)");
    // The pattern [i] matches the fixture's directory i, so the ATTACH itself succeeds and it is
    // the INSERT that is refused.
    EXPECT_NE(error("INSERT INTO g.main.main (id) VALUES (1)").find("pattern"), std::string::npos);
}

}  // namespace
