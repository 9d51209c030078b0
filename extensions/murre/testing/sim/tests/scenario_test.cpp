// Whole runs of the fake node: determinism, seed sweeps, and each fault switch caught by
// its check.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "common/testing/scoped.hpp"
#include "extensions/murre/testing/sim/scenario.hpp"

using namespace murre::sim;

namespace {

// Each call is a complete run of its own, so a test checks repeatability by calling it twice with
// the same arguments.
RunResult run(const std::string& scenario, std::uint64_t seed, const std::string& bug = "",
              std::optional<std::uint64_t> duration_us = std::nullopt) {
    const ScenarioSpec* spec = find_scenario(scenario);
    EXPECT_NE(spec, nullptr);
    RunOptions o;
    o.seed = seed;
    o.bug = bug;
    o.duration_us = duration_us;
    return run_scenario(*spec, o);
}

// Runs the simulator's program through the shell and cuts the digest out of its output. Without a
// digest it returns the whole output, so a failed comparison shows what the program printed.
std::string child_digest(const std::string& args) {
    const std::string cmd = std::string(QM_BUILD_DIR) + "/raft_sim " + args;
    // pclose runs on each way out, and is not called when popen returned null; the output is then
    // empty.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p.get())) out += buf;
    auto at = out.find("digest=");
    // 7 skips "digest=" itself, and 16 is the width of a 64-bit number in hex.
    return at == std::string::npos ? out : out.substr(at + 7, 16);
}

// Linux lists one directory entry per thread here, besides "." and "..". If the directory cannot
// be opened the result is 0, which fails a test expecting 1.
int threads_now() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

char hex_digit(unsigned v) {
    return "0123456789abcdef"[v & 15];
}

// Fills the digits from the right and keeps leading zeros, so that the result lines up with the 16
// characters child_digest cuts out: 0x2a gives fourteen zeros and "2a".
std::string hex16(std::uint64_t v) {
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[i] = hex_digit(static_cast<unsigned>(v));
    return s;
}

TEST(SimDeterminism, OneSeedOneDigestEverywhere) {
    const RunResult a = run("fake-basic", 7), b = run("fake-basic", 7);
    ASSERT_TRUE(a.ok) << a.check << ": " << a.message;
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.steps, b.steps);
    // Equal digests would mean little if the run had done nothing, so a good number of client
    // operations must have succeeded.
    EXPECT_GT(a.clients.ok, 100u);
    EXPECT_NE(run("fake-basic", 8).digest, a.digest);
    // Another process, the same seed: the same digest.
    EXPECT_EQ(child_digest("--scenario fake-basic --seed 7"), hex16(a.digest));
}

