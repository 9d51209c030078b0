// A commit writes its new rows to the write-ahead log without reading the earlier rows stored in
// the same vector, and the log it writes replays to the same table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "duckdb/common/virtual_file_system.hpp"
#include "engine/tests/sql_answer.hpp"

namespace wal_write_test {

namespace fs = std::filesystem;

// Counts the bytes read from every file.
class ReadCountingFileSystem : public duckdb::LocalFileSystem {
   public:
    void Read(duckdb::FileHandle& handle, void* buffer, int64_t nr_bytes, duckdb::idx_t location) override {
        bytes_read += nr_bytes;
        duckdb::LocalFileSystem::Read(handle, buffer, nr_bytes, location);
    }
    int64_t Read(duckdb::FileHandle& handle, void* buffer, int64_t nr_bytes) override {
        auto got = duckdb::LocalFileSystem::Read(handle, buffer, nr_bytes);
        bytes_read += got;
        return got;
    }
    std::atomic<int64_t> bytes_read{0};
};

using engine_tests::Sql;
using qm::testing::TempDir;

TEST(WalWrite, ACommitDoesNotReadTheLargeRowsBeforeItInItsVector) {
    TempDir scratch("wal-write");
    auto* counting = new ReadCountingFileSystem();
    duckdb::DBConfig config;
    config.file_system = duckdb::make_uniq<duckdb::VirtualFileSystem>(duckdb::unique_ptr<duckdb::FileSystem>(counting));
    duckdb::DuckDB db(nullptr, &config);
    duckdb::Connection con(db);
    ASSERT_EQ(Sql(con, "ATTACH '" + (scratch / "t.db").string() + "' AS f"), "");
    ASSERT_EQ(Sql(con, "CREATE TABLE f.t (id INTEGER PRIMARY KEY, payload BLOB)"), "");
    // 64 MiB of payloads, checkpointed by each commit as the log outgrows its limit, in the
    // vector the next rows join; then less memory than they take, so that reading them again
    // would read the file.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Sql(con, "INSERT INTO f.t VALUES (" + std::to_string(i) + ", repeat('x', 16 << 20)::BLOB)"), "1;");
    }
    ASSERT_EQ(Sql(con,
                  "SELECT count(*) FROM pragma_storage_info('f.t') WHERE column_name = 'payload' AND "
                  "segment_type = 'BLOB' AND row_group_id = 0 AND count = 4 AND persistent"),
              "1;");
    ASSERT_EQ(Sql(con, "SET memory_limit = '32MB'"), "");
    for (auto* insert :
         {"INSERT INTO f.t VALUES (4, 'small')", "INSERT INTO f.t SELECT 5 + i, 'small' FROM range(20) r(i)"}) {
        SCOPED_TRACE(insert);
        counting->bytes_read = 0;
        auto answer = Sql(con, insert);
        ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer.substr(0, 200);
        EXPECT_LT(counting->bytes_read.load(), 16 << 20);  // less than one earlier payload
    }
    EXPECT_EQ(Sql(con, "SELECT count(*), sum(id) FROM f.t"), "25,300;");
}

// A fingerprint of every column of every row, nested values and long strings included.
std::string Fingerprint(duckdb::Connection& con) {
    return Sql(con, "SELECT count(*), sum(hash(id, s, l, st, a, ls, payload)), max(id) FROM t");
}

