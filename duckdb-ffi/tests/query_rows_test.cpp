/*
 * Checks how query results become JSON, type by type, and how failures are reported. Tests share a
 * fixture that opens an in-memory database; one helper compares a whole serialised result, another
 * the JSON of a single cell. Expected texts tell numbers from strings by their quotes, which
 * matters because values a double cannot hold exactly may be sent as strings. The last test covers
 * read-only queries, which must be refused before they have any effect.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "duckdb-ffi/database.hpp"

namespace {

// GoogleTest builds a new fixture for each test, so tables, sequences and settings made in one
// test do not reach another.
class QueryRows : public ::testing::Test {
   protected:
    void SetUp() override {
        auto opened = duckdb_ffi::Database::open(":memory:");
        ASSERT_TRUE(opened);
        // The database exists only once open has succeeded, hence the optional: it is empty when
        // the fixture is built and filled by moving the opened database in.
        db_.emplace(std::move(*opened));
    }

    // A failure is returned as text with a prefix, so an unexpected error shows its message in the
    // failed comparison.
    std::string rows(const std::string& sql) {
        duckdb_ffi::Connection& con = db_->conn();
        auto result = con.query_rows(sql);
        if (!result) return "error: " + result.error().message;
        return result->serialize();
    }

    // The JSON of the single value `SELECT <expr>` gives.
    std::string value(const std::string& expr) {
        duckdb_ffi::Connection& con = db_->conn();
        auto result = con.query_rows("SELECT " + expr);
        if (!result) return "error: " + result.error().message;
        // Checked before indexing, so an expression that gives no row or several columns is
        // reported instead of read out of bounds.
        if (result->rows.size() != 1 || result->rows[0].size() != 1) return "not one value: " + result->serialize();
        // dump keeps the quotes of strings, so 42 and "42" differ. In its default mode it throws
        // on invalid UTF-8, so such text has to be tested through serialize.
        return result->rows[0][0].dump();
    }

    void expect_values(std::initializer_list<std::pair<const char*, const char*>> cases) {
        // A mismatch does not stop the loop, so one run reports all failing expressions of a
        // table.
        for (const auto& [expr, json] : cases) EXPECT_EQ(value(expr), json) << "SELECT " << expr;
    }

    std::optional<duckdb_ffi::Database> db_;
};

TEST_F(QueryRows, MixedRow) {
    // The struct is written as {'b':1,'a':2} but serialised with a first, because object keys are
    // sorted. Columns keep the order of the query.
    EXPECT_EQ(
        rows("SELECT 9007199254740993::BIGINT a, 9007199254740992::BIGINT b, TIMESTAMPTZ '2024-01-02 "
             "03:04:05.678+00' t, {'b':1,'a':2} s, 100000000000000000000::DECIMAL(38,2) d"),
        R"({"columns":["a","b","t","s","d"],"rows":[["9007199254740993",9007199254740992,"2024-01-02 03:04:05Z",{"a":2,"b":1},"100000000000000000000.00"]]})");
}

TEST_F(QueryRows, Integers) {
    // The bound for plain numbers is 2^53 on both sides of zero: -9007199254740992 is a number and
    // -9007199254740993 a string. A cast binds tighter than the minus sign, so the smallest values
    // need their brackets: -128::TINYINT would first cast 128, which does not fit.
    expect_values({
        {"9007199254740993::BIGINT", R"("9007199254740993")"},
        {"9007199254740992::BIGINT", "9007199254740992"},
        {"-9007199254740992::BIGINT", "-9007199254740992"},
        {"(-9007199254740992 - 1)::BIGINT", R"("-9007199254740993")"},
        {"(-9223372036854775807 - 1)::BIGINT", R"("-9223372036854775808")"},
        {"9007199254740992::UBIGINT", "9007199254740992"},
        {"18446744073709551615::UBIGINT", R"("18446744073709551615")"},
        {"(-128)::TINYINT", "-128"},
        {"255::UTINYINT", "255"},
        {"(-32768)::SMALLINT", "-32768"},
        {"65535::USMALLINT", "65535"},
        {"(-2147483648)::INTEGER", "-2147483648"},
        {"4294967295::UINTEGER", "4294967295"},
        {"NULL::INTEGER", "null"},
    });
}

TEST_F(QueryRows, FloatsAndBooleans) {
    // JSON has no NaN or infinity, so these read as null and cannot be told from a real NULL.
    expect_values({
        {"'NaN'::DOUBLE", "null"},
        {"'-inf'::DOUBLE", "null"},
        {"'inf'::FLOAT", "null"},
        {"1.5::FLOAT", "1.5"},
        {"0.1::DOUBLE", "0.1"},
        {"true", "true"},
        {"false", "false"},
        {"NULL::BOOLEAN", "null"},
        {"NULL", "null"},
    });
}

TEST_F(QueryRows, TimesAndDates) {
    // Fractions of a second are floored, not cut: one microsecond before 1970 gives 23:59:59 of
    // the day before. One nanosecond before 1970 is first cut to 0 microseconds and so lands on
    // 1970-01-01. Years are padded to four digits but may be longer. A TIMESTAMPTZ is shown in UTC
    // with a Z, so 05:04:05+02 becomes 03:04:05Z. TIME keeps its fraction.
    expect_values({
        {"TIMESTAMP '2024-01-02 03:04:05.678'", R"("2024-01-02 03:04:05")"},
        {"TIMESTAMPTZ '2024-01-02 03:04:05.678+00'", R"("2024-01-02 03:04:05Z")"},
        {"TIMESTAMPTZ '2024-01-02 05:04:05+02'", R"("2024-01-02 03:04:05Z")"},
        {"TIMESTAMP '1969-12-31 23:59:59.999999'", R"("1969-12-31 23:59:59")"},
        {"TIMESTAMP '1970-01-01 00:00:00'", R"("1970-01-01 00:00:00")"},
        {"TIMESTAMP_S '2024-01-02 03:04:05'", R"("2024-01-02 03:04:05")"},
        {"TIMESTAMP_MS '1969-12-31 23:59:59.999'", R"("1969-12-31 23:59:59")"},
        // Nanoseconds are cut to microseconds towards zero before flooring to seconds.
        {"TIMESTAMP_NS '1969-12-31 23:59:59.999999999'", R"("1970-01-01 00:00:00")"},
        {"TIMESTAMP '0044-03-15 12:00:00'", R"("0044-03-15 12:00:00")"},
        {"TIMESTAMP '12345-06-07 08:09:10'", R"("12345-06-07 08:09:10")"},
        {"'infinity'::TIMESTAMP", R"("infinity")"},
        {"'-infinity'::TIMESTAMP", R"("-infinity")"},
        {"DATE '2024-02-29'", R"("2024-02-29")"},
        {"DATE '1969-12-31'", R"("1969-12-31")"},
        {"DATE '0001-01-01'", R"("0001-01-01")"},
        {"'infinity'::DATE", R"("infinity")"},
        {"TIME '12:34:56.789'", R"("12:34:56.789")"},
        {"TIME '00:00:00'", R"("00:00:00")"},
        {"INTERVAL '14 months 3 days 04:05:06.5'", R"("1 year 2 months 3 days 04:05:06.5")"},
        {"INTERVAL '-1 day'", R"("-1 day")"},
        {"INTERVAL '0 seconds'", R"("00:00:00")"},
    });
}

TEST_F(QueryRows, DecimalsAndWideIntegers) {
    // Near 10^14 doubles are 1/64 apart, so 99999999999999.99 falls on .984375, whose shortest
    // text ends in .98. With one more integer digit the decimal is sent as a string and stays
    // exact, including trailing zeros as in ".00". Small values may print with an exponent, as
    // 1e-06 does.
    expect_values({
        {"1.25::DECIMAL(10,2)", "1.25"},
        {"-0.05::DECIMAL(4,2)", "-0.05"},
        {"12::DECIMAL(3,0)", "12"},
        {"100000000000000000000::DECIMAL(38,2)", R"("100000000000000000000.00")"},
        {"-100000000000000000000.05::DECIMAL(38,2)", R"("-100000000000000000000.05")"},
        {"999999999999999.99::DECIMAL(17,2)", R"("999999999999999.99")"},
        {"99999999999999.99::DECIMAL(16,2)", "99999999999999.98"},  // the nearest double
        {"0.000001::DECIMAL(38,6)", "1e-06"},
        {"42::HUGEINT", "42"},
        {"170141183460469231731687303715884105727::HUGEINT", R"("170141183460469231731687303715884105727")"},
        {"7::UHUGEINT", "7"},
        {"340282366920938463463374607431768211455::UHUGEINT", "3.402823669209385e+38"},
        {"'12345678-1234-5678-9abc-def012345678'::UUID", R"("12345678-1234-5678-9abc-def012345678")"},
    });
}

// With lossless export the engine sends UUID, HUGEINT and UHUGEINT as 16-byte values and
// booleans as 8-bit integers; the metadata decides how they read.
TEST_F(QueryRows, LosslessExportTypes) {
    duckdb_ffi::Connection& con = db_->conn();
    // Set on the connection that value also uses, so it has to run before the table below.
    ASSERT_TRUE(con.execute("SET arrow_lossless_conversion = true"));
    // Under this setting wide integers stay numbers, unlike the strings expected in the tests
    // above. They are exact while they fit 64 bits: 18446744073709551615 is kept in full, and one
    // more turns into the double 1.8446744073709552e+19. The list case shows that booleans are
    // recognised inside nested values too.
    expect_values({
        {"'12345678-1234-5678-9abc-def012345678'::UUID", R"("12345678-1234-5678-9abc-def012345678")"},
        {"-5::HUGEINT", "-5"},
        {"(-9223372036854775807 - 1)::HUGEINT", "-9223372036854775808"},
        {"170141183460469231731687303715884105727::HUGEINT", "1.7014118346046923e+38"},
        {"18446744073709551615::UHUGEINT", "18446744073709551615"},
        {"18446744073709551616::UHUGEINT", "1.8446744073709552e+19"},
        {"true", "true"},
        {"false", "false"},
        {"NULL::BOOLEAN", "null"},
        {"[true, NULL]", "[true,null]"},
    });
}

TEST_F(QueryRows, TextBinaryAndNested) {
    // Blobs become two lowercase hex digits per byte, so AA 00 0F gives aa000f and the zero byte
    // does not end the text. An empty list and a NULL list stay distinct. The integer bound and
    // the sorted keys also hold inside lists and structs. Maps, fixed-size arrays and unions are
    // strings with the engine's own text, not JSON arrays or objects.
    expect_values({
        {"'héllo'", R"("héllo")"},
        {"''", R"("")"},
        {"'\\xAA\\x00\\x0F'::BLOB", R"("aa000f")"},
        {"''::BLOB", R"("")"},
        {"{'b': 1, 'a': 2}", R"({"a":2,"b":1})"},
        {"{'z': {'y': NULL, 'x': [1, 2]}}", R"({"z":{"x":[1,2],"y":null}})"},
        {"[1, NULL, 3]", "[1,null,3]"},
        {"[]::INTEGER[]", "[]"},
        {"NULL::INTEGER[]", "null"},
        {"[[1], [], [2, 3]]", "[[1],[],[2,3]]"},
        {"['12345678-1234-5678-9abc-def012345678'::UUID]", R"(["12345678-1234-5678-9abc-def012345678"])"},
        {"[{'b': 'x', 'a': TIMESTAMP '2024-01-01 00:00:00'}]", R"([{"a":"2024-01-01 00:00:00","b":"x"}])"},
        {"[9007199254740993::BIGINT]", R"(["9007199254740993"])"},
        {"MAP {'a': 1, 'b': NULL}", R"("{a: 1, b: null}")"},
        {"MAP {}::MAP(VARCHAR, INTEGER)", R"("{}")"},
        {"[1, 2, 3]::INTEGER[3]", R"("[1, 2, 3]")"},
        {"union_value(num := 2)::UNION(num INTEGER, s VARCHAR)", R"("2")"},
        {"'b'::ENUM('a', 'b')", R"("b")"},
    });
}

// Large results are converted on several threads; rows must still come out in order.
TEST_F(QueryRows, ManyBatchesKeepRowOrder) {
    duckdb_ffi::Connection& con = db_->conn();
    for (int n : {25003, 120007}) {
        auto result =
            con.query_rows("SELECT i, i::VARCHAR s, TIMESTAMP '2024-01-01' + to_seconds(i * 7) t FROM range(" +
                           std::to_string(n) + ") t(i) ORDER BY i");
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_EQ(result->rows.size(), static_cast<size_t>(n));
        // Looks at every 997th row, which is enough to notice batches put together in the wrong
        // order without comparing all rows.
        for (size_t i = 0; i < result->rows.size(); i += 997) {
            ASSERT_EQ(result->rows[i].size(), 3u);
            EXPECT_EQ(result->rows[i][0], static_cast<int64_t>(i));
            EXPECT_EQ(result->rows[i][1], std::to_string(i));
        }
        // Neither n - 1 is a multiple of 997, so the loop misses the last row and it is checked
        // here.
        EXPECT_EQ(result->rows.back()[0], n - 1);
        // 86400 / 7 is 12342 in integer division, so row 12343 is the first past midnight: 12343 *
        // 7 = 86401 seconds, one second into the next day.
        EXPECT_EQ(result->rows[86400 / 7 + 1][2], "2024-01-02 00:00:01");
    }
}

TEST_F(QueryRows, EmptyResultsAndStatements) {
    // With no rows there is still a header, so a caller can tell the columns of an empty result.
    EXPECT_EQ(rows("SELECT 1 AS a, 'x' AS b WHERE false"), R"({"columns":["a","b"],"rows":[]})");
    EXPECT_EQ(rows("SELECT * FROM range(0) t(n)"), R"({"columns":["n"],"rows":[]})");
    // Statements go through the query path too and give the engine's status column.
    EXPECT_EQ(rows("CREATE TABLE t(a INTEGER)"), R"({"columns":["Count"],"rows":[]})");
    // Needs the table made by the statement before it. The single cell is the number of rows
    // inserted.
    EXPECT_EQ(rows("INSERT INTO t VALUES (1), (2)"), R"({"columns":["Count"],"rows":[[2]]})");
    // Rows are arrays and not objects, so two columns with the same name both keep their values.
    EXPECT_EQ(rows("SELECT a, a AS a FROM t ORDER BY 1"), R"({"columns":["a","a"],"rows":[[1,1],[2,2]]})");
}

TEST_F(QueryRows, Errors) {
    duckdb_ffi::Connection& con = db_->conn();
    // The explicit length keeps what follows the nul byte; a string built from the pointer alone
    // would end after SELECT 1. Positions count from 0, and SELECT 1 takes 0 to 7, so the nul is
    // at 8.
    auto nul = con.query_rows(std::string("SELECT 1\0; DROP TABLE x", 24));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "Invalid SQL string: nul byte found in provided data at position: 8");
    auto nul_exec = con.execute(std::string("\0", 1));
    ASSERT_FALSE(nul_exec);
    EXPECT_EQ(nul_exec.error().message, "Invalid SQL string: nul byte found in provided data at position: 0");

    auto missing = con.query_rows("SELECT * FROM nowhere");
    ASSERT_FALSE(missing);
    // rfind with start 0 can match only at the beginning, so this tests the prefix and leaves the
    // rest of the engine's message open.
    EXPECT_EQ(missing.error().message.rfind("Catalog Error: Table with name nowhere does not exist!", 0), 0u);
    auto bad = con.execute("CREATE TABLE");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("Parser Error"), std::string::npos);

    auto runtime = con.query_rows("SELECT 'x'::INTEGER");
    ASSERT_FALSE(runtime);
    EXPECT_NE(runtime.error().message.find("Conversion Error"), std::string::npos);

    // A connection can be built on a null handle; the error appears only when it is used, with a
    // different text for queries and for execute.
    duckdb_ffi::Connection none(nullptr);
    EXPECT_EQ(none.query_rows("SELECT 1").error().message, "Invalid connection for arrow collector query");
    EXPECT_EQ(none.execute("SELECT 1").error().message, "Invalid CppApiProcessorData connection for SQL execution");
}

TEST_F(QueryRows, SerializeIsCompactAndRepairsInvalidText) {
    // The byte ff is not valid UTF-8. Instead of throwing, serialize puts the replacement
    // character U+FFFD there, which is ef bf bd in UTF-8.
    duckdb_ffi::QueryResult result{{"a", "b"}, {{1, "x\xff"}, {nullptr, {{"k", 1.5}}}}};
    EXPECT_EQ(result.serialize(), "{\"columns\":[\"a\",\"b\"],\"rows\":[[1,\"x\xef\xbf\xbd\"],[null,{\"k\":1.5}]]}");
    // A default-built result must still be a complete document with both keys.
    EXPECT_EQ(duckdb_ffi::QueryResult{}.serialize(), R"({"columns":[],"rows":[]})");
}

}  // namespace

// What a read-only query refuses must not have run (the engine's workers start a planned
// query at once), and the connection goes on serving.
TEST_F(QueryRows, ReadOnlyQueriesRefuseWritesBeforeRunningThem) {
    duckdb_ffi::Connection& con = db_->conn();
    // The sequence records whether nextval ran, because each call moves it on. The view hides the
    // call from anyone looking only at the text of the query.
    ASSERT_TRUE(con.execute("CREATE SEQUENCE s; CREATE VIEW next_v AS SELECT nextval('s') AS v"));
    const std::string refused = "Function not allowed in this query: nextval.";
    // The same call is made directly, inside a WITH clause and through the view, and all three
    // must be refused with the same message.
    for (const char* sql :
         {"SELECT nextval('s')", "WITH n AS (SELECT nextval('s') v) SELECT v FROM n", "SELECT v FROM next_v"}) {
        auto r = con.query_read_only(sql);
        ASSERT_FALSE(r) << sql;
        EXPECT_EQ(r.error().message, refused) << sql;
    }
    auto missing = con.query_read_only("SELECT * FROM nowhere");
    ASSERT_FALSE(missing);
    // An ordinary mistake must keep the engine's message, not be reported as a refusal.
    EXPECT_EQ(missing.error().message, con.query_rows("SELECT * FROM nowhere").error().message);

    // A new sequence starts at 1. Had one of the refused queries run, this would give 2 or more.
    auto next = con.query_rows("SELECT nextval('s') AS v");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->serialize(), R"({"columns":["v"],"rows":[[1]]})");
    // The parameter list fills $1, and its text comes back as a JSON string beside the number 42.
    auto plain = con.query_read_only_json("SELECT 42 AS answer, $1 AS p", {"x"});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, R"({"columns":["answer","p"],"rows":[[42,"x"]]})");
    // The parameters may be left out when the query has no placeholder.
    auto bare = con.query_read_only_json("SELECT 42 AS answer");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(*bare, R"({"columns":["answer"],"rows":[[42]]})");
}