TEST(SimDeterminism, AnAddedClientLeavesTheNetworkDrawsAlone) {
    // Until the added client first acts, both runs must trace the same events: its own
    // stream is drawn from, nobody else's.
    qm::testing::TempDir dir;
    ScenarioSpec five = *find_scenario("fake-basic");
    five.duration_us = 2000000;
    // Only the traces are compared here, so the history check is left out.
    five.linearizability = false;
    five.clients.clients = 5;
    ScenarioSpec six = five;
    six.clients.clients = 6;
    // The rate is shared by all clients, so it grows with their number. Multiplying before
    // dividing avoids losing the fraction of rate / 5.
    six.clients.ops_per_second = five.clients.ops_per_second * 6 / 5;  // the same pace per client
    auto lines_of = [&](const ScenarioSpec& spec, const std::string& file) {
        RunOptions o;
        o.seed = 11;
        o.trace_file = (dir / file).string();
        run_scenario(spec, o);
        std::ifstream in(o.trace_file);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    const auto a = lines_of(five, "five"), b = lines_of(six, "six");
    // Reads the time out of a trace line: in "t=1500 n2 ..." the first space is at 6, so 4
    // characters from position 2 give 1500.
    auto time_of = [](const std::string& l) { return std::stoull(l.substr(2, l.find(' ') - 2)); };
    // Clients count from 0, so process 5 is the added sixth one. The space after the 5 in the
    // search keeps longer numbers from matching. The maximum stands for "not found" and is ruled
    // out before it is used.
    std::uint64_t first = UINT64_MAX;
    for (const auto& l : b)
        if (l.find("client process=5 ") != std::string::npos) {
            first = time_of(l);
            break;
        }
    ASSERT_NE(first, UINT64_MAX);
    std::vector<std::string> before_a, before_b;
    for (const auto& l : a)
        if (time_of(l) < first) before_a.push_back(l);
    for (const auto& l : b)
        if (time_of(l) < first) before_b.push_back(l);
    // Two empty lists would also be equal, so there must be enough events to compare.
    EXPECT_GT(before_a.size(), 20u);
    EXPECT_EQ(before_a, before_b);
}

TEST(SimFakeNode, BasicScenarioPassesAndUsesOneThread) {
    const int before = threads_now();
    const RunResult r = run("fake-basic", 3);
    EXPECT_TRUE(r.ok) << r.check << ": " << r.message;
    // Counted before the run, to make sure that a single thread afterwards says something about
    // the run.
    EXPECT_EQ(before, 1);
    EXPECT_EQ(threads_now(), 1);
    // The pass counts only if the network really lost or duplicated something.
    EXPECT_GT(r.network.duplicated + r.network.lost, 0u);
}

#ifdef QM_SANITIZED
// Sanitizers slow each run down a good deal, so these builds sweep fewer seeds.
constexpr std::uint64_t kSweepSeeds = 30;
#else
constexpr std::uint64_t kSweepSeeds = 300;
#endif

TEST(SimFakeNode, NemesisSeedsPass) {
    for (std::uint64_t seed = 1; seed <= kSweepSeeds; ++seed) {
        // 20000000 us is 20 seconds of simulated time per seed.
        const RunResult r = run("fake-nemesis", seed, "", 20000000);
        ASSERT_TRUE(r.ok) << "seed " << seed << " " << r.check << ": " << r.message;
    }
}

// A history the search cannot settle within its budget is neither a pass nor a failure: the run
// stands, and says so.
TEST(SimFakeNode, AnUndecidedHistoryIsReportedAsUnknownNotFailed) {
    // The test depends on this seed giving a history that uses up the search budget. A change to
    // the scenario, the random draws or the budget can make it decidable, and another seed is then
    // needed.
    const RunResult r = run("fake-nemesis", 1001471);
    EXPECT_TRUE(r.ok) << r.check << ": " << r.message;
    // rfind from position 0 matches only at the start of the text; the key that follows may vary.
    EXPECT_EQ(r.undecided.rfind("unknown: search budget exhausted for key", 0), 0u) << r.undecided;
    EXPECT_TRUE(run("fake-nemesis", 3).undecided.empty());
}

TEST(SimFakeNode, EachFaultSwitchIsCaughtByItsCheck) {
    struct Case {
        const char* bug;
        // Any of these may be the one to report the fault, as the same lost entry can show up
        // first in either of two checks.
        std::vector<std::string> checks;
    };
    const Case cases[] = {
        {"double-vote", {"election safety"}},
        {"commit-early", {"leader completeness", "state machine safety"}},
        {"skip-fsync", {"leader completeness", "state machine safety"}},
        {"stale-read", {"linearizability"}},
        {"lease-overrun", {"lease safety"}},
    };
    for (const auto& c : cases) {
        std::uint64_t caught_at = 0;
        std::string check;
        // Stops at the first seed that fails. Seeds start at 1, so 0 can stand for "not caught".
        for (std::uint64_t seed = 1; seed <= 300 && !caught_at; ++seed) {
            const RunResult r = run("fake-nemesis", seed, c.bug, 20000000);
            if (!r.ok) {
                caught_at = seed;
                check = r.check;
            }
        }
        ASSERT_NE(caught_at, 0u) << c.bug << " was never caught";
        EXPECT_NE(std::find(c.checks.begin(), c.checks.end(), check), c.checks.end())
            << c.bug << " was caught by " << check << " at seed " << caught_at;
        // The failure replays exactly.
        const RunResult again = run("fake-nemesis", caught_at, c.bug, 20000000);
        // Two fresh runs of the failing seed are compared with each other, and must fail at the
        // same step with the same message.
        const RunResult first = run("fake-nemesis", caught_at, c.bug, 20000000);
        EXPECT_EQ(again.failed_step, first.failed_step) << c.bug;
        EXPECT_EQ(again.message, first.message) << c.bug;
    }
}

}  // namespace

namespace {

// A disk that acknowledges syncs and keeps nothing must not go unnoticed.
TEST(SimFakeNode, LostFsyncIsCaught) {
    // All five disks lose their syncs from 0.5s and all five nodes crash at 3s. With some nodes
    // left running, the entries would survive in their memory and the loss could stay hidden.
    // After the restart at 3.5s, 2.5 seconds remain for a check to notice.
    ScenarioSpec spec = *find_scenario("fake-basic");
    spec.script =
        "at 0.5s disk 1 lostfsync\nat 0.5s disk 2 lostfsync\nat 0.5s disk 3 lostfsync\n"
        "at 0.5s disk 4 lostfsync\nat 0.5s disk 5 lostfsync\n"
        "at 3s crash 1\nat 3s crash 2\nat 3s crash 3\nat 3s crash 4\nat 3s crash 5\n"
        "at 3.5s restart 1\nat 3.5s restart 2\nat 3.5s restart 3\nat 3.5s restart 4\nat 3.5s restart 5\n";
    spec.duration_us = 6000000;
    RunOptions o;
    o.seed = 5;
    const RunResult r = run_scenario(spec, o);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.check == "state machine safety" || r.check == "leader completeness") << r.check << ": " << r.message;
}

}  // namespace
