// Identity and status services of the activation.
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/group_identity.hpp"
#include "extensions/murre/runtime/status_rows.hpp"

namespace duckdb {

// The id is computed from the cluster group id and the name, with no lookup, so it is available
// before the group exists.
std::string MurreMultiGroupRuntimeActivation::CatalogGroupRaftId(const std::string& catalog_group) const {
    return MurreCatalogGroupRaftIdFor(params_.cluster_group_id, catalog_group);
}

// A hibernated group counts as present. One still being created does not, because
// EnsureCatalogGroup adds it to the map only at the end.
bool MurreMultiGroupRuntimeActivation::HasCatalogGroup(const std::string& catalog_group) {
    const std::string id = CatalogGroupRaftId(catalog_group);
    std::lock_guard lock(mutex_);
    return groups_by_raft_id_.count(id) != 0;
}

std::string MurreMultiGroupRuntimeActivation::CatalogGroupForRaftId(const std::string& raft_group_id) {
    std::lock_guard lock(mutex_);
    // The first record is the base group. It gives an empty name, the same answer as an unknown
    // id, so callers cannot tell the two apart from this result.
    if (!group_records_.empty() && group_records_.front().raft_group_id == raft_group_id) return {};
    auto it = groups_by_raft_id_.find(raft_group_id);
    return it == groups_by_raft_id_.end() ? std::string() : it->second.catalog_group;
}

std::string MurreMultiGroupRuntimeActivation::BaseGroupId() {
    std::lock_guard lock(mutex_);
    return group_records_.empty() ? std::string() : group_records_.front().raft_group_id;
}

std::vector<std::string> MurreMultiGroupRuntimeActivation::RegisteredGroupIds() {
    std::lock_guard lock(mutex_);
    // Sorting works on a copy, which leaves the member list in registration order.
    std::vector<std::string> ids = group_ids_;
    MurreSortRegisteredGroupIds(ids, group_records_.empty() ? std::string() : group_records_.front().raft_group_id);
    return ids;
}

// Returning the shared pointer by value lets callers use the registry after the lock is released,
// and keeps it alive even if the activation drops its own reference meanwhile.
std::shared_ptr<MurreMultiRaftRuntimeRegistry> MurreMultiGroupRuntimeActivation::RegistryCopy() {
    std::lock_guard lock(mutex_);
    return registry_;
}

std::optional<MurreMultiRaftGroupStatus> MurreMultiGroupRuntimeActivation::StatusForGroup(
    const std::string& raft_group_id) {
    const auto registry = RegistryCopy();
    if (!registry) return std::nullopt;
    const auto rt = registry->LookupGroup(raft_group_id);
    if (!rt) return std::nullopt;
    return rt->Status();
}

std::vector<MurreMultiRaftGroupStatus> MurreMultiGroupRuntimeActivation::StatusesForService() {
    const auto registry = RegistryCopy();
    return registry ? registry->Statuses() : std::vector<MurreMultiRaftGroupStatus>{};
}

std::shared_ptr<MurreMultiRaftRuntimeStatusPages> MurreMultiGroupRuntimeActivation::StatusPagesForService() {
    const auto registry = RegistryCopy();
    return registry ? std::make_shared<MurreMultiRaftRuntimeStatusPages>(*registry) : nullptr;
}

int MurreMultiGroupRuntimeActivation::MutationIngressStateForGroup(const std::string& raft_group_id, bool& is_leader,
                                                                   bool& leader_known) const {
    // Both outputs are cleared first, so each early return below leaves them false.
    is_leader = false;
    leader_known = false;
    auto* rt = ReadRuntime(raft_group_id);
    // The result is 0 for a group with no runtime here, 1 for a running one, and otherwise the
    // numeric lifecycle state.
    if (!rt) return 0;
    const auto state = rt->PublishedLifecycleState();
    if (state != MurreMultiRaftPublishedLifecycleState::running) return static_cast<int>(state);
    // The published leader, not the runtime's locked view: this read runs on every mutation.
    const std::int64_t leader = rt->PublishedLeaderId();
    // The sign test comes before the cast because a negative id would turn into a huge unsigned
    // one. With local id 3, a leader of 3 sets both flags, a leader of 2 sets only leader_known,
    // and 0 or less sets neither.
    is_leader = leader > 0 && static_cast<std::uint64_t>(leader) == rt->LocalRaftId();
    leader_known = leader > 0;
    return 1;
}

std::uint64_t MurreMultiGroupRuntimeActivation::AppliedIndexForGroup(const std::string& raft_group_id) const {
    auto* rt = ReadRuntime(raft_group_id);
    // An unknown group reads as index 0, so a fence waiting for a higher index is not satisfied by
    // a missing runtime.
    return rt ? rt->AppliedIndexForFence() : 0;
}

std::uint64_t MurreMultiGroupRuntimeActivation::CommitIndexForGroup(const std::string& raft_group_id) const {
    auto* rt = ReadRuntime(raft_group_id);
    return rt ? rt->CommitIndexForFence() : 0;
}

bool MurreMultiGroupRuntimeActivation::ProposalCoalescerIdleForGroup(const std::string& raft_group_id) const {
    auto* rt = ReadRuntime(raft_group_id);
    // A missing group reports false, so a caller waiting for idleness does not mistake absence for
    // a drained coalescer.
    return rt && rt->ProposalCoalescerIdle();
}

int MurreMultiGroupRuntimeActivation::PublishedGroupLifecycleState(const std::string& raft_group_id) const {
    auto* rt = ReadRuntime(raft_group_id);
    return rt ? static_cast<int>(rt->PublishedLifecycleState()) : 0;
}

std::uint64_t MurreMultiGroupRuntimeActivation::ResidencyMutationIndexForGroup(const std::string& raft_group_id) const {
    auto* rt = ReadRuntime(raft_group_id);
    return rt ? rt->ResidencyMutationIndex() : 0;
}

void MurreMultiGroupRuntimeActivation::FlushAll() {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    std::vector<std::string> ids;
    {
        // Registry and ids are copied under one lock so that they match, and the flushes then run
        // without holding it.
        std::lock_guard lock(mutex_);
        registry = registry_;
        ids = group_ids_;
    }
    if (!registry) return;
    for (const auto& id : ids) {
        // A group that fails to flush must not keep the ones after it from being flushed, so its
        // exception is dropped.
        try {
            registry->FlushGroup(id);
        } catch (...) {
        }
    }
}

std::shared_ptr<MurreMembershipLifecycleFence> MurreMultiGroupRuntimeActivation::MembershipLifecycleFence() const {
    return membership_fence_;
}

bool MurreMultiGroupRuntimeActivation::PhysicalCatalogIsolationEnabled() const {
    return physical_catalogs_ != nullptr;
}

std::shared_ptr<MurrePhysicalCatalogReadLease> MurreMultiGroupRuntimeActivation::AcquirePhysicalCatalogReadLease(
    const std::string& raft_group_id) {
    // Null is the answer when physical catalogs are not in use, so callers need to check the lease
    // before binding a connection to it.
    return physical_catalogs_ ? physical_catalogs_->AcquireReadCatalog(raft_group_id) : nullptr;
}

// Takes mutex_ itself through its helpers, so EnsureCatalogGroup unlocks before calling it. On
// failure the reason is in error and leader tracking is left as it was.
bool MurreMultiGroupRuntimeActivation::RestartGroupIfNeeded(const std::string& raft_group_id, std::string& error) {
    const auto registry = RegistryCopy();
    if (!registry) {
        error = "multi-group runtime is not active";
        return false;
    }
    const auto rt = registry->LookupGroup(raft_group_id);
    if (!rt) {
        error = "raft_group_id is not registered";
        return false;
    }
    if (!rt->RestartIfNeeded(error)) return false;
    TrackPreferredLeaderConvergence(raft_group_id, CatalogGroupForRaftId(raft_group_id));
    return true;
}

}  // namespace duckdb
