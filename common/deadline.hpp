#pragma once
// Steady-clock deadlines from millisecond time-outs. A time-out too large for the clock
// saturates at its maximum instead of wrapping into the past.
#include <chrono>
#include <cstdint>

namespace qm {

inline std::chrono::steady_clock::time_point deadline_after_ms(std::chrono::steady_clock::time_point now,
                                                               std::uint64_t timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto left = clock::time_point::max() - now;
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (left_ms < 0 || timeout_ms >= static_cast<std::uint64_t>(left_ms)) return clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

inline std::chrono::steady_clock::time_point deadline_after_ms(std::uint64_t timeout_ms) {
    return deadline_after_ms(std::chrono::steady_clock::now(), timeout_ms);
}

// Whole milliseconds left before the deadline, at least 1.
inline std::uint64_t remaining_ms_at_least_one(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return 1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

}  // namespace qm
