// The raft-log steps of qm-harness in child processes: flushed entries survive the process,
// packs travel between directories, damaged packs fail-stop with nothing written, and a file
// held open by this process keeps every other process out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "duckdb.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;

// Status is -1 when the command could not be started or its shell did not exit normally, so a real
// exit code from 0 to 255 is never mistaken for that case.
struct Run {
    int status;
    std::string out;
};

// Runs the command through the shell and reads its output to the end before pclose collects the
// status; waiting first could hang on a child blocked by a full pipe.
Run Shell(const std::string& command) {
    Run run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) run.out.append(buf.data(), n);
    int raw = ::pclose(pipe);
    // pclose returns a wait status rather than an exit code, so a shell that exits with 88 has to
    // be unpacked here before a test can compare it with 88.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// The arguments are split by the shell, so one that contains a space would fall apart. Standard
// error is merged into the output because the tests compare the fail-stop messages exactly.
Run Harness(const std::string& args) {
    return Shell(std::string(QM_BUILD_DIR) + "/qm-harness raft-log " + args + " 2>&1");
}

// One SQL call in a fresh engine process with both probe authorizations (or none).
Run Sql(const std::string& select, bool gated = true) {
    // The statement sits inside double quotes on the shell command line, so the SQL must use
    // single-quoted literals and hold no double quotes. Without gating, both the environment
    // variables and the SET are left out.
    return Shell(std::string(gated ? "env MURRE_ENABLE_TEST_PROBES=1 MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES=1 " : "") +
                 QM_BUILD_DIR + "/tools/duckdb -noheader -list -c \"" +
                 (gated ? "SET murre_enable_test_probes=true; " : "") + select + "\" 2>&1");
}

// The process id in the root keeps test processes running at the same time out of each other's
// directories. The root is removed before as well as after each test, so leftovers of an aborted
// run cannot be recovered as log data.
struct HarnessTest : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("raft-log-harness-" + std::to_string(::getpid()));
    void SetUp() override { fs::remove_all(root); }
    void TearDown() override { fs::remove_all(root); }
    std::string Dir(const char* name) { return (root / name).string(); }
};

TEST_F(HarnessTest, EntriesPacksAndFailStops) {
    const auto h = Dir("h");
    // Two appends take slots 1 and 2, so the next slot is 3 and the flush makes 2 the durable
    // index.
    EXPECT_EQ(Harness(h + " key=k1 register g append g a append g b flush g show g").out,
              "g start=1 next=3 durable=2 quarantined=false\n");
    // A second process must recover the group from disk before it can pack two entries starting at
    // index 1.
    auto packed = Harness(h + " key=k1 register g recover pack g 1 2");
    ASSERT_EQ(packed.status, 0) << packed.out;
    // Drops the trailing newline so that the hex can be passed on as one argument.
    const auto hex = packed.out.substr(0, packed.out.size() - 1);
    EXPECT_EQ(Harness(Dir("i") + " key=k1 register g apply-pack g 1 " + hex + " flush g show g").out,
              "g start=1 next=3 durable=2 quarantined=false\n");

    auto damaged = hex;
    // Two hex digits make a byte, so character 68 is the first digit of byte 34. Choosing between
    // '0' and '1' by the present digit guarantees that the value changes.
    damaged[68] = damaged[68] == '0' ? '1' : '0';  // record 0's CRC
    auto bad = Harness(Dir("j") + " key=k1 register g apply-pack g 1 " + damaged);
    EXPECT_EQ(bad.status, 88);
    EXPECT_EQ(bad.out,
              "multi-raft log-store apply_pack for group g failed: multi-raft log pack contains invalid record\n"
              "fatal multi-raft log-store callback failure for group g in apply_pack; stopping process\n");
    // A new process on the same directory shows what reached the disk: next=1 and durable=0 mean
    // that not even the first record of the damaged pack was written.
    EXPECT_EQ(Harness(Dir("j") + " key=k1 register g recover show g").out,
              "g start=1 next=1 durable=0 quarantined=false\n");

    // This pack is aimed at slot 3, the next free one of a log that already holds two entries; the
    // following check shows that those entries outlive the fail-stop.
    EXPECT_EQ(Harness(h + " key=k1 register g recover apply-pack g 3 ffffffff00000000").status, 88);
    EXPECT_EQ(Harness(h + " key=k1 register g recover show g").out, "g start=1 next=3 durable=2 quarantined=false\n");
    // Opening with another key id may fail in the SQL layer or at the key id comparison, so either
    // message is accepted, but the status must be the ordinary error 1 and not the fail-stop 88.
    auto wrong = Harness(h + " key=k2 register g");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_TRUE(wrong.out.rfind("DuckDB multi-raft log SQL failed: ", 0) == 0 ||
                wrong.out == "DuckDB multi-raft log encryption key id does not match configured key\n")
        << wrong.out;
}

