// query_json writes the text of query_rows' serialisation straight from the Arrow arrays.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "duckdb-ffi/connection.hpp"

namespace {

// Gives each test its own in-memory database. Most tests go through text, which compares three
// ways of producing the same result, so a plain call to it is already a check.
class QueryJson : public ::testing::Test {
   protected:
    void SetUp() override {
        handle_ = duckdb_cpp_create_connection_with_path_cpp_api(":memory:");
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { duckdb_cpp_destroy_connection_cpp_api(handle_); }

    // query_json's text, after checking that it is query_rows' serialisation byte for byte,
    // that of the values built straight from the arrays too, and that the values parsed from
    // the text are those values, of the same JSON types.
    std::string text(const std::string& sql) {
        // Connection only borrows the handle here: text runs many times on the same one, and
        // TearDown destroys it at the end.
        duckdb_ffi::Connection con(handle_);
        // The statement runs three times, so it must give the same rows in the same order each
        // time and have no side effects. That is why the larger queries in these tests end in
        // ORDER BY.
        auto json = con.query_json(sql);
        auto rows = con.query_rows(sql);
        auto values = con.query_values(sql);
        // A failure comes back as text starting with "error: ", which cannot equal an expected
        // JSON document, so callers need no separate check.
        if (!json || !rows || !values) return "error: " + (json ? rows.error().message : json.error().message);
        EXPECT_EQ(*json, rows->serialize()) << sql;
        EXPECT_EQ(*json, values->serialize()) << sql;
        EXPECT_EQ(rows->rows.size(), values->rows.size()) << sql;
        // Equal text does not prove equal types, since 1 and 1u both serialise as 1. The cells are
        // therefore compared by type too.
        EXPECT_TRUE(same(rows->rows.values(), values->rows.values())) << sql;
        return *json;
    }

    // Equal, and of the same type at every level: 1 and 1u are equal JSON numbers but not
    // the same value to a caller that asks is_number_unsigned().
    static bool same(const nlohmann::json& a, const nlohmann::json& b) {
        // The type test comes first because the library's own comparison converts between number
        // kinds. Equal sizes let the loops below index b by a's positions.
        if (a.type() != b.type() || a.size() != b.size()) return false;
        if (a.is_array()) {
            for (size_t i = 0; i < a.size(); i++)
                if (!same(a[i], b[i])) return false;
            return true;
        }
        if (a.is_object()) {
            // Keys are unique and the sizes are equal, so finding each key of a in b proves that b
            // has no others.
            for (auto it = a.begin(); it != a.end(); ++it)
                if (!b.contains(it.key()) || !same(it.value(), b.at(it.key()))) return false;
            return true;
        }
        // Only scalars get here, already known to be of one type, so the comparison converts
        // nothing.
        return a == b;
    }
    // Rows are compared cell by cell, and widths are checked per row before b is indexed.
    static bool same(const std::vector<duckdb_ffi::JsonRows::Row>& a, const std::vector<duckdb_ffi::JsonRows::Row>& b) {
        if (a.size() != b.size()) return false;
        for (size_t r = 0; r < a.size(); r++) {
            if (a[r].size() != b[r].size()) return false;
            for (size_t c = 0; c < a[r].size(); c++)
                if (!same(a[r][c], b[r][c])) return false;
        }
        return true;
    }

    CppApiProcessorData* handle_ = nullptr;
};

// One value of every type the engine exports, and the text it gives.
TEST_F(QueryJson, EveryExportedType) {
    // Integers up to 9007199254740992, which is 2^53, stay JSON numbers; one more becomes a
    // string, as a double could not hold it exactly. A wide HUGEINT becomes a string too, but the
    // largest UHUGEINT is written as a rounded double. NaN and infinity have no JSON form and give
    // null. The BIT value '101' gives its stored bytes in hex: 05 for five padding bits, then fd,
    // which is 11111 followed by 101.
    const std::pair<const char*, const char*> cases[] = {
        {"NULL", "null"},
        {"true", "true"},
        {"NULL::BOOLEAN", "null"},
        {"(-128)::TINYINT", "-128"},
        {"255::UTINYINT", "255"},
        {"(-32768)::SMALLINT", "-32768"},
        {"65535::USMALLINT", "65535"},
        {"(-2147483648)::INTEGER", "-2147483648"},
        {"4294967295::UINTEGER", "4294967295"},
        {"9007199254740992::BIGINT", "9007199254740992"},
        {"9007199254740993::BIGINT", R"("9007199254740993")"},
        {"(-9223372036854775807 - 1)::BIGINT", R"("-9223372036854775808")"},
        {"18446744073709551615::UBIGINT", R"("18446744073709551615")"},
        {"42::HUGEINT", "42"},
        {"170141183460469231731687303715884105727::HUGEINT", R"("170141183460469231731687303715884105727")"},
        {"340282366920938463463374607431768211455::UHUGEINT", "3.402823669209385e+38"},
        {"1.5::FLOAT", "1.5"},
        {"'inf'::FLOAT", "null"},
        {"0.1::DOUBLE", "0.1"},
        {"1e20::DOUBLE", "1e+20"},
        {"-0.0::DOUBLE", "-0.0"},
        {"123456789.0::DOUBLE", "123456789.0"},
        {"5e-324::DOUBLE", "5e-324"},
        {"'NaN'::DOUBLE", "null"},
        {"1.25::DECIMAL(10,2)", "1.25"},
        {"100000000000000000000::DECIMAL(38,2)", R"("100000000000000000000.00")"},
        {"'héllo ✓'", R"("héllo ✓")"},
        {"'tab\there \"quoted\" back\\slash'", R"("tab\there \"quoted\" back\\slash")"},
        {"chr(1) || chr(10) || chr(13) || chr(8) || chr(12) || chr(31) || chr(127)",
         "\"\\u0001\\n\\r\\b\\f\\u001f\x7f\""},
        {"''", R"("")"},
        {"'\\xAA\\x00\\x0F'::BLOB", R"("aa000f")"},
        {"'12345678-1234-5678-9abc-def012345678'::UUID", R"("12345678-1234-5678-9abc-def012345678")"},
        {"DATE '2024-02-29'", R"("2024-02-29")"},
        {"'infinity'::DATE", R"("infinity")"},
        {"TIME '12:34:56.789'", R"("12:34:56.789")"},
        {"TIMETZ '12:34:56+02'", R"("12:34:56")"},
        {"TIMESTAMP '2024-01-02 03:04:05.678'", R"("2024-01-02 03:04:05")"},
        {"TIMESTAMPTZ '2024-01-02 05:04:05+02'", R"("2024-01-02 03:04:05Z")"},
        {"TIMESTAMP_S '2024-01-02 03:04:05'", R"("2024-01-02 03:04:05")"},
        {"TIMESTAMP_MS '1969-12-31 23:59:59.999'", R"("1969-12-31 23:59:59")"},
        {"TIMESTAMP_NS '2024-01-02 03:04:05.123456789'", R"("2024-01-02 03:04:05")"},
        {"'-infinity'::TIMESTAMP", R"("-infinity")"},
        {"TIMESTAMP '294247-01-10 04:00:54'", R"("294247-01-10 04:00:54")"},
        {"make_timestamp(-43, 3, 15, 12, 0, 0)::TIMESTAMPTZ", R"("-0043-03-15 12:00:00Z")"},
        {"INTERVAL '14 months 3 days 04:05:06.5'", R"("1 year 2 months 3 days 04:05:06.5")"},
        {"'101'::BIT", R"("05fd")"},
        {"'b'::ENUM('a', 'b')", R"("b")"},
        {"[1, NULL, 3]", "[1,null,3]"},
        {"[[1], [], [2, 3]]", "[[1],[],[2,3]]"},
        {"['a\"b', NULL]", R"(["a\"b",null])"},
        {"{'b': 1, 'a': 2}", R"({"a":2,"b":1})"},
        {"{'a': 1, 'B': NULL, 'a\"b': 'x'}", R"({"B":null,"a":1,"a\"b":"x"})"},
        {"NULL::STRUCT(a INTEGER)", "null"},
        {"{'z': [1.5::DECIMAL(4,1), NULL], 'a': {'y': TIMESTAMP '2024-01-02 03:04:05', 'x': 2.5::DOUBLE}}",
         R"({"a":{"x":2.5,"y":"2024-01-02 03:04:05"},"z":[1.5,null]})"},
        {"[{'k': 1}, NULL, {'k': NULL}]", R"([{"k":1},null,{"k":null}])"},
        {"['12345678-1234-5678-9abc-def012345678'::UUID, NULL]", R"(["12345678-1234-5678-9abc-def012345678",null])"},
        {"[DATE '2024-02-29', 'infinity'::DATE]", R"(["2024-02-29","infinity"])"},
        {"[MAP {'a': 1}]", R"(["{a: 1}"])"},
        {"{'h': 170141183460469231731687303715884105727::HUGEINT, 'd': 'NaN'::DOUBLE, 'e': 'b'::ENUM('a', 'b')}",
         R"({"d":null,"e":"b","h":"170141183460469231731687303715884105727"})"},
        {"MAP {'a': 1, 'b': NULL}", R"("{a: 1, b: null}")"},
        {"[1, 2, 3]::INTEGER[3]", R"("[1, 2, 3]")"},
        {"union_value(num := 2)::UNION(num INTEGER, s VARCHAR)", R"("2")"},
    };
    // Only the cell differs between cases: -128 is expected as {"columns":["v"],"rows":[[-128]]}.
    // Struct keys come out sorted by byte value, so "B" precedes "a". Maps, fixed-size arrays and
    // unions are written as one string holding the engine's text, also when nested in a list.
    for (const auto& [expr, value] : cases)
        EXPECT_EQ(text(std::string("SELECT ") + expr + " AS v"),
                  std::string(R"({"columns":["v"],"rows":[[)") + value + "]]}")
            << expr;
}

