#pragma once
// A node's clocks: monotonic and wall-clock time that start at their own offsets and run at a
// rate of their own against true (simulated) time. The rate is in parts per million of true
// time and may change mid-run without the clock jumping.
#include <cstdint>

#include "extensions/murre/raft/types/context.hpp"
#include "extensions/murre/testing/sim/loop.hpp"

namespace murre::sim {

class SimClock final : public nuraft::raft_clock {
   public:
    SimClock(const Loop& loop, std::uint64_t mono_offset_us, std::uint64_t wall_offset_us, std::uint32_t rate_ppm)
        : loop_(loop), base_local_(mono_offset_us), wall_offset_(wall_offset_us), rate_ppm_(rate_ppm) {}

    std::uint64_t monotonic_us() override { return local_at(loop_.now()); }
    std::uint64_t wall_us() override { return wall_offset_ + local_at(loop_.now()); }

    std::uint32_t rate_ppm() const { return rate_ppm_; }
    void set_rate_ppm(std::uint32_t ppm) {
        base_local_ = local_at(loop_.now());
        base_true_ = loop_.now();
        rate_ppm_ = ppm;
    }

    std::uint64_t local_at(std::uint64_t true_us) const {
        return base_local_ +
               static_cast<std::uint64_t>(static_cast<unsigned __int128>(true_us - base_true_) * rate_ppm_ / 1000000);
    }
    // True microseconds until this clock has advanced by `local_us`.
    std::uint64_t true_delay(std::uint64_t local_us) const {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(local_us) * 1000000 + rate_ppm_ - 1) /
                                          rate_ppm_);
    }

   private:
    const Loop& loop_;
    std::uint64_t base_local_;
    std::uint64_t base_true_ = 0;
    std::uint64_t wall_offset_;
    std::uint32_t rate_ppm_;
};

}  // namespace murre::sim
