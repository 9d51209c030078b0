// Simulated runs of the Raft server with its log in the shared log engine: the engine's file is
// the one on the disk, and faults that lose acknowledged entries are still caught through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "extensions/murre/testing/sim/core_node.hpp"
#include "extensions/murre/testing/sim/scenario.hpp"
#include "extensions/murre/testing/sim/world.hpp"

using namespace murre::sim;

namespace {

RunOptions engine_run(std::uint64_t seed, const std::string& bug = "") {
    RunOptions o;
    o.seed = seed;
    o.bug = bug;
    o.log_store = "engine";
    return o;
}

// Each way of acknowledging what a power cut then loses fails some seed, by a check aimed at it.
TEST(EngineLogSweep, LostAcknowledgedEntriesAreCaught) {
    const ScenarioSpec* base = find_scenario("crash-unflushed");
    ASSERT_NE(base, nullptr);
    ScenarioSpec lost_fsync = *base;
    std::string lying;
    for (int n = 1; n <= lost_fsync.nodes; ++n) lying += "at 0.5s disk " + std::to_string(n) + " lostfsync\n";
    lost_fsync.script = lying + lost_fsync.script;
    struct Control {
        const char* what;
        const ScenarioSpec* spec;
        const char* bug;
    };
    const Control controls[] = {
        {"appended indexes counted as durable", base, "commit-appended"},
        {"syncs that keep nothing", &lost_fsync, ""},
    };
    const std::vector<std::string> checks = {"leader completeness", "state machine safety", "linearizability",
                                             "log matching"};
    for (const auto& c : controls) {
        std::uint64_t caught_at = 0;
        RunResult failed;
        for (std::uint64_t seed = 1; seed <= 200 && !caught_at; ++seed) {
            RunResult r = run_scenario(*c.spec, engine_run(seed, c.bug));
            if (!r.ok) caught_at = seed, failed = std::move(r);
        }
        ASSERT_NE(caught_at, 0u) << c.what << " was never caught";
        EXPECT_NE(std::find(checks.begin(), checks.end(), failed.check), checks.end())
            << c.what << " caught by " << failed.check << ": " << failed.message;
    }
}

// The log lives in the engine's file alone, across crashes and restarts, and a restarted node
// holds durably what it held durably before the crash.
TEST(EngineLogSweep, RestartRecoversFromTheEngineFile) {
    WorldOptions o;
    o.nodes = 3;
    o.seed = 7;
    o.log_store = "engine";
    World w(o, make_core_node);
    w.start_all();
    int leader = 0;
    while (!leader && w.loop().step(5000000) >= 0)
        for (int i = 1; i <= 3; ++i)
            if (w.node(i)->role() == Role::leader && w.node(i)->commit_index() > 0) leader = i;
    ASSERT_NE(leader, 0);
    std::uint64_t acked = 0;
    for (std::uint64_t id = 1; id <= 50; ++id)
        w.node(leader)->client_request(ClientOp{ClientOp::put, id, "k" + std::to_string(id % 5), 1, 0},
                                       [&](const ClientReply& r) { acked += r.ok ? 1 : 0; });
    const std::uint64_t until = w.loop().now() + 2000000;
    while (w.loop().step(until) >= 0) {
    }
    ASSERT_EQ(acked, 50u);
    std::vector<std::uint64_t> durable(4);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(w.disk(i).exists("multiraft-log")) << "node " << i;
        EXPECT_FALSE(w.disk(i).exists("log")) << "node " << i;
        durable[i] = w.node(i)->log_durable();
        EXPECT_GE(durable[i], 50u) << "node " << i;
    }
    for (int i = 1; i <= 3; ++i) w.crash(i);
    for (int i = 1; i <= 3; ++i) w.restart(i);
    for (int i = 1; i <= 3; ++i) EXPECT_GE(w.node(i)->log_next(), durable[i] + 1) << "node " << i;
}

}  // namespace
