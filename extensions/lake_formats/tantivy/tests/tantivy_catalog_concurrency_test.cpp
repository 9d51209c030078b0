// Writers on one index from several connections and several processes at once: every
// statement's documents land, none is lost to another writer's commit; a statement killed or
// failing part-way leaves the earlier contents; a reader sees other processes' commits, and one
// statement reads one commit of an index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/scoped.hpp"
#include "common/testing/shell.hpp"
#include "duckdb.hpp"
#include "extensions/lake_formats/tantivy/tests/engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::string cli(const std::vector<std::string>& statements) {
    std::string cmd = QM_DUCKDB_CLI;
    for (const auto& st : statements) cmd += " -c " + qm::testing::shell_quote(st);
    return cmd + " 2>&1";
}

// An index of ten documents at `index`.
void make_index(const std::string& index) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto r = con.Query("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(10)) TO '" + index +
                       "' (FORMAT tantivy, text_fields 'body')");
    ASSERT_FALSE(r->HasError()) << r->GetError();
}

// The count a fresh process would see.
int64_t fresh_count(const std::string& index) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto r = con.Query("SELECT count(*) FROM read_tantivy('" + index + "')");
    if (r->HasError()) ADD_FAILURE() << r->GetError();
    return r->HasError() ? -1 : r->GetValue(0, 0).GetValue<int64_t>();
}

// Segment files in the folder, and those its meta file lists.
std::pair<std::set<std::string>, std::set<std::string>> segment_files(const std::string& index) {
    std::set<std::string> present, listed;
    for (const auto& e : fs::directory_iterator(index)) {
        auto name = e.path().filename().string();
        if (name.size() > 33 && name[32] == '.') present.insert(name.substr(0, 32));
    }
    std::ifstream in(fs::path(index) / "meta.json");
    auto meta = nlohmann::json::parse(in);
    for (const auto& seg : meta["segments"]) {
        std::string id = seg["segment_id"];
        std::erase(id, '-');
        listed.insert(id);
    }
    return {present, listed};
}

// Segments whose files are in the folder but not in its meta file: those of a statement still
// running, or of one killed.
std::set<std::string> unlisted_segments(const std::string& index) {
    auto [present, listed] = segment_files(index);
    std::set<std::string> out;
    std::set_difference(present.begin(), present.end(), listed.begin(), listed.end(), std::inserter(out, out.end()));
    return out;
}

// A child engine process running `statements`, killed with SIGKILL once it has written the files
// of `segments` segments that are not published: its statement is then part-way.
void run_and_kill_after(const std::vector<std::string>& statements, const std::string& index, std::size_t segments) {
    const auto earlier = unlisted_segments(index);
    auto written = [&] {
        std::size_t n = 0;
        for (const auto& id : unlisted_segments(index)) n += !earlier.count(id);
        return n;
    };
    const pid_t pid = tantivy_test::spawn_cli(QM_DUCKDB_CLI, {}, statements);
    ASSERT_GT(pid, 0);
    int status = 0;
    while (written() < segments) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ADD_FAILURE() << "the statement ended before it wrote " << segments << " segments";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// INSERT and COPY killed part-way, after their first or third segment (the files of the segment
// being written may be partial): the next process counts exactly the earlier documents, and the
// next writer removes the killed statements' segment files.
TEST(TantivyCatalogConcurrency, KilledStatementsLeaveTheEarlierContents) {
    qm::testing::TempDir dir{"tantivy-killed"};
    const std::string index = (dir.path() / "i").string();
    make_index(index);
    const std::string attach = "ATTACH '" + index + "' AS docs (TYPE tantivy)";
    const std::string insert =
        "INSERT INTO docs.main.main (id, body) SELECT range, 'w ' || (range % 977) || ' ' || range FROM range(3000000)";
    const std::string copy = "COPY (SELECT range AS id, 'c ' || range AS body FROM range(3000000)) TO '" + index +
                             "' (FORMAT tantivy, arena_bytes 15000000)";
    const struct {
        bool insert;
        std::size_t segments;
    } kills[] = {{true, 1}, {false, 1}, {true, 3}, {false, 3}};
    for (const auto& k : kills) {
        if (k.insert)
            run_and_kill_after({attach, insert}, index, k.segments);
        else
            run_and_kill_after({copy}, index, k.segments);
        EXPECT_EQ(fresh_count(index), 10) << (k.insert ? "INSERT" : "COPY") << " killed after " << k.segments;
    }
    EXPECT_FALSE(unlisted_segments(index).empty());
    auto run = qm::testing::run_shell(cli({attach, "INSERT INTO docs.main.main VALUES (99, 'after')"}));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(fresh_count(index), 11);
    auto [present, listed] = segment_files(index);
    EXPECT_EQ(present, listed);
}

// A statement failing after the budget wrote segments keeps none of its rows.
TEST(TantivyCatalogConcurrency, LateFailingStatementsLeaveTheEarlierContents) {
    qm::testing::TempDir dir{"tantivy-late"};
    const std::string index = (dir.path() / "i").string();
    make_index(index);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_FALSE(con.Query("ATTACH '" + index + "' AS docs (TYPE tantivy)")->HasError());
    auto r = con.Query(
        "INSERT INTO docs.main.main (id, body) SELECT range, CASE WHEN range = 700000 THEN error('boom') ELSE 'w ' || "
        "range END FROM range(800000)");
    ASSERT_TRUE(r->HasError());
    EXPECT_NE(r->GetError().find("boom"), std::string::npos) << r->GetError();
    EXPECT_EQ(fresh_count(index), 10);
    r = con.Query(
        "COPY (SELECT range AS id, CASE WHEN range = 300000 THEN error('late') ELSE 'c ' || range END AS "
        "body FROM range(400000)) TO '" +
        index + "' (FORMAT tantivy, arena_bytes 15000000)");
    ASSERT_TRUE(r->HasError());
    EXPECT_NE(r->GetError().find("late"), std::string::npos) << r->GetError();
    EXPECT_EQ(fresh_count(index), 10);
    auto [present, listed] = segment_files(index);
    EXPECT_EQ(present, listed);
    r = con.Query("SELECT count(*) FROM docs.main.main");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0).GetValue<int64_t>(), 10);
}

