#pragma once
// The cluster side of one serving node: its options, its cluster Raft service, the peer
// identity checks and their record, Raft RPC intake, cluster reads, the Raft start with the
// server-owned DR schedule, membership administration and the status rows. The transport and
// the session core share one node; the node never owns either.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duckdb/common/shared_ptr.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/server/cluster/admission.hpp"
#include "extensions/murre/wire/murre_message.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {

class DatabaseInstance;
class MurreServer;

class MurreClusterNode {
   public:
    // A node with `enabled` options creates its service here (it starts nothing); a node of a
    // plain server has neither options nor service.
    MurreClusterNode(weak_ptr<DatabaseInstance> database, MurreClusterOptions options);
    ~MurreClusterNode();
    MurreClusterNode(const MurreClusterNode&) = delete;
    MurreClusterNode& operator=(const MurreClusterNode&) = delete;

    // The transport whose thread identity names the verified peer.
    void AttachServer(MurreServer* server) { this->server = server; }

    const MurreClusterOptions& Options() const { return cluster_options; }
    MurreClusterRaftService* Service() const { return raft_service.get(); }
    MurreClusterRaftProbeService* ProbeService() const;
    std::string CurrentVerifiedPeerNodeId() const;

    // Peer identity. Empty when admitted, else the refusal text (already recorded).
    void RecordMtlsAdmissionRejection(const std::string& reason) const;
    std::string RequireMembershipAdminIdentity(const std::string& operation, const std::string& node_id) const;
    std::string RequireForwardedPeerIdentity(const std::string& operation, const std::string& group_id,
                                             const std::string& claimed_node_id) const;
    uint64_t MtlsAdmissionRejections() const { return mtls_admission_rejections.load(); }
    std::string MtlsAdmissionLastReason() const;

    // Raft RPC intake: the dispatcher's preconditions, then one RPC or a heartbeat batch.
    unique_ptr<MurreMessage> DispatchRaftMessage(MurreMessage& message, const std::string& peer);
    unique_ptr<MurreMessage> HandleAuthenticatedRaftRpcRequest(RaftRpcRequestMessage& request, const std::string& peer,
                                                               bool heartbeat_batch);
    unique_ptr<MurreMessage> HandleRaftRpcBatchRequest(RaftRpcBatchRequestMessage& batch, const std::string& peer);

    // Cluster reads.
    static bool IsClusterReadQuery(const std::string& sql);
    static bool IsClusterReadBarrierExemptQuery(const std::string& sql);
    static std::string StripLeadingBlockComments(const std::string& sql);
    static std::string FormatClusterReadRefusal(const std::string& reason);
    std::string ClusterReadRefusalReason(const std::string& group) const;
    std::string ClusterReadBarrierRefusalReason(const std::string& group, bool lease_allowed,
                                                MurreClusterReadLeaseToken* token,
                                                MurreClusterReadHandle* handle) const;
    std::string WaitForClusterReadSafe(uint64_t timeout_ms) const;
    MurreClusterCatalogLease AcquirePhysicalCatalogReadLease(const std::string& group) const;

    // Raft start, the server-owned DR schedule and teardown.
    void StartRaft();
    void StartConfiguredSnapshotDRSchedule();
    void StopConfiguredSnapshotDRSchedule(uint64_t timeout_ms);
    void StopRaftListener();
    void ShutdownRaft();
    // Stops the schedule and the database's uploads before Raft goes (server destructor).
    void TeardownBeforeRaftShutdown();
    std::string ConfiguredSnapshotDRScheduleId() const;

    // Membership administration; every refusal is a result text.
    std::string AddRaftLearner(const std::string& node_id, const std::string& endpoint, uint64_t raft_id);
    std::string AddConfiguredRaftLearner(const std::string& node_id);
    std::string PromoteRaftLearner(const std::string& node_id, uint64_t raft_id);
    std::string RaftPromotionReadiness(const std::string& group, const std::string& node_id, uint64_t raft_id,
                                       uint64_t min_applied, uint64_t min_snapshot);
    std::string PromoteRaftLearnerWithReadiness(const std::string& node_id, uint64_t raft_id, uint64_t min_applied,
                                                uint64_t min_snapshot, const std::string& readiness);
    std::string RemoveRaftServer(const std::string& node_id, uint64_t raft_id);
    std::string RemoveConfiguredRaftServer(const std::string& node_id);
    std::string PromoteConfiguredRaftServer(const std::string& node_id);

