// The database-wide continuous-streaming flag.
#include <gtest/gtest.h>

#include <atomic>

#include "duckdb.hpp"
#include "duckdb/main/buffered_data/simple_buffered_data.hpp"
#include "duckdb/main/config.hpp"

namespace {

std::atomic<duckdb::idx_t> counted_rows{0};

void CountRows(duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result) {
    counted_rows += args.size();
    result.Reference(args.data[0]);
}

TEST(ContinuousStreaming, BuffersAndResults) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto& options = duckdb::DBConfig::GetConfig(*db.instance).options;
    ASSERT_FALSE(con.Query("SET streaming_buffer_size = '10MB'")->HasError());
    EXPECT_GT(duckdb::SimpleBufferedData(*con.context).BufferSize(), 1u);
    ASSERT_FALSE(con.Query("PRAGMA enable_continuous_streaming")->HasError());
    EXPECT_TRUE(options.continuous_streaming);
    EXPECT_EQ(duckdb::SimpleBufferedData(*con.context).BufferSize(), 1u);

    // Streams, filters, orders and aggregates still give every row exactly once.
    for (auto sql : {"SELECT sum(i) FROM range(1000000) t(i) WHERE i % 7 = 0",
                     "SELECT i FROM range(300000) t(i) WHERE i % 3 = 0 ORDER BY i DESC LIMIT 5 OFFSET 2",
                     "SELECT count(*), sum(x) FROM (SELECT i % 97 AS x FROM range(500000) t(i) WHERE i % 2 = 0)"}) {
        duckdb::DuckDB plain(nullptr);
        duckdb::Connection expect(plain);
        auto want = expect.Query(sql)->ToString();
        auto streamed = con.SendQuery(sql);
        ASSERT_FALSE(streamed->HasError()) << streamed->GetError();
        auto got = streamed->Cast<duckdb::StreamQueryResult>().Materialize();
        EXPECT_EQ(got->ToString(), want) << sql;
    }
    // A streamed scan delivers all rows across many chunks.
    auto streamed = con.SendQuery("SELECT i FROM range(100000) t(i) WHERE i % 5 = 1");
    duckdb::idx_t rows = 0;
    while (auto chunk = streamed->Fetch()) rows += chunk->size();
    EXPECT_EQ(rows, 20000u);

    ASSERT_FALSE(con.Query("PRAGMA disable_continuous_streaming")->HasError());
    EXPECT_FALSE(options.continuous_streaming);
    EXPECT_GT(duckdb::SimpleBufferedData(*con.context).BufferSize(), 1u);
}

TEST(ContinuousStreaming, FetchesTakeBufferedChunksAtOnce) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // With one thread the query runs only inside a fetch, so what each fetch produced is exact.
    ASSERT_FALSE(con.Query("SET threads = 1")->HasError());
    con.CreateVectorizedFunction("counted", {duckdb::LogicalType::BIGINT}, duckdb::LogicalType::BIGINT, &CountRows);
    counted_rows = 0;
    auto stream = con.SendQuery("SELECT counted(i) AS i FROM range(1000000) t(i)");
    ASSERT_FALSE(stream->HasError()) << stream->GetError();
    auto first = stream->Fetch();
    ASSERT_TRUE(first);
    const duckdb::idx_t filled = counted_rows;
    ASSERT_GT(filled, 4 * first->size());

    // The buffered chunks go out without the query running on; an empty buffer fills again.
    duckdb::idx_t rows = first->size(), sum = 0;
    bool refilled = false;
    for (duckdb::idx_t r = 0; r < first->size(); ++r) sum += first->GetValue(0, r).GetValue<int64_t>();
    while (auto chunk = stream->Fetch()) {
        // The sink holds one produced chunk while the buffer is full.
        if (rows + first->size() < filled) {
            EXPECT_EQ(counted_rows.load(), filled) << "after " << rows << " rows";
        }
        refilled = refilled || counted_rows > filled;
        rows += chunk->size();
        for (duckdb::idx_t r = 0; r < chunk->size(); ++r) sum += chunk->GetValue(0, r).GetValue<int64_t>();
    }
    EXPECT_FALSE(stream->HasError()) << stream->GetError();
    EXPECT_TRUE(refilled);
    EXPECT_EQ(rows, 1000000u);
    EXPECT_EQ(sum, 1000000ull * 999999 / 2);
}

}  // namespace
