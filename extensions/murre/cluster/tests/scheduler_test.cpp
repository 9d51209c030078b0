/*
 * Drives the scheduler ticks of an activation and checks what a tick does: start reconcile passes,
 * hand a pressure sample to the admission side, and apply the tuning knobs it recommends. Most
 * tests run ticks by hand, so their counts are exact; the last one lets the scheduler run by
 * itself and can merely bound them. Tuner plays the admission side and records what it is given.
 * ReconcilePassCounter and its tables must be in place before the activation starts, because the
 * start already runs a pass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/cluster/tests/reconcile_pass_counter.hpp"

namespace duckdb {
namespace {

using activation_test::Node;
using namespace std::chrono_literals;

// Accepts every request and ignores completions, so admission decisions do not influence the tick
// tests.
class AdmitAll final : public MurreNodeAdmissionController {
   public:
    MurreAdmissionDecision AdmitOrReject(const MurreAdmitRequest&) override { return MurreAdmissionDecision::ACCEPT; }
    void NoteCompleted(const MurreAdmitRequest&) override {}
};

// Keeps the samples and tick numbers it receives and serves the knobs that a test sets. The
// callbacks hold a plain pointer to this object, so it must outlive the activation; the tests
// declare it first.
struct Tuner {
    std::mutex mutex;
    std::vector<MurreNodePressureSample> samples;
    std::vector<std::uint64_t> ticks;
    MurreTuningKnobs knobs;

    MurreRuntimeAdmission Admission() {
        MurreRuntimeAdmission a;
        a.controller = std::make_shared<AdmitAll>();
        // Both vectors grow under one lock, so equal indexes belong to the same tick.
        a.refresh = [this](const MurreNodePressureSample& s, std::uint64_t tick) {
            std::lock_guard lock(mutex);
            samples.push_back(s);
            ticks.push_back(tick);
        };
        a.recommended_knobs = [this] {
            std::lock_guard lock(mutex);
            return knobs;
        };
        return a;
    }
    void Set(MurreTuningKnobs k) {
        std::lock_guard lock(mutex);
        knobs = k;
    }
};

// Activates two groups with the tuner as their admission side. The tuning flag governs whether
// recommended knobs are applied; samples arrive either way.
std::shared_ptr<MurreMultiGroupRuntimeActivation> WithTuner(Node& node, Tuner& tuner, bool tuning) {
    auto p = node.Params(2);
    p.runtime_tuning = tuning;
    auto f = node.Factories();
    f.admission = [&tuner] { return tuner.Admission(); };
    return node.Activate(p, std::move(f));
}

TEST(SchedulerTicks, ReconcileOnRequestAndEveryFifthTick) {
    Node node;
    activation_test::ReconcilePassCounter passes;
    activation_test::ReconcilePassCounter::CreateTables(node.db);
    auto params = node.Params(1);
    params.replicated_entry_apply = false;
    auto a = node.Activate(params);
    EXPECT_EQ(passes(), 1u);                 // the synchronous pass of the start
    a->RunRuntimeSchedulerTickForTesting();  // the flag starts set
    EXPECT_EQ(passes(), 2u);
    // Tick 1 used up the initial flag, so ticks 2 to 4 start no pass.
    for (int i = 2; i <= 4; ++i) a->RunRuntimeSchedulerTickForTesting();
    EXPECT_EQ(passes(), 2u);
    a->RunRuntimeSchedulerTickForTesting();  // tick 5
    EXPECT_EQ(passes(), 3u);
    // Two requests before a tick set the same flag and merge: tick 6 runs one pass and tick 7
    // none, which takes the count from 3 to 4.
    a->RequestDurableRuntimeReconciliation();
    a->RequestDurableRuntimeReconciliation();
    a->RunRuntimeSchedulerTickForTesting();
    a->RunRuntimeSchedulerTickForTesting();
    EXPECT_EQ(passes(), 4u);
    EXPECT_EQ(a->SchedulerTickSequence(), 7u);
    const auto m = a->SchedulerMetrics();
    EXPECT_EQ(m.ticks, 7u);
    EXPECT_TRUE(m.cpu_clock_available);
    // The longest single tick is part of the total, so it cannot exceed it.
    EXPECT_LE(m.max_cpu_micros, m.total_cpu_micros);
}

TEST(SchedulerTicks, TuningOffNeverAppliesKnobs) {
    Node node;
    Tuner tuner;
    auto a = WithTuner(node, tuner, false);
    // The last number is the group commit window in microseconds. It differs from the engine's
    // 1000, so an unwanted application would show below.
    tuner.Set({64, 5000, 4, 2000});
    for (int i = 0; i < 3; ++i) a->RunRuntimeSchedulerTickForTesting();
    const auto hot = a->HotPathMetrics();
    EXPECT_FALSE(hot.runtime_tuning_enabled);
    EXPECT_EQ(hot.tuning_applications, 0u);
    EXPECT_EQ(hot.group_commit_window_us, 0u);
    // The refresh callback still runs on each tick, numbered from 1, although no knobs are
    // applied.
    EXPECT_EQ(tuner.ticks, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(node.engine->GroupCommitWindowMicros(), 1000u);
}

TEST(SchedulerTicks, SameKnobsApplyOnceAndChangedKnobsAgain) {
    Node node;
    Tuner tuner;
    auto a = WithTuner(node, tuner, true);
    tuner.Set({64, 5000, 4, 2000});
    a->RunRuntimeSchedulerTickForTesting();
    a->RunRuntimeSchedulerTickForTesting();
    // Applications count changes of the knobs, not ticks: two ticks with equal knobs make one, and
    // the new window of 3000 makes the second on tick 3.
    EXPECT_EQ(a->HotPathMetrics().tuning_applications, 1u);
    EXPECT_EQ(a->HotPathMetrics().group_commit_window_us, 2000u);
    EXPECT_EQ(node.engine->GroupCommitWindowMicros(), 2000u);
    tuner.Set({64, 5000, 4, 3000});
    a->RunRuntimeSchedulerTickForTesting();
    EXPECT_EQ(a->HotPathMetrics().tuning_applications, 2u);
    EXPECT_EQ(a->SchedulerMetrics().ticks, 3u);
}

TEST(SchedulerTicks, AFailingTickIsReportedOnceAndNotCounted) {
    Node node;
    Tuner tuner;
    auto a = WithTuner(node, tuner, true);
    // The zero in the first knob makes applying fail. The sequence number still advances on such a
    // tick, but the completed-tick metric does not, hence 2 and 0 below.
    tuner.Set({0, 5000, 4, 2000});
    testing::internal::CaptureStderr();
    a->RunRuntimeSchedulerTickForTesting();
    a->RunRuntimeSchedulerTickForTesting();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a->SchedulerMetrics().ticks, 0u);
    EXPECT_EQ(a->SchedulerTickSequence(), 2u);
    const std::string prefix = "murre runtime scheduler tick failed: ";
    ASSERT_NE(err.find(prefix), std::string::npos) << err;
    // The second search starts one character after the first match, so it finds a repeated report.
    // Two ticks failed, and one message is allowed.
    EXPECT_EQ(err.find(prefix, err.find(prefix) + 1), std::string::npos) << err;
    // A good recommendation lets the next tick through.
    tuner.Set({64, 5000, 4, 2000});
    a->RunRuntimeSchedulerTickForTesting();
    EXPECT_EQ(a->SchedulerMetrics().ticks, 1u);
}

TEST(SchedulerTicks, TuningPressureFillsTheLoadPair) {
    Node node;
    Tuner tuner;
    auto a = WithTuner(node, tuner, false);
    a->RunRuntimeSchedulerTickForTesting();
    MurreSetRuntimeTuningPressureForTesting(true);
    a->RunRuntimeSchedulerTickForTesting();
    // The switch is process-wide, so it goes off before the assertions: a failing ASSERT returns
    // at once and would leave it on for later tests.
    MurreSetRuntimeTuningPressureForTesting(false);
    ASSERT_EQ(tuner.samples.size(), 2u);
    EXPECT_EQ(tuner.samples[0].pending_proposals, 0u);
    // A capacity of at least 1 keeps the equality below from holding as 0 and 0.
    EXPECT_GE(tuner.samples[1].pending_proposal_capacity, 1u);
    EXPECT_EQ(tuner.samples[1].pending_proposals, tuner.samples[1].pending_proposal_capacity);
}

// Until `done` holds, at most `seconds`; the scheduler's wait is 50 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds seconds = 10s) {
    const auto until = std::chrono::steady_clock::now() + seconds;
    // The condition is checked before the deadline, so one that already holds succeeds without
    // sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Its own 50 ms wait between ticks, by its tick count: never more ticks than waits elapsed, and
// they come; a request makes the next tick run a reconcile pass, where the scheduler alone runs
// one every fifth tick. How fast it wakes is in bench/murre_activation.
TEST(SchedulerRealTime, TicksAtMostOncePerWaitAndARequestRunsTheNextPass) {
    Node node;
    activation_test::ReconcilePassCounter reconcile_passes;
    activation_test::ReconcilePassCounter::CreateTables(node.db);
    auto a = node.ActivateWithItsScheduler();
    const auto since = std::chrono::steady_clock::now();
    const auto before = a->SchedulerMetrics().ticks;
    ASSERT_TRUE(WaitFor([&] { return a->SchedulerMetrics().ticks >= before + 6; })) << "the scheduler does not tick";
    const auto ticked = a->SchedulerMetrics().ticks - before;
    // The clock starts before the first tick count is read and stops after the last, so the
    // measured time covers all counted ticks. The division rounds down: 310 ms gives 6 waits, and
    // the extra 1 below allows for a tick that was already due at the start.
    const auto waits = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - since) / 50ms);
    EXPECT_LE(ticked, waits + 1);

    // Each request waited for: the scheduler alone would need five ticks for each pass.
    constexpr std::uint64_t kRequests = 40;
    const auto ticks_before = a->SchedulerMetrics().ticks;
    const auto passes_before = reconcile_passes();
    for (std::uint64_t i = 0; i < kRequests; ++i) {
        // The count is read before the request, so the pass that follows it cannot be missed.
        const auto passes = reconcile_passes();
        a->RequestDurableRuntimeReconciliation();
        ASSERT_TRUE(WaitFor([&] { return reconcile_passes() > passes; })) << "no pass after request " << i;
    }
    const auto passes = reconcile_passes() - passes_before;
    const auto ticks = a->SchedulerMetrics().ticks - ticks_before;
    EXPECT_GE(passes, kRequests);
    // Passes from the five-tick rhythm alone would stay within this bound. With 40 passes in 40
    // ticks the bound is 40 / 5 + 1 = 9, so the requests must have caused the rest.
    EXPECT_GT(passes, ticks / 5 + 1) << passes << " passes in " << ticks << " ticks";
    // Ends the activation and its scheduler while the counter and the node still exist.
    a.reset();
}

}  // namespace
}  // namespace duckdb
