/*
 * Lets a test hold sleep in short slices until its time is up, its condition is met or a stop is
 * signalled through a shared counter.
 */
#include "extensions/murre/seams/murre_test_holds.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace duckdb {
namespace {

std::atomic<uint64_t> hold_stops{0};

}  // namespace

void MurreTestHoldPause(std::chrono::milliseconds longest, const std::function<bool()>& ended) {
    using Clock = std::chrono::steady_clock;
    // Stops are seen as a change from this value, so earlier ones don't cut the pause short.
    const auto stops = hold_stops.load();
    const auto deadline =
        Clock::now() + std::min<std::chrono::milliseconds>(longest, std::chrono::milliseconds(kMurreTestHoldLongestMs));
    for (;;) {
        if (hold_stops.load() != stops || (ended && ended())) return;
        const auto now = Clock::now();
        if (now >= deadline) return;
        // With 3 ms left it sleeps 3 ms, not 5.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
    }
}

void MurreEndTestHoldPausesForStop() {
    hold_stops.fetch_add(1);
}

uint64_t MurreTestHoldStopCount() {
    return hold_stops.load();
}

}  // namespace duckdb
