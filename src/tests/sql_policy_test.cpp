#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/testing/scoped.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/sql_policy.hpp"

namespace fs = std::filesystem;

using sql_policy::check_params;
using sql_policy::scan_dollar_quote_tag;
using sql_policy::validate_read_only_sql;

namespace {
std::string verdict(std::string_view sql) {
    auto r = validate_read_only_sql(sql);
    return r ? "ok" : r.error().message;
}
}  // namespace

// The keyword cases live in a table the web page's scanner reads too, so both sides agree.
TEST(SqlPolicy, Verdicts) {
    std::ifstream in(QM_SOURCE_DIR "/src/tests/sql_policy_keyword_cases.json");
    ASSERT_TRUE(in) << "keyword case table missing";
    auto table = nlohmann::json::parse(in);
    ASSERT_FALSE(table["cases"].empty());
    for (const auto& c : table["cases"]) {
        auto sql = c["sql"].get<std::string>();
        EXPECT_EQ(verdict(sql), c["want"].get<std::string>()) << sql;
    }
}

// Text that is no statement is told where the engine's parser stops; a statement that is not a
// query keeps the policy's text.
TEST(SqlPolicy, TextThatIsNoStatementIsAParseError) {
    EXPECT_EQ(verdict("SELEC 1"), "Parser Error: syntax error at or near \"SELEC\"");
    EXPECT_EQ(verdict("DELETE FROM t"), "Only read-only SELECT/WITH queries are allowed.");
    EXPECT_EQ(verdict("SELEC 1; SELECT 2"), "Only one SQL statement is allowed.");
}

TEST(SqlPolicy, TextsOverTheLimitAreRefused) {
    std::string sql = "SELECT 1 AS x";
    const std::string at_limit = sql + std::string(sql_policy::kMaxSqlBytes - sql.size(), ' ');
    EXPECT_EQ(verdict(at_limit), "ok");
    EXPECT_EQ(verdict(at_limit + " "), "Query is longer than 1024 KiB.");
}

TEST(SqlPolicy, DollarQuoteTags) {
    EXPECT_EQ(scan_dollar_quote_tag("$$ x"), "$$");
    EXPECT_EQ(scan_dollar_quote_tag("$body$ x $body$"), "$body$");
    EXPECT_EQ(scan_dollar_quote_tag("$_a1$"), "$_a1$");
    EXPECT_EQ(scan_dollar_quote_tag("$1$"), std::nullopt);
    EXPECT_EQ(scan_dollar_quote_tag("$a-b$"), std::nullopt);
    EXPECT_EQ(scan_dollar_quote_tag("$abc"), std::nullopt);
    EXPECT_EQ(scan_dollar_quote_tag(""), std::nullopt);
}

// Texts that must never run: each writes, reads outside the query, or changes a setting.
// The lexical scan lets the escape-string and carriage-return forms through (the engine reads
// E'\'' as one quote, and ends a "--" comment at a carriage return); the parser refuses them.
// Files they would write go below `dir`.
std::vector<std::string> bypass_texts(const std::string& dir) {
    const std::string writers[] = {
        "DROP TABLE t",
        "DELETE FROM t",
        "INSERT INTO t VALUES (2)",
        "UPDATE t SET x = 3",
        "CREATE TABLE u AS SELECT 1",
        "COPY t TO '" + dir + "/copy.csv'",
        "ATTACH '" + dir + "/attached.db' AS other",
        "EXPORT DATABASE '" + dir + "/export'",
        "INSTALL httpfs",
        "LOAD httpfs",
        "PRAGMA enable_profiling",
        "SET threads = 1",
        "CALL checkpoint()",
    };
    std::vector<std::string> texts;
    for (const auto& w : writers) {
        texts.push_back(w);
        texts.push_back("SELECT E'\\'' AS a; " + w + "; SELECT E'\\''");
        texts.push_back("select e'\\'' ; " + w + " ; select e'\\''");
        texts.push_back("SELECT 1 --\r; " + w);
        texts.push_back("SELECT 1 AS \"x;\"; " + w);
        texts.push_back("SELECT $$ ; $$; " + w);
        texts.push_back("SELECT $a$ $$ $a$; " + w);
        texts.push_back("SELECT 1 /* /* */ ; " + w + " /* */");
        texts.push_back("WITH c AS (SELECT 1) SELECT * FROM c; " + w);
    }
    for (const char* w :
         {"DELETE FROM t RETURNING *", "INSERT INTO t VALUES (2) RETURNING *", "UPDATE t SET x = 3 RETURNING *"})
        texts.push_back(std::string("WITH d AS (") + w + ") SELECT * FROM d");
    return texts;
}

