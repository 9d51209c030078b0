/*
 * Tests the native_arrow_stream table function by feeding it Arrow streams built in the same
 * process. The fixture runs a query, packs its rows into one Arrow array and queues that in a
 * stream object, whose address is then bound as a parameter of a prepared statement. The engine
 * pulls the schema and the batches through the stream's C callbacks, and the tests compare the
 * rows, the error text and the recorded calls with what plain SQL gives. The stream object has to
 * stay in place and alive for as long as a statement reads from it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/arrow/arrow_appender.hpp"
#include "duckdb/common/arrow/arrow_converter.hpp"

namespace {

using duckdb::LogicalType;

// A caller-owned stream over prepared batches; records what the engine does with it.
struct TestStream {
    ArrowArrayStream stream{};
    duckdb::vector<LogicalType> types;
    duckdb::vector<std::string> names;
    duckdb::ClientProperties properties;
    // Batches not yet handed out, in reading order; this object owns them until get_next passes
    // them on.
    std::deque<ArrowArray> batches;
    bool fail_schema = false;
    const char* first_column_format = nullptr;  // replaces the exported format when set
    int get_next_calls = 0;
    bool released = false;

    TestStream() {
        // The callbacks are plain C function pointers and capture nothing, so they find the object
        // through this pointer. A copied or moved TestStream would still point at the old one.
        stream.private_data = this;
        stream.get_schema = [](ArrowArrayStream* s, ArrowSchema* out) {
            auto* self = static_cast<TestStream*>(s->private_data);
            // In the Arrow stream interface any nonzero return is an error; the value 5 itself is
            // not checked.
            if (self->fail_schema) return 5;
            duckdb::ArrowConverter::ToArrowSchema(out, self->types, self->names, self->properties);
            // Overwrites the format after a valid export, so the rest of the schema stays well
            // formed.
            if (self->first_column_format) out->children[0]->format = self->first_column_format;
            return 0;
        };
        stream.get_next = [](ArrowArrayStream* s, ArrowArray* out) {
            auto* self = static_cast<TestStream*>(s->private_data);
            self->get_next_calls++;
            if (self->batches.empty()) {
                // An array whose release is null is how an Arrow stream says it has ended; the
                // return code is still 0.
                out->release = nullptr;
                return 0;
            }
            *out = self->batches.front();
            // The struct was copied out and the reader now owns its buffers, so the entry is
            // dropped without calling release. Releasing it here would free memory the engine is
            // about to read.
            self->batches.pop_front();
            return 0;
        };
        stream.get_last_error = [](ArrowArrayStream*) -> const char* { return "should not be asked"; };
        stream.release = [](ArrowArrayStream* s) {
            static_cast<TestStream*>(s->private_data)->released = true;
            // A released Arrow struct is marked by a null release, which is what the destructor
            // looks at.
            s->release = nullptr;
        };
    }
    ~TestStream() {
        // Only batches the engine never pulled are left here, for example after a bind error or an
        // early end of the stream.
        for (auto& b : batches) b.release(&b);
        if (stream.release) stream.release(&stream);
    }
};

class NativeArrowStream : public ::testing::Test {
   protected:
    // The connection is built from the database, so db must be declared first.
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    // All rows of `sql` as one Arrow batch.
    ArrowArray batch(const std::string& sql, TestStream* describe = nullptr) {
        auto result = con.Query(sql);
        EXPECT_FALSE(result->HasError()) << result->GetError();
        auto properties = con.context->GetClientProperties();
        // The capacity is at least 1, so a query without rows still gives a valid array of length
        // 0.
        duckdb::ArrowAppender appender(result->types, std::max<duckdb::idx_t>(result->RowCount(), 1), properties, {});
        // All chunks go into the same appender, so a result of many vectors still comes out as a
        // single array.
        for (auto& chunk : result->Collection().Chunks()) appender.Append(chunk, 0, chunk.size(), chunk.size());
        // Fills in the schema the stream will export. It is asked for with the first batch only;
        // later batches must have the same column types.
        if (describe) {
            describe->types = result->types;
            describe->names = result->names;
            describe->properties = properties;
        }
        // The caller owns the returned array and has to release it or queue it in a TestStream,
        // which does.
        return appender.Finalize();
    }

    // Binds the stream's address as a POINTER value, since SQL text cannot carry one. An error
    // while preparing comes back as a failed result, so tests check one place for both kinds of
    // failure. The false turns streaming off, so the rows are materialized and may be cast to
    // MaterializedQueryResult.
    duckdb::unique_ptr<duckdb::QueryResult> scan(const std::string& sql, TestStream& stream) {
        auto prepared = con.Prepare(sql);
        if (prepared->HasError()) return duckdb::make_uniq<duckdb::MaterializedQueryResult>(prepared->error);
        duckdb::vector<duckdb::Value> values{duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(&stream.stream))};
        return prepared->Execute(values, false);
    }

    std::string error_of(const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : "";
    }
};

TEST_F(NativeArrowStream, BindErrors) {
    const std::string count = "native_arrow_stream requires exactly one argument (stream pointer)";
    struct Case {
        std::string sql;
        std::string message;
    } cases[] = {
        {"SELECT * FROM native_arrow_stream()", count},
        {"SELECT * FROM native_arrow_stream(1, 2)", count},
        {"SELECT * FROM native_arrow_stream(NULL)", "native_arrow_stream: stream pointer cannot be null"},
        // A number is not a pointer: SQL text must not be able to name an address.
        {"SELECT * FROM native_arrow_stream(140737488355328)", "native_arrow_stream: invalid Arrow stream pointer"},
    };
    for (const auto& c : cases) {
        auto error = error_of(c.sql);
        EXPECT_NE(error.find("Invalid Input Error: " + c.message), std::string::npos) << c.sql << " -> " << error;
    }

    auto null_pointer = con.Prepare("SELECT * FROM native_arrow_stream($1)");
    // A POINTER holding 0 is not an SQL NULL, so it gets the invalid pointer message and not the
    // one about null.
    duckdb::vector<duckdb::Value> null_value{duckdb::Value::POINTER(0)};
    auto result = null_pointer->Execute(null_value, false);
    ASSERT_TRUE(result->HasError());
    EXPECT_NE(result->GetError().find("native_arrow_stream: invalid Arrow stream pointer"), std::string::npos);

    TestStream failing;
    failing.fail_schema = true;
    result = scan("SELECT * FROM native_arrow_stream($1)", failing);
    ASSERT_TRUE(result->HasError());
    EXPECT_NE(result->GetError().find("native_arrow_stream: failed to get schema from Arrow stream"),
              std::string::npos);

    TestStream unknown_type;
    // The batch itself is good; only the format string set next makes the schema unreadable.
    unknown_type.batches.push_back(batch("SELECT 1 AS a", &unknown_type));
    unknown_type.first_column_format = "+q";
    result = scan("SELECT * FROM native_arrow_stream($1)", unknown_type);
    ASSERT_TRUE(result->HasError());
    EXPECT_NE(result->GetError().find("Invalid Input Error: native_arrow_stream: "), std::string::npos)
        << result->GetError();
}

TEST_F(NativeArrowStream, ReadsBatchesInOrderAndLeavesTheStreamToTheCaller) {
    // Declared before the result, so the stream outlives whatever the result may still hold of it.
    TestStream stream;
    // The batches hold two rows and one, the second of them all NULL, so order, NULLs and the step
    // from one batch to the next all show in the text.
    stream.batches.push_back(batch("SELECT 1 AS a, 'x' AS b UNION ALL SELECT NULL, NULL", &stream));
    stream.batches.push_back(batch("SELECT 3 AS a, 'z' AS b"));
    auto result = scan("SELECT a, b FROM native_arrow_stream($1)", stream);
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_EQ(result->ToString(), con.Query("SELECT 1 AS a, 'x' AS b UNION ALL SELECT NULL, NULL UNION ALL "
                                            "SELECT 3, 'z'")
                                      ->ToString());
    // The engine must not call release, even after reading to the end; the destructor does it.
    EXPECT_FALSE(stream.released);
}

TEST_F(NativeArrowStream, NestedDictionaryAndDecimalColumns) {
    const std::string sql =
        "SELECT 'b'::ENUM('a','b') e, {'k': [1, NULL], 'v': 'txt'} s, 12.345::DECIMAL(10,3) d, "
        "[TIMESTAMP '2024-01-02 03:04:05'] l";
    TestStream stream;
    stream.batches.push_back(batch(sql, &stream));
    // The enum is cast to text on both sides, so its values are compared and not its type.
    auto result = scan("SELECT e::VARCHAR, s, d, l FROM native_arrow_stream($1)", stream);
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_EQ(result->ToString(), con.Query("SELECT e::VARCHAR, s, d, l FROM (" + sql + ")")->ToString());
}

TEST_F(NativeArrowStream, EmptyFirstBatchEndsTheStream) {
    TestStream stream;
    // No rows, but a real array with its release set, unlike the end marker.
    stream.batches.push_back(batch("SELECT 1 AS a WHERE false", &stream));
    stream.batches.push_back(batch("SELECT 2 AS a"));
    auto result = scan("SELECT count(*) FROM native_arrow_stream($1)", stream);
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_EQ(result->Cast<duckdb::MaterializedQueryResult>().GetValue(0, 0).GetValue<int64_t>(), 0);
    // One call shows that reading stopped at the empty batch and the one holding 2 was never asked
    // for.
    EXPECT_EQ(stream.get_next_calls, 1);
}

TEST_F(NativeArrowStream, BatchWithFewerColumnsThanTheSchema) {
    TestStream stream;
    stream.batches.push_back(batch("SELECT 1 AS a", &stream));
    // Replaces the schema taken from the batch: it now promises two columns while the array has
    // one child, so index 1 is the first out of range.
    stream.types = {LogicalType::INTEGER, LogicalType::INTEGER};
    stream.names = {"a", "b"};
    auto result = scan("SELECT * FROM native_arrow_stream($1)", stream);
    ASSERT_TRUE(result->HasError());
    EXPECT_NE(result->GetError().find("native_arrow_stream: column index 1 exceeds Arrow data column count 1"),
              std::string::npos)
        << result->GetError();
}

TEST_F(NativeArrowStream, LongBatchIsSplitAcrossVectors) {
    TestStream stream;
    stream.batches.push_back(batch("SELECT i, 'v' || i AS s FROM range(25000) t(i)", &stream));
    // Makes sure this is one batch; at DuckDB's default of 2048 rows a vector it needs at least 13
    // vectors.
    ASSERT_EQ(stream.batches.front().length, 25000);
    // Comparing s with i row by row would show columns that drift apart at a split, which the
    // count and the sum alone could miss.
    auto result =
        scan("SELECT count(*), sum(i), bool_and(s = 'v' || i), min(i), max(i) FROM native_arrow_stream($1)", stream);
    ASSERT_FALSE(result->HasError()) << result->GetError();
    auto& rows = result->Cast<duckdb::MaterializedQueryResult>();
    EXPECT_EQ(rows.GetValue(0, 0).GetValue<int64_t>(), 25000);
    // 25000 * 24999 / 2 = 312487500. The sum of a BIGINT column is a HUGEINT, hence the comparison
    // as text.
    EXPECT_EQ(rows.GetValue(1, 0).ToString(), std::to_string(25000LL * 24999 / 2));
    EXPECT_TRUE(rows.GetValue(2, 0).GetValue<bool>());
    EXPECT_EQ(rows.GetValue(3, 0).GetValue<int64_t>(), 0);
    EXPECT_EQ(rows.GetValue(4, 0).GetValue<int64_t>(), 24999);
}

TEST_F(NativeArrowStream, InsertSelect) {
    ASSERT_FALSE(con.Query("CREATE TABLE t(id BIGINT, name VARCHAR)")->HasError());
    TestStream stream;
    stream.batches.push_back(batch("SELECT i AS id, 'n' || i AS name FROM range(5000) t(i)", &stream));
    auto result = scan("INSERT INTO t SELECT * FROM native_arrow_stream($1)", stream);
    ASSERT_FALSE(result->HasError()) << result->GetError();
    // Names sort as text, so among n0 to n4999 the largest is n999, not n4999.
    auto check = con.Query("SELECT count(*) = 5000 AND count(DISTINCT id) = 5000 AND max(name) = 'n999' FROM t");
    EXPECT_TRUE(check->Cast<duckdb::MaterializedQueryResult>().GetValue(0, 0).GetValue<bool>());
}

}  // namespace
