// UPDATEs of rows in the vector that another connection's commit is appending to, or reverting
// an append from, succeed; no statement meets an internal error and the database stays valid.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "engine/tests/first_failure.hpp"
#include "engine/tests/sql_answer.hpp"

namespace update_beside_append_test {

using engine_tests::Sql;

using engine_tests::Failure;

constexpr int kGroups = 4;

// One table per round, so that every round appends into the vector of its seeded group rows.
struct Round {
    std::string table;
    int64_t first_free_id = kGroups;
};

// Appends to (or reverts an append from) the round's table; false stops the run.
using Appender = std::function<bool(duckdb::DuckDB&, Round&, Failure&)>;

struct Outcome {
    std::string failure;
    std::vector<int64_t> last_update;  // per group, the last value its updater set
    std::string last_table;
};

// Runs `rounds` rounds of `append` with one updater connection per group row of the round's table.
Outcome RunRounds(duckdb::DuckDB& db, int rounds, const Appender& append) {
    Failure failure;
    std::atomic<int> round_index{-1};
    std::atomic<bool> done{false};
    std::vector<int64_t> last_update(kGroups, -1);
    const auto table_of = [](int round) { return "s" + std::to_string(round); };

    std::vector<std::thread> updaters;
    for (int g = 0; g < kGroups; ++g) {
        updaters.emplace_back([&, g] {
            duckdb::Connection con(db);
            int64_t value = 0;
            while (!done && !failure.failed()) {
                const int round = round_index.load();
                if (round < 0) {
                    std::this_thread::yield();
                    continue;
                }
                const auto answer =
                    Sql(con, "UPDATE " + table_of(round) + " SET applied_index = " + std::to_string(++value) +
                                 " WHERE group_id = 'g" + std::to_string(g) + "'");
                if (answer != "1;") {
                    failure.Set("update of g" + std::to_string(g) + ": " + answer);
                    return;
                }
                if (round == rounds - 1) last_update[g] = value;
            }
        });
    }

    duckdb::Connection setup(db);
    Round current;
    for (int round = 0; round < rounds && !failure.failed(); ++round) {
        current = Round{table_of(round), kGroups};
        std::string seed = "CREATE TABLE " + current.table +
                           " (id BIGINT PRIMARY KEY, group_id VARCHAR, applied_index BIGINT); INSERT INTO " +
                           current.table + " VALUES ";
        for (int g = 0; g < kGroups; ++g) {
            seed += (g ? ", (" : "(") + std::to_string(g) + ", 'g" + std::to_string(g) + "', 0)";
        }
        const auto seeded = Sql(setup, seed);
        if (seeded.rfind("error", 0) == 0) {
            failure.Set("seed: " + seeded);
            break;
        }
        round_index = round;
        if (!append(db, current, failure)) break;
    }
    done = true;
    for (auto& t : updaters) t.join();
    return {failure.message(), last_update, current.table};
}

// The database answers after the run, and the last round's group rows hold their last updates.
void ExpectIntact(duckdb::DuckDB& db, const Outcome& outcome, const std::string& expected_count) {
    ASSERT_EQ(outcome.failure, "");
    duckdb::Connection con(db);
    EXPECT_EQ(Sql(con, "SELECT count(*) FROM " + outcome.last_table), expected_count);
    for (int g = 0; g < kGroups; ++g) {
        if (outcome.last_update[g] < 0) continue;  // its updater had not reached the last round
        EXPECT_EQ(Sql(con, "SELECT applied_index FROM " + outcome.last_table + " WHERE group_id = 'g" +
                               std::to_string(g) + "'"),
                  std::to_string(outcome.last_update[g]) + ";");
    }
}

TEST(UpdateBesideAppend, OneRowCommitsIntoTheUpdatedRowsVector) {
    constexpr int kRounds = 3, kInserts = 2000;  // the inserts stay in the group rows' first vector
    duckdb::DuckDB db(nullptr);
    const auto outcome = RunRounds(db, kRounds, [](duckdb::DuckDB& db, Round& round, Failure& failure) {
        duckdb::Connection con(db);
        for (int i = 0; i < kInserts && !failure.failed(); ++i) {
            const auto answer =
                Sql(con, "INSERT INTO " + round.table + " VALUES (" + std::to_string(round.first_free_id++) + ", 'x" +
                             std::to_string(i) + "', " + std::to_string(i) + ")");
            if (answer != "1;") {
                failure.Set("insert: " + answer);
                return false;
            }
        }
        return true;
    });
    ExpectIntact(db, outcome, std::to_string(kGroups + kInserts) + ";");
}

TEST(UpdateBesideAppend, CommitsRevertedPastAVectorOfTheUpdatedRows) {
    // Each attempt's commit appends its first vector of rows into the group rows' vector and
    // beyond, then meets a key another connection committed meanwhile and reverts them.
    constexpr int kRounds = 2, kAttempts = 300, kRows = 3000;
    duckdb::DuckDB db(nullptr);
    const auto outcome = RunRounds(db, kRounds, [](duckdb::DuckDB& db, Round& round, Failure& failure) {
        duckdb::Connection reverted(db), other(db);
        for (int i = 0; i < kAttempts && !failure.failed(); ++i) {
            const auto first = round.first_free_id;
            const auto clash = first + kRows - 100;
            const auto begun = Sql(reverted, "BEGIN; INSERT INTO " + round.table + " SELECT " + std::to_string(first) +
                                                 " + i, 'r', i FROM range(" + std::to_string(kRows) + ") r(i)");
            const auto clashing =
                Sql(other, "INSERT INTO " + round.table + " VALUES (" + std::to_string(clash) + ", 'c', 0)");
            auto commit = reverted.Query("COMMIT");
            round.first_free_id += kRows;
            if (begun != std::to_string(kRows) + ";" || clashing != "1;") {
                failure.Set("attempt: " + begun + " / " + clashing);
                return false;
            }
            if (!commit->HasError() || commit->GetError().find("constraint violation") == std::string::npos) {
                failure.Set("commit of a clashing key: " + (commit->HasError() ? commit->GetError() : "succeeded"));
                return false;
            }
        }
        return true;
    });
    ExpectIntact(db, outcome, std::to_string(kGroups + kAttempts) + ";");
}

}  // namespace update_beside_append_test
