// The group's timer scheduler and the node's snapshot executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "extensions/murre/runtime/adapter/task_scheduler.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"

namespace duckdb {
namespace {

using namespace std::chrono_literals;

struct Counted {
    std::atomic<int> runs{0};
    nuraft::ptr<nuraft::delayed_task> task;
    explicit Counted(std::int32_t type) : task(nuraft::cs_new<nuraft::timer_task>([this] { ++runs; }, type)) {}
};

TEST(TaskScheduler, StaleEntriesNeverRun) {
    MurreMultiRaftTaskScheduler s;
    Counted twice(nuraft::election_timer), cancelled(nuraft::election_timer), negative(nuraft::election_timer);
    s.schedule(twice.task, 20);
    s.schedule(twice.task, 60);  // the first entry is dropped when its deadline passes
    s.schedule(cancelled.task, 20);
    s.cancel(cancelled.task);
    s.schedule(negative.task, -5);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(twice.runs.load(), 0);
    EXPECT_EQ(negative.runs.load(), 1);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(twice.runs.load(), 1);
    EXPECT_EQ(cancelled.runs.load(), 0);
    s.Stop();
    Counted late(nuraft::election_timer);
    s.schedule(late.task, 0);
    EXPECT_TRUE(late.task->is_cancelled());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(late.runs.load(), 0);
}

TEST(TaskScheduler, HeartbeatPauseParksOnlyHeartbeats) {
    MurreMultiRaftTaskScheduler s;
    s.SetHeartbeatPause(true);
    EXPECT_TRUE(s.HeartbeatPaused());
    Counted heartbeat(nuraft::heartbeat_timer), election(nuraft::election_timer), dropped(nuraft::heartbeat_timer);
    s.schedule(heartbeat.task, 0);
    s.schedule(election.task, 0);
    s.schedule(dropped.task, 0);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(election.runs.load(), 1);
    EXPECT_EQ(heartbeat.runs.load(), 0);
    s.cancel(dropped.task);
    s.SetHeartbeatPause(false);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(heartbeat.runs.load(), 1);
    EXPECT_EQ(dropped.runs.load(), 0);
    // Expediting makes a far heartbeat due now.
    Counted far(nuraft::heartbeat_timer);
    s.schedule(far.task, 10000);
    s.ExpediteHeartbeats();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(far.runs.load(), 1);
}

TEST(SnapshotExecutor, BoundedQueueDropsAtStopAndSurvivesThrowingWork) {
    MurreMultiRaftSnapshotExecutor e(1);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0}, dropped{0};
    ASSERT_TRUE(e.Submit(
        [&] {
            while (!release.load()) std::this_thread::sleep_for(1ms);
            ++ran;
        },
        [&] { ++dropped; }));
    while (e.Counters().active == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(e.Submit([&] { ++ran; }, [&] { ++dropped; }));
    EXPECT_FALSE(e.Submit([&] { ++ran; }, [&] { ++dropped; }));
    EXPECT_FALSE(e.Submit({}, [&] { ++dropped; }));
    auto c = e.Counters();
    EXPECT_EQ(c.queued, 1u);
    EXPECT_EQ(c.peak_queued, 1u);
    EXPECT_EQ(c.rejected, 1u);
    EXPECT_EQ(c.submitted, 2u);
    std::thread stopper([&] { e.Stop(); });
    std::this_thread::sleep_for(20ms);
    release.store(true);
    stopper.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_FALSE(e.Submit([&] { ++ran; }, {}));
    EXPECT_EQ(e.Counters().rejected, 2u);

    MurreMultiRaftSnapshotExecutor f(1);
    ASSERT_TRUE(f.Submit([] { throw 7; }, {}));
    while (f.Counters().active != 0 || f.Counters().queued != 0) std::this_thread::sleep_for(1ms);
    std::atomic<int> next{0};
    ASSERT_TRUE(f.Submit([&] { ++next; }, {}));
    for (int i = 0; i < 1000 && next.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    f.Stop();
    EXPECT_EQ(next.load(), 1);
    EXPECT_EQ(f.Counters().active, 0u);
}

}  // namespace
}  // namespace duckdb