// Four processes, each 25 one-row statements (COPY appends to an index that exists, INSERT
// through an attachment), while this process reads: every statement succeeds, every row
// lands, and the reader's counts never go back.
TEST(TantivyCatalogConcurrency, FourProcessesWritingOneIndex) {
    qm::testing::TempDir dir{"tantivy-four"};
    const std::string index = (dir.path() / "i").string();
    make_index(index);
    const std::string attach = "ATTACH '" + index + "' AS docs (TYPE tantivy)";
    std::vector<std::string> outs(4);
    std::vector<int> statuses(4, -1);
    std::vector<std::thread> workers;
    for (int p = 0; p < 4; ++p) {
        workers.emplace_back([&, p] {
            std::vector<std::string> st;
            if (p == 3) st.push_back(attach);
            for (int i = 0; i < 25; ++i) {
                const int id = 1000 + p * 100 + i;
                st.push_back(p == 3 ? "INSERT INTO docs.main.main VALUES (" + std::to_string(id) + ", 'row')"
                                    : "COPY (SELECT " + std::to_string(id) + "::BIGINT AS id, 'row' AS body) TO '" +
                                          index + "' (FORMAT tantivy)");
            }
            auto run = qm::testing::run_shell(cli(st));
            statuses[p] = run.status;
            outs[p] = run.out;
        });
    }
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    int64_t last = 10;
    for (int i = 0; i < 40; ++i) {
        auto r = con.Query("SELECT count(*) FROM read_tantivy('" + index + "')");
        ASSERT_FALSE(r->HasError()) << r->GetError();
        auto n = r->GetValue(0, 0).GetValue<int64_t>();
        EXPECT_GE(n, last);
        last = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (auto& w : workers) w.join();
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(statuses[p], 0) << outs[p];
        EXPECT_EQ(outs[p].find("Error"), std::string::npos) << outs[p];
    }
    auto r = con.Query("SELECT count(*), count(DISTINCT id) FROM read_tantivy('" + index + "')");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0).GetValue<int64_t>(), 110);
    EXPECT_EQ(r->GetValue(1, 0).GetValue<int64_t>(), 110);
}

