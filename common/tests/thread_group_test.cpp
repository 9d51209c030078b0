#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/thread_group.hpp"

using namespace std::chrono_literals;

namespace {

// Blocks in poll() on `fd` the way a standard-input reader does; true when the stop woke it.
bool wait_input_or_stop(int fd, const qm::StopSignal& stop) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) != 0;
}

}  // namespace

TEST(ThreadGroup, StopWakesThreadsBlockedOnInputAndJoinsThem) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    std::atomic<int> woken{0};
    qm::ThreadGroup group;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(group.spawn([&](const qm::StopSignal& stop) {
            if (wait_input_or_stop(in[0], stop) && stop.token.stop_requested()) ++woken;
        }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(group.stop_and_join(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(group.spawn([](const qm::StopSignal&) {}));  // a stopping group starts nothing
    ::close(in[0]);
    ::close(in[1]);
}

TEST(ThreadGroup, JoinIsBoundedForAThreadThatIgnoresTheStop) {
    qm::Completion<void> release;
    {
        qm::ThreadGroup group;
        ASSERT_TRUE(group.spawn([release](const qm::StopSignal&) { release.wait(); }));
        ASSERT_TRUE(group.spawn([](const qm::StopSignal&) {}));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(group.stop_and_join(100ms));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        release.complete();
        EXPECT_TRUE(group.stop_and_join(5s));  // the late one is joined on the next call
    }
}
