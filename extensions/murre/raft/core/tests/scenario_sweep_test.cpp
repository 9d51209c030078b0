// Whole simulated runs of the Raft server: every scenario over a sweep of seeds with all
// safety checks and the linearizability check, replay of a seed, and each negative control
// caught by the check it is aimed at.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "extensions/murre/testing/sim/core_node.hpp"
#include "extensions/murre/testing/sim/scenario.hpp"
#include "extensions/murre/testing/sim/world.hpp"

using namespace murre::sim;

namespace {

#ifdef QM_SANITIZED
constexpr std::uint64_t kSeeds = 20;
#else
constexpr std::uint64_t kSeeds = 200;
#endif

RunResult run(const std::string& scenario, std::uint64_t seed, const std::string& bug = "") {
    const ScenarioSpec* spec = find_scenario(scenario);
    EXPECT_NE(spec, nullptr) << scenario;
    RunOptions o;
    o.seed = seed;
    o.bug = bug;
    return run_scenario(*spec, o);
}

std::string describe(const RunResult& r, std::uint64_t seed) {
    std::string s = "seed " + std::to_string(seed) + ": " + r.check + ": " + r.message + "\n";
    for (const auto& l : r.last_lines) s += "  " + l + "\n";
    return s;
}

class Sweep : public ::testing::TestWithParam<const char*> {};

TEST_P(Sweep, EverySeedPasses) {
    std::uint64_t ok_ops = 0;
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const RunResult r = run(GetParam(), seed);
        ASSERT_TRUE(r.ok) << describe(r, seed);
        ok_ops += r.clients.ok;
    }
    EXPECT_GT(ok_ops, kSeeds * 10) << "the clients got work done";
}

const char* const kScenarios[] = {"elect-basic",
                                  "partition-leader",
                                  "one-way-links",
                                  "figure-8",
                                  "crash-unflushed",
                                  "drifting-clocks",
                                  "priorities",
                                  "slow-state-writes",
                                  "kv-linearizable",
                                  "snapshot-during-partition",
                                  "snapshot-crash-mid-install",
                                  "lagging-follower-pack",
                                  "learner-add-promote",
                                  "remove-leader",
                                  "change-during-partition",
                                  "change-after-election",
                                  "transfer-under-load",
                                  "self-join-refused",
                                  "figure-8-scripted",
                                  "transfer-late-notice",
                                  "stranded-voter",
                                  "compacted-config",
                                  "learner-after-snapshot",
                                  "membership-nemesis",
                                  "partial-partition",
                                  "snapshot-power-cuts",
                                  "late-answers",
                                  "late-append-answer"};

std::string TestNameOf(const ::testing::TestParamInfo<const char*>& info) {
    std::string n = info.param;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Sweep, ::testing::ValuesIn(kScenarios), TestNameOf);

// The same runs with each node's log made durable on an executor of its own, outside the
// server lock: followers answer before their flush and tell the leader later, and no node
// commits or applies past its own durable log end. Odd seeds keep the node's own log file,
// even ones the shared log engine.
class DurabilityExecutorSweep : public ::testing::TestWithParam<const char*> {};

RunOptions flushing_apart(std::uint64_t seed, const std::string& bug = "") {
    RunOptions o;
    o.seed = seed;
    o.bug = bug;
    o.durability_executor = true;
    if (seed % 2 == 0) o.log_store = "engine";
    return o;
}

TEST_P(DurabilityExecutorSweep, EverySeedPasses) {
    const ScenarioSpec* spec = find_scenario(GetParam());
    ASSERT_NE(spec, nullptr);
    const std::uint64_t seeds = std::max<std::uint64_t>(kSeeds / 5, 4);
    std::uint64_t ok_ops = 0;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const RunResult r = run_scenario(*spec, flushing_apart(seed));
        ASSERT_TRUE(r.ok) << describe(r, seed);
        ok_ops += r.clients.ok;
    }
    EXPECT_GT(ok_ops, seeds * 10) << "the clients got work done";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DurabilityExecutorSweep, ::testing::ValuesIn(kScenarios), TestNameOf);

