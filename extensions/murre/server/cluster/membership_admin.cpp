/*
 * Answers requests to add, promote or remove Raft members, or to abort such a change, by checking
 * the caller and then handing the request to the Raft service. Each of these changes needs a
 * service, then a verified peer identity equal to the node it names; adding or promoting must also
 * pass the configured-peer rule. A check returns an empty string to let the request through;
 * otherwise its text goes back to the caller and the service is not called. The second check runs
 * only when the first has passed, so one call records at most one rejection.
 */
#include <algorithm>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"

namespace duckdb {
namespace {

// Returned when the node has no Raft service object, as happens when clustering is not enabled.
// The methods here test only the pointer, so a service that exists but has not started still gets
// the request.
constexpr const char* kRaftNotStarted = "raft_not_started";

}  // namespace

// A verified peer that adds or promotes itself must be one of the configured peers or named by
// membership_allowed_node_ids; a configured peer must come with its configured endpoint and id.
std::string MurreClusterNode::RequireSelfGrantAllowed(const std::string& operation, const std::string& node_id,
                                                      const std::string* endpoint, const uint64_t* raft_id) const {
    // The peers are searched to the end without a break, so if two entries share a node_id, the
    // later one is compared.
    const MurreClusterPeer* configured = nullptr;
    for (auto& peer : cluster_options.peers) {
        if (peer.node_id == node_id) configured = &peer;
    }
    auto& allowed = cluster_options.membership_allowed_node_ids;
    std::string refusal;
    if (configured) {
        // The comparison needs both pointers; callers that pass null for both are checked by
        // node_id alone. With a configured raft_id of 2, a request for the same node with 3 is
        // refused even if the endpoint matches. Both URIs are compared in canonical form, and
        // parsing the caller's endpoint can throw, which AddRaftLearner handles.
        if (endpoint && raft_id &&
            (MurreUri(*endpoint, false).CanonicalUri() != configured->uri.CanonicalUri() ||
             *raft_id != configured->raft_id)) {
            refusal =
                StringUtil::Format("membership_admin_rejected,%s,%s,configured_peer_mismatch", operation, node_id);
        }
    } else if (std::find(allowed.begin(), allowed.end(), node_id) == allowed.end()) {
        refusal = StringUtil::Format("membership_admin_rejected,%s,%s,not_configured_peer", operation, node_id);
    }
    if (!refusal.empty()) RecordMtlsAdmissionRejection(refusal);
    return refusal;
}

std::string MurreClusterNode::AddRaftLearner(const std::string& node_id, const std::string& endpoint,
                                             uint64_t raft_id) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("add_learner", node_id);
    if (refusal.empty()) {
        try {
            // An endpoint that fails to parse throws before RequireSelfGrantAllowed reaches its
            // own recording, so the catch below records the refusal itself and it is counted once.
            refusal = RequireSelfGrantAllowed("add_learner", node_id, &endpoint, &raft_id);
        } catch (std::exception&) {
            // An endpoint that is no Murre URI can match no configured peer.
            refusal =
                StringUtil::Format("membership_admin_rejected,%s,%s,configured_peer_mismatch", "add_learner", node_id);
            RecordMtlsAdmissionRejection(refusal);
        }
    }
    if (!refusal.empty()) return refusal;
    return raft_service->AddRaftLearner(node_id, endpoint, raft_id);
}

std::string MurreClusterNode::AddConfiguredRaftLearner(const std::string& node_id) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("add_configured_learner", node_id);
    if (refusal.empty()) refusal = RequireSelfGrantAllowed("add_configured_learner", node_id, nullptr, nullptr);
    if (!refusal.empty()) return refusal;
    return raft_service->AddConfiguredRaftLearner(node_id);
}

std::string MurreClusterNode::PromoteRaftLearner(const std::string& node_id, uint64_t raft_id) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("promote_learner", node_id);
    if (refusal.empty()) refusal = RequireSelfGrantAllowed("promote_learner", node_id, nullptr, nullptr);
    if (!refusal.empty()) return refusal;
    return raft_service->PromoteRaftLearner(node_id, raft_id);
}

std::string MurreClusterNode::RaftPromotionReadiness(const std::string& group, const std::string& node_id,
                                                     uint64_t raft_id, uint64_t min_applied, uint64_t min_snapshot) {
    if (!raft_service) return kRaftNotStarted;
    return raft_service->RaftPromotionReadiness(group, node_id, raft_id, min_applied, min_snapshot);
}

// The readiness text and the two minimums go to the Raft service as given; nothing here interprets
// them.
std::string MurreClusterNode::PromoteRaftLearnerWithReadiness(const std::string& node_id, uint64_t raft_id,
                                                              uint64_t min_applied, uint64_t min_snapshot,
                                                              const std::string& readiness) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("promote_learner_with_readiness", node_id);
    if (refusal.empty()) {
        refusal = RequireSelfGrantAllowed("promote_learner_with_readiness", node_id, nullptr, nullptr);
    }
    if (!refusal.empty()) return refusal;
    return raft_service->PromoteRaftLearnerWithReadiness(node_id, raft_id, min_applied, min_snapshot, readiness);
}

// Removal is checked by identity only, so a node that is no longer configured or allowed can still
// take itself out.
std::string MurreClusterNode::RemoveRaftServer(const std::string& node_id, uint64_t raft_id) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("remove_server", node_id);
    if (!refusal.empty()) return refusal;
    return raft_service->RemoveRaftServer(node_id, raft_id);
}

std::string MurreClusterNode::RemoveConfiguredRaftServer(const std::string& node_id) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("remove_configured_server", node_id);
    if (!refusal.empty()) return refusal;
    return raft_service->RemoveConfiguredRaftServer(node_id);
}

std::string MurreClusterNode::PromoteConfiguredRaftServer(const std::string& node_id) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("promote_configured_server", node_id);
    if (refusal.empty()) refusal = RequireSelfGrantAllowed("promote_configured_server", node_id, nullptr, nullptr);
    if (!refusal.empty()) return refusal;
    return raft_service->PromoteConfiguredRaftServer(node_id);
}

std::string MurreClusterNode::AbortMembershipChange(const std::string& node_id, uint64_t raft_id) {
    if (!raft_service) return kRaftNotStarted;
    auto refusal = RequireMembershipAdminIdentity("abort_membership_change", node_id);
    if (!refusal.empty()) return refusal;
    return raft_service->AbortMembershipChange(node_id, raft_id);
}

}  // namespace duckdb
