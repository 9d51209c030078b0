// Transactions on an attached index: rows are published at COMMIT, all of them or none; ROLLBACK,
// a failed transaction and a session that ends without COMMIT publish nothing; a transaction
// reads the index as last committed and holds the index's writer until it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/scoped.hpp"
#include "common/testing/shell.hpp"
#include "duckdb.hpp"
#include "extensions/lake_formats/tantivy/tests/engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::string cli(const std::vector<std::string>& statements) {
    std::string cmd = std::string(QM_DUCKDB_CLI) + " -noheader";
    for (const auto& st : statements) cmd += " -c " + qm::testing::shell_quote(st);
    return cmd + " 2>&1";
}

// The count another process sees.
std::string process_count(const std::string& index) {
    return qm::testing::run_shell(cli({"SELECT count(*) FROM read_tantivy('" + index + "')"})).out;
}

// A child engine process reading `statements` from its standard input, killed with SIGKILL once
// its output holds `mark`. It prints each statement's result as the statement ends and then
// waits for more input, so the kill comes right after the statement that printed the mark.
void run_and_kill_at(const std::vector<std::string>& statements, const std::string& mark) {
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t pid = tantivy_test::spawn_cli(QM_DUCKDB_CLI, {"-noheader"}, {}, out[1], in[0]);
    ::close(out[1]);
    ::close(in[0]);
    ASSERT_GT(pid, 0);
    std::string input;
    for (const auto& st : statements) input += st + ";\n";
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    std::string seen;
    char buf[256];
    ssize_t n = 0;
    while (seen.find(mark) == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) seen.append(buf, n);
    ::kill(pid, SIGKILL);
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the program ended before it was killed: " << seen;
    EXPECT_NE(seen.find(mark), std::string::npos) << seen;
}

std::size_t segments_in(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".store";
    return n;
}

class TantivyTransactions : public ::testing::Test {
   protected:
    qm::testing::TempDir dir{"tantivy-transactions"};
    std::string index() const { return (dir.path() / "r").string(); }
    std::string attach() const { return "ATTACH '" + index() + "' AS d (TYPE tantivy)"; }

    void SetUp() override {
        duckdb::DuckDB db(nullptr);
        duckdb::Connection con(db);
        auto r = con.Query("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(3)) TO '" + index() +
                           "' (FORMAT tantivy, text_fields 'body')");
        ASSERT_FALSE(r->HasError()) << r->GetError();
    }
};

// Each case in a database of its own, the lost session in a process of its own that ends after
// its statements; the count is what the next process sees.
TEST_F(TantivyTransactions, RowsArePublishedAtCommitOnly) {
    const std::string one = "INSERT INTO d.d VALUES (100, 'x')", two = "INSERT INTO d.d VALUES (101, 'y')";
    const std::string boom =
        "INSERT INTO d.d SELECT 102, CASE WHEN range = 1 THEN error('boom') ELSE 'z' END FROM range(2)";
    struct Case {
        const char* what;
        std::vector<std::string> statements;
        bool own_process;
        std::string error;  // what the statements' errors hold; empty: none fails
        std::string count;
    } cases[] = {
        {"rolled back", {attach(), "BEGIN", one, "ROLLBACK"}, false, "", "3\n"},
        {"session ended without COMMIT", {attach(), "BEGIN", one}, true, "", "3\n"},
        {"a statement failed", {attach(), "BEGIN", one, boom, "COMMIT"}, false, "boom", "3\n"},
        {"committed", {attach(), "BEGIN", one, two, "COMMIT"}, false, "", "5\n"},
    };
    for (const auto& c : cases) {
        std::string errors;
        if (c.own_process) {
            auto run = qm::testing::run_shell(cli(c.statements));
            EXPECT_EQ(run.status, 0) << c.what << ": " << run.out;
        } else {
            duckdb::DuckDB db(nullptr);
            duckdb::Connection con(db);
            for (const auto& st : c.statements)
                if (auto r = con.Query(st); r->HasError()) errors += r->GetError() + "\n";
        }
        if (c.error.empty())
            EXPECT_EQ(errors, "") << c.what;
        else
            EXPECT_NE(errors.find(c.error), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(process_count(index()), c.count) << c.what;
    }
}

// A process killed inside its transaction, after the budget wrote segment files of its rows,
// publishes nothing; the next writer removes those files.
TEST_F(TantivyTransactions, KilledTransactionPublishesNothing) {
    run_and_kill_at({attach(), "BEGIN", "INSERT INTO d.d SELECT range + 10, 'w ' || range FROM range(1500000)",
                     "SELECT 'inserted'"},
                    "inserted");
    EXPECT_EQ(process_count(index()), "3\n");
    EXPECT_GT(segments_in(index()), 1u) << "no segment of the transaction was written";
    auto run = qm::testing::run_shell(cli({attach(), "INSERT INTO d.d VALUES (7, 'after')"}));
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(process_count(index()), "4\n");
    EXPECT_EQ(segments_in(index()), 2u);
}

class TantivyTransactionsInProcess : public TantivyTransactions {
   protected:
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    void SetUp() override {
        TantivyTransactions::SetUp();
        run(attach());
    }
    void run(const std::string& sql, duckdb::Connection* c = nullptr) { tantivy_test::expect_ok(c ? *c : con, sql); }
    std::string one(const std::string& sql, duckdb::Connection* c = nullptr) {
        return tantivy_test::first_value(c ? *c : con, sql);
    }
};

// Reads inside the transaction, its own among them, see the index as last committed.
TEST_F(TantivyTransactionsInProcess, UncommittedRowsAreSeenByNobody) {
    duckdb::Connection other(db);
    run("BEGIN");
    EXPECT_EQ(one("INSERT INTO d.main.main VALUES (100, 'fresh'), (101, 'fresh')"), "2");
    EXPECT_EQ(one("INSERT INTO d.main.d VALUES (102, 'fresh')"), "1");
    for (auto* c : {&con, &other}) {
        EXPECT_EQ(one("SELECT count(*) FROM d.d", c), "3");
        EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('d', 'fresh')", c), "0");
        EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + index() + "')", c), "3");
    }
    run("COMMIT");
    for (auto* c : {&con, &other}) {
        EXPECT_EQ(one("SELECT count(*) FROM d.d", c), "6");
        EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('d', 'fresh')", c), "3");
    }
}