// A process that has read an index sees another process's commit in its next statement,
// through every way of reading it.
TEST(TantivyCatalogConcurrency, OtherProcessesCommitsAreSeen) {
    qm::testing::TempDir dir{"tantivy-fresh"};
    const std::string index = (dir.path() / "i").string();
    make_index(index);
    const std::string attach = "ATTACH '" + index + "' AS docs (TYPE tantivy)";
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    ASSERT_FALSE(con.Query(attach)->HasError());
    auto counts = [&] {
        std::vector<int64_t> out;
        for (const std::string& q : {"SELECT count(*) FROM read_tantivy('" + index + "')",
                                     "SELECT count(*) FROM tantivy_search('" + index + "', 'doc OR added')",
                                     std::string("SELECT count(*) FROM docs.main.main")}) {
            auto r = con.Query(q);
            EXPECT_FALSE(r->HasError()) << r->GetError();
            out.push_back(r->HasError() ? -1 : r->GetValue(0, 0).GetValue<int64_t>());
        }
        return out;
    };
    EXPECT_EQ(counts(), (std::vector<int64_t>{10, 10, 10}));
    for (int i = 1; i <= 3; ++i) {
        auto run = qm::testing::run_shell(
            cli({attach, "INSERT INTO docs.main.main VALUES (" + std::to_string(100 + i) + ", 'added')"}));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(counts(), (std::vector<int64_t>{10 + i, 10 + i, 10 + i})) << "after insert " << i;
    }
}

TEST(TantivyCatalogConcurrency, ConnectionsAndProcessesInsertIntoOneIndex) {
    qm::testing::TempDir dir{"tantivy-catalog-conc"};
    const std::string index = (dir.path() / "i").string();
    duckdb::DuckDB db(nullptr);
    duckdb::Connection setup(db);
    auto r = setup.Query("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(10)) TO '" + index +
                         "' (FORMAT tantivy, text_fields 'body')");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    const std::string attach = "ATTACH '" + index + "' AS docs (TYPE tantivy)";
    r = setup.Query(attach);
    ASSERT_FALSE(r->HasError()) << r->GetError();

    const std::string insert = "INSERT INTO docs.main.main (id, body) SELECT range, 'w ' || range FROM range(1000)";
    std::vector<std::string> errors(6);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&, i] {
            duckdb::Connection con(db);
            auto q = con.Query(insert);
            if (q->HasError()) errors[i] = q->GetError();
        });
    }
    for (int i = 4; i < 6; ++i) {
        workers.emplace_back([&, i] {
            auto run = qm::testing::run_shell(std::string(QM_DUCKDB_CLI) + " -c " + qm::testing::shell_quote(attach) +
                                              " -c " + qm::testing::shell_quote(insert) + " 2>&1");
            if (run.status != 0) errors[i] = run.out;
        });
    }
    for (auto& w : workers) w.join();
    for (auto& e : errors) EXPECT_EQ(e, "");
    r = setup.Query("SELECT count(*) FROM docs.main.main");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "6010");
}

// One-row INSERTs commit while statements read the index six times each, by scan and by search: every read of one
// statement counts the same documents. The writer commits once each statement has started, so that the statements
// overlap the commits.
TEST(TantivyCatalogConcurrency, OneStatementReadsOneCommit) {
    qm::testing::TempDir dir{"tantivy-one-commit"};
    const std::string index = (dir.path() / "i").string();
    make_index(index);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection writer(db), reader(db);
    tantivy_test::expect_ok(writer, "ATTACH '" + index + "' AS docs (TYPE tantivy)");
    constexpr int kStatements = 100;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    std::string write_error;
    std::thread writes([&] {
        for (int done = 0; done < kStatements;) {
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return started > done; });
                done = started;
            }
            auto r =
                writer.Query("INSERT INTO docs.main.main VALUES (" + std::to_string(100 + done) + ", 'doc added')");
            if (r->HasError()) {
                write_error = r->GetError();
                return;
            }
        }
    });
    const std::string scan = "(SELECT count(*) FROM read_tantivy('" + index + "'))";
    const std::string search = "(SELECT count(*) FROM tantivy_search('" + index + "', 'body:doc'))";
    std::string spacer = "(SELECT 1 IN (0";
    for (int v = 1; v < 2000; ++v) spacer += "," + std::to_string(v);
    spacer += "))";
    int mismatches = 0;
    std::set<int64_t> seen;
    for (int i = 0; i < kStatements; ++i) {
        {
            std::lock_guard lk(mu);
            ++started;
        }
        cv.notify_one();
        auto r = reader.Query("SELECT " + scan + ", " + spacer + ", " + search);
        ASSERT_FALSE(r->HasError()) << r->GetError();
        const auto a = r->GetValue(0, 0).GetValue<int64_t>();
        mismatches += a != r->GetValue(2, 0).GetValue<int64_t>();
        seen.insert(a);
    }
    writes.join();
    EXPECT_EQ(write_error, "");
    EXPECT_EQ(mismatches, 0) << "of " << kStatements << " statements, which saw " << seen.size() << " commits";
}

}  // namespace
