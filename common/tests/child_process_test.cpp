#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/child_process.hpp"
#include "common/testing/scoped.hpp"

using namespace qm::child_process;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> sh(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// A process is gone once it is reaped, or a zombie waiting for whoever adopted it.
bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        auto close = line.rfind(')');
        if (close != std::string::npos && line.compare(close + 2, 1, "Z") == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(ChildProcess, RunsAndCollects) {
    qm::testing::TempDir tmp("qm-child");
    std::ofstream(tmp / "in.txt") << "from a file";
    const std::string mega(1 << 20, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        Options options;
        std::optional<int> exit_code;
        std::string out;
        std::string err;
        bool truncated = false;
    };
    Options from_file, from_text, big_text, capped, quiet, with_env;
    from_file.stdin_from = Stdin::file(tmp / "in.txt");
    from_text.stdin_from = Stdin::text("abc");
    big_text.stdin_from = Stdin::text(mega);  // more than a pipe holds, both ways at once
    capped.capture_limit = 1000;
    quiet.stdout_to = Sink::discard;
    with_env.env = {{"QM_CHILD_X", "1"}, {"HOME", std::nullopt}};
    with_env.working_dir = tmp.path();
    const Case cases[] = {
        {"status and both streams", sh("echo out; echo err >&2; exit 3"), {}, 3, "out\n", "err\n"},
        {"null stdin", {"cat"}, {}, 0, "", ""},
        {"stdin from a file", {"cat"}, from_file, 0, "from a file", ""},
        {"stdin from bytes", {"cat"}, from_text, 0, "abc", ""},
        {"large stdin and stdout", {"cat"}, big_text, 0, mega, ""},
        {"capped streams drained",
         sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"), capped, 0,
         std::string(1000, 'a'), std::string(1000, 'b'), true},
        {"discarded stdout", sh("echo out; echo err >&2"), quiet, 0, "", "err\n"},
        {"environment and folder", sh("echo \"$QM_CHILD_X ${HOME-unset} $(pwd)\""), with_env, 0,
         "1 unset " + tmp.path().string() + "\n", ""},
        {"stdin closed early", sh("exit 0"), big_text, 0, "", ""},
    };
    for (const auto& c : cases) {
        auto r = run(c.argv, c.options);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
        EXPECT_EQ(r->signal, std::nullopt) << c.name;
        EXPECT_EQ(r->stdout_text, c.out) << c.name;
        EXPECT_EQ(r->stderr_text, c.err) << c.name;
        EXPECT_EQ(r->stdout_truncated, c.truncated) << c.name;
        EXPECT_FALSE(r->timed_out || r->stopped) << c.name;
    }

    auto missing = run({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to start /nonexistent/program: No such file or directory");
    Options bad_stdin;
    bad_stdin.stdin_from = Stdin::file(tmp / "absent");
    EXPECT_FALSE(run({"cat"}, bad_stdin));
}

// A child reaped behind the caller's back (SIGCHLD ignored) ends with an unknown status, said so.
TEST(ChildProcess, AnExitThatCannotBeAwaitedIsAnIoError) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    auto r = run(sh("echo out"));
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->io_error, "awaiting the child's exit: No child processes");
    EXPECT_FALSE(r->exit_code);
    EXPECT_FALSE(r->succeeded());
    EXPECT_EQ(r->stdout_text, "out\n");
}

TEST(ChildProcess, OwnGroupCleanSignalsAndKilledGroup) {
    // The caller's blocked and ignored signals stay with the caller.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto old_int = ::signal(SIGINT, SIG_IGN);
    auto sigs = run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    auto group = run(sh("echo $$ $(cut -d' ' -f5 /proc/$$/stat)"));
    ::signal(SIGINT, old_int);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(sigs && group);
    // The C library keeps its two internal signals (32 and 33) ignored in a spawned child, and
    // programs of its own install them again; every signal an application uses is at default.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(sigs->stdout_text.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << sigs->stdout_text;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << sigs->stdout_text;
    auto sp = group->stdout_text.find(' ');
    EXPECT_EQ(group->stdout_text.substr(0, sp) + "\n", group->stdout_text.substr(sp + 1));  // its own group

    // A time-out kills the child and what it started; output so far is kept.
    Options timed;
    timed.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto t = run(sh("sleep 30 & echo $!; wait"), timed);
    ASSERT_TRUE(t);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(t->timed_out);
    EXPECT_EQ(t->signal, SIGKILL);
    EXPECT_EQ(t->exit_code, std::nullopt);
    EXPECT_TRUE(gone(std::stoi(t->stdout_text)));

    // So does a stop request.
    std::stop_source stop;
    Options stoppable;
    stoppable.stop = stop.get_token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto s = run({"sleep", "30"}, stoppable);
    stopper.join();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->stopped);
    EXPECT_EQ(s->signal, SIGKILL);

    // A background process that keeps stdout open does not hold the call once the child ends.
    start = std::chrono::steady_clock::now();
    auto bg = run(sh("sleep 30 & echo $!"));
    ASSERT_TRUE(bg);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(bg->exit_code, 0);
    pid_t left = std::stoi(bg->stdout_text);
    ::kill(left, SIGKILL);
    EXPECT_TRUE(gone(left));
}

// With end_group_with_caller the group dies with the caller, also under kill -9, and what the
// child left behind goes when it exits.
TEST(ChildProcess, GroupEndsWithTheCaller) {
    qm::testing::TempDir tmp("qm-child-group");
    const std::string pids = (tmp / "pids").string();
    Options ended;
    ended.end_group_with_caller = true;
    auto left = run(sh("sleep 30 & echo $!"), ended);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->succeeded());
    EXPECT_TRUE(gone(std::stoi(left->stdout_text)));

    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        (void)run(sh("sleep 30 & echo $$ $! > " + pids + ".tmp; mv " + pids + ".tmp " + pids + "; wait"), ended);
        ::_exit(0);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(pids); ++i) std::this_thread::sleep_for(10ms);
    pid_t child = 0, grandchild = 0;
    std::ifstream(pids) >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    EXPECT_TRUE(gone(child));
    EXPECT_TRUE(gone(grandchild));
}
