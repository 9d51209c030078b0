/*
 * Answers steady and unix microsecond reads from one replaceable process-wide source, or from the
 * standard clocks when none is set. Both functions load the pointer on each call, so a swap takes
 * effect at the next read.
 */
#include "extensions/murre/runtime/lease_clock.hpp"

#include <chrono>

namespace duckdb {
namespace {

std::atomic<MurreLeaseClockSource*> g_source{nullptr};

}  // namespace

std::uint64_t MurreLeaseSteadyMicros() {
    if (auto* s = g_source.load(std::memory_order_acquire)) return s->SteadyMicros();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint64_t MurreLeaseUnixMicros() {
    if (auto* s = g_source.load(std::memory_order_acquire)) return s->UnixMicros();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void MurreSetLeaseClockForTesting(MurreLeaseClockSource* source) {
    // Pairs with the acquire loads, so a reader that sees the pointer also sees the source's
    // construction.
    g_source.store(source, std::memory_order_release);
}

}  // namespace duckdb
