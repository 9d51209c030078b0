/*
 * Drives the C entry points of the DuckDB binding the way a foreign caller would, checking
 * statuses, error texts and who frees what. Fixture tests start from a fresh in-memory database: a
 * query is started, fetched batch by batch and then closed. A fetch answers 0 for a batch, 1 for
 * the end and -1 for a failure. Fetched arrays and schemas belong to the caller and go back
 * through give_back, while error texts are copied and freed by take.
 */
#include <gtest/gtest.h>

#include "common/testing/scoped.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "duckdb-ffi/cpp_api.h"

namespace {

// Releases the text with free, so it has to come from the C allocator. Null, the case without an
// error, gives an empty string. The caller's pointer is not reset, so one text may be taken only
// once.
std::string take(char* error) {
    if (!error) return "";
    std::string s(error);
    std::free(error);
    return s;
}

// The single key and value of a field's metadata block.
std::pair<std::string, std::string> metadata_of(const ArrowSchema& field) {
    // A field without metadata gives two empty strings, which is what plain types such as 42 are
    // expected to have.
    if (!field.metadata) return {};
    const char* p = field.metadata;
    // The block is packed, so a length can sit at an unaligned address; memcpy reads it there
    // where a cast pointer might not. With key duckdb_type (11 bytes) the key length is at offset
    // 4 and the value length at 4 + 4 + 11 = 19.
    auto read32 = [&p] {
        int32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    };
    // The block opens with its number of pairs. Just one pair is read below, so the count has to
    // be 1. Each read moves p, which fixes the order of the reads.
    EXPECT_EQ(read32(), 1);
    int32_t key_len = read32();
    std::string key(p, static_cast<size_t>(key_len));
    p += key_len;
    int32_t value_len = read32();
    return {key, std::string(p, static_cast<size_t>(value_len))};
}

class CInterface : public ::testing::Test {
   protected:
    void SetUp() override {
        db_ = duckdb_cpp_create_connection_with_path_cpp_api(":memory:");
        ASSERT_NE(db_, nullptr);
    }
    void TearDown() override { duckdb_cpp_destroy_connection_cpp_api(db_); }

    struct Fetch {
        int status;
        uint64_t rows;
        ArrowArray* array;
        ArrowSchema* schema;
        std::string error;
    };
    static Fetch fetch(CppStreamingQuery* q) {
        // Value-initialised so that the pointers are null if the call stores nothing; give_back
        // relies on that.
        Fetch f{};
        char* error = nullptr;
        f.status = duckdb_cpp_fetch_next_chunk_cpp_api(q, &f.array, &f.schema, &f.rows, &error);
        f.error = take(error);
        return f;
    }
    // Releases what a fetch handed out the way a caller does.
    static void give_back(Fetch& f) {
        // The release callbacks free what the structs point to. They are reached through the
        // structs, so the structs themselves go last. f keeps its old pointers and must not be
        // given back twice.
        if (f.array && f.array->release) f.array->release(f.array);
        if (f.schema && f.schema->release) f.schema->release(f.schema);
        duckdb_cpp_free_arrow_structs(f.array, f.schema);
    }

    CppApiProcessorData* db_ = nullptr;
};

TEST_F(CInterface, FetchesBatchesThenEndWithSchema) {
    char* error = nullptr;
    auto* q = duckdb_cpp_start_streaming_query_cpp_api(db_, "SELECT * FROM range(25000) t(n)", &error);
    // The streamed message is evaluated only when the assertion fails, so take does not run after
    // a successful start.
    ASSERT_NE(q, nullptr) << take(error);
    std::vector<uint64_t> sizes;
    std::vector<Fetch> held;  // kept until the end: every chunk's schema is its own allocation
    for (;;) {
        auto f = fetch(q);
        ASSERT_NE(f.status, -1) << f.error;
        if (f.status == 1) {
            EXPECT_EQ(f.array, nullptr);
            EXPECT_EQ(f.rows, 0u);
            ASSERT_NE(f.schema, nullptr);  // an empty tail still names the columns
            EXPECT_STREQ(f.schema->children[0]->name, "n");
            held.push_back(f);
            break;
        }
        sizes.push_back(f.rows);
        EXPECT_EQ(static_cast<uint64_t>(f.array->length), f.rows);
        // Had the earlier schemas been freed already, the allocator could hand out the same
        // address again and this comparison would fail by chance.
        for (const auto& h : held) EXPECT_NE(h.schema, f.schema);
        held.push_back(f);
    }
    for (auto& h : held) give_back(h);
    // 25000 rows fill two batches of 10000 and leave 5000 for the third; the fourth fetch reported
    // the end.
    EXPECT_EQ(sizes, (std::vector<uint64_t>{10000, 10000, 5000}));

    // The first report of the end carried the schema. A further fetch still answers 1, but with
    // nothing to release.
    auto again = fetch(q);  // after the end
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.schema, nullptr);
    EXPECT_EQ(again.array, nullptr);
    EXPECT_EQ(duckdb_cpp_close_streaming_query_cpp_api(q), nullptr);
}

