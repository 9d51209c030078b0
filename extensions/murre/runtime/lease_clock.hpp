#pragma once
// The one steady and unix microsecond source of all lease arithmetic. Tests replace it for the
// whole process with virtual time (offsets and rates come from how they move the two clocks).
#include <atomic>
#include <cstdint>

namespace duckdb {

class MurreLeaseClockSource {
   public:
    virtual ~MurreLeaseClockSource() = default;
    virtual std::uint64_t SteadyMicros() = 0;
    virtual std::uint64_t UnixMicros() = 0;
};

std::uint64_t MurreLeaseSteadyMicros();
std::uint64_t MurreLeaseUnixMicros();
// The follower's steady clock, the one its read-lease expiry is measured on.
inline std::uint64_t MurreFollowerReadLeaseSteadyMicros() {
    return MurreLeaseSteadyMicros();
}

// Null restores the real clocks. The source must outlive every reader.
void MurreSetLeaseClockForTesting(MurreLeaseClockSource* source);

// Two independently settable clocks; readers never block.
class MurreVirtualLeaseClock final : public MurreLeaseClockSource {
   public:
    MurreVirtualLeaseClock(std::uint64_t steady, std::uint64_t unix) : steady_(steady), unix_(unix) {}
    std::uint64_t SteadyMicros() override { return steady_.load(std::memory_order_acquire); }
    std::uint64_t UnixMicros() override { return unix_.load(std::memory_order_acquire); }
    // Moves both clocks forward together.
    void Advance(std::uint64_t micros) {
        steady_.fetch_add(micros, std::memory_order_acq_rel);
        unix_.fetch_add(micros, std::memory_order_acq_rel);
    }
    // Steps the wall clock alone (an NTP correction); the steady clock is untouched.
    void StepUnix(std::int64_t micros) {
        unix_.fetch_add(static_cast<std::uint64_t>(micros), std::memory_order_acq_rel);
    }

   private:
    std::atomic<std::uint64_t> steady_;
    std::atomic<std::uint64_t> unix_;
};

}  // namespace duckdb
