#pragma once
// A replicated entry as one proposal of its group, and the rules of routing it to the leader.
#include <chrono>
#include <cstdint>
#include <string>

#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

inline constexpr const char* MURRE_ROUTING_TIMED_OUT_REASON =
    "timed out routing proposal to the group leader; outcome unknown";
inline constexpr std::uint64_t MURRE_ROUTING_MAX_ATTEMPTS = 60;
inline constexpr std::uint64_t MURRE_ROUTING_RETRY_SPACING_MS = 100;
inline constexpr std::uint64_t MURRE_ROUTING_FORWARD_CAP_MS = 750;
// A group that knows no leader this long has lost its quorum (an election takes a fraction).
inline constexpr std::uint64_t MURRE_ROUTING_LEADERLESS_MS = 1000;

// `classified` is true when the entry decoded completely: the classification flags are set and
// the entry travels with the proposal.
MurreMultiRaftProposalInput MurreBuildReplicatedEntryProposal(const MurreReplicatedEntry& entry,
                                                              const std::string& payload, const std::string& shard_id,
                                                              bool classified);
// Whether a failed result is worth another attempt.
bool MurreProposalRoutingRetryable(const MurreMultiRaftProposalResult& result);
// now + timeout, saturating at the clock's maximum.
std::chrono::steady_clock::time_point MurreRoutingDeadline(std::chrono::steady_clock::time_point now,
                                                           std::uint64_t timeout_ms);
MurreMultiRaftProposalResult MurreSubmissionRefusal(MurreMultiRaftProposalCode code, std::string raft_group_id,
                                                    std::string request_id, std::string reason);

}  // namespace duckdb
