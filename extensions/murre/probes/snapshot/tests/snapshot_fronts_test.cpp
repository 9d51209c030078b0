// The SQL fronts of the snapshot probes as rows of (call, answer or error) on fresh calling
// databases, what each leaves behind, second runs on one database, and a probe process killed at
// random moments followed by a rerun on the same directory, and a probe whose writes hit a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace snapshot_probe_test {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;

// Folds a result into one string so that a table row can state it: an error, no rows, NULL or the
// first cell. The error test comes first because a failed result has no cell to read. Further rows
// and columns are ignored.
std::string Ask(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    if (result->RowCount() == 0) return "(no rows)";
    auto value = result->GetValue(0, 0);
    return value.IsNull() ? "NULL" : value.ToString();
}

// An expected error matches when the answer is also an error and holds the text after the seven
// characters of "error: " anywhere inside it. So "error: not isolated" accepts a longer message
// around those words, while "ok" must match exactly and does not accept "ok,encrypted=true".
bool Matches(const std::string& got, const std::string& expected) {
    if (expected.rfind("error: ", 0) == 0) {
        return got.rfind("error: ", 0) == 0 && got.find(expected.substr(7)) != std::string::npos;
    }
    return got == expected;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the needle is
    // not expanded again. The needle must not be empty, as an empty one matches at every position.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    // Looks at the path itself without following it, so a link whose target is gone still counts
    // as present. A lookup that fails for another reason answers false.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A fresh calling database with the probes open.
struct Caller {
    // The database is declared before the connection, so it is built first and destroyed last.
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
    Caller() {
        // The probes need both the environment variable and the setting. The variable belongs to
        // the whole process and stays set after this Caller is gone; the setting is made again for
        // each new database.
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        EXPECT_EQ(Ask(con, "SET murre_enable_test_probes = true"), "(no rows)");
    }
};

// Compared as a whole string wherever it is used, so changing, adding or reordering a field in the
// probe's answer means changing it here.
constexpr const char* kObjectAnswer =
    "ok,encrypted=true,plaintext_seen=false,wrong_key_rejected=true,legacy_plaintext_rejected=true";

TEST(snapshot_fronts, EachProbeOnAFreshCallerAnswersAndLeavesNoDirectory) {
    TempDir tmp("snapshot-fronts");
    const std::string t = tmp.path().string();
    struct Row {
        const char* sql;
        std::string expected;
        // Null where the call names no directory, as with an empty or NULL path.
        const char* gone;  // a directory that must not exist afterwards
    };
    // A key followed by CR and LF works like the bare key, but a key made only of line breaks is
    // refused as empty, with another text than ''. The doubled quote is SQL escaping, so that
    // directory is really named it's. The last two rows feed an argument from a table, and the
    // refusal must come before x1 or b2 is created.
    const Row rows[] = {
        {"SELECT murre_duckdb_native_snapshot_reseed_probe('$T/a')", "ok", "a"},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('$T/b', 'probe-key-1')", kObjectAnswer, "b"},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('$T/b3', 'probe-key-1' || chr(13) || chr(10))",
         kObjectAnswer, "b3"},
        {"SELECT murre_duckdb_snapshot_dr_status_persistence_probe('$T/d')", "ok", "d"},
        {"SELECT murre_duckdb_native_nuraft_snapshot_install_probe('$T/c')", "ok", "c"},
        {"SELECT murre_duckdb_native_nuraft_snapshot_install_probe('')",
         "error: DuckDB-native NuRaft snapshot install probe directory must not be empty", nullptr},
        {"SELECT murre_duckdb_native_snapshot_file_swap_probe('$T/it''s')", "ok", "it's"},
        {"SELECT murre_duckdb_native_snapshot_file_swap_probe('$T/sp ace é')", "ok", "sp ace é"},
        {"SELECT murre_duckdb_native_snapshot_reseed_probe('')",
         "error: DuckDB-native snapshot reseed probe directory must not be empty", nullptr},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('$T/b2', '')",
         "error: DuckDB snapshot object-tier reseed probe directory and encryption key must not be empty", "b2"},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('', 'k')",
         "error: DuckDB snapshot object-tier reseed probe directory and encryption key must not be empty", nullptr},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('$T/b2', chr(10) || chr(13))",
         "error: DuckDB Raft log encryption key must not be empty", "b2"},
        {"SELECT murre_duckdb_snapshot_dr_status_persistence_probe('')",
         "error: DuckDB snapshot DR status persistence probe directory must not be empty", nullptr},
        {"SELECT murre_duckdb_native_snapshot_file_swap_probe('')",
         "error: DuckDB-native snapshot file-swap probe directory must not be empty", nullptr},
        {"SELECT murre_duckdb_native_snapshot_reseed_probe(NULL)", "NULL", nullptr},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('$T/b2', NULL)", "NULL", "b2"},
        {"SELECT murre_duckdb_native_snapshot_file_swap_probe(x) FROM (VALUES ('$T/x1'), ('$T/x2')) t(x)",
         "error: murre_duckdb_native_snapshot_file_swap_probe expects constant arguments", "x1"},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('$T/b2', k) FROM (VALUES ('a'), ('b')) t(k)",
         "error: murre_duckdb_snapshot_object_tier_reseed_probe expects constant arguments", "b2"},
    };
    for (const auto& row : rows) {
        // A new database per row, because some probes leave their seed in the caller's and a
        // second run would then fail.
        Caller caller;
        const auto sql = Replace(row.sql, "$T", t);
        const auto got = Ask(caller.con, sql);
        EXPECT_TRUE(Matches(got, row.expected)) << sql << "\n  got: " << got << "\n  expected: " << row.expected;
        if (row.gone) {
            EXPECT_FALSE(Exists(tmp / row.gone)) << sql;
        }
        // DuckDB refuses further queries once a fatal error has invalidated a database, so a plain
        // answer shows that the probe's failure stayed contained.
        EXPECT_EQ(Ask(caller.con, "SELECT 42"), "42") << sql;
    }
}

