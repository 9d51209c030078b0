// The node governor over sample sequences, its admission by share, the tuner's steps and freeze,
// the controller's enforcement and the active-group ceiling.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/cluster/live/node_governor.hpp"

namespace duckdb {
namespace {

using L = MurreGovernorLevel;
using O = MurreAdmitOutcome;

// Sets the one pair whose capacity the tests need, out of 100, so the argument is also the
// utilization in percent: At(65) reads as 65.
MurreNodePressureSample At(uint64_t pct) {
    MurreNodePressureSample s;
    s.pending_proposals = pct;
    s.pending_proposal_capacity = 100;
    return s;
}

// Utilization is the highest percentage among the used and capacity pairs, so one full resource
// counts in full however idle the others are. A pair with zero capacity is skipped rather than
// divided by.
TEST(route_governor, Utilization) {
    MurreNodePressureSample none;
    none.primary_used = 50;  // no capacity: does not count
    EXPECT_EQ(MurrePressureUtilization(none), 0u);
    MurreNodePressureSample s;
    s.pending_proposals = 30;
    s.pending_proposal_capacity = 100;
    s.tertiary_used = 7;
    s.tertiary_capacity = 10;
    // 500 of 100 would be 500 percent. It beats the 30 and 70 of the other two pairs and is then
    // cut to 100.
    s.undurable_log_entries = 500;
    s.undurable_log_entry_capacity = 100;
    EXPECT_EQ(MurrePressureUtilization(s), 100u);  // the fullest pair, capped
    s.undurable_log_entries = UINT64_MAX;
    EXPECT_EQ(MurrePressureUtilization(s), 100u);
    // Taking the capacity away removes the overfull pair from the comparison, which leaves 7 of
    // 10, or 70, ahead of 30 of 100.
    s.undurable_log_entry_capacity = 0;
    EXPECT_EQ(MurrePressureUtilization(s), 70u);
}

// The default governor changes level when two samples in a row ask for the same change. Going up
// it may jump straight to the level asked for, as 96, 96 does from NORMAL to OVERLOAD. Going down
// it moves one level per completed streak, so leaving OVERLOAD for NORMAL takes six samples of 40.
// A level has a lower exit than its entry: 75 holds SATURATED and 69 leaves it.
TEST(route_governor, LevelsOverSampleSequences) {
    struct Case {
        const char* name;
        std::vector<uint64_t> samples;
        // Needs one entry per sample, because the loop below indexes it with the sample's
        // position.
        std::vector<L> levels;  // after each sample
    };
    const Case cases[] = {
        {"one spike stays normal", {96, 10}, {L::NORMAL, L::NORMAL}},
        {"two in a row overload", {96, 96}, {L::NORMAL, L::OVERLOAD}},
        {"steps down one at a time",
         {96, 96, 40, 40, 40, 40, 40, 40},
         {L::NORMAL, L::OVERLOAD, L::OVERLOAD, L::SATURATED, L::SATURATED, L::ELEVATED, L::ELEVATED, L::NORMAL}},
        {"exactly the exit stays",
         {65, 65, 50, 50, 50},
         {L::NORMAL, L::ELEVATED, L::ELEVATED, L::ELEVATED, L::ELEVATED}},
        {"a changed candidate restarts the streak", {65, 85, 85}, {L::NORMAL, L::NORMAL, L::SATURATED}},
        {"hysteresis band holds",
         {85, 85, 75, 75, 69, 69},
         {L::NORMAL, L::SATURATED, L::SATURATED, L::SATURATED, L::SATURATED, L::ELEVATED}},
    };
    for (auto& c : cases) {
        // Each case starts with a fresh governor, since a level or a half-finished streak left by
        // the case before would shift the expected steps.
        MurreNodeGovernor governor;
        for (size_t i = 0; i < c.samples.size(); ++i) {
            governor.Observe(At(c.samples[i]), i);
            EXPECT_EQ(governor.Level(), c.levels[i]) << c.name << " sample " << i;
        }
    }
    MurreGovernorConfig eager;
    // With a streak length of zero treated as one, a single sample of 96 is enough to reach
    // OVERLOAD, where the default governor would still say NORMAL.
    eager.hysteresis_samples = 0;  // counts as 1
    MurreNodeGovernor governor(eager);
    governor.Observe(At(96), 0);
    EXPECT_EQ(governor.Level(), L::OVERLOAD);
    // Four lies beyond the named levels; the name function answers with a placeholder instead of
    // failing.
    EXPECT_STREQ(MurreGovernorLevelName(static_cast<L>(4)), "?");
    EXPECT_STREQ(MurreAdmitOutcomeName(O::RETRYABLE_REJECT), "RETRYABLE_REJECT");
}

// Admission looks at the level first and then at whether the tenant or the group already holds
// more than its share of the units in flight. The same request can therefore be accepted, queued
// or rejected depending on both.
TEST(route_governor, AdmissionByLevelAndShare) {
    // Feeds the same sample twice because the default hysteresis ignores a single one; with one
    // Observe the governor would still be NORMAL.
    auto at_level = [](uint64_t pct) {
        MurreNodeGovernor g;
        g.Observe(At(pct), 0);
        g.Observe(At(pct), 1);
        return g;
    };
    // The only tenant of an ELEVATED node is never over its share.
    auto g = at_level(65);
    ASSERT_EQ(g.Level(), L::ELEVATED);
    g.NoteAdmitted({"t1", "g1", 100});
    auto alone = g.Admit({"t1", "g1", 1});
    EXPECT_EQ(alone.outcome, O::ACCEPT);
    EXPECT_STREQ(alone.reason, "elevated-ok");
    // A second tenant holding 60 of 100 units is over its share.
    auto shared = at_level(65);
    shared.NoteAdmitted({"a", "g1", 40});
    shared.NoteAdmitted({"b", "g2", 60});
    // Tenant b asks through the unused group g3, so the group check cannot be what queues it. Its
    // 60 units are above an even split of 100 between two tenants, while a's 40 are below.
    auto over = shared.Admit({"b", "g3", 1});
    EXPECT_EQ(over.outcome, O::QUEUE);
    EXPECT_STREQ(over.reason, "tenant-over-share");
    // The mirror case: tenant c holds nothing, so the reason has to come from g2 and its 60 units.
    auto by_group = shared.Admit({"c", "g2", 1});
    EXPECT_STREQ(by_group.reason, "group-over-share");
    struct Case {
        // The level to bring the governor to, then the outcome for a requester within its share
        // and for one above it. Being over share makes the answer one step harsher at 85 and 97
        // and changes nothing at 10.
        uint64_t pct;
        O under;
        O over;
    };
    for (auto c : {Case{10, O::ACCEPT, O::ACCEPT}, Case{85, O::QUEUE, O::RETRYABLE_REJECT},
                   Case{97, O::RETRYABLE_REJECT, O::HARD_REJECT}}) {
        auto level = at_level(c.pct);
        level.NoteAdmitted({"a", "g1", 40});
        level.NoteAdmitted({"b", "g2", 60});
        EXPECT_EQ(level.Admit({"a", "g1", 1}).outcome, c.under) << c.pct;
        // The fresh group g9 holds nothing, so the harsher outcome comes from b's tenant share
        // alone.
        EXPECT_EQ(level.Admit({"b", "g9", 1}).outcome, c.over) << c.pct;
    }
    // Completing more than was noted leaves nothing behind.
    shared.NoteCompleted({"b", "g2", 1000});
    EXPECT_EQ(shared.InflightForTenant("b"), 0u);
    EXPECT_EQ(shared.InflightForGroup("g2"), 0u);
    EXPECT_EQ(shared.InflightTotal(), 0u);
    // The total is already zero here, so this completion must not wrap it below zero while it
    // clears a's own count.
    shared.NoteCompleted({"a", "g1", 40});
    EXPECT_EQ(shared.InflightTotal(), 0u);
    EXPECT_EQ(shared.InflightForTenant("a"), 0u);
}

// Under SATURATED the batch size and both windows grow by a quarter and the pipeline loses one
// step: 64 becomes 80, 500 becomes 625, 5000 becomes 6250 and 4 becomes 3. Under NORMAL the batch
// shrinks to three quarters, so 80 becomes 60.
TEST(route_governor, TunerStepsAndFreezes) {
    MurreBoringTuner tuner;
    auto knobs = tuner.Recommend({}, L::SATURATED, 0);
    EXPECT_EQ(knobs.batch_size, 80u);
    EXPECT_EQ(knobs.group_commit_window_us, 625u);
    EXPECT_EQ(knobs.coalescing_window_us, 6250u);
    EXPECT_EQ(knobs.pipeline_depth, 3u);
    EXPECT_EQ(tuner.Recommend({}, L::ELEVATED, 1).batch_size, 80u);

    MurreTunerConfig edge;
    // The values are batch size, coalescing window, pipeline depth and group commit window. A
    // quarter more than 1020 is 1275, which is cut to the maximum of 1024, and a depth of 1 cannot
    // go lower.
    edge.initial = {1020, 5000, 1, 500};
    MurreBoringTuner bounded(edge);
    auto saturated = bounded.Recommend({}, L::SATURATED, 0);
    EXPECT_EQ(saturated.batch_size, 1024u);
    EXPECT_EQ(saturated.pipeline_depth, 1u);
    MurreTunerConfig low;
    low.initial = {17, 600, 4, 500};
    // Three quarters of 17 is below 16, so the minimum is what comes back.
    EXPECT_EQ(MurreBoringTuner(low).Recommend({}, L::NORMAL, 0).batch_size, 16u);  // straight to the minimum

    // SATURATED and NORMAL alternating within the cooldown: three suppressed moves freeze it.
    MurreBoringTuner flapping;
    flapping.Recommend({}, L::SATURATED, 10);
    // One call can bring about the freeze because suppressed moves are counted per knob, not per
    // call. The result is the starting batch of 64, not the 80 reached one tick earlier.
    auto frozen = flapping.Recommend({}, L::NORMAL, 11);
    EXPECT_TRUE(flapping.Frozen());
    EXPECT_EQ(frozen.batch_size, 64u);
    // The freeze outlasts the cooldown: at tick 100 a SATURATED level no longer moves anything.
    EXPECT_EQ(flapping.Recommend({}, L::SATURATED, 100).batch_size, 64u);
    // The same swing after the cooldown moves normally.
    MurreBoringTuner patient;
    patient.Recommend({}, L::SATURATED, 10);
    // Three ticks after the first move the cooldown is over, whereas the single tick in the
    // flapping case was still inside it.
    auto back = patient.Recommend({}, L::NORMAL, 13);
    EXPECT_FALSE(patient.Frozen());
    EXPECT_EQ(back.batch_size, 60u);
}

TEST(route_governor, ControllerEnforcement) {
    MurreGovernedAdmissionController controller;
    controller.Refresh(At(99), 1);
    // The first sample leaves the level NORMAL and the second completes the streak. The tuner thus
    // sees two opposite levels one tick apart, which the last check of this test depends on.
    controller.Refresh(At(99), 2);
    EXPECT_EQ(controller.AdmissionStatus().level, L::OVERLOAD);
    // Not enforcing: accepted and counted.
    EXPECT_EQ(controller.AdmitOrReject({"t", "g", 1}), O::ACCEPT);
    // Work admitted while enforcement is off still counts, so switching it on later starts from
    // the real number of units in flight.
    EXPECT_EQ(controller.AdmissionStatus().inflight_total, 1u);
    controller.SetEnforce(true);
    // Tenant t is alone and so not over its share, which is why OVERLOAD gives the retryable
    // rejection and not the hard one.
    EXPECT_EQ(controller.AdmitOrReject({"t", "g", 1}), O::RETRYABLE_REJECT);
    EXPECT_EQ(controller.AdmissionStatus().inflight_total, 1u);  // a rejection is not counted
    {
        // NoteCompleted runs with the controller's mutex held by the caller, unlike AdmitOrReject
        // and Refresh, which are called without it. The inner block gives the lock back before
        // Status() is called.
        std::lock_guard<std::mutex> guard(controller.Mutex());
        controller.NoteCompleted({"t", "g", 1});
    }
    auto status = controller.Status();
    EXPECT_TRUE(status.enforce);
    EXPECT_EQ(status.governor_level, "OVERLOAD");
    EXPECT_EQ(status.governor_utilization_pct, 99u);
    EXPECT_EQ(status.governor_inflight_total, 0u);
    // NORMAL then OVERLOAD within the cooldown turned every knob back: the tuner froze at its start.
    EXPECT_EQ(controller.RecommendedKnobs().batch_size, 64u);
}

// Eight threads admit and complete concurrently over three tenants and five groups, so they keep
// meeting on the same counters. Since every admitted unit is given back, a total other than zero
// at the end would mean a lost update.
TEST(route_governor, ControllerFromManyThreads) {
    MurreGovernedAdmissionController controller;
    controller.SetEnforce(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it while threads are
        // already running. The controller is captured by reference and outlives them, as they are
        // joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                MurreAdmitRequest request{"t" + std::to_string(t % 3), "g" + std::to_string(i % 5), 1};
                auto outcome = controller.AdmitOrReject(request);
                // A queued request is given back just like an accepted one. A rejected one was
                // never counted and must not be completed.
                if (outcome == O::ACCEPT || outcome == O::QUEUE) {
                    std::lock_guard<std::mutex> guard(controller.Mutex());
                    controller.NoteCompleted(request);
                }
                if (t == 0 && i % 100 == 0) controller.Refresh(At(i % 100), i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(controller.AdmissionStatus().inflight_total, 0u);
}

// The ceiling compares active plus requested groups with the maximum and allows equality: 60 and 4
// fit into 64, 60 and 5 do not.
TEST(route_governor, ActiveGroupCeiling) {
    EXPECT_EQ(MurreDefaultActiveGroupCeiling(), 64u);
    EXPECT_TRUE(MurreCheckActiveGroupCeiling(60, 4, 64).ok);
    auto over = MurreCheckActiveGroupCeiling(60, 5, 64);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.message,
              "active-group ceiling exceeded: active_groups=60 requested_groups=5 max_active_groups=64 "
              "reason=heartbeat_volume_scaling");
    // A maximum of zero does not mean unlimited; even a request for no groups is refused.
    EXPECT_FALSE(MurreCheckActiveGroupCeiling(0, 0, 0).ok);
    // The sum would wrap to 0 in 64 bits and look far below the ceiling, so the check has to
    // notice the overflow itself.
    EXPECT_FALSE(MurreCheckActiveGroupCeiling(UINT64_MAX, 1, UINT64_MAX).ok);
}

}  // namespace
}  // namespace duckdb
