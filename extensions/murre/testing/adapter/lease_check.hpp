#pragma once
// A read-lease workload on an in-process cluster: one writer counts a register up through the
// leader while every node reads it as fast as it can, under the leader lease on the leader and
// under follower read leases on the followers. The history goes to the linearizability checker.
#include <cstdint>
#include <string>

#include "extensions/murre/testing/check/linearizability.hpp"

namespace duckdb {

struct MurreLeaseCheckOptions {
    int nodes = 3;
    std::uint64_t duration_ms = 3000;
    std::int64_t leader_unix_offset_ms = 0;
    std::uint64_t delay_ms = 0;  // each way on every link of the leader
    // Revocations from the leader are lost, so writes wait leases out by their expiry.
    bool lose_revocations = true;
    // Cuts the leader off for this long every second (0: never).
    std::uint64_t cut_leader_ms = 0;
    bool legacy_follower_grant = false;
    bool legacy_leader_window = false;
    bool follower_reads = true;
    bool leader_reads = true;
};

struct MurreLeaseCheckResult {
    murre::check::History history;
    murre::check::CheckResult check;
    bool checked = false;
    std::string verdict;
    std::uint64_t writes = 0;
    std::uint64_t leader_reads = 0;
    std::uint64_t follower_reads = 0;
    // Lease reads an old leader served after a successor committed in a newer term, and
    // follower reads below a value acknowledged before they began.
    std::uint64_t stale_leader_reads = 0;
    std::uint64_t stale_follower_reads = 0;
};

MurreLeaseCheckResult MurreRunLeaseCheck(const MurreLeaseCheckOptions& options);

}  // namespace duckdb
