// TYPED_MUTATION_REQUEST on a cluster node: role and Raft checks, the catalog scope and tenant,
// internal payload kinds, the catalog group's binding, and the choice between proposing here and
// forwarding to the group leader, the same request again while a retryable refusal explains it.
#include <algorithm>
#include <chrono>
#include <thread>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_scope_authorization.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/server/murre_session.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

constexpr uint8_t kIngressRequestRejected = 6;
constexpr uint8_t kIngressForwardTransportFailed = 9;
constexpr uint64_t kIngressForwardBudgetMs = 5000;
constexpr auto kIngressRetryPause = std::chrono::milliseconds(50);
constexpr auto kIngressMaxRetryPause = std::chrono::milliseconds(400);
// Longer than an election and a leader's restart, well inside the client's request time-out.
constexpr auto kIngressRetryBudget = std::chrono::seconds(20);
// Several election time-outs of the Raft core.
constexpr auto kIngressElectionWindow = std::chrono::milliseconds(2000);

bool IngressCanonicalScope(const std::string& catalog_id, const std::string& tenant_id) {
    return MurreIsCanonicalCatalogUuid(catalog_id) && MurreIsCanonicalNonZeroU32(tenant_id);
}

}  // namespace

uint32_t MurreClusterNode::TypedMutationOperationClass(uint32_t payload_type) {
    switch (payload_type) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 16:
            return 4;
        case 14:
            return 2;
        default:
            return 3;
    }
}

bool MurreClusterNode::IsRetryableProposalRefusal(const std::string& outcome) {
    auto rejection = MurreExtractRejection(outcome);
    // A lane or group overload (a catalog-group commit refusal among them) is answered at once.
    return rejection.present && rejection.retry_later && !MurreIsLaneAdmissionRejection(rejection);
}

std::string MurreClusterNode::RaftGroupId() const {
    return raft_service ? raft_service->ClusterGroupId() : std::string();
}

std::string MurreClusterNode::CatalogGroupBindingRefusal(const std::string& group_id,
                                                         const std::string& catalog_group) const {
    if (raft_service && raft_service->IsRaftGroupOfCatalogGroup(group_id, catalog_group)) return {};
    std::vector<MurreRejectionDetail> details = {{"reason", "catalog_group_binding_mismatch"},
                                                 {"group", group_id.empty() ? "<empty>" : group_id},
                                                 {"catalog_group", catalog_group.empty() ? "<base>" : catalog_group}};
    return MurreFormatRejection(kIngressRequestRejected, details);
}

bool MurreClusterNode::CheckCatalogMutationScope(const MurreSession& session, uint32_t operation_class,
                                                 const std::string& catalog_id, const std::string& request_tenant_id,
                                                 std::string& tenant_id, std::string& error) const {
    if (!CheckCatalogMutationOwner(session, operation_class, catalog_id, request_tenant_id, tenant_id, error)) {
        return false;
    }
    // Checked where the client attached: a follower forwards what it admitted to the leader.
    auto db = database.lock();
    if (!db) {
        error = "Database was closed";
        return false;
    }
    std::string no_statement;
    bool asked = false;
    error = MurreAuthorizeRequestScope(*db, session, catalog_id, tenant_id, no_statement, asked);
    return error.empty();
}

bool MurreClusterNode::CheckCatalogMutationOwner(const MurreSession& session, uint32_t operation_class,
                                                 const std::string& catalog_id, const std::string& request_tenant_id,
                                                 std::string& tenant_id, std::string& error) const {
    auto canonical = [&](const char* refusal) {
        if (!IngressCanonicalScope(catalog_id, request_tenant_id)) {
            error = refusal;
            return false;
        }
        tenant_id = request_tenant_id;
        return true;
    };
    if (session.verified_member_peer) {
        return canonical("Trusted cluster catalog operation requires canonical catalog_id and non-zero u32 tenant_id");
    }
    if (session.cluster_token_session) {
        return canonical("Cluster-control catalog operation requires canonical catalog_id and non-zero u32 tenant_id");
    }
    auto hooks = MurreReadAdmissionHooks();
    if (!hooks.WellConfigured()) {
        error = kMurreAdmissionMisconfigured;
        return false;
    }
    if (hooks.None()) {
        return canonical("Generic cluster catalog operation requires canonical catalog_id and non-zero u32 tenant_id");
    }
    uint32_t owner = 0;
    auto refusal = MurreAuthorizeOperation(hooks.authorizer, session.session_id, operation_class, catalog_id,
                                           std::string(), owner);
    if (!refusal.empty()) {
        error = refusal;
        return false;
    }
    if (owner == 0) {
        error = "Product catalog operation requires authoritative storage-owner scope";
        return false;
    }
    tenant_id = std::to_string(owner);
    if (!request_tenant_id.empty() && request_tenant_id != tenant_id) {
        error = "Catalog capability storage-owner scope does not match request tenant_id";
        return false;
    }
    return true;
}

