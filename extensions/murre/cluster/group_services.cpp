#include "extensions/murre/cluster/group_services.hpp"

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/raft/log/log_engine_core.hpp"

namespace duckdb {

std::shared_ptr<MurreMultiRaftGroupRuntime> MurreMultiGroupRuntimeActivation::LockedRuntime(
    const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    return registry ? registry->LookupGroup(raft_group_id) : nullptr;
}

bool MurreMultiGroupRuntimeActivation::IsLeaderForGroup(const std::string& raft_group_id) {
    const auto rt = LockedRuntime(raft_group_id);
    return rt && rt->IsLeader();
}

std::int64_t MurreMultiGroupRuntimeActivation::LeaderIdForGroup(const std::string& raft_group_id) {
    const auto rt = LockedRuntime(raft_group_id);
    return rt ? rt->LeaderId() : -1;
}

std::optional<MurreMultiRaftPeer> MurreMultiGroupRuntimeActivation::LeaderPeerForGroup(
    const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    if (!registry) return std::nullopt;
    const auto target = MurreMultiRaftResolveProposalLeaderTarget(*registry, raft_group_id);
    if (!target.forward || target.leader.node_id.empty() || target.leader.uri.empty()) return std::nullopt;
    return target.leader;
}

bool MurreMultiGroupRuntimeActivation::YieldLeadershipForGroup(const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    if (!registry || !registry->YieldLeadership(raft_group_id)) return false;
    TrackPreferredLeaderConvergence(raft_group_id, CatalogGroupForRaftId(raft_group_id));
    return true;
}

bool MurreMultiGroupRuntimeActivation::EnsureLocalVoterRuntimeForGroup(const std::string& raft_group_id,
                                                                       std::string& error) {
    const auto registry = RegistryCopy();
    if (!registry) {
        error = MURRE_SERVICE_RUNTIME_NOT_ACTIVE;
        return false;
    }
    const auto rt = registry->LookupGroup(raft_group_id);
    if (!rt) {
        error = MURRE_SERVICE_GROUP_NOT_REGISTERED;
        return false;
    }
    if (!rt->EnsureLocalVoterRuntime(error)) return false;
    TrackPreferredLeaderConvergence(raft_group_id, CatalogGroupForRaftId(raft_group_id));
    return true;
}

std::vector<MurreMultiRaftPeer> MurreMultiGroupRuntimeActivation::CommittedPeersForGroup(
    const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    return registry ? registry->CommittedPeers(raft_group_id) : std::vector<MurreMultiRaftPeer>{};
}

MurreCommittedMembershipAuthorization MurreMultiGroupRuntimeActivation::CommittedMembershipForGroup(
    const std::string& raft_group_id) const {
    return registry_ ? registry_->CommittedMembershipForAuthorization(raft_group_id)
                     : MurreCommittedMembershipAuthorization{};
}

std::string MurreMultiGroupRuntimeActivation::AddLearnerToGroup(const std::string& raft_group_id,
                                                                const MurreMultiRaftPeer& peer) {
    const auto registry = RegistryCopy();
    if (!registry) return MURRE_SERVICE_GROUP_NOT_FOUND;
    std::string result = registry->AddLearner(raft_group_id, peer);
    TrackPreferredLeaderConvergence(raft_group_id, CatalogGroupForRaftId(raft_group_id));
    return result;
}

std::string MurreMultiGroupRuntimeActivation::PromoteServerInGroup(const std::string& raft_group_id,
                                                                   const std::string& node_id, std::uint64_t raft_id) {
    const auto registry = RegistryCopy();
    if (!registry) return MURRE_SERVICE_GROUP_NOT_FOUND;
    std::string result = registry->PromoteServer(raft_group_id, node_id, raft_id);
    TrackPreferredLeaderConvergence(raft_group_id, CatalogGroupForRaftId(raft_group_id));
    return result;
}

std::string MurreMultiGroupRuntimeActivation::RemoveServerFromGroup(const std::string& raft_group_id,
                                                                    const std::string& node_id, std::uint64_t raft_id) {
    const auto registry = RegistryCopy();
    if (!registry) return MURRE_SERVICE_GROUP_NOT_FOUND;
    std::string result = registry->RemoveServer(raft_group_id, node_id, raft_id);
    TrackPreferredLeaderConvergence(raft_group_id, CatalogGroupForRaftId(raft_group_id));
    return result;
}

std::uint64_t MurreMultiGroupRuntimeActivation::CreateSnapshotForGroup(const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    return registry ? registry->CreateSnapshotForProbe(raft_group_id) : 0;
}

std::uint64_t MurreMultiGroupRuntimeActivation::LastSnapshotIndexForGroup(const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    return registry ? registry->LastSnapshotIndex(raft_group_id) : 0;
}

bool MurreMultiGroupRuntimeActivation::ApplyQuarantinedForGroup(const std::string& raft_group_id) {
    multiraft::NoteQuarantineSlowProbe();
    const auto rt = LockedRuntime(raft_group_id);
    return rt && rt->ApplyQuarantined();
}

std::uint8_t MurreMultiGroupRuntimeActivation::StopDispositionForGroup(const std::string& raft_group_id) {
    const auto rt = LockedRuntime(raft_group_id);
    return rt ? static_cast<std::uint8_t>(rt->StopDisposition()) : MURRE_STOP_DISPOSITION_NO_GROUP;
}

bool MurreMultiGroupRuntimeActivation::StopGroupForTesting(const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    if (!registry || !registry->StopGroup(raft_group_id)) return false;
    ForgetPreferredLeaderConvergence(raft_group_id);
    return true;
}

bool MurreMultiGroupRuntimeActivation::SetCoalescingWindowForGroupForTesting(const std::string& raft_group_id,
                                                                             std::uint64_t window_us) {
    const auto rt = LockedRuntime(raft_group_id);
    if (!rt) return false;
    rt->SetCoalescingWindow(window_us);
    return true;
}

bool MurreMultiGroupRuntimeActivation::SetCompletedRequestResultLimitForGroupForTesting(
    const std::string& raft_group_id, std::uint64_t limit) {
    const auto rt = LockedRuntime(raft_group_id);
    if (!rt) return false;
    rt->SetCompletedRequestResultLimitForTesting(limit);
    return true;
}

std::string MurreMultiGroupRuntimeActivation::HoldGroupRuntimeMutexForTesting(const std::string& raft_group_id,
                                                                              std::uint64_t hold_ms) {
    if (!registry_) return MURRE_HOLD_RUNTIME_NOT_ACTIVE;
    const auto rt = registry_->LookupPublishedGroup(raft_group_id);
    return rt ? rt->HoldRuntimeMutexForTesting(hold_ms) : MURRE_HOLD_GROUP_NOT_REGISTERED;
}

}  // namespace duckdb
