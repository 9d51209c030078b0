/*
 * Drives the pool in two rounds, each in a block of its own, so that the pool's destructor has
 * joined the workers before the counters are checked. In the first round, tasks from several
 * threads submit further tasks while a latch counts the runs. The second queues work behind
 * blocked workers.
 */
#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

// Every task submitted runs once, from many submitters at once and from tasks themselves, and the
// pool's end runs what is still queued.
TEST(ThreadPool, EveryTaskRunsOnce) {
    constexpr int kSubmitters = 6, kEach = 500;
    std::vector<std::atomic<int>> ran(kSubmitters * kEach * 2);
    {
        qm::ThreadPool pool(4);
        std::latch done(kSubmitters * kEach * 2);
        std::vector<std::thread> submitters;
        for (int s = 0; s < kSubmitters; ++s)
            submitters.emplace_back([&, s] {
                for (int i = 0; i < kEach; ++i) {
                    // Even slots count the outer tasks, odd ones the tasks they submit: s = 1, i =
                    // 2 gives slots 1004 and 1005.
                    const int k = 2 * (s * kEach + i);
                    pool.submit([&, k] {
                        ++ran[k];
                        pool.submit([&, k] {
                            ++ran[k + 1];
                            done.count_down();
                        });
                        done.count_down();
                    });
                }
            });
        for (auto& t : submitters) t.join();
        done.wait();
    }
    for (std::size_t k = 0; k < ran.size(); ++k) ASSERT_EQ(ran[k], 1) << k;

    std::atomic<int> later{0};
    {
        qm::ThreadPool pool(2);
        std::latch hold(1);
        for (int i = 0; i < 2; ++i) pool.submit([&] { hold.wait(); });
        for (int i = 0; i < 100; ++i) pool.submit([&] { ++later; });
        hold.count_down();
    }
    EXPECT_EQ(later, 100);
}
