/*
 * Drives the catalog group lifecycle coordinator from many threads and checks which callers share
 * an action, wait, time out or get refused. Callers hand `Run` a group, a generation, a flag and
 * an action, and get back a text, also on failure. The tests hold actions at a gate, poll the
 * metrics until the other callers have reached the wanted state, and then open the gate, so
 * results do not hang on thread timing. The numbers to keep in mind are four workers and 64
 * attempts in flight; many tests first fill the workers to force queueing.
 */
#include "extensions/murre/cluster/lifecycle_coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {
namespace lifecycle_test {

using Coordinator = MurreCatalogGroupLifecycleCoordinator;
using namespace std::chrono_literals;

// Holds actions until opened; counts who entered.
class Gate {
   public:
    // The entry is counted and announced before blocking, so `AwaitEntered` can see a caller that
    // is still held. Once the gate is open, later callers pass straight through.
    void Wait() {
        std::unique_lock lock(mutex_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Entries are never subtracted, so n is the total since the gate was made, not the number of
    // callers held right now.
    void AwaitEntered(int n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return entered_ >= n; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int entered_ = 0;
};

// The deadline is a fixed point in time counted from this call, so time spent in the queue uses it
// up as well.
Coordinator::Deadline In(std::chrono::milliseconds ms) {
    return Coordinator::Clock::now() + ms;
}

// Waits until the coordinator shows the condition (another caller is parked in `Run`).
template <class Pred>
void AwaitMetrics(const Coordinator& c, Pred pred) {
    // Polls for at least two seconds before giving up. The metrics are read afresh for the
    // assertion, so the condition has to last and not just flash by. A failed assertion returns
    // from this helper alone, and the calling test goes on.
    for (int i = 0; i < 2000 && !pred(c.Metrics()); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pred(c.Metrics()));
}

// The cases fill this by position, so the field order matters: {{"ok-4", "ok-5"}, 2, 0, 1, 0, 2}
// means two texts, 2 attempts, 0 joined, 1 superseded, 0 refusals and 2 action calls.
struct Expected {
    std::vector<std::string> texts;
    std::uint64_t attempts, joined, superseded, capacity_refusals;
    int action_calls;
};

struct Case {
    const char* name;
    // `calls` is raised by the actions a case wants counted. Actions that merely keep workers busy
    // leave it alone, so it can be lower than the number of attempts.
    std::function<std::vector<std::string>(Coordinator&, std::atomic<int>& calls)> run;
    Expected expected;
};

TEST(LifecycleCoordinator, JoinsSupersedesDeadlinesAndFailures) {
    const std::vector<Case> cases = {
        {"same pair joins one action",
         [](Coordinator& c, std::atomic<int>& calls) {
             Gate gate;
             auto first = std::async(std::launch::async, [&] {
                 return c.Run("cg", 1, true, [&] {
                     ++calls;
                     gate.Wait();
                     return std::string("ok");
                 });
             });
             // The first action must be running before the second caller starts, or the second
             // could become the one whose action runs.
             gate.AwaitEntered(1);
             auto second = std::async(std::launch::async, [&] {
                 return c.Run("cg", 1, true, [&] { return ++calls, std::string("second action"); });
             });
             // Opening the gate before the second caller has joined could let the first attempt
             // finish, and the second would then run its own action.
             AwaitMetrics(c, [](const auto& m) { return m.joined == 1; });
             gate.Open();
             return std::vector<std::string>{first.get(), second.get()};
         },
         {{"ok", "ok"}, 1, 1, 0, 0, 1}},
        {"other generation waits then runs its own",
         [](Coordinator& c, std::atomic<int>& calls) {
             Gate gate;
             auto first = std::async(std::launch::async, [&] {
                 return c.Run("cg", 4, true, [&] {
                     ++calls;
                     gate.Wait();
                     return std::string("ok-4");
                 });
             });
             gate.AwaitEntered(1);
             auto second = std::async(std::launch::async, [&] {
                 return c.Run("cg", 5, true, [&] { return ++calls, std::string("ok-5"); });
             });
             AwaitMetrics(c, [](const auto& m) { return m.superseded == 1; });
             // Generation 5 is already waiting, but its action must not start while generation 4
             // is still held.
             EXPECT_EQ(calls.load(), 1);
             gate.Open();
             return std::vector<std::string>{first.get(), second.get()};
         },
         {{"ok-4", "ok-5"}, 2, 0, 1, 0, 2}},
        {"deadline already passed queues nothing",
         [](Coordinator& c, std::atomic<int>& calls) {
             // The deadline lies 1 ms in the past, so the call returns the timeout text with no
             // attempt counted and no action run.
             return std::vector<std::string>{c.Run(
                 "cg", 1, true, [&] { return ++calls, std::string("ok"); }, Coordinator::Clock::now() - 1ms)};
         },
         {{"dynamic_group_lifecycle_timeout,cg"}, 0, 0, 0, 0, 0}},
        {"result after the deadline is a timeout for that caller",
         [](Coordinator& c, std::atomic<int>& calls) {
             return std::vector<std::string>{c.Run(
                 "cg", 1, true,
                 [&] {
                     ++calls;
                     // The action outlasts the 20 ms deadline by about 60 ms. It still counts as
                     // an attempt and a call, but its "ok" does not reach this caller.
                     std::this_thread::sleep_for(80ms);
                     return std::string("ok");
                 },
                 In(20ms))};
         },
         {{"dynamic_group_lifecycle_timeout,cg"}, 1, 0, 0, 0, 1}},
        {"queued item past its deadline never calls its action",
         [](Coordinator& c, std::atomic<int>& calls) {
             Gate gate;
             std::vector<std::future<std::string>> busy;
             // Four held actions take up all four workers, so the next item has to stay in the
             // queue.
             for (int i = 0; i < 4; ++i)
                 busy.push_back(std::async(std::launch::async, [&, i] {
                     return c.Run("busy" + std::to_string(i), 1, true, [&] { return gate.Wait(), std::string("ok"); });
                 }));
             gate.AwaitEntered(4);
             // This returns after 30 ms while its item is still queued. The item counts as the
             // fifth attempt although its action never runs.
             std::string late = c.Run(
                 "cg", 1, true, [&] { return ++calls, std::string("ok"); }, In(30ms));
             gate.Open();
             for (auto& f : busy) f.get();
             // The late item is taken now and completes without its action.
             AwaitMetrics(c, [](const auto& m) { return m.in_flight == 0; });
             return std::vector<std::string>{late};
         },
         {{"dynamic_group_lifecycle_timeout,cg"}, 5, 0, 0, 0, 0}},
        {"exceptions and empty results become failed texts",
         [](Coordinator& c, std::atomic<int>& calls) {
             std::vector<std::string> texts;
             // The comma operator counts the call and then yields the message, so the count is
             // raised before the throw.
             texts.push_back(c.Run("a", 1, true, [&]() -> std::string { throw std::runtime_error((++calls, "m")); }));
             // Throws the int 7, which carries no message, so the text ends in "unknown".
             texts.push_back(c.Run("b", 1, true, [&]() -> std::string { throw(++calls, 7); }));
             texts.push_back(c.Run("c", 1, true, [&] { return ++calls, std::string(); }));
             texts.push_back(c.Run("d", 1, true, [&]() -> std::string {
                 // The expected text holds the bare message, with no exception type or other
                 // wrapping around it.
                 throw InvalidInputException((++calls, "dynamic group residency read failed: no result"));
             }));
             return texts;
         },
         {{"dynamic_group_lifecycle_failed,a,m", "dynamic_group_lifecycle_failed,b,unknown",
           "dynamic_group_lifecycle_failed,c,worker_failed",
           "dynamic_group_lifecycle_failed,d,dynamic group residency read failed: no result"},
          4,
          0,
          0,
          0,
          4}},
        {"sixty-four in flight refuse a new group but join an old one",
         [](Coordinator& c, std::atomic<int>& calls) {
             Gate gate;
             std::vector<std::future<std::string>> held;
             for (int i = 0; i < 64; ++i)
                 held.push_back(std::async(std::launch::async, [&, i] {
                     return c.Run("g" + std::to_string(i), 1, true, [&] { return gate.Wait(), std::string("ok"); });
                 }));
             // In flight covers running and queued attempts together: 4 are held at the gate and
             // 60 wait behind them.
             AwaitMetrics(c, [](const auto& m) { return m.in_flight == 64; });
             // This refusal comes back while the gate is still shut, so a full coordinator answers
             // at once instead of waiting for room. It counts as a capacity refusal and not as an
             // attempt.
             std::vector<std::string> texts{c.Run("g64", 1, true, [&] { return ++calls, std::string("ok"); })};
             // Joining needs no new slot, so g63 is accepted even at the limit. The caller gets
             // the "ok" of the held action and its own "x" is never produced.
             auto joiner = std::async(std::launch::async,
                                      [&] { return c.Run("g63", 1, true, [&] { return ++calls, std::string("x"); }); });
             AwaitMetrics(c, [](const auto& m) { return m.joined == 1; });
             gate.Open();
             for (auto& f : held) f.get();
             texts.push_back(joiner.get());
             return texts;
         },
         {{"dynamic_group_lifecycle_busy,g64", "ok"}, 64, 1, 0, 1, 0}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets a fresh coordinator, so its counters start at zero and the expected
        // numbers are totals.
        Coordinator c;
        std::atomic<int> calls{0};
        EXPECT_EQ(tc.run(c, calls), tc.expected.texts);
        const auto m = c.Metrics();
        EXPECT_EQ(m.attempts, tc.expected.attempts);
        EXPECT_EQ(m.joined, tc.expected.joined);
        EXPECT_EQ(m.superseded, tc.expected.superseded);
        EXPECT_EQ(m.capacity_refusals, tc.expected.capacity_refusals);
        EXPECT_EQ(calls.load(), tc.expected.action_calls);
        EXPECT_EQ(m.worker_limit, 4u);
        EXPECT_EQ(m.queue_capacity, 64u);
    }
}

TEST(LifecycleCoordinator, StopCancelsQueuedFinishesRunningAndRefusesLater) {
    Coordinator c;
    Gate gate;
    std::vector<std::future<std::string>> running, queued;
    for (int i = 0; i < 4; ++i)
        running.push_back(std::async(std::launch::async, [&, i] {
            return c.Run("run" + std::to_string(i), 1, true, [&] { return gate.Wait(), std::string("ok"); });
        }));
    gate.AwaitEntered(4);
    std::atomic<int> queued_calls{0};
    for (int i = 0; i < 3; ++i)
        queued.push_back(std::async(std::launch::async, [&, i] {
            return c.Run("queued" + std::to_string(i), 1, true, [&] { return ++queued_calls, std::string("ok"); });
        }));
    // With all workers held, the three later attempts have to be seen in the queue before the
    // stop, or they could be refused as late arrivals instead of cancelled.
    AwaitMetrics(c, [](const auto& m) { return m.queued == 3 && m.active_workers == 4; });
    // Runs on its own thread because the gate is still shut: a stop that waits for running actions
    // would otherwise keep this thread from ever opening it.
    auto stopper = std::async(std::launch::async, [&] { c.Stop(); });
    // These results arrive before the gate opens, so cancelling queued work does not wait for the
    // running actions.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(queued[i].get(), "dynamic_group_lifecycle_stopped,queued" + std::to_string(i));
    gate.Open();
    stopper.get();
    for (auto& f : running) EXPECT_EQ(f.get(), "ok");
    EXPECT_EQ(queued_calls.load(), 0);
    // A second stop must return normally and change nothing.
    c.Stop();
    EXPECT_EQ(c.Run("later", 1, true, [] { return std::string("ok"); }), "dynamic_group_lifecycle_stopped,later");
    EXPECT_EQ(c.Metrics().in_flight, 0u);
}

// Workers that just finished watch for work for a moment before they sleep; a burst arriving
// then must still reach all four of them, whichever sees it first.
TEST(LifecycleCoordinator, BurstsAfterBackToBackAttemptsReachEveryWorker) {
    Coordinator c;
    for (int round = 0; round < 200; ++round) {
        // Eight attempts in a row keep the workers warm. The generation is new each time: round 2
        // uses 16 to 23.
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(c.Run("warm", round * 8 + i, true, [] { return std::string("ok"); }), "ok");
        std::atomic<int> inside{0};
        std::atomic<bool> release{false};
        std::vector<std::future<std::string>> burst;
        for (int i = 0; i < 4; ++i)
            burst.push_back(std::async(std::launch::async, [&, i] {
                return c.Run("b" + std::to_string(i), round, true, [&] {
                    ++inside;
                    // The limit keeps a stuck action from hanging the test. It is far longer than
                    // the 5 s wait below, so the release normally comes first.
                    const auto stop = Coordinator::Clock::now() + 30s;
                    while (!release && Coordinator::Clock::now() < stop) std::this_thread::sleep_for(100us);
                    return std::string(release ? "ok" : "never released");
                });
            }));
        const auto until = Coordinator::Clock::now() + 5s;
        while (inside < 4 && Coordinator::Clock::now() < until) std::this_thread::sleep_for(100us);
        // Must be read before the release. Afterwards a single worker could run the remaining
        // actions one by one and bring the count to 4 anyway.
        const int reached = inside.load();
        release = true;
        for (auto& f : burst) EXPECT_EQ(f.get(), "ok");
        ASSERT_EQ(reached, 4) << "round " << round;
    }
}

// Four outer attempts fill every worker; each evicts another group through `Run` and waits for
// it without a deadline.
TEST(LifecycleCoordinator, NestedAttemptsRunInlineAndSelfNestingIsBusy) {
    Coordinator c;
    Gate all_outer_running;
    std::vector<std::future<std::string>> outer;
    // Sized up front so that each action writes its own element and the threads need no lock.
    std::vector<std::string> self(4);
    for (int i = 0; i < 4; ++i)
        outer.push_back(std::async(std::launch::async, [&, i] {
            const std::string cg = "outer" + std::to_string(i);
            return c.Run(cg, 1, true, [&, i, cg] {
                // Holds each action until all four are inside, so no free worker is left to take
                // the nested attempts.
                all_outer_running.Wait();
                // The worker has to run this attempt itself. If it were queued, all four workers
                // would wait for work that none of them could pick up.
                std::string inner = c.Run("victim" + std::to_string(i), 2, false, [] { return std::string("ok"); });
                // The group's own attempt is still in flight here, so joining it would mean
                // waiting for itself. The call is refused as busy instead.
                self[i] = c.Run(cg, 1, true, [] { return std::string("ran itself"); });
                return inner;
            });
        }));
    all_outer_running.AwaitEntered(4);
    all_outer_running.Open();
    for (auto& f : outer) {
        // The time limit reports a deadlock as a failed check here, where a plain `get` would
        // block without a word.
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), "ok");
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(self[i], "dynamic_group_lifecycle_busy,outer" + std::to_string(i));
    // Four outer attempts plus four victims make 8; the refused self-nested calls are not counted.
    EXPECT_EQ(c.Metrics().attempts, 8u);
    EXPECT_EQ(c.Metrics().in_flight, 0u);
}

TEST(LifecycleCoordinator, NestedWaitsTakeQueuedWorkAndRefuseCycles) {
    Coordinator c;
    Gate workers_busy;
    std::atomic<int> shared_calls{0};
    // A queued attempt that every busy worker's action joins: a worker takes it itself.
    std::vector<std::future<std::string>> outer;
    for (int i = 0; i < 4; ++i)
        outer.push_back(std::async(std::launch::async, [&, i] {
            return c.Run("o" + std::to_string(i), 1, true, [&] {
                workers_busy.Wait();
                return c.Run("shared", 1, true, [&] { return ++shared_calls, std::string("ok"); });
            });
        }));
    workers_busy.AwaitEntered(4);
    auto outside = std::async(std::launch::async, [&] {
        return c.Run("shared", 1, true, [&] { return ++shared_calls, std::string("ok"); });
    });
    // The shared attempt has to be in the queue, with no worker free for it, before the busy
    // actions go on and ask for it.
    AwaitMetrics(c, [](const auto& m) { return m.queued == 1; });
    workers_busy.Open();
    for (auto& f : outer) {
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), "ok");
    }
    EXPECT_EQ(outside.get(), "ok");
    // No upper bound is checked, because how many of the five callers find the attempt still in
    // flight depends on timing.
    EXPECT_GE(shared_calls.load(), 1);

    // A's action waits for B, running on another worker, while B's action asks for A: refused
    // instead of hanging.
    Gate b_started, a_waiting;
    std::string b_inner;
    auto b = std::async(std::launch::async, [&] {
        return c.Run("B", 1, true, [&] {
            b_started.Wait();
            // Runs after the gate opens, when A is already waiting for B. Waiting for A here would
            // close the circle, although the generation differs from the one A is running.
            b_inner = c.Run("A", 2, true, [] { return std::string("ok"); });
            return std::string("ok");
        });
    });
    b_started.AwaitEntered(1);
    // The first half of this test has already produced joins, so the check below compares against
    // this value and not against zero.
    const auto joined_before = c.Metrics().joined;
    auto a = std::async(std::launch::async, [&] {
        return c.Run("A", 1, true, [&] { return c.Run("B", 1, true, [] { return std::string("not run"); }); });
    });
    // A must have joined B before B goes on, or there would be no cycle to refuse yet.
    AwaitMetrics(c, [&](const auto& m) { return m.joined == joined_before + 1; });
    b_started.Open();
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    // The "ok" is B's result passed through A; the nested "not run" action is not used.
    EXPECT_EQ(a.get(), "ok");
    EXPECT_EQ(b.get(), "ok");
    EXPECT_EQ(b_inner, "dynamic_group_lifecycle_busy,A");
}

TEST(LifecycleCoordinator, JoinProbeMarksAJoiningCaller) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qm_join_probe_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string marker = (dir / "m").string();
    // The probe is set through a free function, not on a coordinator, and has to be armed before
    // the second caller joins.
    EXPECT_EQ(MurreSetCatalogGroupLifecycleJoinProbeForTesting("cg", marker), "catalog_group=cg,join_probe=armed");
    Coordinator c;
    Gate gate;
    auto first = std::async(std::launch::async,
                            [&] { return c.Run("cg", 1, true, [&] { return gate.Wait(), std::string("ok"); }); });
    gate.AwaitEntered(1);
    auto second = std::async(std::launch::async, [&] { return c.Run("cg", 1, true, [] { return std::string("x"); }); });
    AwaitMetrics(c, [](const auto& m) { return m.joined == 1; });
    gate.Open();
    EXPECT_EQ(second.get(), "ok");
    first.get();
    // The probe appends ".entered" to the path it was given. The file is read after the joining
    // caller has returned, so the marker should be there by then.
    std::ifstream in(marker + ".entered", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "entered\n");
    // An empty path turns the probe off again. It was not set on `c`, so it would not simply end
    // with it.
    EXPECT_EQ(MurreSetCatalogGroupLifecycleJoinProbeForTesting("cg", ""), "catalog_group=cg,join_probe=off");
    std::filesystem::remove_all(dir);
}

}  // namespace lifecycle_test
}  // namespace duckdb
