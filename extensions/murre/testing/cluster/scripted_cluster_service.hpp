#pragma once
// A cluster Raft service played from a small script, for tests and the harness. It answers
// group admission from the script's committed members, leadership from its leader lines and
// every other operation from its answer lines, and logs each call.
//
// Script lines (a line starting with # is a comment):
//   group G                    the base group (default: the options' cluster group id)
//   member G NODE RAFT_ID      a committed member of group G
//   leader G RAFT_ID           G's leader (-1: none known); this node leads when it is its own id
//   started true|false         whether Start leaves the service started (default true)
//   answer OP TEXT...          the next answer of OP; the last one given repeats
//   row KEY VALUE...           a status row, in order, before the server's own
//   applied G INDEX            the applied index WaitForAppliedIndex compares against
//   commit G INDEX             the commit index (default: the applied index)
//   bind G [CATALOG_GROUP]     the catalog group (none: the empty one) is bound to Raft group G;
//                              without bind lines only the base group holds catalog groups
//
// Read handles are handed out only when the script answers HandleFollowerReadLeaseRefusal
// (empty: the handle's lease serves the read); a handle stays current until
// RestartGroupRuntimesForTesting.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"

namespace duckdb {

// What the scripted read handles share with their service; a handle kept by a session may
// outlive the service.
struct ScriptedReadHandles {
    std::mutex mutex;
    std::deque<std::string> refusals;  // the last one repeats
    std::atomic<uint64_t> generation{1};
    std::atomic<uint64_t> acquired{0};
    std::atomic<int64_t> alive{0};
    std::atomic<uint64_t> revalidations{0};
};

struct MurreClusterScript {
    std::string group;
    std::map<std::string, std::vector<std::pair<std::string, uint64_t>>> members;
    std::map<std::string, int32_t> leaders;
    std::map<std::string, uint64_t> applied;
    std::map<std::string, uint64_t> commits;
    std::set<std::pair<std::string, std::string>> bindings;  // (Raft group, catalog group)
    bool has_bindings = false;
    bool started = true;
    std::map<std::string, std::deque<std::string>> answers;
    MurreClusterStatusRows rows;
};

// Refusals are std::runtime_error with the line number.
MurreClusterScript ParseMurreClusterScript(const std::string& text);
MurreClusterScript ReadMurreClusterScript(const std::string& path);

class ScriptedClusterRaftService final : public MurreClusterRaftService, public MurreClusterRaftProbeService {
   public:
    ScriptedClusterRaftService(MurreClusterOptions options, MurreClusterScript script);

    std::vector<std::string> CallLog() const;
    // Runs inside AppendReplicatedEntry before it answers (a service that calls back).
    void SetAppendHook(std::function<void()> hook);
    // The group's applied index from now on, as when its apply catches up.
    void SetAppliedIndexForTesting(const std::string& group, uint64_t index);
    // The handles handed out so far, and those still held by anyone.
    uint64_t ReadHandlesAcquiredForTesting() const { return read_handles->acquired.load(); }
    int64_t ReadHandlesAliveForTesting() const { return read_handles->alive.load(); }
    uint64_t HandleRevalidationsForTesting() const { return read_handles->revalidations.load(); }
    // What a stop and start of the group runtimes does to the handles already handed out.
    void RestartGroupRuntimesForTesting() { read_handles->generation.fetch_add(1); }
    // Where the leases handed out from now on take their physical catalog's lease (none when unset).
    using PhysicalLeases = std::function<std::shared_ptr<MurrePhysicalCatalogReadLease>(const std::string& group)>;
    void SetPhysicalLeasesForTesting(PhysicalLeases source);

