/*
 * Runs the real database worker on temporary folders and checks what its callers see: the
 * bootstrap, queries, syncs, reopening and the limits on what SQL may read. A typical test lays
 * out a sandbox with the files it needs, starts the worker, waits for the bootstrap and then sends
 * requests through the worker's sender. Results are mostly compared as JSON text, so a failed
 * check prints the rows or the error message. A second process that holds a lock and a file of
 * random bytes provide the cases in which the database cannot simply be opened.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "common/logging.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/commands/query.hpp"
#include "src/tests/test_env.hpp"

namespace fs = std::filesystem;
using qm_test::DesktopSandbox;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

nlohmann::json rows_of(const db::DbSender& tx, const std::string& sql) {
    auto r = db::query(tx, sql);
    // A failed query gives its message as a JSON string, so a comparison with rows fails and
    // prints the reason.
    if (!r) return r.error().message;
    return r->rows;
}

}  // namespace

TEST(Worker, NoAgentFoldersServesRequestsAndReportsNoData) {
    DesktopSandbox box;
    db::Worker worker = db::start_worker(box.db_path());
    const db::DbSender& tx = worker.sender();
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    EXPECT_EQ(commands::query::bootstrap_progress(worker.bootstrap()).dump(),
              R"({"done":true,"message":"No data found","phase":"ready"})");
    EXPECT_EQ(rows_of(tx, "SELECT 42").dump(), "[[42]]");
    EXPECT_EQ(rows_of(tx, "SELECT current_setting('TimeZone')").dump(), R"([["UTC"]])");
    // The pages' tables and views are there, empty, before any agent has run.
    EXPECT_EQ(rows_of(tx,
                      "SELECT (SELECT count(*) FROM claude_conversations) + (SELECT count(*) FROM "
                      "v_api_requests) + (SELECT count(*) FROM v_goal_streaks) + (SELECT count(*) FROM "
                      "model_prices WHERE model IS NULL)")
                  .dump(),
              "[[0]]");
    auto sync = db::sync(tx);
    ASSERT_TRUE(sync);
    EXPECT_EQ(*sync, 0u);
    auto exec = db::execute(tx, "CREATE TABLE t(x INT)");
    EXPECT_TRUE(exec);
    // A statement that fails is answered like any other, with code 0 and the engine's text, which
    // names the missing table.
    auto bad = db::query(tx, "SELECT * FROM missing_table");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 0);
    EXPECT_NE(bad.error().message.find("missing_table"), std::string::npos);
}

// A first start before any agent ran, then the user runs one: the next pass loads the same rows
// as a start that found the logs there.
TEST(Worker, AgentFoldersMadeAfterAnEmptyStartLoadAsAtAStartWithThem) {
    const fs::path fixtures = fs::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures";
    auto lay_out = [&](const DesktopSandbox& box) {
        fs::copy(fixtures / "codex", box.home() / ".codex", fs::copy_options::recursive);
        fs::copy(fixtures / "claude", box.home() / ".claude", fs::copy_options::recursive);
    };
    const std::string counts =
        "SELECT agent_source, count(*), (SELECT count(*) FROM claude_tool_calls), (SELECT count(*) FROM "
        "claude_sessions) FROM claude_conversations GROUP BY ALL ORDER BY 1";
    nlohmann::json expected;
    {
        // The first sandbox and worker end with this block. Both sandboxes set HOME for the whole
        // process, so the second may be made only when the first has put it back.
        DesktopSandbox box;
        lay_out(box);
        db::Worker worker = db::start_worker(box.db_path());
        ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
        expected = rows_of(worker.sender(), counts);
    }
    // One row for each of the two agents. Without this check two error texts or two empty results
    // could compare equal.
    ASSERT_EQ(expected.size(), 2u) << expected.dump();
    DesktopSandbox box;
    db::Worker worker = db::start_worker(box.db_path());
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    lay_out(box);
    ASSERT_TRUE(db::sync(worker.sender()));
    EXPECT_EQ(rows_of(worker.sender(), counts), expected);
}

TEST(Worker, CorruptFileIsQuarantinedWithItsCompanionsOnly) {
    DesktopSandbox box;
    {
        std::ofstream f(box.db_path(), std::ios::binary);
        std::mt19937 rng(7);
        for (int i = 0; i < 64 * 1024; ++i) f.put(static_cast<char>(rng()));
    }
    // The companion that belongs to the damaged file and has to move with it; left behind, it
    // would be taken for the log of the fresh database.
    std::ofstream(box.db_path() + ".wal") << "junk";
    std::ofstream(box.db_path() + "-old") << "unrelated";  // same prefix, not a companion
    fs::create_directories(box.data() / "quillmarsh.duckdb.backup");

    qm::log::Capture cap("quillmarsh_desktop=info");
    db::Worker worker = db::start_worker(box.db_path());
    const db::DbSender& tx = worker.sender();
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    EXPECT_EQ(rows_of(tx, "SELECT 1 AS v").dump(), "[[1]]");
    EXPECT_TRUE(cap.contains("DuckDB recovered — fresh database created"));

    int quarantined = 0;
    for (const auto& name : entries(box.data())) {
        // rfind from position 0 matches at the start only. A quarantined name begins with this
        // prefix and ends in the old name, for instance in "-quillmarsh.duckdb.wal".
        if (name.rfind(".quillmarsh.duckdb.quarantine-", 0) == 0) {
            ++quarantined;
            EXPECT_TRUE(name.ends_with("-quillmarsh.duckdb") || name.ends_with("-quillmarsh.duckdb.wal")) << name;
        }
    }
    EXPECT_EQ(quarantined, 2);
    EXPECT_TRUE(fs::exists(box.data() / "quillmarsh.duckdb-old"));
    EXPECT_TRUE(fs::exists(box.data() / "quillmarsh.duckdb.backup"));
}

// Another process that holds the engine's file lock until it ends.
class LockHolder {
   public:
    explicit LockHolder(const std::string& path) {
        // exec leaves a single process, so the printed id is also the one pclose waits for. The
        // file is opened for writing, which an exclusive lockf lock needs, and the id is printed
        // only after the lock is taken. fcntl locks belong to a process, so a lock taken inside
        // the test itself would not conflict with the worker's.
        std::string cmd =
            "exec python3 -c \"import fcntl,os,sys,time; f=open(sys.argv[1],'r+'); "
            "fcntl.lockf(f, fcntl.LOCK_EX); print(os.getpid(), flush=True); time.sleep(60)\" '" +
            path + "'";
        pipe_ = popen(cmd.c_str(), "r");
        char buf[32] = {};
        // fgets blocks until the id arrives, so a positive pid_ means that the lock was taken. If
        // the script fails the pipe ends, pid_ stays 0 and holding() is false.
        if (pipe_ && fgets(buf, sizeof buf, pipe_)) pid_ = std::atoi(buf);
    }
    ~LockHolder() { end(); }
    bool holding() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void end() {
        // The signal has to come before pclose, which would otherwise wait out the 60 seconds of
        // sleep. Clearing both members makes a second call, as from the destructor, do nothing.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        pid_ = 0;
        if (pipe_) pclose(pipe_);  // waits for it
        pipe_ = nullptr;
    }

   private:
    FILE* pipe_ = nullptr;
    pid_t pid_ = 0;
};

// The database held by another program: the worker says which, answers every request with it,
// leaves the file alone, and opens it once the holder has ended.
TEST(Worker, AFileLockedByAnotherProcessIsLeftInPlaceAndOpenedOnceFree) {
    DesktopSandbox box;
    {
        // Closed at the end of the block: the database must be free for the holder to lock it.
        auto database = duckdb_ffi::Database::open(box.db_path());
        ASSERT_TRUE(database);
        duckdb_ffi::Connection& c = database->conn();
        ASSERT_TRUE(c.execute("CREATE TABLE keep AS SELECT 1 AS x"));
    }
    LockHolder holder(box.db_path());
    ASSERT_TRUE(holder.holding());

    qm::log::Capture cap("quillmarsh_desktop=info");
    db::Worker worker = db::start_worker(box.db_path());
    const db::DbSender& tx = worker.sender();
    const std::string names_holder = "(PID " + std::to_string(holder.pid()) + ")";
    auto progress = [&] { return commands::query::bootstrap_progress(worker.bootstrap()); };
    ASSERT_TRUE(qm::testing::eventually([&] { return progress()["phase"] == "locked"; }, std::chrono::seconds(30)))
        << progress().dump();
    EXPECT_EQ(progress()["done"], false);
    const std::string message = progress()["message"];
    EXPECT_TRUE(message.starts_with("The database " + box.db_path() + " is locked: it is in use by another program, "))
        << message;
    EXPECT_NE(message.find("python3"), std::string::npos) << message;
    EXPECT_NE(message.find(names_holder), std::string::npos) << message;
    // While the file is locked, a query is not kept waiting: it gets the same message that the
    // progress shows.
    auto r = db::query(tx, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 0);
    EXPECT_EQ(r.error().message, message);
    EXPECT_TRUE(db::reopen(tx));  // a try now, still refused
    // The success above means that the request was handled, not that the database opened; the
    // phase stays as it was.
    EXPECT_EQ(progress()["phase"], "locked");
    EXPECT_TRUE(cap.contains("Failed to open DuckDB database; leaving the file in place and trying again"));

    holder.end();
    // The next try comes within the longest pause between tries.
    ASSERT_TRUE(worker.bootstrap().done().wait_for(db::kLastReopenDelay + std::chrono::seconds(30)))
        << progress().dump();
    EXPECT_EQ(progress()["phase"], "ready");
    // The row written before the lock is still there, so the file was opened and not replaced.
    EXPECT_EQ(rows_of(tx, "SELECT x FROM keep").dump(), "[[1]]");
    EXPECT_TRUE(db::reopen(tx));  // nothing to do once open
    for (const auto& name : entries(box.data())) EXPECT_EQ(name.find("quarantine"), std::string::npos) << name;
}

// What the window says of a refused open, from the engine's own texts.
TEST(Worker, OpenRefusalsAreToldInWords) {
    const std::string path = "/d/quillmarsh.duckdb";
    // The first refusal names the holder, so program and PID go into the message while the user
    // and the pointer to the docs stay out. The second names none, so that part is left away. The
    // third is no lock at all: it gets the other phase and quotes the engine's text.
    struct Case {
        std::string error, phase, message;
    } cases[] = {
        {R"(IO Error: Could not set lock on file "/d/quillmarsh.duckdb": Conflicting lock is held in /usr/bin/app (PID 42) by user ann. See also https://duckdb.org/docs/stable/connect/concurrency)",
         "locked",
         "The database /d/quillmarsh.duckdb is locked: it is in use by another program, /usr/bin/app (PID 42). It "
         "opens here as soon as that program ends or closes it."},
        {R"(IO Error: Could not set lock on file "/d/quillmarsh.duckdb": Resource temporarily unavailable)", "locked",
         "The database /d/quillmarsh.duckdb is locked: it is in use by another program. It opens here as soon as that "
         "program ends or closes it."},
        {"IO Error: Cannot open file \"/d/quillmarsh.duckdb\": Permission denied", "unavailable",
         "The database /d/quillmarsh.duckdb cannot be opened (IO Error: Cannot open file \"/d/quillmarsh.duckdb\": "
         "Permission denied). It is tried again every few seconds."},
    };
    for (const auto& c : cases) {
        auto got = db::describe_open_refusal(path, c.error);
        EXPECT_EQ(got.phase, c.phase) << c.error;
        EXPECT_EQ(got.message, c.message) << c.error;
    }
}

TEST(Worker, UserSqlReadsOnlyTheDataDirectoryAndTheIngestedAgentFiles) {
    DesktopSandbox box;
    const fs::path claude = box.home() / ".claude", codex = box.home() / ".codex";
    fs::create_directories(claude);
    fs::create_directories(codex);
    // The credential and settings files that must stay unreadable all hold the word "secret",
    // which the probes below look for.
    std::ofstream(claude / ".credentials.json") << R"({"claudeAiOauth":{"accessToken":"secret-claude"}})";
    std::ofstream(claude / "settings.json") << R"({"hooks":{"secret":1}})";
    std::ofstream(codex / "auth.json") << R"({"OPENAI_API_KEY":"secret-codex"})";
    // history.jsonl and stats-cache.json are the two the ingestion reads here: one prompt and one
    // day with 3 messages, which the row checks at the end expect.
    std::ofstream(claude / "history.jsonl") << R"({"display":"hello","timestamp":1735689600000,"project":"/p"})"
                                            << "\n";
    std::ofstream(claude / "stats-cache.json")
        << R"({"dailyActivity":[{"date":"2025-01-01","messageCount":3,"sessionCount":1,"toolCallCount":2}]})";
    std::ofstream(box.data() / "note.txt") << "inside";
    std::ofstream(box.root() / "secret.txt") << "outside";
    db::Worker worker = db::start_worker(box.db_path());
    const db::DbSender& tx = worker.sender();
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));

    using Params = std::vector<std::optional<std::string>>;
    auto read = [&](const fs::path& p) {
        return commands::query::query(tx, "SELECT content FROM read_text($1)", Params{p.string()});
    };
    // Both plain paths and ones with ".." are tried: a check of the text alone would let
    // data/../secret.txt pass as being under the data folder.
    for (const fs::path& p : {claude / ".credentials.json", claude / "settings.json", codex / "auth.json",
                              claude / ".." / ".claude" / ".credentials.json", box.data() / ".." / "secret.txt",
                              box.root() / "secret.txt"}) {
        auto r = read(p);
        // The streamed part runs only when the check fails, that is when `r` holds a value, so
        // r->dump() never touches an error.
        EXPECT_FALSE(r) << p << " answered " << r->dump();
    }
    // Neither the home shorthand nor a pattern over the folder reaches the credentials.
    const std::pair<std::string, Params> probes[] = {
        {"SELECT content FROM read_text('~/.codex/auth.json')", {}},
        {"SELECT string_agg(content) FROM read_text($1)", {(claude / "*").string()}},
        {"SELECT * FROM glob($1)", {(claude / "*").string()}},
    };
    for (const auto& [sql, params] : probes) {
        auto r = commands::query::query(tx, sql, params);
        // A probe may be refused or may answer with what is allowed; just the secret text must not
        // come through.
        if (r) {
            EXPECT_EQ(r->dump().find("secret"), std::string::npos) << sql << " answered " << r->dump();
        }
    }
    // The counterpart: a file in the data folder must be readable, or the refusals above could
    // come from read_text failing everywhere.
    auto inside = read(box.data() / "note.txt");
    ASSERT_TRUE(inside) << inside.error().message;
    EXPECT_EQ(nlohmann::json::parse(inside->dump())["rows"].dump(), R"([["inside"]])");
    // The engine still reads the files that the ingestion hands it.
    EXPECT_EQ(rows_of(tx, "SELECT count(*) FROM claude_prompts").dump(), "[[1]]");
    EXPECT_EQ(rows_of(tx, "SELECT message_count FROM claude_activity").dump(), "[[3]]");
    // Settings cannot be changed back by the worker's own statements either.
    auto relax = db::execute(tx, "SET enable_external_access = true");
    EXPECT_FALSE(relax);
}

TEST(Worker, MigratesNaiveTimestampColumnsAndLeavesZonedOnes) {
    DesktopSandbox box;
    {
        auto database = duckdb_ffi::Database::open(box.db_path());
        ASSERT_TRUE(database);
        duckdb_ffi::Connection& c = database->conn();
        ASSERT_TRUE(
            c.execute("CREATE TABLE claude_prompts(ts TIMESTAMP, t TEXT); INSERT INTO claude_prompts "
                      "VALUES (TIMESTAMP '2024-01-02 03:04:05', 'a');"
                      "CREATE TABLE claude_tasks(ts TIMESTAMPTZ)"));
    }
    qm::log::Capture cap("quillmarsh_desktop=info");
    db::Worker worker = db::start_worker(box.db_path());
    const db::DbSender& tx = worker.sender();
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    EXPECT_EQ(rows_of(tx,
                      "SELECT table_name, data_type FROM information_schema.columns WHERE column_name = 'ts' AND "
                      "table_name IN ('claude_prompts', 'claude_tasks') ORDER BY 1")
                  .dump(),
              R"([["claude_prompts","TIMESTAMP WITH TIME ZONE"],["claude_tasks","TIMESTAMP WITH TIME ZONE"]])");
    // The stored clock time is taken as UTC: 03:04:05 without a zone becomes 03:04:05Z, with no
    // shift by the machine's own zone.
    EXPECT_EQ(rows_of(tx, "SELECT ts FROM claude_prompts").dump(), R"([["2024-01-02 03:04:05Z"]])");
    // Two tables are there, but claude_tasks already has a zoned column and is not counted.
    EXPECT_TRUE(cap.contains("Timestamp migration complete without dropping source tables converted=1"));
}

TEST(Worker, QueuedRequestsWaitAndAreAnsweredInOrder) {
    DesktopSandbox box;
    db::Worker worker = db::start_worker(box.db_path());
    const db::DbSender& tx = worker.sender();
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    std::vector<std::thread> senders;
    // Sized in advance, so each thread writes its own element and the vector never moves; no lock
    // is needed.
    std::vector<std::string> answers(100);
    for (int i = 0; i < 100; ++i)
        senders.emplace_back([&, i] { answers[i] = rows_of(tx, "SELECT " + std::to_string(i)).dump(); });
    for (auto& t : senders) t.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(answers[i], "[[" + std::to_string(i) + "]]");
}

TEST(Worker, ATimedQueryIsInterruptedAndTheNextIsServed) {
    DesktopSandbox box;
    db::Worker worker = db::start_worker(box.db_path());
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    const db::DbSender& tx = worker.sender();
    auto start = std::chrono::steady_clock::now();
    // The cross join has 10^8 times 10^8, or 10^16, rows to count, far more than 300 ms allow, so
    // the limit must end it.
    auto slow = db::query_with_limit(tx, "SELECT count(*) FROM range(100000000) a, range(100000000) b",
                                     std::chrono::milliseconds(300));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().code, 0);  // the worker's own answer
    EXPECT_EQ(slow.error().message, "timed out after 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The interrupt must hit the slow query alone and leave the connection fit for the next one.
    EXPECT_EQ(rows_of(tx, "SELECT 42 AS x").dump(), "[[42]]");
    auto quick = db::query_with_limit(tx, "SELECT 1 AS y", std::chrono::seconds(30));
    ASSERT_TRUE(quick);
    EXPECT_EQ(nlohmann::json(quick->rows).dump(), "[[1]]");
}

// The request view's copy answers as the view does, and a sync that brings new requests brings
// them to the copy too.
TEST(Worker, ViewCopiesFollowEverySync) {
    DesktopSandbox box;
    const fs::path dir = box.home() / ".claude/projects/-p";
    fs::create_directories(dir);
    const fs::path transcript = dir / "00000000-0000-4000-8000-000000000001.jsonl";
    // One request streamed as two assistant lines with the same id and usage.
    auto request = [](int n, const char* at) {
        std::string line;
        // Request 1 gives the uuids a-1-0 and a-1-1, both with req_1 and 10 output tokens. The
        // message id is "msg" for every request, so it cannot tell two requests apart; the request
        // id does.
        for (int block = 0; block < 2; ++block)
            line +=
                R"({"type":"assistant","sessionId":"00000000-0000-4000-8000-000000000001","cwd":"/p","timestamp":")" +
                std::string(at) + R"(","uuid":"a-)" + std::to_string(n) + "-" + std::to_string(block) +
                R"(","requestId":"req_)" + std::to_string(n) +
                R"(","message":{"id":"msg","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"x"}],"usage":{"input_tokens":100,"output_tokens":)" +
                std::to_string(10 * n) + "}}}\n";
        return line;
    };
    std::ofstream(transcript) << request(1, "2026-01-01T10:00:00Z");
    db::Worker worker = db::start_worker(box.db_path());
    const db::DbSender& tx = worker.sender();
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    const std::string totals = "SELECT count(*), sum(output_tokens), sum(estimated_cost_usd) > 0 FROM ";
    // The bare name finds the temporary copy before the view of the same name; the full name in
    // the next line reaches the view itself.
    auto copy = [&] { return rows_of(tx, totals + "v_api_requests").dump(); };
    auto view = [&] { return rows_of(tx, totals + "quillmarsh.main.v_api_requests").dump(); };
    EXPECT_EQ(rows_of(tx,
                      "SELECT count(*) FROM duckdb_tables() WHERE database_name = 'temp' AND "
                      "table_name = 'v_api_requests'")
                  .dump(),
              "[[1]]");
    // Two lines but one request: the 10 tokens count once, not as 20.
    EXPECT_EQ(copy(), "[[1,10,true]]");
    EXPECT_EQ(copy(), view());

    std::ofstream(transcript, std::ios::app) << request(2, "2026-01-01T10:01:00Z");
    ASSERT_TRUE(db::sync(tx));
    // Request 2 adds 20 tokens: 10 + 20 = 30.
    EXPECT_EQ(copy(), "[[2,30,true]]");
    EXPECT_EQ(copy(), view());
    // A write of any other kind is followed too.
    ASSERT_TRUE(db::execute(tx, "DELETE FROM claude_conversations WHERE request_id = 'req_1'"));
    // Deleting both lines of request 1 leaves request 2 with its 20 tokens; the copy shows it
    // without a sync in between.
    EXPECT_EQ(copy(), "[[1,20,true]]");
}
