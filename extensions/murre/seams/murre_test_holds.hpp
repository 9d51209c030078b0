#pragma once
// The one bounded wait of every test hold, and the stop that ends them all.
#include <chrono>
#include <cstdint>
#include <functional>

namespace duckdb {

// Every test hold pauses at most this long.
constexpr uint64_t kMurreTestHoldLongestMs = 30000;
// A hold's pause: it ends after `longest` (capped at the bound above), once `ended` answers true,
// or when a server stops, so a test that dies with a hold armed never leaves a path stuck.
void MurreTestHoldPause(std::chrono::milliseconds longest, const std::function<bool()>& ended);
// A server's stop: every pause ends now. Holds compare the count at arming and at use, so one
// armed before the stop never pauses a path after it.
void MurreEndTestHoldPausesForStop();
uint64_t MurreTestHoldStopCount();

}  // namespace duckdb
