/*
 * Appends column arrays to tables of an in-memory database through a direct appender, then reads
 * the rows back as JSON and compares the whole text. The fixture opens a new database with table t
 * for each test, so no rows carry over between tests. A successful write follows a fixed order:
 * begin a transaction, open the appender on named columns, append batches, close, commit. The
 * error cases leave that order at one step and check that the step reports it and that no row
 * stays behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "duckdb-ffi/appender.hpp"
#include "duckdb-ffi/database.hpp"

namespace {

class DirectAppend : public ::testing::Test {
   protected:
    // A failed ASSERT here is fatal, so googletest skips the test body and conn() is not called on
    // an empty db_.
    void SetUp() override {
        auto opened = duckdb_ffi::Database::open(":memory:");
        ASSERT_TRUE(opened);
        db_.emplace(std::move(*opened));
        ASSERT_TRUE(conn().execute(
            "CREATE TABLE t (id BIGINT NOT NULL, note VARCHAR, kind VARCHAR DEFAULT 'plain', ok BOOLEAN, "
            "score DOUBLE, n INTEGER, seen TIMESTAMPTZ)"));
    }
    duckdb_ffi::Connection& conn() { return db_->conn(); }
    std::string rows() {
        auto text = conn().query_json("SELECT * FROM t ORDER BY id");
        // A failed query returns its error message in place of the rows, so the comparison that
        // fails shows the reason.
        return text.value_or(text ? "" : text.error().message);
    }

    std::optional<duckdb_ffi::Database> db_;
};

// The order differs from the table's, with note before id, and kind is left out. Values can
// therefore land correctly only if matched by name, and kind has to come from its default 'plain'.
constexpr std::string_view kNamed[] = {"note", "id", "ok", "score", "n", "seen"};

TEST_F(DirectAppend, WritesEveryKindAndTakesDefaultsForUnnamedColumns) {
    // The test prints seen as text, which depends on the session time zone; UTC gives the expected
    // "+00".
    ASSERT_TRUE(conn().execute("SET TimeZone = 'UTC'"));
    ASSERT_TRUE(conn().execute("BEGIN TRANSACTION"));
    auto a = duckdb_ffi::Appender::open_direct(conn(), "", "t", kNamed);
    ASSERT_TRUE(a) << a.error().message;
    // At 31 bytes this is too long for DuckDB's inline strings, which hold up to 12, so the text
    // has to be stored outside the string value.
    const std::string long_text = "a text longer than twelve bytes";
    CppText notes[] = {{long_text.data(), long_text.size()}, {nullptr, 0}};
    std::int64_t ids[] = {1, 2};
    // Validity is one byte per row, 1 for a value and 0 for NULL. valid_first makes the second
    // note NULL, and valid_second the first score, so 0.5 must not show up in the result.
    std::uint8_t oks[] = {1, 0}, valid_first[] = {1, 0}, valid_second[] = {0, 1};
    double scores[] = {0.5, -1};
    std::int32_t ns[] = {7, 8};
    // Microseconds since 1970 in UTC: the first is 2024-06-01 00:00:00.123456, the second the
    // epoch itself.
    std::int64_t ats[] = {1717200000123456, 0};
    // The entries follow the order of kNamed, not that of the table. A null validity pointer means
    // that the column has no NULLs.
    const CppColumn columns[] = {{CPP_COLUMN_TEXT, notes, valid_first}, {CPP_COLUMN_BIGINT, ids, nullptr},
                                 {CPP_COLUMN_BOOLEAN, oks, nullptr},    {CPP_COLUMN_DOUBLE, scores, valid_second},
                                 {CPP_COLUMN_INTEGER, ns, nullptr},     {CPP_COLUMN_TIMESTAMP, ats, nullptr}};
    ASSERT_TRUE(a->append_columns(columns, 2));
    ASSERT_TRUE(a->close());
    ASSERT_TRUE(conn().execute("COMMIT"));
    auto text = conn().query_json("SELECT id, note, kind, ok, score, n, seen::VARCHAR AS seen FROM t ORDER BY id");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\"columns\":[\"id\",\"note\",\"kind\",\"ok\",\"score\",\"n\",\"seen\"],\"rows\":[[1,\"a text longer "
              "than twelve bytes\",\"plain\",true,null,7,\"2024-06-01 "
              "00:00:00.123456+00\"],[2,null,\"plain\",false,-1.0,8,\"1970-01-01 00:00:00+00\"]]}");
}

// Batches handed over one after another through the same appender keep nothing of the one
// before: no NULL, no text.
TEST_F(DirectAppend, LaterBatchesKeepNothingOfEarlierOnes) {
    ASSERT_TRUE(conn().execute("BEGIN TRANSACTION"));
    constexpr std::string_view named[] = {"id", "note"};
    auto a = duckdb_ffi::Appender::open_direct(conn(), "", "t", named);
    ASSERT_TRUE(a) << a.error().message;
    const std::string first = "an earlier batch's long text", second = "later";
    std::int64_t ids1[] = {1, 2, 3}, ids2[] = {4}, ids3[] = {5, 6};
    CppText notes1[] = {{first.data(), first.size()}, {nullptr, 0}, {first.data(), first.size()}};
    CppText notes2[] = {{second.data(), second.size()}};
    CppText notes3[] = {{nullptr, 0}, {second.data(), second.size()}};
    // Row 1 is NULL in the first batch and "later" in the third, while row 0 of the third is NULL
    // after two batches with a value there. The second batch passes no validity at all, so a
    // leftover NULL or text would change the result.
    std::uint8_t nulls1[] = {1, 0, 1}, nulls3[] = {0, 1};
    const CppColumn b1[] = {{CPP_COLUMN_BIGINT, ids1, nullptr}, {CPP_COLUMN_TEXT, notes1, nulls1}};
    const CppColumn b2[] = {{CPP_COLUMN_BIGINT, ids2, nullptr}, {CPP_COLUMN_TEXT, notes2, nullptr}};
    const CppColumn b3[] = {{CPP_COLUMN_BIGINT, ids3, nullptr}, {CPP_COLUMN_TEXT, notes3, nulls3}};
    ASSERT_TRUE(a->append_columns(b1, 3));
    ASSERT_TRUE(a->append_columns(b2, 1));
    ASSERT_TRUE(a->append_columns(b3, 2));
    ASSERT_TRUE(a->close());
    ASSERT_TRUE(conn().execute("COMMIT"));
    auto text = conn().query_json("SELECT id, note FROM t ORDER BY id");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\"columns\":[\"id\",\"note\"],\"rows\":[[1,\"an earlier batch's long text\"],[2,null],[3,\"an "
              "earlier batch's long text\"],[4,\"later\"],[5,null],[6,\"later\"]]}");
}

// A table rebuilt with wider numeric columns (sums become HUGEINT) still takes the rows; a
// value that does not fit a narrower column is an error.
TEST_F(DirectAppend, NumericColumnsTakeTheBatchInTheirOwnType) {
    // The batch's types differ from the table's in each column: BIGINT goes into HUGEINT, INTEGER
    // into BIGINT, and BIGINT into TINYINT.
    ASSERT_TRUE(conn().execute("CREATE TABLE w (total HUGEINT, n BIGINT, small TINYINT)"));
    constexpr std::string_view named[] = {"total", "n", "small"};
    std::int64_t totals[] = {9000000000000000000, -1};
    std::int32_t ns[] = {7, 8};
    std::int64_t smalls[] = {5, 6}, too_big[] = {5, 300};
    // The first pass commits its two rows. The second holds 300, above TINYINT's maximum of 127,
    // and is rolled back, so the final query must still show two rows.
    for (auto* small : {smalls, too_big}) {
        ASSERT_TRUE(conn().execute("BEGIN TRANSACTION"));
        auto a = duckdb_ffi::Appender::open_direct(conn(), "", "w", named);
        ASSERT_TRUE(a) << a.error().message;
        const CppColumn columns[] = {{CPP_COLUMN_BIGINT, totals, nullptr},
                                     {CPP_COLUMN_INTEGER, ns, nullptr},
                                     {CPP_COLUMN_BIGINT, small, nullptr}};
        auto appended = a->append_columns(columns, 2);
        // Both are pointers to the arrays' first elements, so this compares addresses and tells
        // which pass is running.
        if (small == too_big) {
            ASSERT_FALSE(appended);
            EXPECT_NE(appended.error().message.find("does not fit the type TINYINT"), std::string::npos)
                << appended.error().message;
            (void)conn().execute("ROLLBACK");
            continue;
        }
        ASSERT_TRUE(appended) << appended.error().message;
        ASSERT_TRUE(a->close());
        ASSERT_TRUE(conn().execute("COMMIT"));
    }
    EXPECT_EQ(conn().query_json("SELECT total::VARCHAR AS t, n, small FROM w ORDER BY n").value_or(""),
              "{\"columns\":[\"t\",\"n\",\"small\"],\"rows\":[[\"9000000000000000000\",7,5],[\"-1\",8,6]]}");
}

// A failure is reported, not taken for success, and the caller's transaction keeps none of it.
TEST_F(DirectAppend, FailuresAreReported) {
    EXPECT_FALSE(duckdb_ffi::Appender::open_direct(conn(), "", "t", kNamed)) << "no transaction is open";
    ASSERT_TRUE(conn().execute("BEGIN TRANSACTION"));
    // One unknown name among known ones is enough to make the open fail.
    constexpr std::string_view unknown[] = {"id", "nope"};
    EXPECT_FALSE(duckdb_ffi::Appender::open_direct(conn(), "", "t", unknown));
    EXPECT_FALSE(duckdb_ffi::Appender::open_direct(conn(), "", "missing", kNamed));

    constexpr std::string_view id_only[] = {"id"};
    std::int64_t ids[] = {1, 2};
    {
        auto a = duckdb_ffi::Appender::open_direct(conn(), "", "t", id_only);
        ASSERT_TRUE(a) << a.error().message;
        // id is a BIGINT column, so a text batch has to be refused for its kind; the data behind
        // it is integers, not CppText entries.
        const CppColumn wrong_kind[] = {{CPP_COLUMN_TEXT, ids, nullptr}};
        EXPECT_FALSE(a->append_columns(wrong_kind, 1));
    }
    auto b = duckdb_ffi::Appender::open_direct(conn(), "", "t", id_only);
    ASSERT_TRUE(b) << b.error().message;
    std::uint8_t valid[] = {1, 0};
    const CppColumn null_id[] = {{CPP_COLUMN_BIGINT, ids, valid}};
    // The second id is NULL, yet the append succeeds: the NOT NULL constraint is reported only by
    // close(). A caller that skips the result of close() would miss the failure.
    EXPECT_TRUE(b->append_columns(null_id, 2));
    EXPECT_FALSE(b->close()) << "NOT NULL holds";
    // Half-written rows cannot be committed: the engine turns the COMMIT into a ROLLBACK.
    (void)conn().execute("COMMIT");
    EXPECT_EQ(rows(), "{\"columns\":[\"id\",\"note\",\"kind\",\"ok\",\"score\",\"n\",\"seen\"],\"rows\":[]}");
}

}  // namespace
