// The transaction probe's phase hooks: which requests hold, the marker protocol with a harness,
// the time-out on a fake clock, one hold per run, the injected abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "extensions/murre/probes/runtime/txn_hooks.hpp"

namespace {

using namespace duckdb;
using namespace std::chrono_literals;

using qm::testing::read_file;

// The hook only checks whether a file opens, so the content is irrelevant. The temporary stream
// closes at the end of the statement, so the file is complete when the function returns.
void Touch(const std::filesystem::path& path) {
    std::ofstream(path) << "x\n";
}

// The coordinator is fixed to "g0": target "g0" makes a request to the coordinator's own group,
// any other target one to a participant.
MurreMultiRaftTxnEntry Request(std::uint8_t phase, const std::string& target) {
    MurreMultiRaftTxnEntry e;
    e.operation = phase;
    e.coordinator_group_id = "g0";
    e.participant_group_id = target;
    return e;
}

// A clock that moves only when the hook sleeps.
std::shared_ptr<MurreProbeHoldClock> FakeClock(std::shared_ptr<std::chrono::milliseconds> slept) {
    // Both lambdas copy the shared pointer, so the test can read the total slept time after the
    // hook has returned.
    auto clock = std::make_shared<MurreProbeHoldClock>();
    const auto origin = std::chrono::steady_clock::time_point{};
    clock->now = [origin, slept] { return origin + *slept; };
    clock->sleep = [slept](std::chrono::milliseconds ms) { *slept += ms; };
    return clock;
}

TEST(TxnHooks, WhichRequestsHold) {
    struct Case {
        std::string mode;
        std::uint8_t phase;
        bool same;
        bool after;         // the after hook instead of the request hook
        std::string label;  // "" : goes on without a marker
    };
    // Labels end in the target group, so "g1" marks a participant and "g0" the coordinator itself.
    // The apply and publish modes both match phase 6 and differ only in the label. The rows with
    // an empty label each break one condition: wrong phase, wrong target, wrong hook or unknown
    // mode.
    const std::vector<Case> cases = {
        {"participant_commit", 2, false, false, "participant_commit:g1"},
        {"participant_commit", 2, true, false, ""},
        {"participant_commit", 1, false, false, ""},
        {"participant_prepare", 1, false, false, "participant_prepare:g1"},
        {"participant_stage", 5, false, false, "participant_stage:g1"},
        {"participant_apply", 6, false, false, "participant_apply:g1"},
        {"participant_publish", 6, false, false, "participant_publish:g1"},
        {"participant_publish", 6, true, false, ""},
        {"commit", 2, true, false, "commit:g0"},
        {"commit", 2, false, false, ""},
        {"after_commit", 2, true, true, "after_commit:g0"},
        {"after_commit", 2, true, false, ""},
        {"after_commit", 2, false, true, ""},
        {"after_apply", 6, true, true, "after_apply:g0"},
        {"participant_commit", 2, false, true, ""},
        {"", 2, false, false, ""},
        {"bogus", 1, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + "/" + std::to_string(c.phase) + (c.same ? "/same" : "") + (c.after ? "/after" : ""));
        // Each case needs its own directory and capture, because a marker or a set `held` left by
        // one case would decide the next.
        qm::testing::TempDir dir("murre-hooks");
        MurreProbeTxnHookCapture capture;
        capture.marker_dir = dir.path().string();
        capture.mode = c.mode;
        const auto request = Request(c.phase, c.same ? "g0" : "g1");
        const auto r = c.after ? MurreProbeTxnAfterPhaseHook(capture, request, {})
                               : MurreProbeTxnPhaseHook(capture, request);
        EXPECT_TRUE(r.ok) << r.error;  // no hold_txn_phase: it goes on at once
        EXPECT_FALSE(r.duplicate);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(read_file(dir / "txn_phase"), c.label.empty() ? "" : c.label + "\n");
        // The flag is set even though no hold file exists: writing the marker already uses up the
        // run's one hold.
        EXPECT_EQ(capture.held->load(), !c.label.empty());
    }
}

TEST(TxnHooks, HoldUntilReleasedOrTimedOut) {
    qm::testing::TempDir dir("murre-hold");
    // This must exist before the hook runs, since the hook goes on at once without it. It stays in
    // place for both blocks below.
    Touch(dir / "hold_txn_phase");
    {
        MurreProbeTxnHookCapture capture;
        capture.marker_dir = dir.path().string();
        capture.mode = "participant_commit";
        // The hook blocks its caller, so the release has to come from a second thread. The hook
        // polls every 25 ms and notices the file at its next look.
        std::thread harness([&] {
            std::this_thread::sleep_for(100ms);
            Touch(dir / "release_txn_phase");
        });
        const auto start = std::chrono::steady_clock::now();
        const auto r = MurreProbeTxnPhaseHook(capture, Request(2, "g1"));
        const auto waited = std::chrono::steady_clock::now() - start;
        harness.join();
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_GE(waited, 100ms);
        EXPECT_LT(waited, 1000ms);  // 125 ms on a quiet machine
        // One hold per run: later matching requests of either hook go on at once.
        std::filesystem::remove(dir / "release_txn_phase");
        // With the hold file still present and the release gone, a second hold would block and
        // write the marker again. The missing marker shows that the request passed without
        // holding.
        std::filesystem::remove(dir / "txn_phase");
        EXPECT_TRUE(MurreProbeTxnPhaseHook(capture, Request(2, "g2")).ok);
        EXPECT_FALSE(std::filesystem::exists(dir / "txn_phase"));
    }
    {
        auto slept = std::make_shared<std::chrono::milliseconds>(0);
        MurreProbeTxnHookCapture capture;
        capture.marker_dir = dir.path().string();
        capture.mode = "after_commit";
        // On this clock the full 30 s wait takes no real waiting. Nothing creates the release file
        // here, so the hook runs into its limit.
        capture.clock = FakeClock(slept);
        const auto r = MurreProbeTxnAfterPhaseHook(capture, Request(2, "g0"), {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "transaction phase hold timed out");
        // The hook sleeps in 25 ms steps and checks the limit before each one: 1200 steps make
        // exactly 30000 ms. The upper bound leaves room for one more step.
        EXPECT_GE(*slept, 30000ms);
        EXPECT_LE(*slept, 30025ms);
    }
}

TEST(TxnHooks, AbortAndUnwritableDirectory) {
    qm::testing::TempDir dir("murre-abort");
    MurreProbeTxnHookCapture capture;
    capture.marker_dir = dir.path().string();
    capture.mode = "abort_prepare";
    // There is no hold file in this directory, so the marker is written and the abort follows
    // without a wait.
    auto first = MurreProbeTxnPhaseHook(capture, Request(1, "g1"));
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, "injected abort at participant prepare");
    EXPECT_EQ(read_file(dir / "txn_phase"), "abort_prepare:g1\n");
    std::filesystem::remove(dir / "txn_phase");
    // The one hold is used up, so no new marker appears, but the abort still applies to each later
    // participant prepare.
    EXPECT_EQ(MurreProbeTxnPhaseHook(capture, Request(1, "g2")).error, "injected abort at participant prepare");
    EXPECT_FALSE(std::filesystem::exists(dir / "txn_phase"));
    EXPECT_TRUE(MurreProbeTxnPhaseHook(capture, Request(1, "g0")).ok);  // the coordinator's own prepare

    MurreProbeTxnHookCapture missing;
    // This subdirectory is not created, so the marker file cannot be opened.
    missing.marker_dir = (dir / "missing").string();
    missing.mode = "commit";
    const auto r = MurreProbeTxnPhaseHook(missing, Request(2, "g0"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "could not write transaction phase marker");
    EXPECT_TRUE(missing.held->load());
    // `held` was claimed before the failed write, so the same request now passes without trying
    // the marker again.
    EXPECT_TRUE(MurreProbeTxnPhaseHook(missing, Request(2, "g0")).ok);
}

}  // namespace