// Counting appended rather than durable entries is still caught when flushes run apart.
TEST(DurabilityExecutorSweepControls, CountingAppendedEntriesIsCaught) {
    const ScenarioSpec* spec = find_scenario("crash-unflushed");
    ASSERT_NE(spec, nullptr);
    const std::vector<std::string> checks = {"leader completeness", "state machine safety", "linearizability",
                                             "log matching"};
    std::uint64_t caught_at = 0;
    RunResult failed;
    for (std::uint64_t seed = 1; seed <= 500 && !caught_at; ++seed) {
        RunResult r = run_scenario(*spec, flushing_apart(seed, "commit-appended"));
        if (!r.ok) caught_at = seed, failed = std::move(r);
    }
    ASSERT_NE(caught_at, 0u) << "never caught";
    EXPECT_NE(std::find(checks.begin(), checks.end(), failed.check), checks.end()) << describe(failed, caught_at);
}

// Seeds beyond the sweep where a follower's uncommitted tail was overwritten by an installed
// snapshot whose index it still held, leaving its log empty after the snapshot.
TEST(SweepSeeds, SnapshotOverAnUncommittedTail) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"snapshot-during-partition", 321},
        {"snapshot-crash-mid-install", 718},
    };
    for (const auto& [scenario, seed] : cases) {
        const RunResult r = run(scenario, seed);
        EXPECT_TRUE(r.ok) << scenario << " " << describe(r, seed);
    }
}

// A follower's uncommitted promotion replaced, at the same index, by the next leader's
// configuration entry: the follower must drop the promotion it had taken on.
TEST(SweepSeeds, ConfigurationReplacedAtItsIndex) {
    const RunResult r = run("change-after-election", 26);
    EXPECT_TRUE(r.ok) << describe(r, 26);
}

// Seeds that failed before their fault was mended: a pre-vote round that outlived an
// accepted leader, a voter stranded outside the leader's configuration, a follower back on
// its first configuration, a learner refused a snapshot that predates it. (The late transfer
// notice is kept as the control transfer-lease-back.)
TEST(SweepSeeds, MendedFaults) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"partition-leader", 47203},
        {"stranded-voter", 1},
        {"compacted-config", 121},
        {"learner-after-snapshot", 1},
    };
    for (const auto& [scenario, seed] : cases) {
        const RunResult r = run(scenario, seed);
        EXPECT_TRUE(r.ok) << scenario << " " << describe(r, seed);
    }
}

// Members left behind for good: a follower whose window was held by an append the
// transport kept waiting for, a follower fed an empty snapshot by a leader that had
// restarted from its own, a learner that lost everything and refused the leader's snapshots
// (6) or appends (38) as unknown without being asked to join, and a bout of lost messages
// that outlasted the nemesis (226).
TEST(SweepSeeds, MembersCatchUpAfterStalledSendsAndRestarts) {
    const std::pair<const char*, std::uint64_t> cases[] = {{"membership-nemesis", 2},
                                                           {"compacted-config", 59},
                                                           {"membership-nemesis", 6},
                                                           {"membership-nemesis", 38},
                                                           {"membership-nemesis", 226}};
    for (const auto& [scenario, seed] : cases) {
        ScenarioSpec spec = *find_scenario(scenario);
        if (std::find(spec.invariants.begin(), spec.invariants.end(), "members catch up") == spec.invariants.end())
            spec.invariants.push_back("members catch up");
        RunOptions o;
        o.seed = seed;
        const RunResult r = run_scenario(spec, o);
        EXPECT_TRUE(r.ok) << scenario << " " << describe(r, seed);
    }
}

// A snapshot descriptor whose binary form holds a newline byte: the restarted node must
// still read its snapshot back, or its compacted log covers nothing it applied.
TEST(SweepSeeds, SnapshotFormHoldingANewline) {
    const RunResult r = run("snapshot-crash-mid-install", 1269);
    EXPECT_TRUE(r.ok) << describe(r, 1269);
}

TEST(SweepReplay, ASeedReplaysExactly) {
    const RunResult a = run("kv-linearizable", 11), b = run("kv-linearizable", 11);
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.steps, b.steps);
}

