// How long what a remote session begins may last: a transaction that waits for its next statement
// past the server's limit is rolled back, and a statement's planning stops at its time limit.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "extensions/murre/server/tests/murre_server_test_support.hpp"

namespace session_lifetime_test {

using namespace murre_server_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class RemoteSessionTimes : public ::testing::Test {
   protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        db = make_uniq<DuckDB>((dir / "s.db").string());
        host = make_uniq<Connection>(*db);
        direct = make_uniq<DirectSession>(*db);
    }
    void TearDown() override {
        direct.reset();
        host.reset();
        db.reset();
        fs::remove_all(dir);
    }
    std::string HostError(const std::string& sql) {
        auto result = host->Query(sql);
        return result->HasError() ? result->GetError() : "";
    }
    std::string HostOne(const std::string& sql) {
        auto result = host->Query(sql);
        return result->HasError() ? "ERROR " + result->GetError() : result->GetValue(0, 0).ToString();
    }
    // Waits, up to `deadline`, for the host's CHECKPOINT to pass; how long that took.
    Clock::duration UntilTheHostCheckpoints(Clock::duration deadline) {
        const auto start = Clock::now();
        while (!HostError("CHECKPOINT").empty() && Clock::now() - start < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Clock::now() - start;
    }
    fs::path dir = fs::temp_directory_path() / ("murre-session-times-" + std::to_string(getpid()));
    unique_ptr<DuckDB> db;
    unique_ptr<Connection> host;
    unique_ptr<DirectSession> direct;
};

// A session's write transaction keeps the host from checkpointing; once it has waited past the
// limit for its next statement the server rolls it back, and the session's statements are refused
// until it ends the transaction itself, so that nothing meant for it runs outside it.
TEST_F(RemoteSessionTimes, AnIdleTransactionIsRolledBackAndItsClientMustEndIt) {
    ASSERT_EQ(HostError("CREATE TABLE t (i INTEGER)"), "");
    ASSERT_EQ(HostError("SET GLOBAL murre_session_idle_in_transaction_timeout_seconds = 1"), "");
    // The sweep runs every half second: a deadline of many limits is no race.
    const auto deadline = std::chrono::seconds(20);
    for (auto end : {"COMMIT", "ROLLBACK"}) {
        ASSERT_EQ(direct->Run("BEGIN"), "");
        ASSERT_EQ(direct->Run("INSERT INTO t VALUES (1)"), "");
        const auto blocked = HostError("CHECKPOINT");
        EXPECT_TRUE(Contains(blocked, "write transactions")) << blocked;
        const auto took = UntilTheHostCheckpoints(deadline);
        EXPECT_LT(took, deadline) << "the session's transaction was never rolled back";
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_EQ(HostOne("SELECT count(*) FROM t"), "0");
        auto refusal = direct->Run("INSERT INTO t VALUES (2)");
        EXPECT_TRUE(Contains(refusal, "murre_session_idle_in_transaction_timeout_seconds") &&
                    Contains(refusal, "run ROLLBACK to go on"))
            << refusal;
        EXPECT_EQ(HostOne("SELECT count(*) FROM t"), "0");
        auto ended = direct->Run(end);
        if (std::string(end) == "COMMIT") {
            EXPECT_TRUE(Contains(ended, "nothing was committed")) << ended;
        } else {
            EXPECT_EQ(ended, "");
        }
        EXPECT_EQ(direct->Run("INSERT INTO t VALUES (3)"), "") << end;
        EXPECT_EQ(HostOne("SELECT count(*) FROM t"), "1") << end;
        ASSERT_EQ(HostError("DELETE FROM t"), "");
    }
    // One that has not written yet (a client's statement still computing its first rows) holds
    // nothing back and waits for its client, as any does without a limit.
    for (auto limit : {"1", "0"}) {
        ASSERT_EQ(HostError(std::string("SET GLOBAL murre_session_idle_in_transaction_timeout_seconds = ") + limit),
                  "");
        ASSERT_EQ(direct->Run("BEGIN"), "");
        if (std::string(limit) == "0") ASSERT_EQ(direct->Run("INSERT INTO t VALUES (4)"), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(direct->Run("INSERT INTO t VALUES (5)"), "") << limit;
        EXPECT_EQ(direct->Run("COMMIT"), "") << limit;
    }
    EXPECT_EQ(HostOne("SELECT count(*) FROM t"), "3");
}

std::string JoinChain(int tables) {
    std::string sql = "SELECT count(*) FROM t t0";
    for (int k = 1; k < tables; ++k) {
        sql += " JOIN t t" + std::to_string(k) + " ON t" + std::to_string(k - 1) + ".i = t" + std::to_string(k) + ".i";
    }
    return sql;
}

// Ordering the joins of a 500-table chain takes minutes: planning stops at the statement's time
// limit with the limit's own error, and a join of ordinary width still plans and answers.
TEST_F(RemoteSessionTimes, WideJoinPlanningStopsAtTheTimeLimit) {
    ASSERT_EQ(HostError("CREATE TABLE t AS SELECT range AS i FROM range(10)"), "");
    ASSERT_EQ(HostError("SET GLOBAL murre_session_statement_timeout_ms = 2000"), "");
    const auto start = Clock::now();
    auto error = direct->Run(JoinChain(500));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(Contains(error, "ran past its time limit of 2000 ms (murre_session_statement_timeout_ms)")) << error;
    EXPECT_LT(took, std::chrono::seconds(2 + 3));
    EXPECT_EQ(direct->One(JoinChain(30)), "10");
}

}  // namespace session_lifetime_test
