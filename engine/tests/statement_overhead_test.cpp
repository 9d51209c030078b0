// What keeps a small statement cheap: settings found by name through an index, typed defaults
// made once, and, on a connection that asks for it, single-task work run by the query's own
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "duckdb.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_config.hpp"

namespace {

// The first column of the first row as text. A failure comes back as text too, starting with
// "error: ", so the query must give at least one row when it succeeds.
std::string FirstValue(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    return result->GetValue(0, 0).ToString();
}

TEST(SettingLookup, NamesAliasesCaseAndDefaultsAnswerAsBefore) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // Set under one name and read back under the other and in capitals: all must reach the same
    // setting.
    ASSERT_FALSE(con.Query("SET memory_limit = '1GB'")->HasError());
    EXPECT_EQ(FirstValue(con, "SELECT current_setting('max_memory')"),
              FirstValue(con, "SELECT current_setting('MEMORY_LIMIT')"));
    EXPECT_EQ(FirstValue(con, "SELECT current_setting('Default_Order')"), "ASCENDING");
    EXPECT_NE(FirstValue(con, "SELECT current_setting('no_such_setting_anywhere')").find("error: "), std::string::npos);

    // A typed default, a set value and the default again after RESET, read by the planner.
    const auto order = "SELECT string_agg(i::VARCHAR, ',' ORDER BY i) FROM (SELECT i FROM range(3) t(i) ORDER BY i)";
    // The ORDER BY gives no direction, so default_order decides it: of 0, 1 and 2 the first row is
    // 0 ascending and 2 descending.
    const auto first = "SELECT i FROM range(3) t(i) ORDER BY i LIMIT 1";
    EXPECT_EQ(FirstValue(con, first), "0");
    ASSERT_FALSE(con.Query("SET default_order = 'DESC'")->HasError());
    EXPECT_EQ(FirstValue(con, first), "2");
    EXPECT_EQ(FirstValue(con, "SELECT current_setting('default_order')"), "DESC");
    ASSERT_FALSE(con.Query("RESET default_order")->HasError());
    EXPECT_EQ(FirstValue(con, first), "0");
    EXPECT_EQ(FirstValue(con, order), "0,1,2");
}