    // Asynchronous target-group probes: one thread each, at most 8 until drained.
    std::string StartTargetGroupReadBarrierForTesting(const std::string& group);
    std::string StartTargetGroupSnapshotForTesting(const std::string& group);
    std::string StartTargetGroupDirectEntryForTesting(const std::string& encoded_entry);
    std::string StartTargetGroupAsyncProbeForTesting(const std::string& group, const std::string& operation,
                                                     std::function<std::string()> action);
    std::string TargetGroupAsyncProbeStatusForTesting() const;
    void DrainTargetGroupAsyncProbesForTesting();

    // A PREPARE on a cluster node: only reads, each behind the read barrier of its group and
    // under a read lease of its physical catalog. A non-empty refusal is the answer.
    struct ClusterRead {
        std::string refusal;
        std::string group;
        MurreClusterCatalogLease lease;
        MurreClusterReadLeaseToken token;
        bool lease_asked = false;
    };
    ClusterRead AdmitClusterRead(const std::string& statement, const std::string& raft_group_id);
    // After the read ran: empty when its follower lease still holds (or none served it); else
    // "retry" when a fresh barrier passed (run the read again) or that barrier's refusal.
    std::string RevalidateClusterRead(ClusterRead& read);

    // Typed-mutation, metadata-lease and catalog-load admission.
    MurreServerAdmission& Admission() { return admission; }

    // The operator's status rows of this node.
    MurreClusterStatusRows RaftInfo(bool include_payload_history) const;

   private:
    std::string RejectRaft(const std::string& text) const;
    // Refuses an add or promotion a node grants itself without being configured or allowed.
    std::string RequireSelfGrantAllowed(const std::string& operation, const std::string& node_id,
                                        const std::string* endpoint, const uint64_t* raft_id) const;

    weak_ptr<DatabaseInstance> database;
    MurreClusterOptions cluster_options;
    std::unique_ptr<MurreClusterRaftService> raft_service;
    MurreServer* server = nullptr;

    mutable std::atomic<uint64_t> mtls_admission_rejections{0};
    mutable std::mutex mtls_rejection_lock;
    mutable std::string mtls_admission_last_reason;

    MurreServerAdmission admission;

    mutable std::mutex target_group_probes_lock;
    std::vector<std::thread> target_group_probe_threads;
    uint64_t probes_started = 0;
    uint64_t probes_completed = 0;
    std::string probe_last_group, probe_last_operation, probe_last_result;

    mutable std::mutex schedule_lock;
    std::string configured_snapshot_dr_schedule_id;
};

// Process-wide knobs of the Raft start.
uint64_t MurreSetSnapshotDRScheduleStartFailuresForTesting(uint64_t count);
std::string MurreArmSnapshotDRTeardownTraceForTesting();
void MurreSnapshotDRTeardownTrace(const char* event);
uint64_t MurreSetReadPostSnapshotHoldForTesting(uint64_t ms);
bool MurreReadPostSnapshotHoldActiveForTesting();
// Takes the hold (at most one read sleeps per setting).
void MurreTakeReadPostSnapshotHold();
// From "murre_typed_mutation_proposal_timeout_ms": 30000 when unset, clamped to 100..300000.
uint64_t MurreTypedMutationProposalTimeoutMs(DatabaseInstance& db);
uint64_t MurreClampProposalTimeoutMs(bool found, bool is_null, uint64_t value);

// The five typed-mutation limits, or the catalog-load limit, from the database's settings; the
// defaults when the database is gone.
MurreAdmissionLimits MurreReadAdmissionLimits(const weak_ptr<DatabaseInstance>& database, bool catalog_load);

// Digits only after optional white space, within 64 bits.
bool MurreParseReadIndex(const std::string& text, uint64_t& index);

}  // namespace duckdb
