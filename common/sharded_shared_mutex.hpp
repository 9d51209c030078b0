#pragma once
// A reader-writer lock for read-mostly paths taken by many threads at once. A shared lock takes
// one of several slots, each on its own cache line, chosen once per thread, so readers on
// different cores do not contend on one lock word. An exclusive lock takes every slot in order.
// A waiting writer holds back new readers of the slot it waits for, so a steady stream of
// readers cannot starve it. Meets the SharedMutex requirements: std::shared_lock,
// std::unique_lock and std::lock_guard work with it. Not recursive, in either mode.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <system_error>

namespace qm {

class ShardedSharedMutex {
   public:
    static constexpr std::size_t kSlots = 16;

    ShardedSharedMutex() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
#ifdef __GLIBC__
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
        for (auto& slot : slots_) pthread_rwlock_init(&slot.lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~ShardedSharedMutex() {
        for (auto& slot : slots_) pthread_rwlock_destroy(&slot.lock);
    }
    ShardedSharedMutex(const ShardedSharedMutex&) = delete;
    ShardedSharedMutex& operator=(const ShardedSharedMutex&) = delete;

    void lock() {
        for (auto& slot : slots_) Check(pthread_rwlock_wrlock(&slot.lock));
    }
    bool try_lock() {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (pthread_rwlock_trywrlock(&slots_[i].lock) == 0) continue;
            while (i > 0) pthread_rwlock_unlock(&slots_[--i].lock);
            return false;
        }
        return true;
    }
    void unlock() {
        for (std::size_t i = kSlots; i > 0; --i) pthread_rwlock_unlock(&slots_[i - 1].lock);
    }

    void lock_shared() {
        Check(pthread_rwlock_rdlock(&slots_[ThreadSlot()].lock));
    }
    bool try_lock_shared() {
        return pthread_rwlock_tryrdlock(&slots_[ThreadSlot()].lock) == 0;
    }
    void unlock_shared() {
        pthread_rwlock_unlock(&slots_[ThreadSlot()].lock);
    }

   private:
    struct alignas(64) Slot {
        pthread_rwlock_t lock;
    };

    static void Check(int error) {
        if (error != 0) throw std::system_error(error, std::generic_category(), "sharded shared mutex");
    }

    // Threads take the slots in turn, so up to kSlots threads each have one of their own.
    static std::size_t ThreadSlot() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }

    std::array<Slot, kSlots> slots_;
};

}  // namespace qm