TEST(snapshot_fronts, WhatStaysInTheCallersDatabase) {
    TempDir tmp("snapshot-state");
    struct Row {
        const char* sql;
        // Only the fixed part of the group name, since the rest is derived from the directory.
        // Null means that the probe must leave nothing behind.
        const char* group;  // the group whose applied index stays, and its index
        std::uint64_t index;
    };
    const Row rows[] = {
        {"SELECT murre_duckdb_native_snapshot_reseed_probe('$T/a')", "msnap_group_", 4},
        {"SELECT murre_duckdb_native_snapshot_file_swap_probe('$T/a')", "mswap_group_", 5},
        {"SELECT murre_duckdb_native_nuraft_snapshot_install_probe('$T/a')", "mnuraft_snap_group_", 3},
        {"SELECT murre_duckdb_snapshot_dr_status_persistence_probe('$T/a')", nullptr, 0},
        {"SELECT murre_duckdb_snapshot_object_tier_reseed_probe('$T/a', 'k')", nullptr, 0},
    };
    for (const auto& row : rows) {
        Caller caller;
        const auto sql = Replace(row.sql, "$T", tmp.path().string());
        // A prefix test, because the object-tier answer carries more fields after "ok".
        ASSERT_TRUE(Ask(caller.con, sql).rfind("ok", 0) == 0) << sql;
        // Asks the catalog whether the table exists; selecting from it directly would be an error
        // where it was not created.
        const auto tables = Ask(caller.con,
                                "SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'murre_internal' "
                                "AND table_name = 'raft_applied_state'");
        if (!row.group) {
            // These work in private databases: the caller holds nothing of theirs.
            EXPECT_EQ(tables, "0") << sql;
            EXPECT_EQ(Ask(caller.con, "SELECT count(*) FROM duckdb_tables() WHERE NOT internal"), "0") << sql;
            continue;
        }
        // LIKE with a trailing % covers the derived suffix, so "msnap_group_%" finds the group
        // whatever the directory was. The underscores are one-character wildcards here and match
        // themselves as well.
        EXPECT_EQ(Ask(caller.con, std::string("SELECT max(applied_index) FROM murre_internal.raft_applied_state "
                                              "WHERE group_id LIKE '") +
                                      row.group + "%'"),
                  std::to_string(row.index))
            << sql;
    }
}

TEST(snapshot_fronts, ForeignDirectoriesAreRefusedAndKept) {
    TempDir tmp("snapshot-foreign");
    // Three kinds of path a probe did not make: a directory holding someone's file, a plain file,
    // and a link to an empty directory.
    qm::testing::write_file(tmp / "keep" / "mine.txt", "mine");
    qm::testing::write_file(tmp / "file", "x");
    fs::create_directories(tmp / "marked");
    fs::create_directory_symlink(tmp / "marked", tmp / "link");
    struct Row {
        const char* fn;
        const char* label;
        // Spliced in behind the quoted directory, so it brings its own comma: with ", 'k'" the
        // call ends in ('<path>', 'k').
        const char* extra;
    };
    const Row probes[] = {
        {"murre_duckdb_native_snapshot_reseed_probe", "DuckDB-native snapshot reseed probe", ""},
        {"murre_duckdb_snapshot_object_tier_reseed_probe", "DuckDB snapshot object-tier reseed probe", ", 'k'"},
        {"murre_duckdb_snapshot_dr_status_persistence_probe", "DuckDB snapshot DR status persistence probe", ""},
        {"murre_duckdb_native_snapshot_file_swap_probe", "DuckDB-native snapshot file-swap probe", ""},
        {"murre_duckdb_native_nuraft_snapshot_install_probe", "DuckDB-native NuRaft snapshot install probe", ""},
    };
    for (const auto& probe : probes) {
        for (const char* name : {"keep", "file", "link"}) {
            Caller caller;
            const auto path = (tmp / name).string();
            const auto sql = std::string("SELECT ") + probe.fn + "('" + path + "'" + probe.extra + ")";
            // The expected text ends with the path as passed, so for the link the message must
            // name the link and not the directory it points to.
            EXPECT_TRUE(Matches(Ask(caller.con, sql),
                                std::string("error: ") + probe.label + " directory was not made by a Murre probe: " +
                                    path))
                << sql;
        }
    }
    // Checked after all 15 runs, five probes on three paths, so damage by any one of them shows
    // here.
    EXPECT_EQ(qm::testing::read_file(tmp / "keep" / "mine.txt"), "mine");
    EXPECT_TRUE(Exists(tmp / "file"));
    EXPECT_TRUE(Exists(tmp / "link"));
}

