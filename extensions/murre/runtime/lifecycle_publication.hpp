#pragma once
// A group's lifecycle state, generation, residency mutation index and warm-admission fence,
// written under one mutex and read without locks.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace duckdb {

enum class MurreMultiRaftPublishedLifecycleState : std::uint8_t { closed = 0, running = 1, stopped = 2 };

struct MurreWarmAdmissionFence {
    std::uint64_t residency_generation = 0;
    std::uint64_t index = 0;
    std::uint64_t lifecycle_generation = 0;
};

class MurreMultiRaftLifecyclePublication {
   public:
    // Publishing `stopped` always raises the generation; after `closed` nothing changes.
    void Publish(MurreMultiRaftPublishedLifecycleState state);
    // False while not running or closed; a residency generation of 0 is an invalid argument.
    bool PublishWarmAdmissionFence(std::uint64_t residency_generation, std::uint64_t index);
    // Two attempts at a consistent copy of the current generation's fence; empty otherwise.
    MurreWarmAdmissionFence ReadWarmAdmissionFence() const;

    MurreMultiRaftPublishedLifecycleState State() const { return state_.load(std::memory_order_acquire); }
    std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
    std::uint64_t ResidencyMutationIndex() const { return residency_mutation_index_.load(std::memory_order_acquire); }
    // Never lowers the index.
    void RaiseResidencyMutationIndex(std::uint64_t index);

    std::mutex& Mutex() { return mutex_; }
    bool IsClosedLocked() const { return is_closed_; }
    void PublishLocked(MurreMultiRaftPublishedLifecycleState state);

   private:
    std::mutex mutex_;
    std::atomic<MurreMultiRaftPublishedLifecycleState> state_{MurreMultiRaftPublishedLifecycleState::stopped};
    std::atomic<std::uint64_t> generation_{1};
    std::atomic<std::uint64_t> residency_mutation_index_{0};
    // The fence's words are atomics under the sequence, so readers never race with the writer.
    std::atomic<std::uint64_t> fence_sequence_{0};
    std::atomic<std::uint64_t> fence_residency_generation_{0};
    std::atomic<std::uint64_t> fence_index_{0};
    std::atomic<std::uint64_t> fence_generation_{0};
    bool is_closed_ = false;
};

}  // namespace duckdb
