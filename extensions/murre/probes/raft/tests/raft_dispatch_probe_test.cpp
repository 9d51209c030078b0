// The completion dispatch probe: back-to-back runs, a run while other threads reserve and drain
// lanes of their own, and a failing run that leaves no callback on its state.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"
#include "extensions/murre/probes/transport/raft_completion_dispatch_probe.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"

namespace raft_probe_test {
namespace {

const std::string kOk =
    "ok,victim_overflow_retryable,sibling_progress,control_progress,control_group_isolation,drained";

TEST(raft_dispatch_probe, AFailingRunDrainsItsLanesBeforeItRaises) {
    // The sibling lanes of the next runs are full, so step 8 refuses while the victim lane holds
    // its blocked callback and 63 fillers.
    std::vector<duckdb::MurreRaftCompletionHandle> full;
    for (int run = 1; run <= 3; run++) {
        while (auto h = duckdb::MurreReserveRaftCompletion("completion-probe-sibling-" + std::to_string(run), true)) {
            full.push_back(h);
        }
    }
    auto& dispatcher = duckdb::MurreRaftCompletionDispatcherInstance();
    EXPECT_EQ(ErrorOf([] { duckdb::ProbeMurreRaftCompletionDispatch(); }),
              "completion dispatch probe could not reserve independent lanes");
    for (int run = 1; run <= 3; run++) {
        // Drained already when the error arrived: no wait needed.
        EXPECT_TRUE(dispatcher.WaitForLaneDrain("completion-probe-victim-" + std::to_string(run), true, 0)) << run;
        EXPECT_TRUE(dispatcher.WaitForLaneDrain("completion-probe-control-" + std::to_string(run), false, 0)) << run;
    }
    for (auto& h : full) duckdb::MurreAbandonRaftCompletionReservation(h);
    full.clear();
    EXPECT_EQ(duckdb::ProbeMurreRaftCompletionDispatch(), kOk);
    EXPECT_EQ(duckdb::ProbeMurreRaftCompletionDispatch(), kOk);
}

TEST(raft_dispatch_probe, PassesWhileOtherThreadsReserveAndDrainLanes) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> traffic;
    for (int t = 0; t < 2; t++) {
        traffic.emplace_back([&stop, t] {
            std::mt19937 random(t + 1);
            while (!stop.load()) {
                const bool data = random() % 2 == 0;
                const auto key = "raft-probe-traffic-" + std::to_string(t) + "-" + std::to_string(random() % 8);
                auto h = duckdb::MurreReserveRaftCompletion(key, data);
                if (!h) continue;
                if (random() % 4 == 0) {
                    duckdb::MurreAbandonRaftCompletionReservation(h);
                } else {
                    std::function<void()> work = [] {};
                    duckdb::MurreDispatchReservedRaftCompletion(h, work);
                }
                // Each lane drains before its next reservation: the traffic never overflows, which
                // the probe's process-wide overflow count would see.
                h.reset();
                duckdb::MurreRaftCompletionDispatcherInstance().WaitForLaneDrain(key, data, 5000);
            }
        });
    }
    std::vector<std::string> answers;
    for (int i = 0; i < 3; i++) {
        std::string answer;
        auto error = ErrorOf([&] { answer = duckdb::ProbeMurreRaftCompletionDispatch(); });
        answers.push_back(error.empty() ? answer : error);
    }
    stop = true;
    for (auto& t : traffic) t.join();
    for (auto& answer : answers) EXPECT_EQ(answer, kOk);
}

}  // namespace
}  // namespace raft_probe_test