// A prepared INSERT run twice adds to one transaction's writer; a statement left unfinished,
// which the engine lets the transaction survive, keeps it from committing, so that its partial
// rows are never published.
TEST_F(TantivyTransactionsInProcess, StatementsOfOneTransaction) {
    auto insert = con.Prepare("INSERT INTO d.d VALUES ($1, 'prepared')");
    ASSERT_FALSE(insert->HasError()) << insert->GetError();
    run("BEGIN");
    for (int id : {200, 201}) {
        auto r = insert->Execute(id);
        ASSERT_FALSE(r->HasError()) << r->GetError();
    }
    run("COMMIT");
    EXPECT_EQ(one("SELECT count(*) FROM d.d WHERE body = 'prepared'"), "2");

    // One engine thread: the pending statement runs only in the tasks this test hands it, never to its end.
    run("SET threads = 1");
    run("BEGIN");
    run("INSERT INTO d.d VALUES (300, 'kept out')");
    {
        auto pending = con.PendingQuery("INSERT INTO d.d SELECT range + 400, 'partial' FROM range(5000000)");
        ASSERT_FALSE(pending->HasError()) << pending->GetError();
        for (int i = 0; i < 4; ++i) pending->ExecuteTask();
    }
    auto commit = one("COMMIT");
    EXPECT_NE(commit.find("did not finish in this transaction"), std::string::npos) << commit;
    EXPECT_EQ(one("SELECT count(*) FROM d.d"), "5");
    // The transaction's writer is gone with it: the next one writes.
    EXPECT_EQ(one("INSERT INTO d.d VALUES (302, 'after')"), "1");
    EXPECT_EQ(one("SELECT count(*) FROM d.d"), "6");
}

// Another connection's INSERT waits for the transaction to end, then lands; a COPY into the index
// inside the transaction itself, which would wait forever, is refused.
TEST_F(TantivyTransactionsInProcess, TheTransactionHoldsTheIndexsWriter) {
    run("BEGIN");
    run("INSERT INTO d.d VALUES (100, 'first')");
    for (const auto& copy :
         {"COPY (SELECT 1::BIGINT AS id, 'c' AS body) TO '" + index() + "' (FORMAT tantivy)",
          "COPY (SELECT 1) TO '" + index() + "' (FORMAT tantivy, merge_sources ['" + index() + "'])"})
        EXPECT_NE(one(copy).find("COMMIT or ROLLBACK first"), std::string::npos) << one(copy);
    std::atomic<bool> done{false};
    std::string waited;
    std::thread writer([&] {
        duckdb::Connection other(db);
        waited = one("INSERT INTO d.d VALUES (101, 'second')", &other);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(done) << waited;
    run("COMMIT");
    writer.join();
    EXPECT_EQ(waited, "1");
    EXPECT_EQ(one("SELECT count(*) FROM d.d"), "5");
    run("COPY (SELECT 102::BIGINT AS id, 'c' AS body) TO '" + index() + "' (FORMAT tantivy)");
    EXPECT_EQ(one("SELECT count(*) FROM d.d"), "6");
}

// A commit whose publication fails reports it and publishes nothing.
TEST_F(TantivyTransactionsInProcess, AFailedPublicationIsAFailedCommit) {
    const auto meta = dir.path() / "r" / "meta.json", kept = dir.path() / "meta.json";
    run("BEGIN");
    run("INSERT INTO d.d VALUES (100, 'x')");
    fs::rename(meta, kept);
    fs::create_directory(meta);
    auto commit = one("COMMIT");
    EXPECT_NE(commit.find("tantivy_hot_writer_commit (INSERT finalize) failed"), std::string::npos) << commit;
    fs::remove(meta);
    fs::rename(kept, meta);
    run("SELECT tantivy_cache_clear()");
    EXPECT_EQ(one("SELECT count(*) FROM d.d"), "3");
    EXPECT_EQ(segments_in(index()), 1u);
}

}  // namespace
