/*
 * Passes read and read-lease calls for one Raft group on to that group's runtime. The serving
 * calls get a plain pointer from ReadRuntime and turn a missing registry or group into a labelled
 * refusal. The calls that observe, revoke or request a lease copy the registry pointer under
 * mutex_ and then look the group up, holding shared ownership while they call it. For these, a
 * missing registry or group gives a neutral answer: nothing, an empty acknowledgement or false.
 */
#include "extensions/murre/cluster/group_reads.hpp"

#include <algorithm>

#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {

// Both refusals made in this code share disposition 2, so the label is what separates an inactive
// activation from an unknown group.
MurreReadServeResult MurreReadRefusal(const char* reason) {
    MurreReadServeResult r;
    r.disposition = 2;
    r.label = reason;
    return r;
}

// Null when there is no registry or the lookup finds no group, so callers test the result before
// using it.
std::shared_ptr<MurreMultiRaftGroupRuntime> MurreMultiGroupRuntimeActivation::PublishedRuntime(
    const std::string& raft_group_id) const {
    return registry_ ? registry_->LookupPublishedGroup(raft_group_id) : nullptr;
}

MurreReadServeResult MurreMultiGroupRuntimeActivation::TryServeLinearizableReadForGroup(
    const std::string& raft_group_id) const {
    // Tested before the group lookup so that an inactive runtime gets its own label and is not
    // reported as an unregistered group.
    if (!registry_) return MurreReadRefusal(MURRE_READ_RUNTIME_NOT_ACTIVE);
    auto* rt = ReadRuntime(raft_group_id);
    return rt ? rt->TryServeLinearizableRead() : MurreReadRefusal(MURRE_READ_GROUP_NOT_REGISTERED);
}

MurreReadServeResult MurreMultiGroupRuntimeActivation::TryServeFollowerReadLeaseForGroup(
    const std::string& raft_group_id) const {
    if (!registry_) return MurreReadRefusal(MURRE_READ_RUNTIME_NOT_ACTIVE);
    auto* rt = ReadRuntime(raft_group_id);
    return rt ? rt->TryServeFollowerReadLeaseLockFree() : MurreReadRefusal(MURRE_READ_GROUP_NOT_REGISTERED);
}

MurreReadServeResult MurreMultiGroupRuntimeActivation::TryServeWarmAdmissionReadForGroup(
    const std::string& raft_group_id) const {
    if (!registry_) return MurreReadRefusal(MURRE_READ_RUNTIME_NOT_ACTIVE);
    auto* rt = ReadRuntime(raft_group_id);
    return rt ? rt->TryServeWarmAdmissionReadLockFree() : MurreReadRefusal(MURRE_READ_GROUP_NOT_REGISTERED);
}

bool MurreMultiGroupRuntimeActivation::RevalidateFollowerReadLeaseForGroup(
    const std::string& raft_group_id, const MurreFollowerReadLeaseToken& token) const {
    auto* rt = ReadRuntime(raft_group_id);
    // False covers both a group without a runtime and a token the runtime no longer confirms; the
    // caller cannot tell them apart.
    return rt && rt->RevalidateFollowerReadLeaseLockFree(token);
}

bool MurreMultiGroupRuntimeActivation::FenceFollowerReadLeaseReadAcknowledgementForGroup(
    const std::string& raft_group_id) const {
    auto* rt = ReadRuntime(raft_group_id);
    return rt && rt->FenceFollowerReadLeaseReadAcknowledgement();
}

// True says only that a runtime was found and told of the activity, not that a read may be served.
bool MurreMultiGroupRuntimeActivation::NoteWarmAdmissionActivityForGroup(const std::string& raft_group_id) const {
    auto* rt = ReadRuntime(raft_group_id);
    if (!rt) return false;
    rt->NoteLockFreeReadActivity();
    return true;
}

void MurreMultiGroupRuntimeActivation::ObserveFollowerReadLeaseForGroup(const std::string& raft_group_id,
                                                                        std::uint64_t leader_raft_id,
                                                                        const MurreFollowerReadLeaseGrant& grant,
                                                                        std::uint64_t responder_echo) const {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    {
        // The lock covers only the pointer copy. The lookup and the runtime call happen after it
        // is released, so lease work does not hold up other users of mutex_, and the copy keeps
        // the registry alive.
        std::lock_guard lock(mutex_);
        registry = registry_;
    }
    if (!registry) return;
    // A grant for a group that is not published is dropped without a sign to the caller.
    if (const auto rt = registry->LookupPublishedGroup(raft_group_id))
        rt->ObserveFollowerReadLease(leader_raft_id, grant, responder_echo);
}

MurreFollowerReadLeaseRevocationAck MurreMultiGroupRuntimeActivation::RevokeFollowerReadLeaseForGroup(
    const std::string& raft_group_id, std::uint64_t leader_raft_id,
    const MurreFollowerReadLeaseRevocation& revocation) const {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    {
        std::lock_guard lock(mutex_);
        registry = registry_;
    }
    // Here and for an unknown group the caller gets a value-initialized acknowledgement, so it
    // must read the fields to learn whether a runtime handled the revocation.
    if (!registry) return {};
    const auto rt = registry->LookupPublishedGroup(raft_group_id);
    return rt ? rt->RevokeFollowerReadLease(leader_raft_id, revocation) : MurreFollowerReadLeaseRevocationAck{};
}

bool MurreMultiGroupRuntimeActivation::RequestFollowerReadLeaseForGroup(const std::string& raft_group_id,
                                                                        const std::string& node_id) const {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    {
        std::lock_guard lock(mutex_);
        registry = registry_;
    }
    if (!registry) return false;
    const auto rt = registry->LookupPublishedGroup(raft_group_id);
    return rt && rt->RequestFollowerReadLease(node_id);
}

// The caller shares ownership, so the runtime object lives at least as long as the handle, even if
// the registry lets go of it in the meantime.
std::shared_ptr<MurreMultiRaftGroupRuntime> MurreMultiGroupRuntimeActivation::AcquireReadHandleForGroup(
    const std::string& raft_group_id) const {
    return PublishedRuntime(raft_group_id);
}

bool MurreMultiGroupRuntimeActivation::ArmFollowerReadLeaseSafeWindowForGroupForTesting(
    const std::string& raft_group_id, std::uint64_t target, std::uint64_t minimum, std::uint64_t hold_micros) const {
    if (hold_micros == 0) return false;
    const auto rt = PublishedRuntime(raft_group_id);
    if (!rt) return false;
    const auto consensus = rt->ConsensusForRegistry();
    // The hold is capped at 1000000 microseconds, one second: a request for 5000000 is armed with
    // 1000000. A hold of zero was already refused above, before any lookup.
    return consensus && consensus->ArmFollowerReadLeaseSafeWindowForTesting(
                            target, minimum, std::min<std::uint64_t>(hold_micros, 1000000));
}

MurreReadLeaseProof MurreMultiGroupRuntimeActivation::ReadLeaseProofForGroupForTesting(
    const std::string& raft_group_id) const {
    const auto rt = PublishedRuntime(raft_group_id);
    if (!rt) return {};
    const auto consensus = rt->ConsensusForRegistry();
    if (!consensus) return {};
    const MurreGroupLease lease = consensus->ReadLeaseProof();
    // The values are matched by position, so this order must follow the field order of
    // MurreReadLeaseProof. Without a runtime or consensus object the proof is value-initialized
    // instead.
    return {lease.leader, lease.term, lease.valid};
}

}  // namespace duckdb
