#pragma once
// The node-level facade between a cluster serving node and its Raft groups. The server never
// reaches a group directly: every cluster request goes through one owned service. Result texts
// are empty for "no refusal" in the refusal checks, otherwise "ok,..." or a snake_case code.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_follower_read_lease.hpp"

namespace duckdb {

class MurrePhysicalCatalogReadLease;

// What a read served under a follower read lease must revalidate afterwards, or the mark that
// the leader served it itself.
struct MurreClusterReadLeaseToken {
    std::uint64_t leader_raft_id = 0;
    std::uint64_t term = 0;
    std::uint64_t generation = 0;
    std::uint64_t applied_index = 0;
    // The leader served the read itself (its barrier or its own lease): before the answer goes
    // out, the leader fences the follower leases that could still serve older data.
    bool response_fence = false;
    // The runtime's full token of a lease read, revalidated after the read.
    MurreFollowerReadLeaseToken lease;
};

// What the service hands out for a read on one group's physical database file (wrapping the
// registry's read lease); the file stays readable while any holder keeps it.
class MurreClusterCatalogLeaseHandle {
   public:
    virtual ~MurreClusterCatalogLeaseHandle() = default;
    virtual const std::string& GroupId() const = 0;
    // The registry's lease itself; empty for a handle that holds none.
    virtual std::shared_ptr<MurrePhysicalCatalogReadLease> PhysicalLease() const { return nullptr; }
};
using MurreClusterCatalogLease = std::shared_ptr<MurreClusterCatalogLeaseHandle>;

// A group's apply-visibility handle: an empty refusal means the local follower lease serves the
// read (the token is filled); "readindex_fallback" means a read index must be used.
class MurreClusterReadHandle {
   public:
    virtual ~MurreClusterReadHandle() = default;
    virtual std::string FollowerReadLeaseRefusal(MurreClusterReadLeaseToken& token) = 0;
    // True when the lease that served a read still covers it, after the read.
    virtual bool RevalidateFollowerReadLease(const MurreClusterReadLeaseToken& token) = 0;
    // False once the group runtime behind the handle has stopped, restarted or gone: a handle
    // kept between requests is then dropped for a fresh one.
    virtual bool Current() const = 0;
};

struct MurreMembershipPeerAuthorization {
    bool authorized = false;
    std::string reason;
};

using MurreClusterStatusRows = std::vector<std::pair<std::string, std::string>>;

class MurreClusterRaftService {
   public:
    virtual ~MurreClusterRaftService() = default;