TEST(snapshot_fronts, SecondRunsOnOneDatabaseFailWithTheirTexts) {
    TempDir tmp("snapshot-twice");
    const std::string t = tmp.path().string();
    {
        Caller caller;
        EXPECT_EQ(Ask(caller.con, "SELECT murre_duckdb_native_snapshot_reseed_probe('" + t + "/e')"), "ok");
        // A different directory does not help: the first run's seed is still in this caller's
        // database, and that is what the probe objects to.
        EXPECT_TRUE(Matches(Ask(caller.con, "SELECT murre_duckdb_native_snapshot_reseed_probe('" + t + "/f')"),
                            "error: not isolated"));
        EXPECT_EQ(Ask(caller.con, "SELECT 42"), "42");
        // The failing run keeps its marked directory for inspection.
        EXPECT_TRUE(Exists(tmp / "f" / ".murre-probe-scratch"));
    }
    {
        Caller caller;
        const auto sql = "SELECT murre_duckdb_native_snapshot_file_swap_probe('" + t + "/s')";
        EXPECT_EQ(Ask(caller.con, sql), "ok");
        // Here the directory is the same, so the group is too. The first run left it at index 5,
        // while the second expects 3 after seeding again, hence the "5/3" looked for below.
        const auto second = Ask(caller.con, sql);
        EXPECT_TRUE(Matches(second, "error: DuckDB Raft applied index diverged for group mswap_group_")) << second;
        EXPECT_NE(second.find(": 5/3"), std::string::npos) << second;
        EXPECT_EQ(Ask(caller.con, "SELECT 42"), "42");
    }
}

