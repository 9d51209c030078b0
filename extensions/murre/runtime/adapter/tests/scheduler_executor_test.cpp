// The group's timer scheduler and the node's snapshot executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "extensions/murre/runtime/adapter/task_scheduler.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"

namespace duckdb {
namespace {

using namespace std::chrono_literals;

// A task that counts its runs and notes when it last ran.
struct Counted {
    std::atomic<int> runs{0};
    std::atomic<std::int64_t> ran_at_ns{0};
    nuraft::ptr<nuraft::delayed_task> task;
    explicit Counted(std::int32_t type)
        : task(nuraft::cs_new<nuraft::timer_task>(
              [this] {
                  ran_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
                  ++runs;
              },
              type)) {}
};

// Until `done` holds, at most 10 s: far past any deadline these tests set, so only a task that
// never runs reaches it.
bool Within10s(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The scheduler runs its due entries one at a time, earliest deadline first, in the order they
// were queued: once a task queued last with the latest deadline has run, every entry due no
// later was run or dropped.
void RunsAfterEverythingDue(MurreMultiRaftTaskScheduler& s, std::int32_t milliseconds) {
    Counted last(nuraft::election_timer);
    s.schedule(last.task, milliseconds);
    ASSERT_TRUE(Within10s([&] { return last.runs.load() == 1; })) << "the sentinel task never ran";
}

TEST(TaskScheduler, StaleEntriesNeverRun) {
    MurreMultiRaftTaskScheduler s;
    Counted twice(nuraft::election_timer), cancelled(nuraft::election_timer), negative(nuraft::election_timer);
    const auto scheduled = std::chrono::steady_clock::now().time_since_epoch().count();
    s.schedule(twice.task, 20);
    s.schedule(twice.task, 60);  // the first entry is dropped when its deadline passes
    s.schedule(cancelled.task, 20);
    s.cancel(cancelled.task);
    s.schedule(negative.task, -5);
    RunsAfterEverythingDue(s, 60);
    EXPECT_EQ(negative.runs.load(), 1);
    EXPECT_EQ(twice.runs.load(), 1);
    // From its later entry: never before its 60 ms.
    EXPECT_GE(twice.ran_at_ns.load() - scheduled, std::chrono::nanoseconds(60ms).count());
    EXPECT_EQ(cancelled.runs.load(), 0);
    s.Stop();
    Counted late(nuraft::election_timer);
    s.schedule(late.task, 0);
    EXPECT_TRUE(late.task->is_cancelled());
    s.Join();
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
    RunsAfterEverythingDue(s, 0);
    EXPECT_EQ(election.runs.load(), 1);
    EXPECT_EQ(heartbeat.runs.load(), 0);
    s.cancel(dropped.task);
    s.SetHeartbeatPause(false);
    RunsAfterEverythingDue(s, 0);
    EXPECT_EQ(heartbeat.runs.load(), 1);
    EXPECT_EQ(dropped.runs.load(), 0);
    // Expediting makes a far heartbeat due now: it runs before a task due in 10 s.
    Counted far(nuraft::heartbeat_timer), later(nuraft::election_timer);
    s.schedule(far.task, 100000);
    s.schedule(later.task, 10000);
    s.ExpediteHeartbeats();
    EXPECT_TRUE(Within10s([&] { return far.runs.load() == 1; })) << "the expedited heartbeat never ran";
    EXPECT_EQ(later.runs.load(), 0);
    s.Stop();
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
    ASSERT_TRUE(Within10s([&] { return e.Counters().active == 1; })) << "the first task never became active";
    EXPECT_TRUE(e.Submit([&] { ++ran; }, [&] { ++dropped; }));
    EXPECT_FALSE(e.Submit([&] { ++ran; }, [&] { ++dropped; }));
    EXPECT_FALSE(e.Submit({}, [&] { ++dropped; }));
    auto c = e.Counters();
    EXPECT_EQ(c.queued, 1u);
    EXPECT_EQ(c.peak_queued, 1u);
    EXPECT_EQ(c.rejected, 1u);
    EXPECT_EQ(c.submitted, 2u);
    std::thread stopper([&] { e.Stop(); });
    // The stop drops the waiting task before it waits for the running one.
    EXPECT_TRUE(Within10s([&] { return dropped.load() == 1; })) << "the stop dropped no task";
    release.store(true);
    stopper.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_FALSE(e.Submit([&] { ++ran; }, {}));
    EXPECT_EQ(e.Counters().rejected, 2u);

    MurreMultiRaftSnapshotExecutor f(1);
    ASSERT_TRUE(f.Submit([] { throw 7; }, {}));
    ASSERT_TRUE(Within10s([&] { return f.Counters().active == 0 && f.Counters().queued == 0; }))
        << "the throwing task never ended";
    std::atomic<int> next{0};
    ASSERT_TRUE(f.Submit([&] { ++next; }, {}));
    EXPECT_TRUE(Within10s([&] { return next.load() == 1; })) << "no task ran after the throwing one";
    f.Stop();
    EXPECT_EQ(next.load(), 1);
    EXPECT_EQ(f.Counters().active, 0u);
}

}  // namespace
}  // namespace duckdb
