// Conditions on an attached table travel to the server in its table read: the rows that come
// back, and what DML does with them, match the same statements on a local database.
#include <cmath>

#include "extensions/murre/catalog/murre_scan_filters.hpp"
#include "extensions/murre/server/tests/murre_end_to_end.hpp"

namespace murre_scan_pushdown {

using namespace murre_server_test;

// The match is case-sensitive, and later checks lean on that: "Server Filters" in a plan does not
// count as "FILTER".
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Returns the plan as one string for substring checks. A statement that cannot be explained gives
// "ERROR " plus its message in place of a plan.
std::string Explain(Connection& con, const std::string& sql) {
    auto result = con.Query("EXPLAIN " + sql);
    if (result->HasError()) return "ERROR " + result->GetError();
    std::string text;
    // EXPLAIN answers in two columns: column 0 names the kind of plan and column 1 holds its
    // drawing, so only column 1 is gathered.
    for (idx_t i = 0; i < result->RowCount(); ++i) text += result->GetValue(1, i).ToString();
    return text;
}

// Round trip: DuckDB evaluates the expression, MurreSqlConstant turns the value into SQL text, and
// DuckDB evaluates that text again. The list leans on range ends, the smallest denormals,
// infinities, NaN, negative zero, quotes and typed NULLs, where a careless rendering would lose
// something.
TEST(MurreSqlConstant, ReadsBackAsTheSameValueOfTheSameType) {
    DuckDB db(nullptr);
    Connection con(db);
    // Each expression gives one value; its text must evaluate to that value, type included.
    for (auto* expr : {"42::TINYINT",
                       "(-128)::TINYINT",
                       "255::UTINYINT",
                       "9223372036854775807::BIGINT",
                       "18446744073709551615::UBIGINT",
                       "(-170141183460469231731687303715884105728)::HUGEINT",
                       "340282366920938463463374607431768211455::UHUGEINT",
                       "0.1::FLOAT",
                       "1e-45::FLOAT",
                       "3.4028235e38::FLOAT",
                       "0.1::DOUBLE",
                       "(-0.0)::DOUBLE",
                       "'nan'::DOUBLE",
                       "'-inf'::DOUBLE",
                       "5e-324::DOUBLE",
                       "123.45::DECIMAL(5,2)",
                       "(-0.000001)::DECIMAL(38,6)",
                       "99999999999999999999999999999999999999::DECIMAL(38,0)",
                       "true",
                       "DATE '2024-02-29'",
                       "DATE '0044-03-15 (BC)'",
                       "'infinity'::DATE",
                       "TIME '23:59:59.999999'",
                       "TIMESTAMP '2024-01-01 12:34:56.789012'",
                       "'-infinity'::TIMESTAMP",
                       "TIMESTAMP_NS '2024-01-01 12:34:56.123456789'",
                       "TIMESTAMP_MS '2024-01-01 12:34:56.789'",
                       "TIMESTAMP_S '2024-01-01 12:34:56'",
                       "TIMESTAMPTZ '2024-06-01 12:00:00+05:30'",
                       "INTERVAL '1 year 2 months 3 days 04:05:06.000007'",
                       "INTERVAL '-1 month 1 day'",
                       "'6a3e9c9f-8f1e-4b3a-9c55-0f1d2e3c4b5a'::UUID",
                       "'\\x00\\xFF''\\x5Cx'::BLOB",
                       "''::BLOB",
                       "'it''s'",
                       "'a'' OR 1=1 --'",
                       "'\"; DROP TABLE t; --'",
                       "'back\\slash'",
                       "'émoji 🦆'",
                       "''",
                       "NULL::INTEGER",
                       "NULL::VARCHAR",
                       "NULL::BLOB",
                       "NULL::DECIMAL(9,3)"}) {
        auto result = con.Query(std::string("SELECT ") + expr);
        ASSERT_FALSE(result->HasError()) << expr << ": " << result->GetError();
        auto value = result->GetValue(0, 0);
        // The text is evaluated on its own in a bare SELECT, with no column beside it to lend a
        // type. For 42::TINYINT a plain 42 would read back as INTEGER and fail the type check
        // below.
        auto text = MurreSqlConstant(value);
        // An empty result means "no exact text". Even the SQL empty string must therefore give
        // non-empty text, since its quotes are part of it.
        ASSERT_NE(text, "") << expr;
        auto back = con.Query("SELECT " + text);
        ASSERT_FALSE(back->HasError()) << expr << " as " << text << ": " << back->GetError();
        auto again = back->GetValue(0, 0);
        EXPECT_EQ(again.type(), value.type()) << expr << " as " << text;
        // NULL is compared through IsNull first, so a NULL and a string that merely prints like
        // one do not pass as equal.
        EXPECT_TRUE(again.IsNull() == value.IsNull() && (value.IsNull() || again.ToString() == value.ToString()))
            << expr << " as " << text << " read back " << again.ToString();
        // Doubles need more than the comparison above: NaN is unequal to itself, so it is tested
        // with isnan, and -0.0 == 0.0 holds, so the sign bit is compared as well.
        if (value.type() == LogicalType::DOUBLE && !value.IsNull()) {
            auto d = value.GetValue<double>(), e = again.GetValue<double>();
            EXPECT_TRUE((std::isnan(d) && std::isnan(e)) || (d == e && std::signbit(d) == std::signbit(e))) << expr;
        }
    }
    // No exact text: a NUL byte ends the statement's text; nested values and enums are left alone.
    EXPECT_EQ(MurreSqlConstant(Value(std::string("a\0b", 3))), "");
    EXPECT_EQ(MurreSqlConstant(Value::LIST({Value::INTEGER(1)})), "");
    EXPECT_EQ(MurreSqlConstant(con.Query("SELECT 'x'::ENUM('x', 'y')")->GetValue(0, 0)), "");
}

// Holds three in-memory databases: a server, a client that has it attached as "lake", and a local
// one that never talks to either and supplies the expected answers.
class AttachedScans : public EndToEnd {
   protected:
    void SetUp() override {
        uri = ServeAndAttach(server, client);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // database that was not attached. TearDown still runs.
        ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    }
    void TearDown() override { Error(server, "FROM murre_stop('" + uri + "')"); }