// Decimals, wide integers and dates at the edges of their direct writers.
TEST_F(QueryJson, DecimalsWideIntegersAndDates) {
    // Decimals written as numbers pass through a double: trailing zeros go (123.4500 gives 123.45)
    // and the last digits may differ from those typed, as with -19.99939. Scale 0 prints without a
    // point, while zero at scale 1 gives 0.0. Scaled by 10^4, 13421.7728 is 134217728, or 2^27,
    // and its negative neighbour in the table is one further from zero.
    const std::pair<const char*, const char*> cases[] = {
        {"0::DECIMAL(4,1)", "0.0"},
        {"(-0.5)::DECIMAL(4,1)", "-0.5"},
        {"(-0.0001)::DECIMAL(9,4)", "-0.0001"},
        {"123.4500::DECIMAL(9,4)", "123.45"},
        {"13421.7728::DECIMAL(18,4)", "13421.7728"},
        {"(-13421.7729)::DECIMAL(18,4)", "-13421.7729"},
        {"(-19.99939)::DECIMAL(10,5)", "-19.999389999999998"},
        {"(-12)::DECIMAL(4,0)", "-12"},
        {"999999999999999999::DECIMAL(18,0)", "999999999999999999"},
        {"0.123456789012345678::DECIMAL(18,18)", "0.12345678901234568"},
        {"(-0.000000000000000001)::DECIMAL(18,18)", "-1e-18"},
        {"12345678901234567890.1234567890::DECIMAL(38,10)", R"("12345678901234567890.1234567890")"},
        {"NULL::DECIMAL(4,1)", "null"},
        {"(-42)::HUGEINT", "-42"},
        {"(-170141183460469231731687303715884105727 - 1)::HUGEINT", R"("-170141183460469231731687303715884105728")"},
        {"(-128)::TINYINT::DECIMAL(3,0)", "-128"},
        {"DATE '1969-12-31'", R"("1969-12-31")"},
        {"DATE '0001-01-01'", R"("0001-01-01")"},
        {"'-infinity'::DATE", R"("-infinity")"},
        {"NULL::DATE", "null"},
        {"(-32768)::SMALLINT", "-32768"},
        {"65535::USMALLINT", "65535"},
    };
    for (const auto& [expr, value] : cases)
        EXPECT_EQ(text(std::string("SELECT ") + expr + " AS v"),
                  std::string(R"({"columns":["v"],"rows":[[)") + value + "]]}")
            << expr;
    // Timestamps on both sides of 1970, a few seconds apart, across minutes, hours and days.
    auto times = text(
        "SELECT TIMESTAMP '1969-12-31 23:58:30' + to_seconds(i * 7) AS v, "
        "TIMESTAMPTZ '2024-03-01 23:59:59+00' + to_seconds(i * 61) AS z FROM range(100) t(i) ORDER BY i");
    // Row 99 is 693 seconds after 23:58:30. 90 of them reach midnight and the other 603 give
    // 00:10:03. In the second column 99 * 61 = 6039 seconds, one of them before midnight, give
    // 01:40:38.
    EXPECT_TRUE(times.ends_with(R"(["1970-01-01 00:10:03","2024-03-02 01:40:38Z"]]})"))
        << times.substr(times.size() - 80);
    // Unscaled values on both sides of the short decimals' bound, at scales within and beyond it.
    for (const char* places : {"0.1", "0.0001", "0.00001", "0.000000000000000001"}) {
        // The unscaled values run from -138100000 to 138100000 in steps of 1381, and the factor
        // only adds its decimal places. The real comparison happens inside text; the check below
        // just shows that the query did not fail.
        auto sweep = text(std::string("SELECT ((i - 100000) * 1381)::DECIMAL(18,0) * ") + places +
                          " AS v FROM range(200001) t(i) ORDER BY i");
        EXPECT_TRUE(sweep.ends_with("]]}")) << places;
    }
}

