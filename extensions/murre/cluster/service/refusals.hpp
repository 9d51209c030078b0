#pragma once
// The texts with which the service refuses a group's reads and writes, computed from one
// status record, so that every caller of a refusal check sees the same wording.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/runtime/group_runtime.hpp"

namespace duckdb {

inline constexpr std::uint8_t MURRE_REJECT_NOT_LEADER = 0;
inline constexpr std::uint8_t MURRE_REJECT_PROPOSAL_NOT_APPLIED = 5;
inline constexpr std::uint8_t MURRE_REJECT_REQUEST_REJECTED = 6;
inline constexpr std::uint8_t MURRE_REJECT_FORWARD_TRANSPORT_FAILED = 9;
inline constexpr std::uint8_t MURRE_REJECT_FORWARD_PROTOCOL_FAILED = 11;
inline constexpr std::uint8_t MURRE_REJECT_NURAFT_APPEND_FAILED = 12;
inline constexpr std::uint8_t MURRE_REJECT_EVICTED_DUPLICATE = 13;

inline constexpr const char* MURRE_SERVICE_NOT_STARTED = "shared-runtime cluster service is not started";

// A not_leader rejection; each detail only when it is not empty.
std::string MurreMakeNotLeaderError(const std::string& leader_id, const std::string& group);
// A rejection of one class with the given (key, value) details.
std::string MurreMakeRejection(std::uint8_t rejection_class,
                               std::vector<std::pair<std::string, std::string>> details = {});
// The leader id as a not_leader detail: decimal, or empty when none is known.
std::string MurreLeaderIdDetail(std::int64_t leader_id);

// What the refusal checks read of a group's status.
struct MurreGroupHealth {
    bool quarantined = false;
    std::string quarantine_reason;
    std::string typed_apply_last_error;
    std::uint64_t degraded_skips = 0;
    std::uint64_t first_degraded_index = 0;
    std::string degraded_reason;
};
MurreGroupHealth MurreGroupHealthOf(const MurreMultiRaftGroupStatus& status);

// Why a local read of the group is refused (empty: allowed). `status` may be null.
std::string MurreReadRefusalText(const std::string& group, bool started, const MurreMultiRaftGroupStatus* status,
                                 bool leads_or_knows_leader, bool is_cluster_group);
// The quarantine text of a latched group; `status` may be null.
std::string MurreApplyQuarantineText(const MurreMultiRaftGroupStatus* status);

}  // namespace duckdb
