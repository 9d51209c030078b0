#pragma once
// The follower read lease a leader grants on a Raft RPC, and its revocation.
#include <cstdint>

namespace duckdb {

constexpr std::uint64_t MURRE_FOLLOWER_READ_LEASE_VERSION = 2;
constexpr std::uint64_t MURRE_FOLLOWER_READ_LEASE_DURATION_MICROS = 100000;

// All fields zero means "no grant".
struct MurreFollowerReadLease {
    std::uint64_t version = 0;
    std::uint64_t generation = 0;
    std::uint64_t term = 0;
    std::uint64_t committed_index = 0;
    std::uint64_t membership_config_index = 0;
    std::uint64_t issued_at_unix_micros = 0;
    std::uint64_t duration_micros = 0;
    // The follower's own responder stamp that the leader held when it began the grant; the
    // follower times the lease from it on its own clock. 0 when none.
    std::uint64_t echo_stamp = 0;
};

// The grant is the lease a leader sends on the wire; all fields zero means none.
using MurreFollowerReadLeaseGrant = MurreFollowerReadLease;

// A revocation, or the acknowledgement of one; all fields zero means "none".
struct MurreFollowerReadLeaseRevocation {
    std::uint64_t version = 0;
    std::uint64_t generation = 0;
    std::uint64_t term = 0;
    std::uint64_t membership_config_index = 0;
};
using MurreFollowerReadLeaseRevocationAck = MurreFollowerReadLeaseRevocation;

}  // namespace duckdb