std::string MurreClusterNode::ProposeOrForwardTypedMutation(const std::string& catalog_id, const std::string& tenant_id,
                                                            const std::string& session_id, uint32_t payload_type,
                                                            const std::string& request_id, const std::string& payload,
                                                            const std::string& group_id,
                                                            const std::string& catalog_group) {
    if (!raft_service || group_id.empty()) return "target_group_required";
    auto binding = CatalogGroupBindingRefusal(group_id, catalog_group);
    if (!binding.empty()) return binding;
    if (payload_type == 23 && session_id != "topic_frontier_store") {
        std::vector<MurreRejectionDetail> details = {{"reason", "internal_topic_frontier_payload"}};
        return MurreFormatRejection(kIngressRequestRejected, details);
    }
    if (payload_type == 20 || payload_type == 21 || payload_type == 22) {
        std::vector<MurreRejectionDetail> details = {{"reason", "internal_control_payload"}};
        return MurreFormatRejection(kIngressRequestRejected, details);
    }
    auto attempt = [&] {
        bool leader = false;
        auto ingress = raft_service->MutationIngressRefusal(group_id, leader);
        if (!ingress.empty()) return ingress;
        if (!leader) {
            auto quarantine = raft_service->ApplyQuarantineRefusal(group_id);
            if (!quarantine.empty()) return quarantine;
            return raft_service->ForwardTypedMutationToLeader(catalog_id, tenant_id, session_id, payload_type,
                                                              request_id, payload, group_id, catalog_group,
                                                              kIngressForwardBudgetMs);
        }
        return ProposeTypedMutationOnLeader(catalog_id, tenant_id, session_id, payload_type, request_id, payload,
                                            group_id, catalog_group, 0);
    };
    // The same request goes again while a leader change or a lost answer explains the refusal:
    // the leader's ledger answers a repeat of its id with the first outcome, so nothing applies
    // twice, and a leader elected meanwhile takes it.
    // A group that knows no leader for longer than an election takes has lost its quorum: that is
    // answered at once rather than waited out.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kIngressRetryBudget;
    // The time the group was last seen with a leader, or asked for the first time.
    auto led = Clock::now();
    auto pause = kIngressRetryPause;
    // Once an attempt's answer was lost it may have applied: a later refusal that decides nothing
    // (no leader yet, a leader still starting) cannot stand as the outcome, which is unknown.
    bool uncertain = false;
    auto undecided = [&](std::string outcome) {
        if (!uncertain) return outcome;
        std::vector<MurreRejectionDetail> details = {{"reason", "earlier_attempt_unanswered"}};
        return MurreFormatRejection(kIngressForwardTransportFailed, details);
    };
    for (;;) {
        auto outcome = attempt();
        const bool leaderless = StringUtil::StartsWith(outcome, "dynamic_group_not_ready,");
        if (!IsRetryableProposalRefusal(outcome) && !leaderless) {
            // Raft still starting, or a group that can no longer apply here, refuses before anything
            // is proposed: that says nothing of an earlier attempt that may have committed.
            const bool decides_nothing = MurreIsRaftStartingRefusal(outcome) ||
                                         outcome.find("group is quarantined: ") != std::string::npos;
            return decides_nothing ? undecided(std::move(outcome)) : outcome;
        }
        uncertain = uncertain || MurreRejectionMayFollowAppliedWrite(MurreExtractRejection(outcome));
        const auto now = Clock::now();
        if (!leaderless) {
            led = now;
        } else if (now - led >= kIngressElectionWindow) {
            // The cluster group without a leader: the cluster has lost its quorum.
            return undecided(group_id == RaftGroupId() ? std::string("Raft is not initialized") : outcome);
        }
        if (now + pause >= deadline) return leaderless ? undecided(std::move(outcome)) : outcome;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kIngressMaxRetryPause);
    }
}

unique_ptr<MurreMessage> MurreClusterNode::HandleTypedMutation(TypedMutationRequestMessage& request,
                                                               MurreSession& session) {
    const auto role = Role();
    if (role == "learner") return MurreErrorReply("Murre cluster learner nodes are read-only");
    if (role != "voter") return MurreErrorReply("Murre cluster node role must be voter or learner");
    if (!raft_service) return MurreErrorReply("Murre typed mutation requires a running Raft cluster server");
    if (!raft_service->IsStarted()) return MurreErrorReply("Murre cluster Raft is not started");
    if (raft_service->ClusterGroupId().empty()) {
        return MurreErrorReply("Murre typed mutation requires a configured Raft group id");
    }
    if (request.raft_group_id.empty()) return MurreErrorReply("Murre typed mutation requires explicit raft_group_id");
    try {
        std::string tenant_id, error;
        if (!CheckCatalogMutationScope(session, TypedMutationOperationClass(request.payload_type), request.catalog_id,
                                       request.tenant_id, tenant_id, error)) {
            return MurreErrorReply(error);
        }
        auto outcome = ProposeOrForwardTypedMutation(request.catalog_id, tenant_id, session.session_id,
                                                     request.payload_type, request.request_id, request.payload,
                                                     request.raft_group_id, request.catalog_group);
        if (StringUtil::StartsWith(outcome, "ok")) return make_uniq<SuccessResponse>(outcome);
        if (MurreExtractRejection(outcome).present) return MurreErrorReply(outcome);
        return MurreErrorReply("Murre typed mutation Raft proposal failed: " + outcome);
    } catch (std::exception& e) {
        return make_uniq<ErrorResponse>(ErrorData(e));
    }
}

}  // namespace duckdb
