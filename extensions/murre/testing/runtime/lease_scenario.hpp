#pragma once
// One follower read lease in virtual time: the follower stamps a response, the leader starts a
// grant when it arrives and fences its writes until 105 ms after that start, and the follower
// serves lock-free reads every millisecond once the grant reaches it.
#include <cstdint>

namespace duckdb {

struct MurreLeaseScenario {
    std::int64_t leader_unix_offset_us = 0;  // the leader's wall clock minus the follower's
    std::uint64_t transit_us = 0;            // each way
    bool legacy_expiry = false;
};

struct MurreLeaseScenarioResult {
    std::uint64_t served = 0;
    std::uint64_t served_after_fence = 0;
    std::uint64_t last_served_us = 0;  // true time, from the follower's stamp
    std::uint64_t fence_end_us = 0;
    const char* last_refusal = "";
};

MurreLeaseScenarioResult MurreRunLeaseScenario(const MurreLeaseScenario& scenario);

}  // namespace duckdb