// Each switched-off safeguard must be caught, or the sweep above proves nothing.
TEST(SweepNegativeControls, EachFaultIsCaught) {
    struct Control {
        const char* scenario;
        const char* bug;
        std::vector<std::string> checks;
    };
    const Control controls[] = {
        {"drifting-clocks", "lease-350", {"lease safety"}},
        {"partition-leader", "no-vote-refusal", {"lease safety"}},
        {"crash-unflushed",
         "commit-appended",
         {"leader completeness", "state machine safety", "linearizability", "log matching"}},
        {"snapshot-crash-mid-install", "compact-before-done", {"snapshot coverage"}},
        {"learner-add-promote", "promote-uncaught", {"commit progress"}},
        {"change-after-election",
         "change-before-own-term",
         {"election safety", "lease safety", "leader completeness", "state machine safety", "log matching",
          "linearizability"}},
        {"kv-linearizable",
         "truncate-every-append",
         {"leader completeness", "state machine safety", "log matching", "linearizability"}},
        {"figure-8-scripted", "commit-old-term", {"leader completeness", "state machine safety"}},
        {"transfer-late-notice", "transfer-lease-back", {"lease safety"}},
        {"late-answers", "stale-vote-grant", {"quorum evidence", "election safety"}},
        {"late-append-answer", "stale-append-response", {"quorum evidence"}},
        {"slow-state-writes", "one-timeout-election", {"commit progress"}},
    };
    for (const auto& c : controls) {
        std::uint64_t caught_at = 0;
        RunResult failed;
        for (std::uint64_t seed = 1; seed <= 500 && !caught_at; ++seed) {
            RunResult r = run(c.scenario, seed, c.bug);
            if (!r.ok) caught_at = seed, failed = std::move(r);
        }
        ASSERT_NE(caught_at, 0u) << c.bug << " was never caught";
        if (std::string(c.bug) == "commit-old-term") {
            EXPECT_LE(caught_at, 10u) << "the scripted figure 8 bites at once";
        }
        if (std::string(c.bug) == "one-timeout-election") {
            EXPECT_EQ(caught_at, 1u) << "no election can be won";
        }
        EXPECT_NE(std::find(c.checks.begin(), c.checks.end(), failed.check), c.checks.end())
            << c.bug << " caught by " << describe(failed, caught_at);
        // The failing seed fails the same way again.
        const RunResult again = run(c.scenario, caught_at, c.bug);
        EXPECT_EQ(again.failed_step, failed.failed_step);
        EXPECT_EQ(again.check, failed.check);
    }
}

// How many of the first `seeds` seeds of a scenario fail with its planted bug.
std::uint64_t SeedsCaught(const char* scenario, const char* bug, std::uint64_t seeds) {
    std::uint64_t caught = 0;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) caught += run(scenario, seed, bug).ok ? 0 : 1;
    return caught;
}

// The controls that once showed in a few seeds in hundreds or in none: each now fails at
// least one seed in ten of its scenario.
TEST(SweepNegativeControls, CaughtOftenEnough) {
    const std::pair<const char*, const char*> controls[] = {
        {"partial-partition", "no-vote-refusal"},
        {"snapshot-power-cuts", "compact-before-done"},
        {"late-append-answer", "stale-append-response"},
    };
    constexpr std::uint64_t kRateSeeds = 40;
    for (const auto& [scenario, bug] : controls) {
        auto caught = SeedsCaught(scenario, bug, kRateSeeds);
        EXPECT_GE(caught * 10, kRateSeeds) << bug << " on " << scenario << ": " << caught << " of " << kRateSeeds;
    }
}

// The two scripted controls that once bit in a few seeds in a hundred: each now fails most seeds
// of its scenario.
TEST(SweepNegativeControls, ScriptedControlsBiteInMostSeeds) {
    const std::pair<const char*, const char*> controls[] = {
        {"figure-8-scripted", "commit-old-term"},
        {"transfer-late-notice", "transfer-lease-back"},
    };
    constexpr std::uint64_t kRateSeeds = 40;
    for (const auto& [scenario, bug] : controls) {
        auto caught = SeedsCaught(scenario, bug, kRateSeeds);
        EXPECT_GT(caught * 2, kRateSeeds) << bug << " on " << scenario << ": " << caught << " of " << kRateSeeds;
    }
}

// A node that hears nobody but can still send: its pre-votes find no majority, so neither
// its term nor the leader's moves, and the leader keeps leading.
TEST(SweepPreVote, DeafNodeDoesNotDisrupt) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        WorldOptions o;
        o.nodes = 5;
        o.seed = seed;
        World w(o, make_core_node);
        w.start_all();
        while (w.loop().step(2000000) >= 0) {
        }
        int leader = 0;
        for (int i = 1; i <= 5; ++i)
            if (w.node(i)->role() == Role::leader) leader = i;
        ASSERT_NE(leader, 0) << "seed " << seed;
        const int deaf = leader % 5 + 1;
        const std::uint64_t term = w.node(leader)->term();
        for (int i = 1; i <= 5; ++i)
            if (i != deaf) w.network().link(i, deaf).blocked = true;
        while (w.loop().step(6000000) >= 0) {
        }
        EXPECT_EQ(w.node(leader)->role(), Role::leader) << "seed " << seed;
        EXPECT_EQ(w.node(leader)->term(), term) << "seed " << seed;
        EXPECT_EQ(w.node(deaf)->term(), term) << "seed " << seed;
    }
}