    virtual void Start() = 0;
    virtual void StopRaftListener() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual bool IsReady() = 0;
    virtual bool IsClusterGroupLeader() = 0;
    virtual bool IsLeader(const std::string& group) = 0;
    virtual std::int32_t ClusterGroupLeaderId() = 0;
    virtual std::int32_t LeaderId(const std::string& group) = 0;
    virtual bool IsRaftGroupOfCatalogGroup(const std::string& raft_group, const std::string& catalog_group) = 0;
    virtual std::string ForwardTypedMutationToLeader(const std::string& catalog_id, const std::string& tenant_id,
                                                     const std::string& session_id, std::uint32_t payload_kind,
                                                     const std::string& request_id, const std::string& payload,
                                                     const std::string& raft_group, const std::string& catalog_group,
                                                     std::uint64_t timeout_ms) = 0;
    virtual std::string ForwardReadIndex(const std::string& group) = 0;
    virtual std::string ServeReadIndex(const std::string& group) = 0;
    virtual std::shared_ptr<MurreClusterReadHandle> AcquireReadHandle(const std::string& group) = 0;
    virtual MurreClusterCatalogLease AcquirePhysicalCatalogReadLease(const std::string& group) = 0;
    virtual std::vector<std::string> RegisteredGroupIds() = 0;
    virtual std::string TryServeFollowerRead(const std::string& group, MurreClusterReadLeaseToken& token) = 0;
    virtual bool RevalidateFollowerReadLease(const std::string& group, const MurreClusterReadLeaseToken& token) = 0;
    virtual std::string FenceFollowerReadLeaseReadAcknowledgement(const std::string& group) = 0;
    virtual void ObserveFollowerReadLease(const std::string& group, std::uint64_t leader_raft_id,
                                          const MurreFollowerReadLease& grant) = 0;
    virtual MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLease(
        const std::string& group, std::uint64_t leader_raft_id, const MurreFollowerReadLeaseRevocation& revocation) = 0;
    virtual std::string RequestFollowerReadLease(const std::string& group, const std::string& node_id) = 0;
    virtual bool WaitForAppliedIndex(std::uint64_t index, std::uint64_t timeout_ms, const std::string& group) = 0;
    virtual bool WaitForProposalCoalescerIdle(const std::string& group, std::uint64_t timeout_ms) = 0;
    virtual std::uint64_t LocalRaftId() = 0;
    // "voter" or "learner" as the base group's committed membership lists this node; empty when
    // that is not known (the role then is the configured one).
    virtual std::string CommittedLocalRole() { return std::string(); }
    virtual std::uint64_t CommitIndex(const std::string& group) = 0;
    virtual std::uint64_t AppliedIndex(const std::string& group) = 0;
    virtual std::uint64_t ClusterGroupAppliedIndex() = 0;
    virtual std::uint64_t ClusterGroupLastSnapshotIndex() = 0;
    virtual std::string ReadRefusalReason(bool for_status, const std::string& group) = 0;
    virtual std::string ApplyQuarantineRefusal(const std::string& group) = 0;
    virtual std::string MutationIngressRefusal(const std::string& group, bool& is_leader) = 0;
    virtual std::string LinearizableReadBarrier(const std::string& group) = 0;
    virtual std::string NoRefusalReason() = 0;
    virtual std::string AppendSqlGroupMapMutation(const std::string& a, const std::string& b, const std::string& c,
                                                  const std::string& d) = 0;
    virtual std::string AppendReplicatedEntry(const std::string& encoded_entry, std::uint64_t timeout_ms) = 0;
    virtual std::string AddRaftLearner(const std::string& node_id, const std::string& endpoint,
                                       std::uint64_t raft_id) = 0;
    virtual std::string AddConfiguredRaftLearner(const std::string& node_id) = 0;
    virtual std::string PromoteRaftLearner(const std::string& node_id, std::uint64_t raft_id) = 0;
    virtual std::string RaftPromotionReadiness(const std::string& group, const std::string& node_id,
                                               std::uint64_t raft_id, std::uint64_t required_applied_index,
                                               std::uint64_t required_snapshot_index) = 0;
    virtual std::string PromoteRaftLearnerWithReadiness(const std::string& node_id, std::uint64_t raft_id,
                                                        std::uint64_t required_applied_index,
                                                        std::uint64_t required_snapshot_index,
                                                        const std::string& readiness) = 0;
    virtual std::string RemoveRaftServer(const std::string& node_id, std::uint64_t raft_id) = 0;
    virtual std::string OrchestrateGroupMembership(const std::string& group, const std::string& action,
                                                   const std::string& node_id, const std::string& endpoint,
                                                   std::uint64_t raft_id, std::uint64_t required_applied_index,
                                                   std::uint64_t required_snapshot_index,
                                                   std::uint64_t intent_generation) = 0;
    virtual std::string RemoveConfiguredRaftServer(const std::string& node_id) = 0;
    virtual std::string PromoteConfiguredRaftServer(const std::string& node_id) = 0;
    // Ends the membership change in progress that names this node where it stands; an add is
    // then undone by removing the node again.
    virtual std::string AbortMembershipChange(const std::string&, std::uint64_t) { return "raft_not_started"; }
    virtual void ObservePeerClusterAbi(std::int64_t raft_id, std::int64_t version) = 0;
    virtual MurreMembershipPeerAuthorization CheckCommittedPeerIdentity(const std::string& group,
                                                                        const std::string& verified_node_id,
                                                                        std::uint64_t source_raft_id,
                                                                        std::uint64_t target_raft_id,
                                                                        bool allow_lone_learner) = 0;
    virtual std::string ClusterGroupId() = 0;
    virtual std::string EnsureCatalogGroup(const std::string& catalog_group, std::uint64_t timeout_ms) = 0;
    virtual std::string EnsureCatalogScopeBinding(const std::string& a, const std::string& b, const std::string& c) = 0;
    virtual std::string ActivateCatalogScopeBinding(const std::string& a, const std::string& b,
                                                    const std::string& c) = 0;
    virtual std::string SetCatalogGroupResidencyForTesting(const std::string& catalog_group, std::uint64_t value,
                                                           bool flag) = 0;
    virtual std::string FenceCatalogGroupResidencyReadForTesting(const std::string& catalog_group, std::uint64_t value,
                                                                 bool flag) = 0;
    virtual MurreClusterStatusRows RaftInfo(bool include_payload_history) = 0;
};

// Probe operations; the server reaches them by cross-casting its service.
class MurreClusterRaftProbeService {
   public:
    virtual ~MurreClusterRaftProbeService() = default;
    virtual std::string AppendRaftProbe(const std::string& text) = 0;
    virtual std::string AppendRaftProbeMany(const std::string& text, std::uint64_t a, std::uint64_t b,
                                            std::uint64_t c) = 0;
    virtual std::string AppendRaftProbeCoalesced(const std::string& text) = 0;
    virtual std::string AppendRaftProbeCoalescedMany(const std::string& text, std::uint64_t a, std::uint64_t b,
                                                     std::uint64_t c) = 0;
    virtual std::string InjectUnsupportedEntryProbe(const std::string& text) = 0;
    virtual std::string SetPeerAbiProbe(std::int64_t raft_id, std::int64_t version) = 0;
    virtual std::string ReplaceRaftTypedMutationProbe(const std::string& a, const std::string& b, std::uint64_t c,
                                                      std::uint64_t d) = 0;
    virtual std::string ReplaceRowsCASProbe(const std::string& a, const std::string& b, std::uint64_t c) = 0;
    virtual std::string AppendRaftTransactionBatchProbe(const std::string& a, const std::string& b,
                                                        const std::string& c, const std::string& d, std::uint64_t e,
                                                        std::uint64_t f) = 0;
    virtual std::string LinearizableReadBarrierProbeMany(std::uint64_t readers) = 0;
    virtual std::string CreateRaftSnapshotProbe(const std::string& text) = 0;
};

}  // namespace duckdb
