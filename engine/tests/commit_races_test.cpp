// Commits that fail beside commits that succeed: every committed row stays as written, and the
// cleanup of each commit is done before the checkpoint that follows it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "engine/tests/first_failure.hpp"
#include "engine/tests/sql_answer.hpp"

namespace commit_races_test {

using engine_tests::Failure;
using engine_tests::Sql;

// Each row's text, from its id: a row that reads back another text was damaged.
std::string Text(const std::string& id) {
    return "'row ' || " + id;
}

// Transactions whose commits fail on a key another connection committed first, beside
// connections committing rows of their own: each committed row is there once, with its own
// text, and none other.
void RunFailingBesideCommitting(duckdb::DuckDB& db, int rounds) {
    constexpr int kAppenders = 4, kFailers = 2, kRows = 3000;
    {
        duckdb::Connection con(db);
        ASSERT_EQ(Sql(con, "CREATE TABLE t (id BIGINT PRIMARY KEY, who INTEGER, s VARCHAR)"), "");
    }
    Failure failure;
    std::atomic<int64_t> next_id{1};
    std::atomic<int64_t> committed{0};
    std::atomic<int> failers_left{kFailers};
    std::vector<std::thread> threads;
    for (int a = 0; a < kAppenders; ++a) {
        threads.emplace_back([&, a] {
            duckdb::Connection con(db);
            while (failers_left > 0 && !failure.failed()) {
                const auto id = next_id++;
                const auto n = std::to_string(id);
                const auto answer =
                    Sql(con, "INSERT INTO t VALUES (" + n + ", " + std::to_string(a) + ", " + Text(n) + ")");
                if (answer != "1;") return failure.Set("append: " + answer);
                ++committed;
            }
        });
    }
    for (int f = 0; f < kFailers; ++f) {
        threads.emplace_back([&] {
            duckdb::Connection failing(db), clashing(db);
            for (int i = 0; i < rounds && !failure.failed(); ++i) {
                const auto first = next_id.fetch_add(kRows);
                // Longer texts than the committed rows', so that reverted bytes show in theirs.
                const auto begun =
                    Sql(failing, "BEGIN; INSERT INTO t SELECT " + std::to_string(first) +
                                     " + i, -1, repeat('x', 200) " + "FROM range(" + std::to_string(kRows) + ") r(i)");
                const auto last = std::to_string(first + kRows - 1);
                const auto clash = Sql(clashing, "INSERT INTO t VALUES (" + last + ", -2, " + Text(last) + ")");
                if (begun != std::to_string(kRows) + ";" || clash != "1;") {
                    failure.Set("attempt: " + begun + " / " + clash);
                    break;
                }
                ++committed;
                auto commit = failing.Query("COMMIT");
                if (!commit->HasError() || commit->GetError().find("constraint violation") == std::string::npos) {
                    failure.Set("commit of a clashing key: " + (commit->HasError() ? commit->GetError() : "succeeded"));
                    break;
                }
            }
            --failers_left;
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failure.message(), "");
    duckdb::Connection con(db);
    EXPECT_EQ(Sql(con, "SELECT count(*) FROM t"), std::to_string(committed.load()) + ";");
    EXPECT_EQ(Sql(con, "SELECT count(*) FROM t WHERE who = -1"), "0;");
    EXPECT_EQ(Sql(con, "SELECT count(*) - count(DISTINCT id) FROM t"), "0;");
    EXPECT_EQ(Sql(con, "SELECT count(*) FROM t WHERE s IS DISTINCT FROM " + Text("id")), "0;");
    EXPECT_EQ(Sql(con, "CHECKPOINT"), "");
    EXPECT_EQ(Sql(con, "SELECT count(*) FROM t"), std::to_string(committed.load()) + ";");
    EXPECT_EQ(Sql(con, "SELECT count(*) FROM t WHERE s IS DISTINCT FROM " + Text("id")), "0;");
}

TEST(CommitRaces, FailingCommitsKeepOthersRowsInMemory) {
    duckdb::DuckDB db(nullptr);
    RunFailingBesideCommitting(db, 150);
}

TEST(CommitRaces, FailingCommitsKeepOthersRowsOnDisk) {
    qm::testing::TempDir dir("qm-commit-races");
    duckdb::DuckDB db((dir / "t.db").string());
    RunFailingBesideCommitting(db, 150);
}

// A commit whose append into the table runs out of memory (in memory, nowhere to spill; fewer rows
// than a row group, so that they are copied rather than moved over) fails and leaves the table
// as it was: its keys can be inserted again, and the rows committed after it read back as written.
TEST(CommitRaces, ACommitThatRunsOutOfMemoryLeavesTheTableAsItWas) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_EQ(Sql(con, "SET threads = 1; SET temp_directory = ''"), "");
    ASSERT_EQ(Sql(con, "CREATE TABLE t (id BIGINT PRIMARY KEY, s VARCHAR); INSERT INTO t VALUES (-1, 'seed')"), "1;");
    ASSERT_EQ(Sql(con, "SET memory_limit = '64MB'"), "");
    ASSERT_EQ(Sql(con, "BEGIN; INSERT INTO t SELECT i, repeat('x', 300) || i FROM range(120000) r(i)"), "120000;");
    auto commit = con.Query("COMMIT");
    ASSERT_TRUE(commit->HasError()) << "the commit had the memory it needed: the case needs a smaller limit";
    EXPECT_NE(commit->GetError().find("could not allocate"), std::string::npos) << commit->GetError();
    ASSERT_EQ(Sql(con, "SET memory_limit = '4GB'"), "");
    EXPECT_EQ(Sql(con, "SELECT count(*), max(id) FROM t"), "1,-1;");
    EXPECT_EQ(Sql(con, "INSERT INTO t SELECT i, " + Text("i") + " FROM range(5) r(i)"), "5;");
    EXPECT_EQ(Sql(con, "INSERT INTO t SELECT i, " + Text("i") + " FROM range(200000, 200010) r(i)"), "10;");
    EXPECT_EQ(Sql(con, "SELECT count(*) FROM t WHERE id >= 0 AND s IS DISTINCT FROM " + Text("id")), "0;");
    EXPECT_EQ(Sql(con, "SELECT count(*), count(DISTINCT id) FROM t WHERE id >= 200000"), "10,10;");
}

// Autocommit UPDATEs with a threshold so small that nearly every commit checkpoints: the sum
// of the values equals the updates made, and a final CHECKPOINT passes.
TEST(CommitRaces, UpdatingCommitsEachCheckpoint) {
    constexpr int kWriters = 6, kUpdates = 400, kRowsPerWriter = 4;
    qm::testing::TempDir dir("qm-commit-races");
    duckdb::DuckDB db((dir / "u.db").string());
    {
        duckdb::Connection con(db);
        ASSERT_EQ(Sql(con, "SET checkpoint_threshold = '1KB'"), "");
        ASSERT_EQ(Sql(con, "CREATE TABLE u AS SELECT i AS id, 0::BIGINT AS v FROM range(" +
                               std::to_string(kWriters * kRowsPerWriter) + ") r(i)"),
                  std::to_string(kWriters * kRowsPerWriter) + ";");
    }
    Failure failure;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            duckdb::Connection con(db);
            for (int i = 0; i < kUpdates && !failure.failed(); ++i) {
                const auto id = w * kRowsPerWriter + i % kRowsPerWriter;
                const auto answer = Sql(con, "UPDATE u SET v = v + 1 WHERE id = " + std::to_string(id));
                if (answer != "1;") return failure.Set("update: " + answer);
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(failure.message(), "");
    duckdb::Connection con(db);
    EXPECT_EQ(Sql(con, "SELECT sum(v) FROM u"), std::to_string(kWriters * kUpdates) + ";");
    EXPECT_EQ(Sql(con, "CHECKPOINT"), "");
    EXPECT_EQ(Sql(con, "SELECT sum(v) FROM u"), std::to_string(kWriters * kUpdates) + ";");
}

}  // namespace commit_races_test
