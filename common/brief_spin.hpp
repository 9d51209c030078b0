#pragma once
// Brief spinning for locks held only for a few hundred nanoseconds: a thread that finds the
// mutex taken retries for a moment before it sleeps in the kernel, and a waiter about to sleep
// on a condition can watch a flag for a moment first. Both bound their spin, so a holder that
// was preempted costs little more than a plain lock.
#include <atomic>
#include <chrono>
#include <mutex>

namespace qm {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Locks `mutex`, retrying try_lock up to `spins` times before blocking.
inline std::unique_lock<std::mutex> LockAfterBriefSpin(std::mutex& mutex, int spins = 256) {
    for (int i = 0; i < spins; i++) {
        if (mutex.try_lock()) {
            return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
        }
        CpuRelax();
    }
    return std::unique_lock<std::mutex>(mutex);
}

// Calls `ready` for up to `limit`; true as soon as it returns true.
template <class Ready>
bool SpinUntil(Ready&& ready, std::chrono::nanoseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (int i = 0; i < 32; i++) {
            if (ready()) {
                return true;
            }
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

}  // namespace qm