TEST_F(QueryJson, ColumnsRowsAndBatches) {
    // Column names are escaped like any other text: the SQL name a""b is a"b, written as a\"b. The
    // names are there even when no row is.
    EXPECT_EQ(text("SELECT 1 AS \"a\"\"b\", 'x' AS \"é\" WHERE false"), R"({"columns":["a\"b","é"],"rows":[]})");
    EXPECT_EQ(text("SELECT i, CASE WHEN i % 2 = 0 THEN NULL ELSE i::VARCHAR END s FROM range(3) t(i)"),
              R"({"columns":["i","s"],"rows":[[0,null],[1,"1"],[2,null]]})");
    // Many batches, in order, with days changing between rows.
    auto many = text(
        "SELECT i, 'n' || i AS s, i * 0.5 AS d, TIMESTAMPTZ '2024-01-01' + to_seconds(i * 7) AS t, i % 3 = 0 AS f "
        "FROM range(100000) t(i) ORDER BY i");
    // The first 80 bytes end right after the first row's last value, so the header and that row
    // are checked in full.
    EXPECT_EQ(many.substr(0, 80),
              R"({"columns":["i","s","d","t","f"],"rows":[[0,"n0",0.0,"2024-01-01 00:00:00Z",true)");
    // 99999 * 7 = 699993 seconds are 8 days and 8793 seconds, which gives 02:26:33 on January 9.
    EXPECT_TRUE(many.ends_with(R"([99999,"n99999",49999.5,"2024-01-09 02:26:33Z",true]]})"))
        << many.substr(many.size() - 80);
    // Lists and structs across batches: their children are sliced with the batch.
    auto nested = text(
        "SELECT CASE WHEN i % 5 = 0 THEN NULL ELSE [i, i + 1] END AS l, {'n': i, 'l': range(i % 3)} AS s "
        "FROM range(5000) t(i) ORDER BY i");
    // 4998 % 3 is 0 and 4999 % 3 is 1, so the last two inner lists are [] and [0]. Neither number
    // divides by 5, so both outer lists are present. A child read without its batch's offset would
    // show values of earlier rows here.
    EXPECT_TRUE(nested.ends_with(R"([[4998,4999],{"l":[],"n":4998}],[[4999,5000],{"l":[0],"n":4999}]]})"))
        << nested.substr(nested.size() - 80);
    // The prefix comes from text, so this shows that a missing table makes the query fail instead
    // of giving an empty result.
    EXPECT_TRUE(text("SELECT * FROM nothing").starts_with("error: "));
}