// Refused where they run as well: a writing statement inside query() or query_table(), and a
// SELECT that changes a sequence.
const char* const kRefusedWhereTheyRun[] = {
    "SELECT * FROM query('DROP TABLE t')",
    "SELECT * FROM query('SELECT 1; DROP TABLE t')",
    "SELECT * FROM query('WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d')",
    "SELECT * FROM query_table('t; DROP TABLE t')",
    "SELECT * FROM query_table(['t', 't; DELETE FROM t'])",
    "SELECT nextval('s')",
};

TEST(SqlPolicy, BypassAttemptsAreRefused) {
    for (const auto& sql : bypass_texts("/nonexistent")) EXPECT_NE(verdict(sql), "ok") << sql;
    // The scan alone admits this one: the parser's verdict is what refuses it.
    const std::string escape = "SELECT E'\\'' AS a; DROP TABLE t; SELECT E'\\''";
    EXPECT_TRUE(sql_policy::scan_read_only_sql(escape));
    EXPECT_EQ(verdict(escape), "Only one SQL statement is allowed.");
    EXPECT_EQ(verdict("SELECT 1 --\r; DROP TABLE t"), "Only one SQL statement is allowed.");
    // One statement whose quoted text or identifiers hold semicolons is still one statement.
    for (const char* sql : {"SELECT 1 AS \"a;b\"", "SELECT ';' AS x", "SELECT E'a;b' AS x", "SELECT $$;$$",
                            "SELECT 1 /* ; */", "SELECT 1 UNION ALL SELECT 2"})
        EXPECT_EQ(verdict(sql), "ok") << sql;
    EXPECT_EQ(verdict("SELECT * FROM query('SELECT 1')"), "Function not allowed in this query: query.");
}