// The highest live priority leads; with only priority-0 voters left alive beside a
// majority, one of them still takes over.
TEST(SweepPriorities, HighestLivePriorityWinsAndZeroFallsBack) {
    auto leader_after = [](World& w, std::uint64_t until) {
        while (w.loop().step(until) >= 0) {
        }
        int leader = 0;
        for (int i = 1; i <= w.nodes(); ++i)
            if (w.up(i) && w.node(i)->role() == Role::leader) leader = i;
        return leader;
    };
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        WorldOptions o;
        o.nodes = 5;
        o.seed = seed;
        o.priorities = {1, 2, 5, 3, 4};
        World w(o, make_core_node);
        w.start_all();
        ASSERT_EQ(leader_after(w, 3000000), 3) << "seed " << seed;
        w.crash(3);
        ASSERT_EQ(leader_after(w, 7000000), 5) << "seed " << seed;

        WorldOptions z;
        z.nodes = 3;
        z.seed = seed;
        z.priorities = {5, 0, 0};
        World zw(z, make_core_node);
        zw.start_all();
        ASSERT_EQ(leader_after(zw, 3000000), 1) << "seed " << seed;
        zw.crash(1);
        const int next = leader_after(zw, 15000000);
        EXPECT_TRUE(next == 2 || next == 3) << "seed " << seed << " leader " << next;
    }
}

}  // namespace

namespace {

struct Drive {
    std::uint64_t committed = 0;
    double mean_latency_ms = 0;
};

// Three cores on 1 ms links with 3 ms syncs; `writers` each keep one put waiting at the
// leader for `seconds` of simulated time.
Drive drive(int window, int writers, double seconds) {
    WorldOptions o;
    o.nodes = 3;
    o.seed = 3;
    o.max_appends_in_flight = window;
    o.network.delay_min_us = o.network.delay_max_us = 1000;
    o.disk_latency_min_us = o.disk_latency_max_us = 3000;
    World w(o, make_core_node);
    w.start_all();
    int leader = 0;
    while (!leader && w.loop().step(5000000) >= 0)
        for (int i = 1; i <= 3; ++i)
            if (w.node(i)->role() == Role::leader && w.node(i)->commit_index() > 0) leader = i;
    Drive d;
    if (!leader) return d;
    const std::uint64_t end = w.loop().now() + static_cast<std::uint64_t>(seconds * 1e6);
    std::uint64_t latency_us = 0, next_id = 1;
    std::function<void()> issue = [&] {
        if (w.loop().now() >= end) return;
        const std::uint64_t at = w.loop().now();
        w.node(leader)->client_request(ClientOp{ClientOp::put, next_id++, "x", 1, 0}, [&, at](const ClientReply& r) {
            if (r.ok) ++d.committed, latency_us += w.loop().now() - at;
            issue();
        });
    };
    for (int i = 0; i < writers; ++i) issue();
    while (w.loop().step(end) >= 0) {
    }
    d.mean_latency_ms = d.committed ? static_cast<double>(latency_us) / static_cast<double>(d.committed) / 1000 : 0;
    return d;
}

// A follower's durable write reaches the leader as a notice: an entry commits one link
// delay after the follower's sync (1 + 3 + 1 ms), not at the next time the leader asks.
TEST(Replication, OneEntryCommitsOnTheFollowersDurabilityNotice) {
    const Drive d = drive(8, 1, 1);
    ASSERT_GT(d.committed, 100u);
    EXPECT_LT(d.mean_latency_ms, 6.0);
}

// Many writers: with eight appends in flight per follower the leader is not held to one
// batch of 100 entries per round trip.
TEST(Replication, AppendsInFlightRaiseThroughput) {
    const Drive one = drive(1, 4000, 1), eight = drive(8, 4000, 1);
    EXPECT_LE(one.committed, 55000u) << "one batch of 100 per 2 ms round trip";
    EXPECT_GT(eight.committed, 3 * one.committed);
}

}  // namespace
