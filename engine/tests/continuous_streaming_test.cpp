// The database-wide continuous-streaming flag.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/main/buffered_data/simple_buffered_data.hpp"
#include "duckdb/main/config.hpp"

namespace {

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

}  // namespace