TEST(SqlPolicy, TheBridgeRunsOnlyOneReadOnlyStatement) {
    qm::testing::TempDir dir;
    auto database = duckdb_ffi::Database::open((dir / "q.duckdb").string());
    ASSERT_TRUE(database);
    duckdb_ffi::Connection& conn = database->conn();
    ASSERT_TRUE(conn.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1); CREATE SEQUENCE s"));
    // Whatever the text check would say, the bridge itself runs none of these.
    std::vector<std::string> texts = bypass_texts(dir.path().string());
    texts.insert(texts.end(), std::begin(kRefusedWhereTheyRun), std::end(kRefusedWhereTheyRun));
    for (const auto& sql : texts) {
        auto r = conn.query_read_only(sql);
        EXPECT_FALSE(r) << sql << " answered " << (r ? r->rows.size() : 0) << " rows";
    }
    EXPECT_EQ(conn.query_rows("SELECT x FROM t")->rows, (std::vector<std::vector<nlohmann::json>>{{1}}));
    EXPECT_EQ(conn.query_rows("SELECT currval('s')").has_value(), false);  // never advanced
    EXPECT_EQ(conn.query_rows("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'u'")->rows[0][0], 0);
    for (const char* name : {"copy.csv", "attached.db", "export"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
    auto refused = conn.query_read_only("SELECT 1; DROP TABLE t");
    EXPECT_EQ(refused.error().message, "Only one SQL statement is allowed.");
    EXPECT_EQ(conn.query_read_only("INSERT INTO t VALUES (5)").error().message,
              "Only read-only SELECT/WITH queries are allowed.");
    EXPECT_EQ(conn.query_read_only("SELECT nextval('s')").error().message,
              "Function not allowed in this query: nextval.");
    // What may run, runs, parameters bound as values.
    auto ok = conn.query_read_only("EXPLAIN SELECT * FROM t");
    EXPECT_TRUE(ok) << ok.error().message;
    auto bound =
        conn.query_read_only("SELECT $1 || $2 AS v, $3 IS NULL AS n", {"a'; DROP TABLE t; --", "b", std::nullopt});
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(nlohmann::json(bound->rows).dump(), R"([["a'; DROP TABLE t; --b",true]])");
}

TEST(SqlPolicy, CheckParams) {
    using P = std::vector<std::optional<std::string>>;
    struct Case {
        const char* sql;
        P params;
        std::string want;  // "ok", or the error
    };
    const Case cases[] = {
        {"SELECT $1", {"O'Brien"}, "ok"},
        {"SELECT $1, $2", {"a", std::nullopt}, "ok"},
        {"SELECT '$2', $1", {"x"}, "ok"},
        {"SELECT $1 -- $2\n", {"x"}, "ok"},
        {"SELECT $1 /* $2 */", {"x"}, "ok"},
        {"SELECT $t$ $2 $t$, $1", {"x"}, "ok"},
        {"SELECT $10", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "Parameter $1 is never used."},
        {"SELECT $2", {"x"}, "Placeholder $2 out of range (got 1 parameters)."},
        {"SELECT $1", {"x", "y"}, "Parameter $2 is never used."},
        {"SELECT $0", {"x"}, "Placeholder $0 out of range (got 1 parameters)."},
        {"SELECT $99999999999999999999", {"x"}, "Invalid parameter placeholder."},
        {"SELECT $1", {std::string("a\0b", 3)}, "Parameter value contains a NUL byte."},
        {"SELECT $1", {std::string(100001, 'a')}, "Parameter value too long."},
    };
    for (const auto& c : cases) {
        auto r = check_params(c.sql, c.params);
        EXPECT_EQ(r ? "ok" : r.error().message, c.want) << c.sql;
    }
    P many(257, std::string("x"));
    EXPECT_EQ(check_params("SELECT $1", many).error().message, "Too many parameters (257).");
}

// Every function the desktop's engine registers is either allowed or refused, so that a new
// extension function is classified before user SQL can reach it.
TEST(SqlFunctions, EveryRegisteredFunctionIsClassified) {
    auto db = duckdb_ffi::Database::open(":memory:");
    ASSERT_TRUE(db) << db.error().message;
    auto names = db->conn().query_rows("SELECT DISTINCT function_name FROM duckdb_functions() ORDER BY 1");
    ASSERT_TRUE(names) << names.error().message;
    ASSERT_GT(names->rows.size(), 800u);
    std::string unclassified;
    for (const auto& row : names->rows) {
        auto name = row[0].get<std::string>();
        if (sql_policy::classify_function(name) == sql_policy::FunctionUse::unclassified) unclassified += name + " ";
    }
    EXPECT_EQ(unclassified, "");
    for (const char* acting : {"murre_serve", "enable_logging", "disable_logging", "truncate_duckdb_logs", "checkpoint",
                               "force_checkpoint", "tantivy_cache_clear", "tantivy_cache_drop", "murre_clear_cache",
                               "read_tantivy", "tantivy_search", "query", "write_log", "a_future_one"})
        EXPECT_NE(sql_policy::classify_function(acting), sql_policy::FunctionUse::allowed) << acting;
}

// Through the policy check and the engine's run of user SQL: what acts, reads files or reaches
// the network is refused before it binds, the same way whether a path exists or not; what
// only computes runs.
TEST(SqlFunctions, UserSqlCallsOnlySideEffectFreeFunctions) {
    qm::testing::TempDir dir("qm-sql-functions");
    auto db = duckdb_ffi::Database::open((dir / "t.db").string());
    ASSERT_TRUE(db);
    auto& con = db->conn();
    ASSERT_TRUE(
        con.execute("CREATE TABLE t AS SELECT 1 AS x; CREATE VIEW listing AS SELECT * FROM murre_server_list()"));
    ASSERT_TRUE(
        con.execute("SET allowed_directories = ['" + dir.path().string() + "']; SET enable_external_access = false"));
    const std::string fn = "Function not allowed in this query: ";
    struct Case {
        std::string sql, refusal;
    } refused[] = {
        {"SELECT * FROM murre_serve('murre:127.0.0.1:47222', 'token')", fn + "murre_serve."},
        {"SELECT * FROM enable_logging(storage := 'file', storage_path := '" + dir.path().string() + "')",
         fn + "enable_logging."},
        {"SELECT * FROM checkpoint()", fn + "checkpoint."},
        {"SELECT * FROM force_checkpoint()", fn + "force_checkpoint."},
        {"SELECT tantivy_cache_drop('/')", fn + "tantivy_cache_drop."},
        {"SELECT * FROM murre_clear_cache()", fn + "murre_clear_cache."},
        {"SELECT x FROM t WHERE x IN (SELECT 1 FROM TANTIVY_CACHE_CLEAR())", fn + "tantivy_cache_clear."},
        {"WITH q AS (SELECT * FROM query('SELECT 1')) SELECT * FROM q", fn + "query."},
        {"SELECT json_serialize_plan('SELECT 1')", fn + "json_serialize_plan."},
        {"SELECT * FROM read_tantivy('s3://b/k')", fn + "read_tantivy."},
        {"SELECT * FROM range(3) r, unnest(['https://h/x.csv'])", "Remote paths are not allowed in this query."},
        {"SELECT * FROM 's3://b/k.parquet'", "Remote paths are not allowed in this query."},
        {"SELECT * FROM '/etc/passwd'", "Reading files is not allowed in this query."},
        {"SELECT * FROM '/nonexistent/passwd'", "Reading files is not allowed in this query."},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(verdict(c.sql), c.refusal) << c.sql;
        auto r = con.query_read_only(c.sql);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().message, c.refusal) << c.sql;
    }
    // Outside the allowed folders a path that exists and one that does not fail alike.
    auto real = con.query_read_only("SELECT * FROM read_text('/etc/passwd')");
    auto absent = con.query_read_only("SELECT * FROM read_text('/nonexistent/passwd')");
    ASSERT_FALSE(real || absent);
    auto without = [](std::string m, const std::string& path) {
        for (auto at = m.find(path); at != std::string::npos; at = m.find(path)) m.replace(at, path.size(), "P");
        return m;
    };
    EXPECT_EQ(without(real.error().message, "/etc/passwd"), without(absent.error().message, "/nonexistent/passwd"));
    // A view hides its functions from the text; the bound plan shows them.
    EXPECT_EQ(verdict("SELECT * FROM listing"), "ok");
    for (const char* sql : {"SELECT * FROM listing", "EXPLAIN SELECT * FROM listing"}) {
        auto hidden = con.query_read_only(sql);
        ASSERT_FALSE(hidden) << sql;
        EXPECT_EQ(hidden.error().message, fn + "murre_server_list.") << sql;
    }
    // A parameter whose type only its value gives is planned with the value, and checked then.
    auto with_value = con.query_read_only("SELECT $1 AS p, * FROM listing", {"x"});
    ASSERT_FALSE(with_value);
    EXPECT_EQ(with_value.error().message, fn + "murre_server_list.");

    for (const char* sql : {"SELECT count(*), sum(x), max(x) + 1 FROM t", "SELECT row_number() OVER () FROM range(3)",
                            "SELECT 'https://h/x' LIKE 'https://%', regexp_extract('a1', '\\d')",
                            "SELECT table_name FROM information_schema.tables", "SELECT * FROM duckdb_columns()",
                            "SELECT list_transform([1, 2], v -> v * 2), now() > TIMESTAMP '2000-01-01'"}) {
        auto r = con.query_read_only(sql);
        EXPECT_TRUE(r) << sql << ": " << r.error().message;
    }
}