// Texts longer than the room first set aside for them, from the first row or only from a
// later batch on, written on one thread and on several.
TEST_F(QueryJson, TextsBeyondTheirEstimatedRoom) {
    // Each pair is the number of rows and the first row with long texts. The last pair makes only
    // the final row long, so all the rows before it suggest short ones.
    const std::pair<int, int> cases[] = {{100, 0}, {120000, 0}, {120000, 70000}, {120000, 119999}};
    for (const auto& [rows, from] : cases) {
        auto wide = "i >= " + std::to_string(from);
        // A newline is one byte in the engine but two characters in JSON, so 30 of them take 60.
        // The second CASE has no ELSE, so earlier rows hold null where later ones hold a list of
        // 40 numbers.
        auto sql = "SELECT i, CASE WHEN " + wide + " THEN repeat(chr(10), 30) ELSE 'plain' END AS s, CASE WHEN " +
                   wide + " THEN range(40) END AS l FROM range(" + std::to_string(rows) + ") t(i) ORDER BY i";
        auto doc = text(sql);
        std::string items;
        for (int k = 0; k < 40; k++) items += (k ? "," : "") + std::to_string(k);
        std::string newlines;
        for (int k = 0; k < 30; k++) newlines += "\\n";
        // The last row has i = rows - 1, which is at or past the start of the long texts in all
        // four cases, so the document must end with a long row.
        EXPECT_TRUE(doc.ends_with("[" + std::to_string(rows - 1) + ",\"" + newlines + "\",[" + items + "]]]}"))
            << sql << "\n"
            << doc.substr(doc.size() - 200);
    }
}