    // Runs `sql` with "@" standing for "lake.main." on the client and for nothing locally.
    void Both(const std::string& sql) {
        // Every "@" is replaced, inside string literals too, so test statements can use that
        // character only as the table prefix.
        auto remote = Replace(sql, "lake.main."), here = Replace(sql, "");
        // The local run comes first, so a statement that is wrong in itself shows up before the
        // client is involved. A failing ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(Error(local, here), "") << here;
        ASSERT_EQ(Error(client, remote), "") << remote;
    }
    // "DELETE FROM @t" becomes "DELETE FROM lake.main.t" with the client's prefix and "DELETE FROM
    // t" with the empty one.
    static std::string Replace(const std::string& sql, const std::string& prefix) {
        std::string out;
        for (char c : sql) out += c == '@' ? prefix : std::string(1, c);
        return out;
    }
    // Gives the matching ids in id order, so the order in which a scan delivers rows does not
    // matter. For "i > 1" on the rows below it is "2,4,5"; string_agg over no rows is NULL, which
    // becomes "-".
    std::string Ids(Connection& con, const std::string& table, const std::string& where) {
        return One(con,
                   "SELECT coalesce(string_agg(id::VARCHAR, ',' ORDER BY id), '-') FROM " + table + " WHERE " + where);
    }

