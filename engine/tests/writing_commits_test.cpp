// The transaction manager counts the commits that changed anything: reads, empty transactions and
// rollbacks leave the count and the last writing commit where they were.
#include <gtest/gtest.h>

#include <string>

#include "duckdb.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"

namespace writing_commits_test {

using namespace duckdb;

struct Writes {
    idx_t count;
    transaction_t last;
    bool operator==(const Writes& o) const { return count == o.count && last == o.last; }
};

// Reads the counters of the connection's default database. They belong to the transaction manager,
// not to a connection, so the writer's view also shows what the reader commits.
Writes WritesOf(Connection& connection) {
    auto& context = *connection.context;
    auto database = DatabaseManager::Get(context).GetDatabase(DatabaseManager::GetDefaultDatabase(context));
    auto& manager = DuckTransactionManager::Get(*database);
    return {manager.GetWritingCommitCount(), manager.GetLastWritingCommit()};
}

void Exec(Connection& connection, const std::string& sql) {
    auto result = connection.Query(sql);
    // A fatal assertion returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
}

TEST(WritingCommits, OnlyCommitsThatChangedSomethingCount) {
    DuckDB db(nullptr);
    Connection writer(db), reader(db);
    Exec(writer, "CREATE TABLE t(i INTEGER)");
    // The baseline is taken after CREATE TABLE, itself a writing commit, hence a count of at least
    // 1.
    auto start = WritesOf(writer);
    EXPECT_GE(start.count, 1u);

    for (auto sql : {"SELECT count(*) FROM t", "BEGIN; SELECT * FROM t; COMMIT", "BEGIN; COMMIT",
                     "BEGIN; INSERT INTO t VALUES (1); ROLLBACK"}) {
        SCOPED_TRACE(sql);
        Exec(reader, sql);
        // Comparing both fields also catches a commit that moves the last writing commit without
        // raising the count.
        EXPECT_TRUE(WritesOf(writer) == start);
    }

    Exec(reader, "BEGIN");
    Exec(reader, "SELECT * FROM t");  // the reader's snapshot starts here
    Exec(writer, "INSERT INTO t VALUES (1)");
    auto after = WritesOf(writer);
    EXPECT_EQ(after.count, start.count + 1);
    EXPECT_GT(after.last, start.last);
    // This commit comes after the writer's but changed nothing, so neither the count nor the last
    // writing commit may move.
    Exec(reader, "COMMIT");
    EXPECT_TRUE(WritesOf(writer) == after);
}

}  // namespace writing_commits_test
