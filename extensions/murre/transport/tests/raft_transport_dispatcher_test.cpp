/*
 * Tests the dispatcher that runs completions on worker threads. A sender first reserves a place in
 * a lane, named by a key and a class, and then hands over a callable against that handle; the
 * workers of the class serve the ready lanes in turn, one completion of a lane at a time. Places
 * come back when a completion has run, or when a handle is dropped or abandoned. Dispatcher and
 * counters are shared by the whole process, so each test that reserves ends by waiting until
 * nothing is left. Gates hold workers back to set up a known state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duckdb/common/error_data.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"

using namespace duckdb;

namespace {

MurreRaftCompletionDispatcher& dispatcher() {
    return MurreRaftCompletionDispatcherInstance();
}

MurreRaftTransportCounters& counters() {
    return GetMurreRaftTransportCounters();
}

// Polls for up to five seconds.
bool eventually(const std::function<bool()>& condition) {
    // 500 rounds of 10 ms. The check after the loop catches a condition that came true during the
    // last pause.
    for (int i = 0; i < 500; i++) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Taking the callable by value gives the inner call a named object to work on, so callers can pass
// a temporary lambda.
void dispatch(const MurreRaftCompletionHandle& handle, std::function<void()> completion) {
    MurreDispatchReservedRaftCompletion(handle, completion);
}

// A completion that holds its worker until opened.
struct Gate {
    std::promise<void> opened;
    // Initialised from the promise above, so the two members must keep this order.
    std::shared_future<void> wait = opened.get_future().share();
    // Set by the worker and read by the test: once true, the completion is running and its worker
    // is held.
    std::atomic<bool> entered{false};

    // The callable keeps a pointer to the gate, so the gate must stay in place until the
    // completion has returned, not merely until it was opened.
    std::function<void()> Hold() {
        return [this] {
            entered = true;
            wait.wait();
        };
    }
    // May be called once only; a second set_value on the same promise throws.
    void Open() { opened.set_value(); }
};

// Polls, because a worker gives its place back only after the completion has returned. All four
// counters must be zero in the same look. What one test leaves behind would spoil the exact counts
// of the next.
void expect_idle() {
    EXPECT_TRUE(eventually([] {
        return counters().completion_queue_depth.load() == 0 && counters().completion_active_lanes.load() == 0 &&
               counters().completion_reservations_current.load() == 0 && counters().completion_lane_count.load() == 0;
    })) << "depth "
        << counters().completion_queue_depth.load() << " active " << counters().completion_active_lanes.load()
        << " reservations " << counters().completion_reservations_current.load() << " lanes "
        << counters().completion_lane_count.load();
}

}  // namespace

TEST(RaftCompletionDispatcher, DataWorkersFollowTheHardware) {
    // The values fit hardware / 2 - 2, kept between 2 and 6: 12 gives 4, while 64 stops at 6. The
    // 0 matters because hardware_concurrency returns it when the number is unknown.
    const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {8, 2}, {10, 3}, {12, 4}, {16, 6}, {64, 6}};
    for (auto [hardware, workers] : cases) {
        EXPECT_EQ(MurreRaftCompletionDataWorkers(hardware), workers) << hardware;
    }
    EXPECT_EQ(dispatcher().LiveWorkers(false), kMurreRaftCompletionControlWorkers);
    EXPECT_EQ(dispatcher().LiveWorkers(true), MurreRaftCompletionDataWorkers(std::thread::hardware_concurrency()));
}

TEST(RaftCompletionDispatcher, LaneAndGlobalBoundsRefuseAndDroppedHandlesGiveRoomBack) {
    uint64_t lane_rejections = counters().completion_lane_overflow_rejections.load();
    uint64_t global_rejections = counters().completion_global_overflow_rejections.load();
    {
        std::vector<MurreRaftCompletionHandle> held;
        // 64 places are the bound of one lane.
        for (int i = 0; i < 64; i++) {
            held.push_back(MurreReserveRaftCompletion("full", true));
            ASSERT_TRUE(held.back());
        }
        // A refusal is an empty handle, not an exception.
        EXPECT_FALSE(MurreReserveRaftCompletion("full", true));
        EXPECT_EQ(counters().completion_lane_overflow_rejections.load(), lane_rejections + 1);
        // Room a full lane gets back, by abandonment or by a completion that ran, is granted again.
        MurreAbandonRaftCompletionReservation(held.back());
        held.back() = MurreReserveRaftCompletion("full", true);
        ASSERT_TRUE(held.back());
        EXPECT_FALSE(MurreReserveRaftCompletion("full", true));
        std::promise<void> ran;
        dispatch(held.back(), [&] { ran.set_value(); });
        ran.get_future().wait();
        // The promise is set inside the completion, before the worker has given the place back, so
        // the first tries may still be refused. Each such try adds a rejection, which is why the
        // next check asks for at least two.
        EXPECT_TRUE(eventually([&] { return (held.back() = MurreReserveRaftCompletion("full", true)) != nullptr; }));
        EXPECT_GE(counters().completion_lane_overflow_rejections.load(), lane_rejections + 2);
        // The handle is a temporary, so this lane is gone again at the end of the line and does
        // not enter the lane count below.
        EXPECT_TRUE(MurreReserveRaftCompletion("other", true));
        // The same key in the other class is a lane of its own.
        auto control = MurreReserveRaftCompletion("full", false);
        EXPECT_TRUE(control);
        EXPECT_EQ(counters().completion_lane_count.load(), 2u);
        EXPECT_GE(counters().completion_lane_max_depth.load(), 64u);
    }
    expect_idle();

    {
        // 7,680 data reservations fill the data share; control keeps its 512 places.
        std::vector<MurreRaftCompletionHandle> held;
        // 7680 places are 120 lanes of 64. Dividing by 64 fills each lane exactly, so no lane
        // bound gets in the way and only the share of the class can refuse the next one.
        for (int i = 0; i < 7680; i++) {
            held.push_back(MurreReserveRaftCompletion("d" + std::to_string(i / 64), true));
            ASSERT_TRUE(held.back()) << i;
        }
        EXPECT_FALSE(MurreReserveRaftCompletion("fresh-data", true));
        EXPECT_EQ(counters().completion_global_overflow_rejections.load(), global_rejections + 1);
        // With a time-out of 0 this is a plain look: true means that the lane does not exist.
        EXPECT_TRUE(dispatcher().WaitForLaneDrain("fresh-data", true, 0)) << "a refused reserve made a lane";
        // Eight full control lanes bring the total to 7680 + 512 = 8192.
        for (int i = 0; i < 512; i++) {
            held.push_back(MurreReserveRaftCompletion("c" + std::to_string(i / 64), false));
            ASSERT_TRUE(held.back()) << i;
        }
        EXPECT_FALSE(MurreReserveRaftCompletion("fresh-control", false));
        EXPECT_EQ(counters().completion_global_overflow_rejections.load(), global_rejections + 2);
        EXPECT_EQ(counters().completion_reservations_current.load(), 8192u);
        // Abandoned room is free at once.
        MurreAbandonRaftCompletionReservation(held.back());
        MurreAbandonRaftCompletionReservation(held.back());  // no longer live: nothing happens
        EXPECT_TRUE(MurreReserveRaftCompletion("fresh-control", false));
    }
    expect_idle();
}

// Reserves race without the dispatcher mutex; the bounds must still hold to the place.
TEST(RaftCompletionDispatcher, RacingReservesGetExactlyTheBoundsRoom) {
    struct Case {
        const char* name;
        int lanes_per_thread;  // 0: every thread on one shared lane
        bool data_class;
        size_t granted;
    };
    // Data first fills its share, then control the rest of the total, both while held.
    const Case cases[] = {{"one lane", 0, true, 64}, {"data share", 20, true, 7680}, {"total", 20, false, 512}};
    // With 20 lanes each, the threads ask for up to 8 * 20 * 64 = 10240 places, more than either
    // bound allows. In the last case the 7680 data places are still held, so 512 remain.
    constexpr int kThreads = 8;
    std::vector<MurreRaftCompletionHandle> kept;
    for (const auto& c : cases) {
        // One vector for each thread, so they need no lock.
        std::vector<std::vector<MurreRaftCompletionHandle>> held(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                int lanes = std::max(c.lanes_per_thread, 1);
                // Nothing is given back meanwhile, so a refusal means that lane or the bound is full.
                for (int l = 0; l < lanes; l++) {
                    // No two threads share a lane here: with 20 lanes thread 1 uses race-20 to
                    // race-39.
                    std::string key = c.lanes_per_thread == 0 ? "race" : "race-" + std::to_string(t * lanes + l);
                    // Takes places until the first refusal, which comes as an empty handle and
                    // ends the loop.
                    while (auto handle = MurreReserveRaftCompletion(key, c.data_class)) {
                        held[t].push_back(std::move(handle));
                    }
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        size_t granted = 0;
        for (auto& h : held) {
            granted += h.size();
        }
        EXPECT_EQ(granted, c.granted) << c.name;
        if (c.lanes_per_thread == 0) {
            continue;  // released here: the next cases need the whole data share
        }
        for (auto& h : held) {
            // The copies keep the reservations alive when the originals go at the end of this
            // round.
            kept.insert(kept.end(), h.begin(), h.end());
        }
    }
    EXPECT_EQ(counters().completion_reservations_current.load(), 8192u);
    kept.clear();
    expect_idle();
}

TEST(RaftCompletionDispatcher, EachCompletionRunsOnceAndBadHandOversAreRefused) {
    std::atomic<int> runs{0};
    auto handle = MurreReserveRaftCompletion("once", true);
    ASSERT_TRUE(handle);
    dispatch(handle, [&] { runs++; });
    // Adds 100 so that a wrong run of this callable can be told from a second run of the first.
    std::function<void()> second = [&] { runs += 100; };
    try {
        MurreDispatchReservedRaftCompletion(handle, second);
        ADD_FAILURE() << "a duplicate dispatch was accepted";
    } catch (const std::exception& e) {
        ErrorData error(e);
        EXPECT_EQ(error.Type(), ExceptionType::IO);
        EXPECT_EQ(error.RawMessage(), "Raft completion dispatch received an invalid or duplicate reservation");
    }
    EXPECT_TRUE(second) << "the refused callable must stay with the caller";
    // The refusal is also kept as the last failure, not only thrown.
    EXPECT_EQ(MurreRaftTransportLastFailure(), "Raft completion dispatch received an invalid or duplicate reservation");
    std::function<void()> orphan = [] {};
    EXPECT_THROW(MurreDispatchReservedRaftCompletion(nullptr, orphan), std::exception);

    // An empty callable gives the room back and runs nothing.
    auto empty = MurreReserveRaftCompletion("empty", false);
    std::function<void()> nothing;
    MurreDispatchReservedRaftCompletion(empty, nothing);
    // No waiting is needed: the place came back within the call itself.
    EXPECT_TRUE(dispatcher().WaitForLaneDrain("empty", false, 0));
    ASSERT_TRUE(dispatcher().WaitForLaneDrain("once", true, 5000));
    EXPECT_EQ(runs.load(), 1);
    // Both handles are still in scope, so their places came back through the hand-over and not
    // through their destruction.
    expect_idle();
}

TEST(RaftCompletionDispatcher, LanesTakeTurnsAndKeepTheirOrder) {
    // Both control workers held, then one let go: it serves the ready lanes in rotation.
    Gate first, second;
    auto h1 = MurreReserveRaftCompletion("hold-1", false);
    auto h2 = MurreReserveRaftCompletion("hold-2", false);
    dispatch(h1, first.Hold());
    dispatch(h2, second.Hold());
    // Both workers must be held before anything is queued, or one of them would start early and
    // spoil the order.
    ASSERT_TRUE(eventually([&] { return first.entered && second.entered; }));

    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](std::string name) {
        // The name is copied because the parameter is gone when the returned callable runs; the
        // mutex and the list are used by reference.
        return [&, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        };
    };
    std::vector<MurreRaftCompletionHandle> handles;
    for (const char* lane : {"A", "A", "A", "B", "B", "C"}) {
        handles.push_back(MurreReserveRaftCompletion(lane, false));
    }
    const char* names[] = {"A1", "A2", "A3", "B1", "B2", "C1"};
    for (size_t i = 0; i < handles.size(); i++) {
        dispatch(handles[i], record(names[i]));
    }
    // The two completions being held are running and no longer count as queued.
    EXPECT_EQ(counters().completion_control_queue_depth.load(), 6u);
    first.Open();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 6;
    }));
    // One worker alone serves the lanes, so the order is fixed. After A1 lane A goes behind B and
    // C, and the second round gives A2 and B2 before A3 is left.
    EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "A3"}));
    second.Open();
    expect_idle();
}

TEST(RaftCompletionDispatcher, ALongCompletionHoldsOnlyItsOwnLane) {
    Gate slow;
    std::atomic<bool> behind{false}, other_data{false}, control{false};
    auto s1 = MurreReserveRaftCompletion("slow", true);
    auto s2 = MurreReserveRaftCompletion("slow", true);
    dispatch(s1, slow.Hold());
    ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
    // Waits behind the held completion, since a lane never runs two at a time.
    dispatch(s2, [&] { behind = true; });
    dispatch(MurreReserveRaftCompletion("fast", true), [&] { other_data = true; });
    dispatch(MurreReserveRaftCompletion("fast", false), [&] { control = true; });
    EXPECT_TRUE(eventually([&] { return other_data && control; }));
    // The lane has one completion running and one waiting, so 50 ms must pass without a drain.
    EXPECT_FALSE(dispatcher().WaitForLaneDrain("slow", true, 50));
    EXPECT_FALSE(behind.load());
    slow.Open();
    // A drained lane has run everything handed to it, so the flag can be checked without polling.
    EXPECT_TRUE(dispatcher().WaitForLaneDrain("slow", true, 5000));
    EXPECT_TRUE(behind.load());
    expect_idle();
}

// The last free worker still serves every other lane, however the held ones were taken up.
TEST(RaftCompletionDispatcher, EveryWorkerButOneHeldStillServesTheOtherLanes) {
    unsigned workers = dispatcher().LiveWorkers(true);
    ASSERT_GE(workers, 2u);
    std::vector<std::unique_ptr<Gate>> gates;
    // Written as w + 1 so that the unsigned number cannot wrap below zero. With six workers five
    // are held and one stays free.
    for (unsigned w = 0; w + 1 < workers; w++) {
        gates.push_back(std::make_unique<Gate>());
        // The handle is a temporary; once handed over, the completion keeps its place without it.
        dispatch(MurreReserveRaftCompletion("held-" + std::to_string(w), true), gates.back()->Hold());
        // Waiting for each gate in turn makes sure that it holds a worker of its own before the
        // next one is sent.
        ASSERT_TRUE(eventually([&] { return gates.back()->entered.load(); })) << w;
    }
    std::atomic<int> ran{0};
    for (int round = 0; round < 3; round++) {
        for (int lane = 0; lane < 40; lane++) {
            dispatch(MurreReserveRaftCompletion("free-" + std::to_string(lane), true), [&] { ran++; });
        }
        // The count runs on over the rounds: 40, 80, 120.
        EXPECT_TRUE(eventually([&] { return ran.load() == 40 * (round + 1); })) << round << ": " << ran.load();
        // Long enough for every spare worker to have gone to sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& gate : gates) {
        gate->Open();
    }
    // A gate outlives the completion that waits on it.
    for (unsigned w = 0; w < gates.size(); w++) {
        EXPECT_TRUE(dispatcher().WaitForLaneDrain("held-" + std::to_string(w), true, 5000)) << w;
    }
    expect_idle();
}

// A worker takes several ready lanes at once when many wait; those taken with a long completion
// must not wait for it while another worker is free.
TEST(RaftCompletionDispatcher, LanesTakenWithALongCompletionRunElsewhere) {
    unsigned workers = dispatcher().LiveWorkers(true);
    ASSERT_GE(workers, 2u);
    std::vector<std::unique_ptr<Gate>> gates;
    for (unsigned w = 0; w < workers; w++) {
        gates.push_back(std::make_unique<Gate>());
        dispatch(MurreReserveRaftCompletion("busy-" + std::to_string(w), true), gates.back()->Hold());
        ASSERT_TRUE(eventually([&] { return gates.back()->entered.load(); })) << w;
    }
    // Queued while every worker is held: the first worker let go takes the long one with others.
    Gate slow;
    // Handed over before the short ones, so that its lane is first in the queue when a worker
    // comes free.
    dispatch(MurreReserveRaftCompletion("long", true), slow.Hold());
    std::atomic<int> ran{0};
    constexpr int kShort = 39;
    for (int lane = 0; lane < kShort; lane++) {
        dispatch(MurreReserveRaftCompletion("short-" + std::to_string(lane), true), [&] { ran++; });
    }
    gates[0]->Open();
    ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
    // The first worker is now stuck in the long completion. This second one must run all 39 short
    // ones, including any that the first had already taken with it.
    gates[1]->Open();
    EXPECT_TRUE(eventually([&] { return ran.load() == kShort; })) << ran.load();
    slow.Open();
    // Starts at 2 because the first two gates are open already, and opening one twice throws.
    for (unsigned w = 2; w < workers; w++) {
        gates[w]->Open();
    }
    // The gate is a local object, so its completion must have finished before the test returns.
    EXPECT_TRUE(dispatcher().WaitForLaneDrain("long", true, 5000));
    for (unsigned w = 0; w < workers; w++) {
        EXPECT_TRUE(dispatcher().WaitForLaneDrain("busy-" + std::to_string(w), true, 5000)) << w;
    }
    expect_idle();
}

TEST(RaftCompletionDispatcher, AThrowingCompletionLeavesItsLaneWorking) {
    struct Case {
        std::function<void()> completion;
        const char* failure;
    };
    // Two kinds of throw: a standard exception, whose text is passed on, and a plain int, which
    // has none to give.
    const Case cases[] = {
        {[] { throw std::runtime_error("handler broke"); },
         "Raft-over-Murre completion callback failed: handler broke"},
        {[] { throw 7; }, "Raft-over-Murre completion callback failed: unknown exception"},
    };
    for (const auto& c : cases) {
        std::atomic<bool> after{false};
        dispatch(MurreReserveRaftCompletion("throws", true), c.completion);
        // In the same lane and behind the one that throws: it runs only if the worker survives and
        // the lane is still served.
        dispatch(MurreReserveRaftCompletion("throws", true), [&] { after = true; });
        ASSERT_TRUE(dispatcher().WaitForLaneDrain("throws", true, 5000));
        EXPECT_TRUE(after.load());
        // The success that followed does not clear the recorded failure.
        EXPECT_EQ(MurreRaftTransportLastFailure(), c.failure);
    }
    expect_idle();
}

TEST(RaftCompletionDispatcher, DrainWaitsEndWithTheLastLaneOfTheKey) {
    EXPECT_TRUE(dispatcher().WaitForLaneDrain("never-reserved", false, 0));
    // Without such a lane the wait ends at once, whatever the time-out, even the largest one.
    EXPECT_TRUE(dispatcher().WaitForLaneDrain("never-reserved", true, UINT64_MAX));

    auto data = MurreReserveRaftCompletion("drain", true);
    auto control = MurreReserveRaftCompletion("drain", false);
    EXPECT_FALSE(dispatcher().WaitForLaneDrain("drain", true, 20));
    std::atomic<bool> drained{false};
    std::thread waiter([&] {
        // Takes the key without a class, so it must wait for the data lane and the control lane
        // both.
        dispatcher().WaitForKeyDrained("drain");
        drained = true;
    });
    data.reset();
    // Gives the waiter time to return too early, which is what the next check looks for.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(drained.load()) << "the control lane of the key is still held";
    // The waiter uses local variables by reference and must be joined; this empties the last lane
    // so that the join can return.
    dispatch(control, [] {});
    control.reset();
    waiter.join();
    EXPECT_TRUE(drained.load());
    expect_idle();
}

TEST(RaftCompletionDispatcher, AFailedHandOverReachesItsHandlerOnTheFallbackThread) {
    auto handle = MurreReserveRaftCompletion("fallback", false);
    std::promise<std::pair<std::string, std::thread::id>> failed;
    std::atomic<int> runs{0};
    MurreDispatchRaftCompletionOrFallback(
        handle, [&] { runs++; }, [](const std::string&) { ADD_FAILURE() << "a live reservation failed"; });
    // The same handle a second time. The first hand-over has used it up, so this one is refused
    // and its handler is called instead of its callable.
    MurreDispatchRaftCompletionOrFallback(
        handle, [&] { runs += 100; },
        [&](const std::string& text) {
            // The thread id is taken inside the handler, to show that it does not run on the
            // caller's thread.
            failed.set_value({text, std::this_thread::get_id()});
        });
    auto result = failed.get_future();
    // Waits with a limit before get, which would otherwise block for good if the handler never
    // came.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [text, thread] = result.get();
    EXPECT_EQ(text, "Raft completion dispatch received an invalid or duplicate reservation");
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_TRUE(dispatcher().WaitForLaneDrain("fallback", false, 5000));
    EXPECT_EQ(runs.load(), 1);
    expect_idle();
}

TEST(RaftCompletionDispatcher, AFailedWorkerIsReplacedAndQueuedWorkStillRuns) {
    for (bool data_class : {false, true}) {
        unsigned workers = dispatcher().LiveWorkers(data_class);
        // More failures than the class has workers: without replacements nothing would run.
        for (unsigned i = 0; i <= workers; i++) {
            // The loop bound is inclusive, so there is one failure more than there are workers:
            // seven for six.
            dispatcher().InjectWorkerFailureForTesting(data_class);
        }
        std::promise<void> ran;
        dispatch(MurreReserveRaftCompletion("replaced", data_class), [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << data_class;
        EXPECT_EQ(MurreRaftTransportLastFailure(), "Raft completion worker failed: injected worker failure");
        // The replacement is started on its own time, so the number of workers is polled until it
        // is back.
        EXPECT_TRUE(eventually([&] { return dispatcher().LiveWorkers(data_class) == workers; }));
    }
    expect_idle();
}

TEST(RaftCompletionDispatcher, ManySendersOnSixtyFourLanesRunEveryCompletionOnce) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    constexpr int kLanes = 64;
    // Sized once and never grown, since atomics cannot be moved. All start at 0.
    std::vector<std::atomic<int>> runs(kThreads * kPerThread);
    std::vector<std::atomic<bool>> dispatched(kThreads * kPerThread);
    // Per lane and class, the last id each sender saw run there; only that lane's completions
    // touch it, and they never overlap.
    std::vector<std::vector<int>> last_seen(2 * kLanes, std::vector<int>(kThreads, -1));
    std::atomic<int> out_of_order{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                int id = t * kPerThread + i;
                // One id in five goes to control.
                bool data_class = id % 5 != 0;
                int lane_index = id % kLanes;
                std::string lane = "stress-" + std::to_string(lane_index);
                auto handle = MurreReserveRaftCompletion(lane, data_class);
                // A refused id is passed over and never sent again; it is not marked as
                // dispatched, so it is not missed later.
                if (!handle) {
                    refused++;
                    std::this_thread::yield();
                    continue;
                }
                if (id % 7 == 0) {
                    continue;  // dropped without dispatch
                }
                // Marked before the hand-over; an id that is marked must have run by the end.
                dispatched[id] = true;
                // Two rows for each lane number, one for each class: id 5 is control in lane 5 and
                // uses row 10, id 6 is data in lane 6 and uses row 13. The column is the sender,
                // because order is only promised within one sender.
                int* seen = &last_seen[lane_index * 2 + data_class][t];
                // The count goes last, so that reading it afterwards sees the order check.
                dispatch(handle, [&runs, &out_of_order, id, seen] {
                    // Ids of a sender rise, so one that is not above the last came too late or
                    // twice. The start value -1 lets id 0 pass.
                    if (*seen >= id) {
                        out_of_order++;
                    }
                    *seen = id;
                    runs[id]++;
                });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Must come before the counting, or completions still in the queue would look like missing
    // ones.
    expect_idle();
    int twice = 0;
    int missing = 0;
    for (size_t id = 0; id < runs.size(); id++) {
        twice += runs[id].load() > 1;
        missing += dispatched[id].load() && runs[id].load() == 0;
    }
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(out_of_order.load(), 0);
}

// Idle workers watch for a short while before they sleep; a hand-over made as they stop
// watching, or after they have fallen asleep, must still be run promptly.
TEST(RaftCompletionDispatcher, HandOversAroundTheIdleWatchAreNeverLeftBehind) {
    for (bool data_class : {false, true}) {
        int late = 0;
        for (int i = 0; i < 600; i++) {
            // 0 to 59 us of quiet before the hand-over, and now and then a long one.
            auto quiet = std::chrono::microseconds(i % 97 == 0 ? 3000 : i % 60);
            auto until = std::chrono::steady_clock::now() + quiet;
            // Spins instead of sleeping, because a sleep is too coarse to hit a given microsecond.
            while (std::chrono::steady_clock::now() < until) {
            }
            // Shared with the completion, because one that runs late may do so after this round
            // has given up waiting.
            auto ran = std::make_shared<std::promise<void>>();
            dispatch(MurreReserveRaftCompletion("idle-watch", data_class), [ran] { ran->set_value(); });
            late += ran->get_future().wait_for(std::chrono::seconds(2)) != std::future_status::ready;
        }
        EXPECT_EQ(late, 0) << data_class;
    }
    expect_idle();
}

TEST(RaftCompletionDispatcher, OverloadRejectionIsARetryLaterText) {
    EXPECT_EQ(MurreRaftCompletionOverloadedError("g1", true),
              "murre_rejection_v1,forward_transport_failed,retry_later,lane=g1,reason=completion_dispatch_overloaded,"
              "traffic_class=data");
    // The colon and the space in the key are percent-encoded, as %3A and %20, so that the key
    // cannot be mistaken for the punctuation of the text around it.
    EXPECT_EQ(MurreRaftCompletionOverloadedError("heartbeat:r 2", false),
              "murre_rejection_v1,forward_transport_failed,retry_later,lane=heartbeat%3Ar%202,"
              "reason=completion_dispatch_overloaded,traffic_class=control");
    // A huge key is cut short, never refused: the sender must always get its text.
    std::string text = MurreRaftCompletionOverloadedError(std::string(100000, 'g'), true);
    EXPECT_EQ(text.rfind("murre_rejection_v1,forward_transport_failed,retry_later,lane=ggg", 0), 0u);
    EXPECT_LT(text.size(), 2000u);
}
