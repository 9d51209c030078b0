#pragma once
// The follower side of read leases: the grant a leader sends, its validation against this
// node's own view, and the lock-free credential readers test before and after a local read.
//
// Expiry is measured on this node's own steady clock only. Every response this node sends
// carries a responder stamp (its process incarnation and steady time); the leader echoes the
// newest stamp it received before the grant's start, so the grant cannot have started before
// the echoed moment, and the lease ends a drift-safe interval after it. The leader's wall clock
// only adds refusals.
#include <atomic>
#include <cstdint>

#include "extensions/murre/wire/murre_follower_read_lease.hpp"

namespace duckdb {

inline constexpr std::uint64_t MURRE_FOLLOWER_LEASE_DURATION_MICROS = 100000;
inline constexpr std::uint64_t MURRE_FOLLOWER_LEASE_CLOCK_TOLERANCE_MICROS = 5000;
// duration × (1 − 2ρ) − 1 ms, with ρ the Raft core's clock drift bound.
inline constexpr std::uint64_t MURRE_FOLLOWER_LEASE_ECHO_WINDOW_MICROS = 89000;

inline bool MurreFollowerReadLeaseIsZero(const MurreFollowerReadLeaseGrant& g) {
    return g.version == 0 && g.generation == 0 && g.term == 0 && g.committed_index == 0 &&
           g.membership_config_index == 0 && g.issued_at_unix_micros == 0 && g.duration_micros == 0;
}

struct MurreFollowerReadLeaseCredential {
    std::uint64_t leader_raft_id = 0;
    std::uint64_t generation = 0;
    std::uint64_t term = 0;
    std::uint64_t membership_config_index = 0;
    std::uint64_t committed_index = 0;
    std::uint64_t observed_unix_micros = 0;
    std::uint64_t observed_steady_micros = 0;
    std::uint64_t expiry_unix_micros = 0;
    std::uint64_t expiry_steady_micros = 0;
    bool Complete() const {
        return leader_raft_id && generation && term && membership_config_index && committed_index &&
               observed_unix_micros && observed_steady_micros && expiry_unix_micros && expiry_steady_micros;
    }
};

struct MurreFollowerReadLeaseToken {
    MurreFollowerReadLeaseCredential credential;
    std::uint64_t credential_generation = 0;
    std::uint64_t visibility_version = 0;
};

struct MurreFollowerReadLeaseValidationInput {
    std::uint64_t leader_raft_id = 0;
    std::uint64_t local_raft_id = 0;
    std::uint64_t current_term = 0;
    std::int64_t current_leader_raft_id = -1;
    std::uint64_t membership_config_index = 0;
    std::uint64_t applied_index = 0;
    std::uint64_t observed_unix_micros = 0;
    std::uint64_t observed_steady_micros = 0;
    std::uint64_t expiry_steady_micros = 0;
    std::uint64_t now_unix_micros = 0;
    std::uint64_t now_steady_micros = 0;
    bool leader_is_voter = false;
    bool local_is_voter = false;
    bool quarantined = false;
    bool quiesced = false;
    // The responder stamp the leader echoed with the grant.
    std::uint64_t responder_echo = 0;
};

struct MurreFollowerReadLeaseValidation {
    bool valid = false;
    const char* reason = "follower_lease_absent";
};

enum class MurreFollowerReadLeaseRefusalCode : std::uint8_t {
    none = 0,
    runtime_unavailable = 1,
    quiesced = 2,
    quarantined = 3,
    degraded = 4,
    absent = 5,
    expired = 6,
    clock_skew = 7,
    applied_lag = 8,
    applied_ahead = 9,
    invalidated = 10,
};

const char* MurreFollowerReadLeaseRefusalName(MurreFollowerReadLeaseRefusalCode code);
MurreFollowerReadLeaseRefusalCode MurreFollowerReadLeaseRefusalForValidation(const MurreFollowerReadLeaseValidation& v);

std::uint64_t MurreFollowerReadLeaseUnixMicros();

// This process's stamp for every Raft response it sends: a random 16-bit incarnation in the
// top bits, the steady clock's microseconds in the low 48.
std::uint64_t MurreFollowerReadLeaseResponderStamp();
std::uint16_t MurreFollowerReadLeaseIncarnation();
// The local steady time an echoed stamp stands for; 0 when it is of another incarnation, from
// the future or absent.
std::uint64_t MurreFollowerReadLeaseEchoSteadyMicros(std::uint64_t echo, std::uint64_t now_steady);

// Restores expiry timed by the leader's wall clock alone; only for tests that show its fault.
void MurreSetFollowerReadLeaseLegacyExpiryForTesting(bool legacy);
bool MurreFollowerReadLeaseLegacyExpiry();

// The local steady expiry; 0 when the grant cannot be used.
std::uint64_t MurreFollowerReadLeaseLocalExpirySteadyMicros(const MurreFollowerReadLeaseGrant& grant,
                                                            std::uint64_t observed_unix, std::uint64_t observed_steady,
                                                            std::uint64_t responder_echo);
MurreFollowerReadLeaseValidation MurreValidateFollowerReadLease(const MurreFollowerReadLeaseGrant& grant,
                                                                const MurreFollowerReadLeaseValidationInput& input);
MurreFollowerReadLeaseValidation MurreValidatePublishedFollowerReadLease(const MurreFollowerReadLeaseCredential& c,
                                                                         std::uint64_t applied_index,
                                                                         std::uint64_t now_unix,
                                                                         std::uint64_t now_steady);

// A sequence lock plus a generation that only withdrawals move: a credential taken before a
// withdrawal never passes again. Writers hold the runtime mutex; readers never wait.
class MurreFollowerReadLeaseCredentialPublication {
   public:
    void Publish(const MurreFollowerReadLeaseCredential& c);
    void Invalidate();
    bool Read(MurreFollowerReadLeaseCredential& out, std::uint64_t& generation) const;
    bool StillValid(std::uint64_t generation) const;

   private:
    void Store(const MurreFollowerReadLeaseCredential& c);
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> generation_{2};
    std::atomic<std::uint64_t> words_[9] = {};
};

}  // namespace duckdb