TEST_F(CInterface, BatchSizeAndUnfetchedArraysFreedOnClose) {
    char* error = nullptr;
    auto* q = duckdb_cpp_start_streaming_query_with_batch_size_cpp_api(db_, "SELECT * FROM range(10) t(n)", 3, &error);
    ASSERT_NE(q, nullptr) << take(error);
    // Ten rows in batches of 3 make 3, 3, 3 and 1, and only the first is taken here.
    auto f = fetch(q);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.rows, 3u);
    give_back(f);
    // Three arrays stay behind; closing frees them (checked under the address sanitizer).
    duckdb_cpp_close_streaming_query_cpp_api(q);
}

TEST_F(CInterface, ErrorsAndNullArguments) {
    char* error = nullptr;
    EXPECT_EQ(duckdb_cpp_api_execute_sql_with_cpp_api_data(nullptr, "SELECT 1", &error), 1);
    // take leaves error pointing at freed memory, so each failing call in this test has to store a
    // new pointer before the next take.
    EXPECT_EQ(take(error), "Invalid CppApiProcessorData connection for SQL execution");
    EXPECT_EQ(duckdb_cpp_start_streaming_query_cpp_api(nullptr, "SELECT 1", &error), nullptr);
    EXPECT_EQ(take(error), "Invalid connection for arrow collector query");
    ArrowArray* array = nullptr;
    ArrowSchema* schema = nullptr;
    uint64_t rows = 7;
    EXPECT_EQ(duckdb_cpp_fetch_next_chunk_cpp_api(nullptr, &array, &schema, &rows, &error), -1);
    EXPECT_EQ(take(error), "Invalid streaming handle");

    EXPECT_EQ(duckdb_cpp_api_execute_sql_with_cpp_api_data(db_, "CREATE TABLE", &error), 1);
    EXPECT_NE(take(error).find("Parser Error"), std::string::npos);
    EXPECT_EQ(duckdb_cpp_start_streaming_query_cpp_api(db_, "SELECT * FROM missing_table", &error), nullptr);
    EXPECT_NE(take(error).find("missing_table"), std::string::npos);

    // Null error pointers: failures are still reported by status, with no text.
    EXPECT_EQ(duckdb_cpp_api_execute_sql_with_cpp_api_data(db_, "SELEC 1", nullptr), 1);
    // 0 means success, here for one text that holds two statements.
    EXPECT_EQ(
        duckdb_cpp_api_execute_sql_with_cpp_api_data(db_, "CREATE TABLE t(a INT); INSERT INTO t VALUES (1)", nullptr),
        0);
    EXPECT_EQ(duckdb_cpp_start_streaming_query_cpp_api(db_, "SELEC 1", nullptr), nullptr);
    EXPECT_EQ(duckdb_cpp_fetch_next_chunk_cpp_api(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    // A caller cleaning up after a failed open or start holds null handles, so the cleanup calls
    // have to accept them.
    duckdb_cpp_destroy_connection_cpp_api(nullptr);
    EXPECT_EQ(duckdb_cpp_close_streaming_query_cpp_api(nullptr), nullptr);
    duckdb_cpp_free_arrow_structs(nullptr, nullptr);
}

TEST_F(CInterface, StatementWithoutRowsStillGivesItsColumns) {
    auto* q = duckdb_cpp_start_streaming_query_cpp_api(db_, "CREATE TABLE d(a INT)", nullptr);
    ASSERT_NE(q, nullptr);
    auto f = fetch(q);
    // With no rows to give, the first fetch is already the end.
    EXPECT_EQ(f.status, 1);
    give_back(f);
    duckdb_cpp_close_streaming_query_cpp_api(q);
    // Succeeds only if the streamed CREATE TABLE really ran.
    EXPECT_EQ(duckdb_cpp_api_execute_sql_with_cpp_api_data(db_, "INSERT INTO d VALUES (1)", nullptr), 0);
}

TEST(CInterfaceOpen, FailedOpenReportsTheEngineError) {
    qm::testing::TempDir tmp("qm-ffi-open");
    const auto& dir = tmp.path();
    // The parent directory is not created, so the engine cannot create the file either. Its
    // message is expected to quote the path, which is where the word looked for below comes from.
    auto path = (dir / "missing" / "db.duckdb").string();
    EXPECT_EQ(duckdb_cpp_create_connection_with_path_cpp_api(path.c_str()), nullptr);
    char* error = nullptr;
    EXPECT_EQ(duckdb_cpp_create_connection_with_path_and_error_cpp_api(path.c_str(), &error), nullptr);
    EXPECT_NE(take(error).find("missing"), std::string::npos);

    auto corrupt = (dir / "corrupt.duckdb").string();
    {
        // The file is closed before the open below, so the buffered bytes have been written out.
        // 8192 times the letter x is no DuckDB header, so the failure must be about the content
        // and not the path.
        std::FILE* f = std::fopen(corrupt.c_str(), "wb");
        std::string junk(8192, 'x');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    EXPECT_EQ(duckdb_cpp_create_connection_with_path_and_error_cpp_api(corrupt.c_str(), &error), nullptr);
    EXPECT_NE(take(error).find("not a valid DuckDB database file"), std::string::npos);
}

TEST_F(CInterface, ColumnMetadataNamesTheEngineType) {
    // In these cases a list is named after its element when that element type is marked itself:
    // [true] gives BOOLEAN[], while [1] gives just LIST. Fixed-size arrays read the same way as
    // lists. A boolean column on its own carries the Arrow extension key instead of duckdb_type.
    struct Case {
        const char* expr;
        std::string key;
        std::string value;
    } cases[] = {
        {"true", "ARROW:extension:name", "arrow.bool8"},
        {"INTERVAL 1 DAY", "duckdb_type", "INTERVAL"},
        {"TIMETZ '01:02:03+01'", "duckdb_type", "TIME_TZ"},
        {"'101'::BIT", "duckdb_type", "BIT"},
        {"1::UHUGEINT", "duckdb_type", "UHUGEINT"},
        {"1::HUGEINT", "duckdb_type", "HUGEINT"},
        {"gen_random_uuid()", "duckdb_type", "UUID"},
        {"MAP {1: 2}", "duckdb_type", "MAP"},
        {"'a'::ENUM('a')", "duckdb_type", "ENUM"},
        {"union_value(k := 1)", "duckdb_type", "UNION"},
        {"[gen_random_uuid()]", "duckdb_type", "UUID[]"},
        {"[true]", "duckdb_type", "BOOLEAN[]"},
        {"[1]", "duckdb_type", "LIST"},
        {"[true, false]::BOOLEAN[2]", "duckdb_type", "BOOLEAN[]"},
        {"[1, 2]::INTEGER[2]", "duckdb_type", "LIST"},
        {"{'a': 1}", "duckdb_type", "STRUCT"},
        {"42", "", ""},
        {"'text'", "", ""},
        {"TIMESTAMP '2024-01-01'", "", ""},
    };
    for (const auto& c : cases) {
        std::string sql = std::string("SELECT ") + c.expr + " AS v";
        auto* q = duckdb_cpp_start_streaming_query_cpp_api(db_, sql.c_str(), nullptr);
        ASSERT_NE(q, nullptr) << sql;
        auto f = fetch(q);
        ASSERT_EQ(f.status, 0) << sql << ": " << f.error;
        ASSERT_EQ(f.schema->n_children, 1);
        // Key and value are compared together, so a plain type that gained metadata would fail as
        // well.
        EXPECT_EQ(metadata_of(*f.schema->children[0]), std::make_pair(c.key, c.value)) << c.expr;
        give_back(f);
        duckdb_cpp_close_streaming_query_cpp_api(q);
    }
}

}  // namespace
