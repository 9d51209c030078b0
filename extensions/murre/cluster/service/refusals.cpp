/*
 * Turns rejection classes and a group's status record into the refusal texts that reads and writes
 * return. A status is first reduced to a health record, which both the read check and the
 * quarantine text consult. Nothing here keeps state or takes a lock, so an answer is only as fresh
 * as the status passed in.
 */
#include "extensions/murre/cluster/service/refusals.hpp"

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

std::string MurreMakeRejection(std::uint8_t rejection_class, std::vector<std::pair<std::string, std::string>> details) {
    return MurreFormatRejection(rejection_class, details);
}

std::string MurreMakeNotLeaderError(const std::string& leader_id, const std::string& group) {
    std::vector<MurreRejectionDetail> details;
    if (!leader_id.empty()) details.emplace_back("leader_id", leader_id);
    if (!group.empty()) details.emplace_back("group", group);
    return MurreFormatRejection(MURRE_REJECT_NOT_LEADER, details);
}

// Zero counts as a known leader and gives "0". The empty string for a negative id makes
// MurreMakeNotLeaderError leave the detail out.
std::string MurreLeaderIdDetail(std::int64_t leader_id) {
    return leader_id >= 0 ? std::to_string(leader_id) : std::string();
}

MurreGroupHealth MurreGroupHealthOf(const MurreMultiRaftGroupStatus& status) {
    MurreGroupHealth health;
    health.quarantined = status.quarantine.quarantined;
    health.quarantine_reason = status.quarantine.reason;
    health.typed_apply_last_error = status.apply_failure_reason;
    // The runtime quarantines a group rather than skip committed entries: nothing is degraded.
    return health;
}

std::string MurreReadRefusalText(const std::string& group, bool started, const MurreMultiRaftGroupStatus* status,
                                 bool leads_or_knows_leader, bool is_cluster_group) {
    // The order of the checks decides which reason a caller sees: health comes before leadership,
    // so a quarantined group is refused even when its leader is known. A null status only skips
    // the health checks.
    if (group.empty()) return "target_group_required";
    if (!started) return MURRE_SERVICE_NOT_STARTED;
    if (status) {
        auto health = MurreGroupHealthOf(*status);
        if (health.quarantined) return "local raft group is quarantined: " + health.quarantine_reason;
        if (health.degraded_skips != 0) {
            return StringUtil::Format(
                "local committed state is degraded: skipped %llu unsupported committed entry(ies) (first at index "
                "%llu): %s",
                (unsigned long long)health.degraded_skips, (unsigned long long)health.first_degraded_index,
                health.degraded_reason);
        }
    }
    if (leads_or_knows_leader) return std::string();
    return is_cluster_group ? std::string("Raft is not initialized") : MurreMakeNotLeaderError("", group);
}

std::string MurreApplyQuarantineText(const MurreMultiRaftGroupStatus* status) {
    std::string reason;
    if (status) {
        auto health = MurreGroupHealthOf(*status);
        reason = health.quarantine_reason;
        // The apply error stands in when the quarantine carries no reason, and the fixed text when
        // neither is there.
        if (reason.empty()) reason = health.typed_apply_last_error;
    }
    if (reason.empty()) reason = "committed apply quarantine status unavailable";
    return "local raft group is quarantined: " + reason;
}

}  // namespace duckdb