// A probe in its own engine process, killed at a random moment, then run again on the same directory.
TEST(snapshot_fronts, KilledProbeProcessesLeaveNothingARerunCannotWipe) {
    TempDir tmp("snapshot-kill");
    // Uses the engine shell from the build tree, so that a kill takes down a whole process and not
    // the test itself.
    const std::string shell = std::string(QM_BUILD_DIR) + "/tools/duckdb";
    struct Probe {
        const char* fn;
        const char* extra;
        const char* answer;
    };
    const Probe probes[] = {
        {"murre_duckdb_native_snapshot_reseed_probe", "", "ok"},
        {"murre_duckdb_snapshot_object_tier_reseed_probe", ", 'probe-key-1'", kObjectAnswer},
        {"murre_duckdb_snapshot_dr_status_persistence_probe", "", "ok"},
        {"murre_duckdb_native_snapshot_file_swap_probe", "", "ok"},
        {"murre_duckdb_native_nuraft_snapshot_install_probe", "", "ok"},
    };
    // A fixed seed repeats the same delays in each run, though where a kill lands still depends on
    // the machine's speed.
    std::mt19937 random(20261230);
    // A negative delay means no kill: the process runs to its end and its output is the answer.
    auto run = [&](const std::string& sql, int kill_after_ms) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        // Standard output and error both go into the pipe, so error texts are captured too. If
        // exec fails, _exit leaves at once without running the test program's exit handlers in the
        // copy.
        if (child == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
            ::execl(shell.c_str(), shell.c_str(), "-noheader", "-list", "-c", "SET murre_enable_test_probes=true",
                    "-c", sql.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // SIGKILL cannot be caught, so no cleanup code runs. A child that has already finished has
        // not been waited for yet, so its process id cannot have passed to another process.
        if (kill_after_ms >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
            ::kill(child, SIGKILL);
        }
        std::string text;
        char buf[4096];
        // Reads until end of file, which arrives only when the last write end is closed; that is
        // why the parent closed its own copy above.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    for (const auto& probe : probes) {
        const auto d = (tmp / probe.fn).string();
        const auto sql = std::string("SELECT ") + probe.fn + "('" + d + "'" + probe.extra + ")";
        // Ten moments with one killed and one full run each make 20 processes per probe, 100 in
        // all.
        for (int moment = 0; moment < 10; moment++) {
            // Anything from 0 to 600 ms, so a kill may land before the probe starts, in the middle
            // of it or after it is done. Its output is dropped because any text is possible.
            run(sql, std::uniform_int_distribution<int>(0, 600)(random));
            // Stops the test on a mismatch, since the next moment would otherwise start from the
            // leftovers of a failed rerun.
            ASSERT_EQ(run(sql, -1), probe.answer) << sql << " after a kill, moment " << moment;
            EXPECT_FALSE(Exists(d)) << sql;
            // The scratch directory being gone says nothing about files placed next to it, so the
            // parent directory is searched too.
            for (auto& entry : fs::directory_iterator(tmp.path())) {
                const auto name = entry.path().filename().string();
                EXPECT_EQ(name.find(".installing."), std::string::npos) << name;
                EXPECT_EQ(name.find(".replaced."), std::string::npos) << name;
            }
        }
    }
}

// Each probe in a child whose files cannot grow past a limit: the writes fail as on a full disk,
// at 512 bytes on the first artifact file, at 64 KiB on the first database file (whose failed
// checkpoint is fatal to that private database only). The probe must answer with an error (no crash, no invalidated database), the database
// must still answer, and a rerun with room on the same directory must wipe the leftovers.
TEST(snapshot_fronts, FullDiskFailsTheProbeAndARerunRecovers) {
    TempDir tmp("snapshot-full");
    struct Probe {
        const char* fn;
        const char* extra;
        const char* answer;
        // Selects the probes that also run under the larger limit.
        bool builds_database_files;
    };
    const Probe probes[] = {
        {"murre_duckdb_native_snapshot_reseed_probe", "", "ok", false},
        {"murre_duckdb_snapshot_object_tier_reseed_probe", ", 'probe-key-1'", kObjectAnswer, false},
        {"murre_duckdb_snapshot_dr_status_persistence_probe", "", "ok", false},
        {"murre_duckdb_native_snapshot_file_swap_probe", "", "ok", true},
        {"murre_duckdb_native_nuraft_snapshot_install_probe", "", "ok", true},
    };
    // All five probes run at 512 bytes and two of them again at 65536, which makes seven cases.
    for (const rlim_t bytes : {rlim_t{512}, rlim_t{65536}})
    for (const auto& probe : probes) {
        if (bytes > 512 && !probe.builds_database_files) continue;
        const auto d = (tmp / probe.fn).string();
        const auto sql = std::string("SELECT ") + probe.fn + "('" + d + "'" + probe.extra + ")";
        SCOPED_TRACE("file size limit " + std::to_string(bytes));
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        // The limit is set in a forked child because it holds for a whole process; the parent
        // keeps its room for the rerun.
        if (child == 0) {
            ::close(out[0]);
            ::signal(SIGXFSZ, SIG_IGN);
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the
            // process, so the probe sees an ordinary I/O error.
            const rlimit limit{bytes, bytes};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::string text;
            {
                // The inner scope closes the database before the answer is sent, so a crash during
                // shutdown also shows up as a bad exit status.
                Caller caller;
                text = Ask(caller.con, sql) + "\n" + Ask(caller.con, "SELECT 42");
            }
            // The size limit applies to regular files and not to the pipe, so the answer gets
            // through whole.
            if (::write(out[1], text.data(), text.size()) < 0) ::_exit(2);
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buf[4096];
        // The pipe is drained before the wait; in the other order a long message could fill it and
        // leave both processes waiting.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal fails here, and the test stops because the text below may then
        // be incomplete.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sql << " status " << status << "\n" << text;
        // Splits at the last newline because an error may hold newlines itself: "error: a\nb\n42"
        // gives "error: a\nb" as the probe's answer and "42" as the follow-up query's.
        const auto answer = text.substr(0, text.rfind('\n'));
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << sql << "\n  got: " << answer;
        // DuckDB marks its internal errors with this word; a full disk has to surface as an
        // ordinary error.
        EXPECT_EQ(answer.find("INTERNAL"), std::string::npos) << answer;
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), "42") << sql;

        // Runs in the parent, which has no limit, on the directory the failed child left behind.
        Caller caller;
        EXPECT_EQ(Ask(caller.con, sql), probe.answer) << sql << " after a full disk";
        EXPECT_FALSE(Exists(d)) << sql;
        for (auto& entry : fs::directory_iterator(tmp.path())) {
            // The probe directories are named after functions and hold no dot, so a dotted name
            // here is a stray side file.
            EXPECT_EQ(entry.path().filename().string().find('.'), std::string::npos) << entry.path();
        }
    }
}

}  // namespace
}  // namespace snapshot_probe_test