    // Each database is declared before its connection: members are built in this order and
    // destroyed in reverse, so a connection never outlives its database.
    DuckDB server_db{nullptr};
    Connection server{server_db};
    DuckDB client_db{nullptr};
    Connection client{client_db};
    DuckDB local_db{nullptr};
    Connection local{local_db};
    std::string uri;
};

TEST_F(AttachedScans, FilterShapesMatchALocalDatabaseAndPushWhatTheServerCanApply) {
    // The server compares text without case by default; pushed conditions must not.
    ASSERT_EQ(Error(server, "SET GLOBAL default_collation = 'nocase'"), "");
    Both(
        "CREATE TABLE @t (id INTEGER PRIMARY KEY, i BIGINT, s VARCHAR, n VARCHAR COLLATE NOCASE, d DOUBLE, "
        "f FLOAT, dt DATE, ts TIMESTAMP, tz TIMESTAMPTZ, dec DECIMAL(10,2), b BOOLEAN, u UUID, bl BLOB, "
        "iv INTERVAL, hi HUGEINT)");
    // Rows 1 and 2 are near twins: s differs only in case, ts by one microsecond, d by the sign of
    // zero, while both tz values are the same instant (midnight at +05 is 19:00 UTC the day
    // before) and 1 DAY equals 24 HOURS. Row 3 is mostly NULL, and row 6 holds extremes and a
    // string with a NUL byte.
    Both(
        "INSERT INTO @t VALUES "
        "(1, 1, 'abc', 'abc', 0.0, 0.1, DATE '2024-01-01', TIMESTAMP '2024-01-01 12:34:56.789012', "
        "TIMESTAMPTZ '2024-01-01 00:00:00+05', 12.34, true, '6a3e9c9f-8f1e-4b3a-9c55-0f1d2e3c4b5a', '\\x00\\xFF', "
        "INTERVAL 1 DAY, 170141183460469231731687303715884105727),"
        "(2, 2, 'ABC', 'ABC', -0.0, 1.5, DATE '2024-12-31', TIMESTAMP '2024-01-01 12:34:56.789013', "
        "TIMESTAMPTZ '2023-12-31 19:00:00+00', -12.34, false, NULL, 'x', INTERVAL 24 HOURS, -1),"
        "(3, NULL, 'it''s', NULL, 'nan', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        "(4, 4, 'a'' OR 1=1 --', 'Abc', 'inf', 2.5, DATE '2025-01-01', TIMESTAMP '2023-01-01', "
        "TIMESTAMPTZ '2030-01-01 00:00:00+00', 0, true, '00000000-0000-0000-0000-000000000000', '', "
        "INTERVAL 1 MONTH, 0),"
        "(5, 5, NULL, 'x', NULL, 0.1, DATE '2024-06-01', TIMESTAMP '2024-06-01', NULL, 99999999.99, NULL, NULL, "
        "NULL, INTERVAL 30 DAYS, 5),"
        "(6, -9223372036854775808, 'a' || chr(0) || 'b', 'é', -1e308, -3.4e38, DATE '0044-03-15 (BC)', "
        "'-infinity'::TIMESTAMP, NULL, -99999999.99, false, NULL, '\\x00', NULL, NULL)");
    // `pushed` tells whether the client's plan must show server filters for this condition; the
    // matching rows must agree with the local database either way.
    struct Case {
        const char* where;
        bool pushed;
    };
    // One pushable part of an AND is enough for true, as in "i = 1 AND length(s) = 3", because the
    // client can still apply the rest. An OR goes as a whole or not at all: sending only "i = 1"
    // from "i = 1 OR length(s) = 3" would lose rows. The chr(0) comparison stays behind because
    // MurreSqlConstant has no text for that value.
    std::vector<Case> cases = {
        {"id = 2", true},
        {"2 = id", true},
        {"i > 1", true},
        {"i <= 2", true},
        {"i <> 2", true},
        {"i < -9223372036854775807", true},
        {"i IS NULL", true},
        {"i IS NOT NULL", true},
        {"i IS DISTINCT FROM 2", true},
        {"i IS NOT DISTINCT FROM NULL", true},
        {"i IN (1, 4, NULL)", true},
        {"i NOT IN (1, 4)", true},
        {"i NOT IN (1, NULL)", true},
        {"i BETWEEN 2 AND 4", true},
        {"s = 'abc'", true},
        {"s > 'B'", true},
        {"s = 'it''s'", true},
        {"s = 'a'' OR 1=1 --'", true},
        {"s IN ('abc', 'it''s', '\"; DROP TABLE t; --')", true},
        {"s = 'a' || chr(0) || 'b'", false},
        {"s COLLATE nocase = 'abc'", false},
        {"n = 'abc'", false},
        {"n IS NULL", true},
        {"n IN ('abc', 'X')", false},
        {"d = 0", true},
        {"d = 'nan'", true},
        {"d > 1e300", true},
        {"d < 0", true},
        {"f = 0.1", true},
        {"f = 0.1::FLOAT", true},
        {"dt >= DATE '2024-06-01'", true},
        {"dt < DATE '0001-01-01'", true},
        {"ts > TIMESTAMP '2024-01-01 12:34:56.789012'", true},
        {"ts < TIMESTAMP '2000-01-01'", true},
        {"tz = TIMESTAMPTZ '2024-01-01 00:00:00+05'", true},
        {"dec = 12.34", true},
        {"dec < -1", true},
        {"b = true", true},
        {"NOT b", false},
        {"u = '6a3e9c9f-8f1e-4b3a-9c55-0f1d2e3c4b5a'", true},
        {"bl = '\\x00\\xFF'::BLOB", true},
        {"bl = ''::BLOB", true},
        {"iv = INTERVAL 1 DAY", false},
        {"iv IS NOT NULL", true},
        {"hi = 170141183460469231731687303715884105727", true},
        {"(i = 1 OR s = 'ABC')", true},
        {"(i = 1 OR (s = 'abc' AND d IS NOT NULL) OR NOT (i IN (2, 3)))", true},
        {"(i = 1 OR length(s) = 3)", false},
        {"i = 1 AND length(s) = 3", true},
        {"id % 2 = 0", false},
        {"i = id", false},
        {"s LIKE 'a%'", false},
        {"i::VARCHAR = '4'", false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Ids(client, "lake.main.t", c.where), Ids(local, "t", c.where)) << c.where;
        // Equal rows alone would not show where the filtering happened, since a client that
        // filters everything itself gives the same ids. The plan is checked for that reason.
        EXPECT_EQ(
            Contains(Explain(client, "SELECT id FROM lake.main.t WHERE " + std::string(c.where)), "Server Filters"),
            c.pushed)
            << c.where;
    }
    // The same through a prepared statement: parameters arrive as constants when it runs.
    auto prepared = client.Prepare("SELECT s FROM lake.main.t WHERE id = $1 AND s IS NOT NULL");
    ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
    // Id 1 gives "abc" and id 3 gives "it's"; id 5 has a NULL s, so the second condition leaves no
    // row.
    for (int id : {1, 3, 5}) {
        vector<Value> values{Value::INTEGER(id)};
        // Passing false turns off streaming, so the result is materialized and the cast below is
        // valid.
        auto result = prepared->Execute(values, false);
        ASSERT_FALSE(result->HasError()) << result->GetError();
        auto& rows = result->Cast<MaterializedQueryResult>();
        auto expected = One(local, "SELECT s FROM t WHERE id = " + std::to_string(id) + " AND s IS NOT NULL");
        EXPECT_EQ(rows.RowCount() ? rows.GetValue(0, 0).ToString() : "<none>", expected) << id;
    }
}

TEST_F(AttachedScans, DeletesAndUpdatesWithPushedConditionsTouchOnlyTheirRows) {
    Both("CREATE TABLE @t (id INTEGER PRIMARY KEY, v VARCHAR)");
    // Every fifth row gets a NULL v, 600 of the 3000, which gives the IS NULL delete rows spread
    // over the whole table.
    Both("INSERT INTO @t SELECT i, CASE WHEN i % 5 = 0 THEN NULL ELSE 'v' || i END FROM range(3000) r(i)");
    // The statements build on each other, so their order matters. The row count goes from 3000 to
    // 2999, 2399 and 2395, stays there through both updates, and ends at 2388: of the ids above
    // 2990, 2995 and 2999 are already gone.
    for (auto* sql : {"DELETE FROM @t WHERE id = 7", "DELETE FROM @t WHERE v IS NULL",
                      "DELETE FROM @t WHERE id IN (1, 2, 3) OR v = 'v2999'", "UPDATE @t SET v = 'u' WHERE id = 11",
                      "UPDATE @t SET v = NULL WHERE id BETWEEN 100 AND 120", "DELETE FROM @t WHERE id > 2990"}) {
        Both(sql);
        // Hashing id and v together catches a value that landed on the wrong row, and a sum does
        // not depend on scan order. Comparing after each statement shows which one diverged.
        EXPECT_EQ(One(client, "SELECT count(*) || ':' || sum(hash(id, v)) FROM lake.main.t"),
                  One(local, "SELECT count(*) || ':' || sum(hash(id, v)) FROM t"))
            << "after " << sql;
    }
}

TEST_F(AttachedScans, APointLookupReadsOneRowFromTheServer) {
    ASSERT_EQ(Error(client, "CREATE TABLE lake.main.t (id INTEGER PRIMARY KEY, v VARCHAR)"), "");
    ASSERT_EQ(Error(client, "INSERT INTO lake.main.t SELECT i, 'v' || i FROM range(100000) r(i)"), "");
    auto result = client.Query("EXPLAIN ANALYZE SELECT * FROM lake.main.t WHERE id = 42");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    auto plan = result->GetValue(1, 0).ToString();
    // The remote scan's own box: its filters, and the single row it returned.
    auto at = plan.find("Server Filters");
    ASSERT_NE(at, std::string::npos) << plan;
    // The corner character closes the box the filters stand in. Cutting there keeps row counts of
    // other operators out of the check; if no corner follows, substr simply runs to the end of the
    // plan.
    auto box_end = plan.find("└", at);
    auto box = plan.substr(at, box_end - at);
    // The leading space keeps counts such as "11 rows" from matching, and both spellings of the
    // row label are accepted.
    EXPECT_TRUE(Contains(box, " 1 row") || Contains(box, " 1 Rows")) << plan;
    // No filter operator may remain in the client's plan: the condition is applied in the remote
    // scan alone.
    EXPECT_FALSE(Contains(plan, "FILTER")) << plan;
    EXPECT_EQ(One(client, "SELECT v FROM lake.main.t WHERE id = 42"), "v42");
}

}  // namespace murre_scan_pushdown
