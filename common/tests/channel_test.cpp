/*
 * Pins down how values are handed over and how waits end for channels, oneshots, completions and
 * stop tokens, with real threads where one side must block. Short sleeps give a thread time to
 * reach its wait, and the upper time limits are far larger, such as 5 s for a stop requested after
 * 20 ms.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/oneshot.hpp"
#include "common/stop_token.hpp"

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWithLastSender) {
    auto [tx, rx] = qm::channel<int>(4);
    auto tx2 = tx;
    // send() returns the value it could not deliver, so an empty result means success.
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(tx2.send(2));
    tx.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_FALSE(rx.closed());  // tx2 still alive
    tx2.reset();
    EXPECT_EQ(rx.recv(), 2);  // queued values drain after the close
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, SenderWaitsWhileFullAndFailsWhenReceiverGone) {
    auto [tx, rx] = qm::channel<int>(1);
    EXPECT_FALSE(tx.send(1));
    EXPECT_EQ(tx.try_send(2), 2);  // full
    std::atomic<bool> sent{false};
    // The thread gets its own copy of the sender, which keeps tx usable for the checks after the
    // join.
    std::thread t([&, tx = tx]() mutable {
        EXPECT_FALSE(tx.send(2));
        sent = true;
    });
    // The single place is taken, so a send() that did not wait would have set the flag by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(rx.recv(), 1);
    t.join();
    EXPECT_TRUE(sent.load());
    rx.close();
    EXPECT_EQ(tx.send(3), 3);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Oneshot, ValueDroppedSenderAndGoneReceiver) {
    {
        auto [tx, rx] = qm::oneshot<std::string>();
        // Unlike the channel's, this send() returns true on success.
        std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("v")); });
        EXPECT_EQ(rx.recv(), "v");
        t.join();
    }
    {
        auto [tx, rx] = qm::oneshot<int>();
        { auto dropped = std::move(tx); }
        EXPECT_EQ(rx.recv(), std::nullopt);
    }
    {
        auto [tx, rx] = qm::oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
    {
        auto [tx, rx] = qm::oneshot<int>();
        bool timed_out = false;
        // Both a time-out and a dropped sender give an empty result; the flag tells them apart,
        // and here tx is still alive.
        EXPECT_EQ(rx.recv_for(10ms, &timed_out), std::nullopt);
        EXPECT_TRUE(timed_out);
    }
}

TEST(Completion, FirstValueWinsAndEveryWaiterSeesIt) {
    qm::Completion<std::string> reply;
    EXPECT_FALSE(reply.wait_for(5ms));
    // A null pointer means no value yet, so this check never waits.
    EXPECT_EQ(reply.try_get(), nullptr);
    std::vector<std::thread> waiters;
    std::atomic<int> seen{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([reply, &seen] {  // a copy shares the state
            if (reply.wait() == "first") ++seen;
        });
    std::thread setter([reply] { EXPECT_TRUE(reply.complete("first")); });
    setter.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(seen.load(), 4);
    EXPECT_FALSE(reply.complete("second"));
    EXPECT_EQ(*reply.try_get(), "first");
    // The deadline has already passed, yet a completed value still counts as success.
    EXPECT_TRUE(reply.wait_until(std::chrono::steady_clock::now()));

    qm::Completion<> started;
    std::thread t([started] {
        std::this_thread::sleep_for(10ms);
        started.complete();
    });
    EXPECT_TRUE(started.wait_for(10s));
    EXPECT_TRUE(started.is_complete());
    started.wait();
    t.join();
}

TEST(StopToken, SleepEndsEarlyOnStop) {
    qm::StopSource src;
    // True means the full time went by, false that a stop cut it short.
    EXPECT_TRUE(qm::sleep_for(src.get_token(), 5ms));
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        src.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(qm::sleep_for(src.get_token(), 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    t.join();
    EXPECT_FALSE(qm::sleep_for(src.get_token(), 1s));  // already stopped: no wait
}