TEST_F(HarnessTest, AnOpenFileKeepsOtherProcessesOut) {
    auto files = FileSystem::CreateLocal();
    const auto dir = Dir("locked");
    {
        // The store lives only inside this block. The same command must fail while it exists and
        // succeed after its destructor has run, which ties the failure to the open file.
        DuckDBMultiRaftSharedBlockStore store(*files, dir, "k1");
        auto other = Harness(dir + " key=k1 register g append g a flush g");
        EXPECT_EQ(other.status, 1);
        EXPECT_EQ(other.out.rfind("DuckDB multi-raft log SQL failed: ", 0), 0u) << other.out;
    }
    EXPECT_EQ(Harness(dir + " key=k1 register g append g a flush g show g").status, 0);
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

TEST_F(HarnessTest, ProbesAnswerTheirLinesAndExitStatuses) {
    // The call is opened with a single quote already in place, so args starts inside the first SQL
    // string and must close that quote itself, as in "', 4, 500".
    const auto probe = [&](const std::string& fn, const std::string& args) {
        return Sql("SELECT murre_multiraft_" + fn + "('" + args + ")");
    };
    auto gc = probe("group_commit_probe", Dir("gc") + "', 4, 500");
    EXPECT_EQ(gc.status, 0);
    for (const char* part : {"ok,groups=4,", "included_durable=4,", "excluded_durable_before=0,",
                             "excluded_durable_after=1,", "barrier_durable=1,", "applied_window_us=500,"})
        EXPECT_NE(gc.out.find(part), std::string::npos) << part << " in " << gc.out;
    // The search starts at the named field and runs to the end of the output, so neither that
    // field nor a later one may read 0 before a comma.
    EXPECT_EQ(gc.out.find("=0,", gc.out.find("excluded_append_during_fsync")), std::string::npos) << gc.out;
    EXPECT_EQ(probe("group_commit_probe", Dir("gc17") + "', 17, 500").out,
              "FAIL: invalid group-commit probe arguments\n");
    // Bad arguments must be refused before the probe creates its directory.
    EXPECT_FALSE(fs::exists(root / "gc17"));
    EXPECT_EQ(probe("encrypted_duckdb_log_store_probe", Dir("sl") + "'").out, "OK\n");

    // Each row pairs the exit status of the crashing probe with the line that recovery must print.
    // A durable entry gives next_slot=2 and durable_index=1; one that was not durable leaves
    // next_slot=1 and durable_index=0.
    struct Crash {
        const char* dir;
        bool durable;
        int status;
        const char* line;
    } crashes[] = {{"c", true, 82, "ok,recovered=1,next_slot=2,durable_index=1,entry_present=1\n"},
                   {"d", false, 81, "ok,recovered=1,next_slot=1,durable_index=0,entry_present=0\n"}};
    for (const auto& c : crashes) {
        // The crash and the recovery are separate processes on one directory, and the crash must
        // come first because the recovery reads what it left.
        EXPECT_EQ(probe("group_commit_crash_exit_probe", Dir(c.dir) + "', " + (c.durable ? "true" : "false")).status,
                  c.status);
        EXPECT_EQ(probe("group_commit_crash_recovery_probe", Dir(c.dir) + "'").out, c.line);
    }
    // The fail-stop line follows a line naming its cause.
    struct Stop {
        const char* fn;
        const char* callback;
        const char* cause;
    } stops[] = {{"group_commit_malformed_pack_probe", "apply_pack", "multi-raft log pack has trailing bytes"},
                 {"group_commit_persistent_failure_probe", "end_of_append_batch",
                  "IO Error: injected DuckDB multi-raft physical flush failure"}};
    for (const auto& s : stops) {
        // The callback name serves as the directory name too, and it must appear in both lines of
        // the expected output.
        auto run = probe(s.fn, Dir(s.callback) + "'");
        EXPECT_EQ(run.status, 88) << run.out;
        EXPECT_EQ(run.out, std::string("multi-raft log-store ") + s.callback + " for group g failed: " + s.cause +
                               "\nfatal multi-raft log-store callback failure for group g in " + s.callback +
                               "; stopping process\n");
    }
    // Without the authorizations the probe must refuse before it touches the disk, hence the check
    // that its directory was never made.
    auto ungated = Sql("SELECT murre_multiraft_group_commit_crash_exit_probe('" + Dir("u") + "', true)", false);
    EXPECT_NE(ungated.out.find("murre test probes are disabled"), std::string::npos) << ungated.out;
    EXPECT_FALSE(fs::exists(root / "u"));
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

// A child fills an encrypted log, printing every index a flush reported durable; it is killed
// with SIGKILL at random moments, and each restart must find every printed index intact.
TEST_F(HarnessTest, KilledWritersLoseNothingReportedDurable) {
    const auto dir = Dir("kill9");
    // The fixed seed repeats the same sequence of delays on every run, though the exact point of
    // each kill still depends on scheduling.
    std::mt19937 random(20251229);
    // Carried across all rounds on the same directory, so a later restart must also still hold
    // what earlier children reported.
    std::uint64_t reported = 0;
    for (int round = 0; round < 20; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const auto harness = std::string(QM_BUILD_DIR) + "/qm-harness";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child only redirects its output and calls exec. If exec fails, _exit leaves without
        // running this process's exit handlers or flushing its copied stdio buffers.
        if (child == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl(harness.c_str(), harness.c_str(), "raft-log", dir.c_str(), "key=k1", "register", "g", "recover",
                    "fill", "g", "100000", "300", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        // The moment counts from the child's first report, so that a slow start (a sanitizer build, a
        // loaded machine) still leaves it writing when the kill comes; a child that never reports
        // is killed after a minute.
        const auto delay = std::chrono::milliseconds(random() % 600);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool started = false;
        std::string lines;
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            // The read end is non-blocking, so an empty pipe returns at once and the loop can
            // still notice its deadline.
            auto n = ::read(out[0], buf, sizeof buf);
            if (n > 0) lines.append(buf, static_cast<std::size_t>(n));
            if (!started && lines.find('\n') != std::string::npos) {
                started = true;
                // The first complete line replaces the one-minute limit with the random delay of 0
                // to 599 ms.
                deadline = std::chrono::steady_clock::now() + delay;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Output written before the kill is still in the pipe and counts as reported. The loop
        // ends at end of file, which comes because the parent closed its own write end and the
        // child is dead.
        for (;;) {
            auto n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            lines.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        // The last complete line is the highest index reported durable.
        auto last_line = lines.rfind('\n');
        // Searching back from the last newline ignores a number cut short by the kill: "durable
        // 41", a newline and then "durable 4" yields 41.
        auto pos = last_line == std::string::npos ? std::string::npos : lines.rfind("durable ", last_line);
        if (pos != std::string::npos) reported = std::max<std::uint64_t>(reported, std::stoull(lines.substr(pos + 8)));
        auto check = Harness(dir + " key=k1 register g recover check g 300");
        ASSERT_EQ(check.status, 0) << check.out;
        auto through = std::stoull(check.out.substr(check.out.find("through ") + 8));
        // The log may reach further than the last report, since the kill can fall between a flush
        // and the printing of its line.
        EXPECT_GE(through, reported) << "round " << round;
    }
    // Guards against a hollow pass in which the children were killed before writing anything worth
    // checking.
    EXPECT_GT(reported, 20u);
}

}  // namespace
}  // namespace duckdb
