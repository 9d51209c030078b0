#pragma once
// Occupies one group's data completion lane for a while, so that a test can watch what waits
// for that lane; answers as soon as the holding callback has started.
#include <cstdint>
#include <string>

namespace duckdb {

// "armed,group=<group>,hold_ms=<hold_ms>". InvalidInputException for an empty group or hold_ms
// outside 1..5000; IOException when the lane refuses the reservation or the callback does not
// start within 5 seconds.
std::string ProbeMurreRaftCompletionStopHold(const std::string& group, std::uint64_t hold_ms);

}  // namespace duckdb