// Eight threads each open a database of their own and look settings up at once, so whatever they
// share is what the process holds, not one database's state.
TEST(SettingLookup, FirstLookupsFromManyThreadsAgree) {
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (size_t t = 0; t < seen.size(); t++) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slot of a vector sized beforehand, so no lock is needed.
        threads.emplace_back([&, t] {
            duckdb::DuckDB db(nullptr);
            duckdb::Connection con(db);
            seen[t] = FirstValue(
                con, "SELECT current_setting('default_null_order') || current_setting('checkpoint_threshold')");
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& value : seen) EXPECT_EQ(value, seen[0]);
    // Eight equal error messages would pass the loop above; this asks for a real value, as rfind
    // from position 0 matches only a prefix.
    EXPECT_EQ(duckdb::StringUtil::Lower(seen[0]).rfind("nulls_", 0), 0u) << seen[0];
}

void SetThreads(duckdb::DBConfig& config, int threads) {
    config.options.maximum_threads = threads;
}

// Sets the variable directly in this connection's client config, so other connections to the same
// database keep the engine's scheduling.
void RunOneTaskPerEventOnCaller(duckdb::Connection& con) {
    duckdb::ClientConfig::GetConfig(*con.context).set_variables["caller_runs_one_task"] = duckdb::Value::BOOLEAN(true);
}

// Runs one join and aggregation at three thread counts, each with and without the caller running
// tasks. The first of the six runs supplies the answer the others must match; ORDER BY name keeps
// the text independent of scheduling.
TEST(TaskHandOff, ManyTaskAndSingleTaskPipelinesGiveTheSameAnswerAtAnyWidth) {
    const char* sql =
        "WITH big AS (SELECT i, i % 13 AS k FROM range(2000000) t(i)), small AS (SELECT i AS k, 'k' || i AS name "
        "FROM range(13) t(i)) SELECT name, count(*), sum(i) FROM big JOIN small USING (k) GROUP BY name ORDER BY name";
    std::string want;
    for (int threads : {1, 2, 8})
        for (bool caller_runs : {false, true}) {
            SCOPED_TRACE(caller_runs ? "a task of every event on the caller" : "the engine's scheduling");
            duckdb::DBConfig config;
            SetThreads(config, threads);
            duckdb::DuckDB db(nullptr, &config);
            duckdb::Connection con(db);
            if (caller_runs) RunOneTaskPerEventOnCaller(con);
            auto got = con.Query(sql);
            ASSERT_FALSE(got->HasError()) << got->GetError();
            if (want.empty()) want = got->ToString();
            EXPECT_EQ(got->ToString(), want) << threads;
            // A streamed single-task pipeline is driven to its end by fetching alone.
            auto streamed = con.SendQuery("SELECT i FROM range(300000) t(i)");
            ASSERT_FALSE(streamed->HasError());
            size_t rows = 0;
            while (auto chunk = streamed->Fetch()) rows += chunk->size();
            EXPECT_EQ(rows, 300000u) << threads;
        }
}

// Six clients run small prepared statements while a writer updates a large table and checkpoints
// it, all on one database with four threads. The odd-numbered clients run tasks themselves and the
// others leave them to the engine, so both ways compete with the checkpoint's work.
TEST(TaskHandOff, SmallStatementsBesideACheckpointAllFinish) {
    // The database is a file so that CHECKPOINT has something to write to; the process id keeps
    // runs side by side apart.
    auto path = std::filesystem::temp_directory_path() / ("handoff_" + std::to_string(getpid()) + ".db");
    std::filesystem::remove(path);
    duckdb::DBConfig config;
    SetThreads(config, 4);
    duckdb::DuckDB db(path.string(), &config);
    {
        duckdb::Connection con(db);
        ASSERT_FALSE(con.Query("CREATE TABLE wide AS SELECT i, i::VARCHAR AS s FROM range(3000000) t(i)")->HasError());
    }
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; c++) {
        clients.emplace_back([&, c] {
            // Each client has its own connection, which also keeps the variable set below from
            // reaching the others.
            duckdb::Connection con(db);
            if (c % 2) RunOneTaskPerEventOnCaller(con);
            auto ask = con.Prepare("SELECT $1::BIGINT + 1");
            for (int i = 0; i < 400; i++) {
                duckdb::vector<duckdb::Value> values{duckdb::Value::BIGINT(i)};
                auto result = ask->Execute(values, false);
                // An error or a wrong sum ends the client before it is counted, so done reaches 6
                // only if each client got all 400 answers right.
                if (result->HasError()) return;
                auto& rows = result->Cast<duckdb::MaterializedQueryResult>();
                if (rows.GetValue(0, 0) != duckdb::Value::BIGINT(i + 1)) return;
            }
            done++;
        });
    }
    duckdb::Connection writer(db);
    auto start = std::chrono::steady_clock::now();
    std::string failure;
    // Rounds 0, 1 and 2 touch different rows, since i % 5 differs, so no row gets a second x.
    for (int round = 0; round < 3 && failure.empty(); round++) {
        for (auto sql :
             {"UPDATE wide SET s = s || 'x' WHERE i % 5 = " + std::to_string(round), std::string("CHECKPOINT")}) {
            auto result = writer.Query(sql);
            if (result->HasError()) failure = result->GetError();
        }
    }
    // Joined before any check, so done is final and the time measured covers the clients as well
    // as the writer.
    for (auto& client : clients) client.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(done.load(), 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    // The values began as digits only, so a final x marks an updated row: 3 rounds of 3000000 / 5
    // = 600000 rows make 1800000.
    EXPECT_EQ(FirstValue(writer, "SELECT count(*) FROM wide WHERE s LIKE '%x'"), "1800000");
    std::filesystem::remove(path);
    // DuckDB keeps its write-ahead log beside the database under this suffix; removing a file that
    // does not exist is no error.
    std::filesystem::remove(path.string() + ".wal");
}

}  // namespace
