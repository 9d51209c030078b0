#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/sharded_shared_mutex.hpp"

namespace {

// Readers on more threads than there are slots, so every slot is used and some are shared, and
// one writer: the writer gets its turns, never overlaps a reader, and readers overlap each other.
TEST(ShardedSharedMutex, AWriterExcludesReadersOfEverySlot) {
    qm::ShardedSharedMutex mutex;
    std::atomic<int> readers{0};
    std::atomic<int> most_readers{0};
    std::atomic<bool> writing{false};
    std::atomic<int> overlaps{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 2 * qm::ShardedSharedMutex::kSlots; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::shared_lock lock(mutex);
                const int now = readers.fetch_add(1) + 1;
                int seen = most_readers.load();
                while (now > seen && !most_readers.compare_exchange_weak(seen, now)) {
                }
                if (writing.load()) overlaps.fetch_add(1);
                std::this_thread::yield();
                readers.fetch_sub(1);
            }
        });
    }
    // The writer comes once readers overlap (on a loaded machine they may start late). Readers
    // never leave every slot free at once; a writer that waited for that would starve. Each write
    // waits out the readers of every slot, some of them descheduled on a loaded machine, so the
    // deadline bounds starvation, not speed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (most_readers.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    int writes = 0;
    while (writes < 100 && std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(mutex);
        writing = true;
        if (readers.load() != 0) overlaps.fetch_add(1);
        writing = false;
        ++writes;
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(writes, 100);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(most_readers.load(), 1);
}

TEST(ShardedSharedMutex, TryLockFailsWhileAnyoneHoldsIt) {
    qm::ShardedSharedMutex mutex;
    {
        std::shared_lock reader(mutex);  // on this thread's slot
        std::thread other([&] {
            EXPECT_FALSE(mutex.try_lock());
            EXPECT_TRUE(mutex.try_lock_shared());
            mutex.unlock_shared();
        });
        other.join();
    }
    ASSERT_TRUE(mutex.try_lock());
    std::thread other([&] { EXPECT_FALSE(mutex.try_lock_shared()); });
    other.join();
    mutex.unlock();
    std::thread after([&] {
        EXPECT_TRUE(mutex.try_lock());  // a failed try_lock left no slot held
        mutex.unlock();
    });
    after.join();
}

}  // namespace
