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

// Whether `mutex` looks taken, read without writing to its cache line, so that a spinning
// thread does not take the line from the holder it waits for. Where the state cannot be read
// this answers false and the caller simply tries the lock.
inline bool LooksLocked(std::mutex& mutex) {
#if defined(__GLIBC__)
    return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_RELAXED) != 0;
#else
    (void)mutex;
    return false;
#endif
}

// Takes `mutex` for `lock`, which must not own it, retrying up to `spins` times before blocking;
// a retry tries the lock only when it looks free.
inline void RelockAfterBriefSpin(std::unique_lock<std::mutex>& lock, int spins = 256) {
    auto& mutex = *lock.mutex();
    if (!mutex.try_lock()) {
        int i = 0;
        while (i < spins && (LooksLocked(mutex) || !mutex.try_lock())) {
            CpuRelax();
            i++;
        }
        if (i == spins) {
            mutex.lock();
        }
    }
    lock = std::unique_lock<std::mutex>(mutex, std::adopt_lock);
}

// Locks `mutex` as RelockAfterBriefSpin does.
inline std::unique_lock<std::mutex> LockAfterBriefSpin(std::mutex& mutex, int spins = 256) {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    RelockAfterBriefSpin(lock, spins);
    return lock;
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