    void Start() override;
    void StopRaftListener() override;
    void Stop() override;
    bool IsStarted() override;
    bool IsReady() override;
    bool IsClusterGroupLeader() override;
    bool IsLeader(const std::string& group) override;
    int32_t ClusterGroupLeaderId() override;
    int32_t LeaderId(const std::string& group) override;
    bool IsRaftGroupOfCatalogGroup(const std::string& raft_group, const std::string& catalog_group) override;
    std::string ForwardTypedMutationToLeader(const std::string&, const std::string&, const std::string&, uint32_t,
                                             const std::string&, const std::string&, const std::string&,
                                             const std::string&, uint64_t) override;
    std::string ForwardReadIndex(const std::string& group) override;
    std::string ServeReadIndex(const std::string& group) override;
    std::shared_ptr<MurreClusterReadHandle> AcquireReadHandle(const std::string& group) override;
    MurreClusterCatalogLease AcquirePhysicalCatalogReadLease(const std::string& group) override;
    std::vector<std::string> RegisteredGroupIds() override;
    std::string TryServeFollowerRead(const std::string& group, MurreClusterReadLeaseToken& token) override;
    bool RevalidateFollowerReadLease(const std::string& group, const MurreClusterReadLeaseToken& token) override;
    std::string FenceFollowerReadLeaseReadAcknowledgement(const std::string& group) override;
    void ObserveFollowerReadLease(const std::string& group, uint64_t leader_raft_id,
                                  const MurreFollowerReadLease& grant) override;
    MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLease(
        const std::string& group, uint64_t leader_raft_id, const MurreFollowerReadLeaseRevocation& revocation) override;
    std::string RequestFollowerReadLease(const std::string& group, const std::string& node_id) override;
    bool WaitForAppliedIndex(uint64_t index, uint64_t timeout_ms, const std::string& group) override;
    bool WaitForProposalCoalescerIdle(const std::string& group, uint64_t timeout_ms) override;
    uint64_t LocalRaftId() override;
    uint64_t CommitIndex(const std::string& group) override;
    uint64_t AppliedIndex(const std::string& group) override;
    uint64_t ClusterGroupAppliedIndex() override;
    uint64_t ClusterGroupLastSnapshotIndex() override;
    std::string ReadRefusalReason(bool for_status, const std::string& group) override;
    std::string ApplyQuarantineRefusal(const std::string& group) override;
    std::string MutationIngressRefusal(const std::string& group, bool& is_leader) override;
    std::string LinearizableReadBarrier(const std::string& group) override;
    std::string NoRefusalReason() override;
    std::string AppendSqlGroupMapMutation(const std::string&, const std::string&, const std::string&,
                                          const std::string&) override;
    std::string AppendReplicatedEntry(const std::string& encoded_entry, uint64_t timeout_ms) override;
    std::string AddRaftLearner(const std::string& node_id, const std::string& endpoint, uint64_t raft_id) override;
    std::string AddConfiguredRaftLearner(const std::string& node_id) override;
    std::string PromoteRaftLearner(const std::string& node_id, uint64_t raft_id) override;
    std::string RaftPromotionReadiness(const std::string& group, const std::string& node_id, uint64_t raft_id,
                                       uint64_t required_applied_index, uint64_t required_snapshot_index) override;
    std::string PromoteRaftLearnerWithReadiness(const std::string& node_id, uint64_t raft_id, uint64_t, uint64_t,
                                                const std::string& readiness) override;
    std::string RemoveRaftServer(const std::string& node_id, uint64_t raft_id) override;
    std::string OrchestrateGroupMembership(const std::string& group, const std::string& action,
                                           const std::string& node_id, const std::string& endpoint, uint64_t raft_id,
                                           uint64_t, uint64_t, uint64_t) override;
    std::string RemoveConfiguredRaftServer(const std::string& node_id) override;
    std::string PromoteConfiguredRaftServer(const std::string& node_id) override;
    void ObservePeerClusterAbi(int64_t raft_id, int64_t version) override;
    MurreMembershipPeerAuthorization CheckCommittedPeerIdentity(const std::string& group,
                                                                const std::string& verified_node_id,
                                                                uint64_t source_raft_id, uint64_t target_raft_id,
                                                                bool allow_lone_learner) override;
    std::string ClusterGroupId() override;
    std::string EnsureCatalogGroup(const std::string& catalog_group, uint64_t timeout_ms) override;
    std::string EnsureCatalogScopeBinding(const std::string&, const std::string&, const std::string&) override;
    std::string ActivateCatalogScopeBinding(const std::string&, const std::string&, const std::string&) override;
    std::string SetCatalogGroupResidencyForTesting(const std::string&, uint64_t, bool) override;
    std::string FenceCatalogGroupResidencyReadForTesting(const std::string&, uint64_t, bool) override;
    MurreClusterStatusRows RaftInfo(bool include_payload_history) override;

    std::string AppendRaftProbe(const std::string& text) override;
    std::string AppendRaftProbeMany(const std::string& text, uint64_t, uint64_t, uint64_t) override;
    std::string AppendRaftProbeCoalesced(const std::string& text) override;
    std::string AppendRaftProbeCoalescedMany(const std::string& text, uint64_t, uint64_t, uint64_t) override;
    std::string InjectUnsupportedEntryProbe(const std::string& text) override;
    std::string SetPeerAbiProbe(int64_t raft_id, int64_t version) override;
    std::string ReplaceRaftTypedMutationProbe(const std::string&, const std::string&, uint64_t, uint64_t) override;
    std::string ReplaceRowsCASProbe(const std::string&, const std::string&, uint64_t) override;
    std::string AppendRaftTransactionBatchProbe(const std::string&, const std::string&, const std::string&,
                                                const std::string&, uint64_t, uint64_t) override;
    std::string LinearizableReadBarrierProbeMany(uint64_t readers) override;
    std::string CreateRaftSnapshotProbe(const std::string& text) override;

   private:
    void Log(const std::string& line);
    // The scripted answer of an operation, `fallback` when the script gives none.
    std::string Answer(const std::string& op, const std::string& fallback);
    std::string BaseGroup() const;

    MurreClusterOptions options;
    MurreClusterScript script;
    mutable std::mutex mutex;
    std::vector<std::string> log;
    bool started = false;
    std::map<int64_t, int64_t> peer_abi;
    std::function<void()> append_hook;
    std::shared_ptr<ScriptedReadHandles> read_handles = std::make_shared<ScriptedReadHandles>();
    bool hands_out_read_handles = false;
    PhysicalLeases physical_leases;
};

// Installs a factory that plays `script` for every cluster node this process creates.
void MurreInstallScriptedClusterService(MurreClusterScript script);
// The service most recently made by that factory (alive while its server is); null before.
ScriptedClusterRaftService* MurreLastScriptedClusterService();

}  // namespace duckdb