TEST(WalWrite, CommitsBesideALargeRowReplayToTheSameTable) {
    TempDir scratch("wal-write");
    const auto path = (scratch / "r.db").string();
    const auto rows = [](long from, long count) {
        return "INSERT INTO t SELECT i, "
               "CASE WHEN i % 7 = 0 THEN NULL WHEN i % 11 = 0 THEN repeat('s' || i, 900) ELSE 'v' || i END, "
               "CASE WHEN i % 5 = 0 THEN NULL ELSE [i, NULL, i + 1, i + 2][1:(i % 4)] END, "
               "{'a': i, 'b': CASE WHEN i % 3 = 0 THEN NULL ELSE 'b' || i END}, "
               "[i, NULL, i * 2]::INTEGER[3], "
               "[{'k': i, 'v': 'w' || i}, {'k': -i, 'v': NULL}][1:(i % 3)], "
               "CASE WHEN i % 13 = 0 THEN repeat('p', 5000)::BLOB END "
               "FROM range(" +
               std::to_string(from) + ", " + std::to_string(from + count) + ") r(i)";
    };
    std::string before;
    long own = 0;
    const auto attach = "ATTACH '" + path + "' AS f; USE f";
    {
        duckdb::DuckDB db(nullptr);
        duckdb::Connection con(db);
        ASSERT_EQ(Sql(con, attach), "");
        ASSERT_EQ(Sql(con, "PRAGMA disable_checkpoint_on_shutdown"), "");
        ASSERT_EQ(Sql(con,
                      "CREATE TABLE t (id BIGINT, s VARCHAR, l BIGINT[], st STRUCT(a BIGINT, b VARCHAR), "
                      "a INTEGER[3], ls STRUCT(k BIGINT, v VARCHAR)[], payload BLOB)"),
                  "");
        ASSERT_EQ(Sql(con, "SET checkpoint_threshold = '1TB'"), "");
        ASSERT_EQ(Sql(con, "INSERT INTO t (id, payload) VALUES (-1, repeat('x', 20 << 20)::BLOB)"), "1;");
        // Commits that start inside a vector, end at or across its end, and cross into the
        // next row group (122,880 rows), each written to the log only.
        long next = 0;
        for (long count : {1L, 2L, 126L, 127L, 128L, 129L, 1L, 3000L, 2047L}) {
            ASSERT_EQ(Sql(con, rows(next, count)), std::to_string(count) + ";");
            next += count;
        }
        ASSERT_EQ(Sql(con, rows(next, 122880 - 1 - next - 50)), std::to_string(122880 - 1 - next - 50) + ";");
        next = 122880 - 1 - 50;
        ASSERT_EQ(Sql(con, rows(next, 200)), "200;");
        next += 200;
        // Earlier rows of the vector updated, then more rows beside them; a transaction that
        // inserts, deletes and updates some of its own rows.
        const auto updated_from = next - 20;
        ASSERT_EQ(Sql(con, "UPDATE t SET s = 'updated', l = [7] WHERE id >= " + std::to_string(updated_from)), "20;");
        ASSERT_EQ(Sql(con, rows(next, 3)), "3;");
        next += 3;
        own = next;
        ASSERT_EQ(Sql(con, "BEGIN"), "");
        ASSERT_EQ(Sql(con, rows(own, 40)), "40;");
        ASSERT_EQ(
            Sql(con, "DELETE FROM t WHERE id BETWEEN " + std::to_string(own + 5) + " AND " + std::to_string(own + 9)),
            "5;");
        ASSERT_EQ(Sql(con, "UPDATE t SET st = {'a': 0, 'b': 'own'} WHERE id = " + std::to_string(own + 20)), "1;");
        ASSERT_EQ(Sql(con, "COMMIT"), "");
        before = Fingerprint(con);
        ASSERT_EQ(before.rfind("error", 0), std::string::npos) << before;
        ASSERT_EQ(before.substr(0, before.find(',')), std::to_string(1 + own + 35));
        // The rows filled the large row's row group.
        EXPECT_EQ(Sql(con,
                      "SELECT sum(count) FROM pragma_storage_info('t') WHERE row_group_id = 0 AND "
                      "column_name = 'id' AND segment_type = 'BIGINT'"),
                  "122880;");
    }
    ASSERT_TRUE(fs::exists(path + ".wal"));
    ASSERT_GT(fs::file_size(path + ".wal"), 0u);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Sql(con, attach), "");
    EXPECT_EQ(Fingerprint(con), before);
    EXPECT_EQ(Sql(con,
                  "SELECT count(*) FILTER (s = 'updated' AND l = [7]), count(*) FILTER (st.b = 'own'), "
                  "count(*) FILTER (id BETWEEN " +
                      std::to_string(own + 5) + " AND " + std::to_string(own + 9) + ") FROM t"),
              "20,1,0;");
    EXPECT_EQ(Sql(con, "SELECT octet_length(payload) FROM t WHERE id = -1"), "20971520;");
}

}  // namespace wal_write_test