// A result read from the engine keeps its text through copies and moves, and its values are
// parsed once however many threads read them first.
TEST_F(QueryJson, RowsKeptAsTextThroughCopiesAndThreads) {
    duckdb_ffi::Connection con(handle_);
    auto read = con.query_rows("SELECT i, 'n' || i AS s FROM range(3) t(i)");
    ASSERT_TRUE(read) << read.error().message;
    const std::string expected = R"({"columns":["i","s"],"rows":[[0,"n0"],[1,"n1"],[2,"n2"]]})";
    // Copied before any value is read, so the threads below are the first to ask the copy for its
    // rows.
    duckdb_ffi::QueryResult copy = *read;
    std::vector<std::thread> readers;
    // The threads capture copy by reference and are joined before it is used again or moved from.
    for (int t = 0; t < 4; t++) readers.emplace_back([&] { EXPECT_EQ(copy.rows[2][1], "n2"); });
    for (auto& r : readers) r.join();
    EXPECT_EQ(copy.rows.back()[0], 2);
    // Reading the values must not have changed the text. Moving from the copy must leave the
    // result it was made from whole, which the next two checks confirm.
    EXPECT_EQ(std::move(copy).serialize(), expected);
    EXPECT_EQ(read->rows.size(), 3u);
    EXPECT_EQ(read->serialize(), expected);
    // Moves out of the result itself and so has to stay the last use of it.
    EXPECT_EQ(std::move(*read).serialize(), expected);
}

}  // namespace
