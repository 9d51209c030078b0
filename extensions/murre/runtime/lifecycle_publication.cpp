/*
 * Publishes a group's lifecycle state and warm-admission fence for readers that take no lock.
 * Writers of both serialize on one mutex, and the fence's words sit under a sequence that is odd
 * during a write. Each fence is stamped with the lifecycle generation, so a stop invalidates it
 * without erasing it. The residency mutation index stands apart and is raised by compare-and-swap
 * alone.
 */
#include "extensions/murre/runtime/lifecycle_publication.hpp"

#include <stdexcept>

namespace duckdb {

// The caller holds mutex_, which guards the plain is_closed_ flag.
void MurreMultiRaftLifecyclePublication::PublishLocked(MurreMultiRaftPublishedLifecycleState state) {
    if (is_closed_) return;
    switch (state) {
        case MurreMultiRaftPublishedLifecycleState::closed:
            is_closed_ = true;
            state_.store(state, std::memory_order_release);
            return;
        case MurreMultiRaftPublishedLifecycleState::stopped:
            // The generation rises before the state is stored, so a reader that sees this stop
            // also sees the new generation. Publishing stopped twice takes it from 1 to 3.
            generation_.fetch_add(1, std::memory_order_acq_rel);
            state_.store(state, std::memory_order_release);
            return;
        default:
            if (state_.load(std::memory_order_acquire) != state) state_.store(state, std::memory_order_release);
    }
}

void MurreMultiRaftLifecyclePublication::Publish(MurreMultiRaftPublishedLifecycleState state) {
    std::lock_guard lock(mutex_);
    PublishLocked(state);
}

bool MurreMultiRaftLifecyclePublication::PublishWarmAdmissionFence(std::uint64_t residency_generation,
                                                                   std::uint64_t index) {
    if (residency_generation == 0) throw std::invalid_argument("warm admission fence requires a residency generation");
    std::lock_guard lock(mutex_);
    if (is_closed_ || state_.load(std::memory_order_acquire) != MurreMultiRaftPublishedLifecycleState::running)
        return false;
    const std::uint64_t before = fence_sequence_.fetch_add(1, std::memory_order_acq_rel);
    if (before % 2 != 0) {
        // Writers hold the mutex, so this is a broken invariant; leave the sequence even again.
        fence_sequence_.fetch_add(1, std::memory_order_acq_rel);
        throw std::logic_error("warm admission publication has overlapping writers");
    }
    // Orders the odd sequence before the words: a reader that picks up a new word finds the
    // sequence changed at its recheck and drops the copy.
    std::atomic_thread_fence(std::memory_order_release);
    fence_residency_generation_.store(residency_generation, std::memory_order_relaxed);
    fence_index_.store(index, std::memory_order_relaxed);
    fence_generation_.store(generation_.load(std::memory_order_acquire), std::memory_order_relaxed);
    fence_sequence_.fetch_add(1, std::memory_order_release);
    return true;
}

MurreWarmAdmissionFence MurreMultiRaftLifecyclePublication::ReadWarmAdmissionFence() const {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::uint64_t s1 = fence_sequence_.load(std::memory_order_acquire);
        // Zero means that no fence was ever written, and an odd value such as 3 means a write is
        // under way. Either uses up one attempt.
        if (s1 == 0 || s1 % 2 != 0) continue;
        MurreWarmAdmissionFence f;
        f.residency_generation = fence_residency_generation_.load(std::memory_order_relaxed);
        f.index = fence_index_.load(std::memory_order_relaxed);
        f.lifecycle_generation = fence_generation_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (fence_sequence_.load(std::memory_order_relaxed) != s1) continue;
        if (f.lifecycle_generation != generation_.load(std::memory_order_acquire)) continue;
        return f;
    }
    return {};
}

void MurreMultiRaftLifecyclePublication::RaiseResidencyMutationIndex(std::uint64_t index) {
    std::uint64_t cur = residency_mutation_index_.load(std::memory_order_acquire);
    // A failed exchange reloads cur, so the loop ends once another thread has stored an equal or
    // higher index.
    while (cur < index && !residency_mutation_index_.compare_exchange_weak(cur, index, std::memory_order_acq_rel)) {
    }
}

}  // namespace duckdb
