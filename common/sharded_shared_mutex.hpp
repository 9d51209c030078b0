#pragma once
// A reader-writer lock for read-mostly paths taken by many threads at once. A shared lock takes
// one of several slots, each on its own cache line, chosen once per thread, so readers on
// different cores do not contend on one lock word. An exclusive lock takes every slot in order.
// Meets the SharedMutex requirements: std::shared_lock, std::unique_lock and std::lock_guard
// work with it. Like std::shared_mutex it is not recursive.
#include <array>
#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace qm {

class ShardedSharedMutex {
   public:
    static constexpr std::size_t kSlots = 16;

    void lock() {
        for (auto& slot : slots_) slot.mutex.lock();
    }
    bool try_lock() {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (slots_[i].mutex.try_lock()) continue;
            while (i > 0) slots_[--i].mutex.unlock();
            return false;
        }
        return true;
    }
    void unlock() {
        for (std::size_t i = kSlots; i > 0; --i) slots_[i - 1].mutex.unlock();
    }

    void lock_shared() { slots_[ThreadSlot()].mutex.lock_shared(); }
    bool try_lock_shared() { return slots_[ThreadSlot()].mutex.try_lock_shared(); }
    void unlock_shared() { slots_[ThreadSlot()].mutex.unlock_shared(); }

   private:
    struct alignas(64) Slot {
        std::shared_mutex mutex;
    };

    // Threads take the slots in turn, so up to kSlots threads each have one of their own.
    static std::size_t ThreadSlot() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return slot;
    }

    std::array<Slot, kSlots> slots_;
};

}  // namespace qm
