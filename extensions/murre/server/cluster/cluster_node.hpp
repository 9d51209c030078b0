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
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "duckdb/common/shared_ptr.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/server/cluster/admission.hpp"
#include "extensions/murre/server/cluster/topic_frontiers.hpp"
#include "extensions/murre/wire/murre_message.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

class Connection;
class DatabaseInstance;
class MurreServer;
struct MurreSession;

// A session's read handle, kept between its requests, and the group it was acquired for.
struct MurreSessionReadHandle {
    std::string group;
    std::shared_ptr<MurreClusterReadHandle> handle;
};

// Orders one group's exclusive proposals against its shared ones.
struct MurreTypedMutationProposalGroupState {
    std::shared_mutex proposal_lock;
    // Raised just before and again just after each exclusive submission.
    std::atomic<uint64_t> exclusive_epoch{0};
};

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
    // The role the cluster gave this node: a promoted learner is a voter from its promotion on.
    std::string Role() const {
        auto committed = raft_service ? raft_service->CommittedLocalRole() : std::string();
        return committed.empty() ? cluster_options.role : committed;
    }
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
    // `parse_error`, when given, gets the parser's message for a text it refused.
    static bool IsClusterReadQuery(const std::string& sql, std::string* parse_error = nullptr);
    static bool IsClusterReadBarrierExemptQuery(const std::string& sql);
    static std::string StripLeadingBlockComments(const std::string& sql);
    static std::string FormatClusterReadRefusal(const std::string& reason);
    std::string ClusterReadRefusalReason(const std::string& group) const;
    std::string ClusterReadBarrierRefusalReason(const std::string& group, bool lease_allowed,
                                                MurreClusterReadLeaseToken* token,
                                                MurreClusterReadHandle* handle) const;
    std::string WaitForClusterReadSafe(uint64_t timeout_ms) const;
    MurreClusterCatalogLease AcquirePhysicalCatalogReadLease(const std::string& group) const;
    // A product execution's lease: that of the node's cluster service when it has one, else that
    // of the process's current runtime activation (a plain server beside group runtimes). Null
    // when neither keeps the group's catalog open; may throw.
    static std::shared_ptr<MurrePhysicalCatalogReadLease> AcquireProductCatalogReadLease(const MurreClusterNode* node,
                                                                                         const std::string& group);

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
    std::string AbortMembershipChange(const std::string& node_id, uint64_t raft_id);

    // Asynchronous target-group probes: one thread each, at most 8 until drained.
    std::string StartTargetGroupReadBarrierForTesting(const std::string& group);
    std::string StartTargetGroupSnapshotForTesting(const std::string& group);
    std::string StartTargetGroupDirectEntryForTesting(const std::string& encoded_entry);
    // A REPLACE_ROWS entry appended under the group's exclusive proposal lock, behind its fence.
    std::string StartTargetGroupLockedEntryForTesting(const std::string& encoded_entry);
    std::string StartTargetGroupAsyncProbeForTesting(const std::string& group, const std::string& operation,
                                                     std::function<std::string()> action);
    std::string TargetGroupAsyncProbeStatusForTesting() const;
    // The group's ledger row counts, read under a physical catalog read lease ("__base__" names
    // the cluster group); throws on failure.
    std::string PhysicalCatalogLedgerProbeForTesting(const std::string& group) const;
    void DrainTargetGroupAsyncProbesForTesting();

    // A PREPARE on a cluster node: only reads, each behind the read barrier of its group and
    // under a read lease of its physical catalog. A non-empty refusal is the answer.
    struct ClusterRead {
        std::string refusal;
        std::string group;
        MurreClusterCatalogLease lease;
        MurreClusterReadLeaseToken token;
        // The handle the follower lease was asked through; the lease is revalidated through it.
        std::shared_ptr<MurreClusterReadHandle> handle;
        bool lease_asked = false;
        // A catalog listing's catalog-load slot, given back when the request lets go of this.
        std::shared_ptr<void> catalog_load;
    };
    // The listings that load every catalog's metadata: information_schema.schemata,
    // duckdb_schemas(), duckdb_tables() or duckdb_views() anywhere in the text, in any case.
    static bool IsCatalogIntrospectionQuery(const std::string& sql);
    // "select current_catalog" after leading block comments, blanks and one trailing ";".
    static bool IsSelectCurrentCatalogQuery(const std::string& sql);
    struct ClusterReadRequest {
        // Empty: the cluster's base group.
        std::string raft_group_id;
        // The placement the read names; it must be bound to the group (empty: the base group).
        std::string catalog_group;
        // Registration, activation and system operations take no physical-catalog lease.
        bool system_read = false;
        // Passes the plain read refusal only, no barrier.
        bool stale_read = false;
        // With a session, a follower lease is asked through the session's kept read handle.
        MurreSession* session = nullptr;
    };
    ClusterRead AdmitClusterRead(const std::string& statement, const ClusterReadRequest& request);
    // The session's handle for the group: the kept one while it is current, else a fresh one,
    // kept when the session keeps none of another group (null when the group has no runtime).
    std::shared_ptr<MurreClusterReadHandle> SessionReadHandle(MurreSession* session, const std::string& group);
    // After the read ran: empty when its follower lease still holds (or none served it); else
    // "retry" when a fresh barrier passed (run the read again) or that barrier's refusal.
    std::string RevalidateClusterRead(ClusterRead& read);
    // Before a read the leader served itself is answered: the leader's fence of the follower
    // leases; empty when it held, else the refusal to answer instead of the result.
    std::string FenceClusterReadResponse(const ClusterRead& read);

    // Typed-mutation, metadata-lease and catalog-load admission.
    MurreServerAdmission& Admission() { return admission; }

    // The operator's status rows of this node.
    MurreClusterStatusRows RaftInfo(bool include_payload_history) const;

    // Typed mutations on the group leader. Every refusal before the submission is an outcome
    // text; validation failures that are not converted propagate as exceptions.
    std::string ProposeTypedMutationOnLeader(const std::string& catalog_id, const std::string& tenant_id,
                                             const std::string& session_id, uint32_t payload_type,
                                             const std::string& request_id, const std::string& payload,
                                             const std::string& group_id, const std::string& catalog_group,
                                             uint64_t requested_timeout_ms);
    std::shared_ptr<MurreTypedMutationProposalGroupState> ProposalGroupState(const std::string& group_id);
    std::string WaitForLeaderExclusiveProposalFence(uint32_t payload_type, const std::string& group_id,
                                                    uint64_t timeout_ms);
    std::string WaitForLeaderValidationFence(uint32_t payload_type, const std::string& group_id, uint64_t timeout_ms);
    std::string ValidateAndEncodeTypedMutation(Connection& connection, const std::string& catalog_id,
                                               const std::string& tenant_id, const std::string& session_id,
                                               uint32_t payload_type, const std::string& request_id,
                                               const std::string& payload, MurreTypedMutationProposalLockMode mode,
                                               const std::string& group_id, const std::string& catalog_group);
    std::string AppendValidatedTypedMutationEntry(const std::string& encoded_entry, uint64_t timeout_ms);
    std::unique_ptr<Connection> AcquireTypedMutationValidationConnection();
    void ReleaseTypedMutationValidationConnection(std::unique_ptr<Connection> connection);
    std::string LeaderExclusiveProposalFenceForTesting(uint32_t payload_type, const std::string& group_id,
                                                       uint64_t timeout_ms);
    std::string LeaderAppliedValidationFenceForTesting(uint32_t payload_type, const std::string& group_id,
                                                       uint64_t timeout_ms);
    uint64_t ValidationConnectionsCreated() const;
    size_t PooledValidationConnections() const;

    // Typed-mutation ingress and leader routing.
    unique_ptr<MurreMessage> HandleTypedMutation(TypedMutationRequestMessage& request, MurreSession& session);
    bool CheckCatalogMutationScope(const MurreSession& session, uint32_t operation_class, const std::string& catalog_id,
                                   const std::string& request_tenant_id, std::string& tenant_id,
                                   std::string& error) const;
    // The tenant the write goes to, as the admission hooks or the request give it.
    bool CheckCatalogMutationOwner(const MurreSession& session, uint32_t operation_class, const std::string& catalog_id,
                                   const std::string& request_tenant_id, std::string& tenant_id,
                                   std::string& error) const;
    std::string ProposeOrForwardTypedMutation(const std::string& catalog_id, const std::string& tenant_id,
                                              const std::string& session_id, uint32_t payload_type,
                                              const std::string& request_id, const std::string& payload,
                                              const std::string& group_id, const std::string& catalog_group);
    std::string CatalogGroupBindingRefusal(const std::string& group_id, const std::string& catalog_group) const;
    static bool IsRetryableProposalRefusal(const std::string& outcome);
    static uint32_t TypedMutationOperationClass(uint32_t payload_type);
    std::string RaftGroupId() const;

    // Appends on a cluster node.
    unique_ptr<MurreMessage> HandleClusterAppend(DatabaseInstance& db, AppendRequestMessage& request,
                                                 MurreSession& session);
    // The name of the chunk column `column` of an append's table, as the session's scope sees it
    // in the group's catalog; empty when the table or the column cannot be found.
    std::string AppendColumnName(MurreSession& session, const AppendRequestMessage& request, idx_t column);
    // The first value of the first row as text; throws otherwise.
    static std::string QueryScalarText(Connection& connection, const std::string& sql, const std::string& description);

    // Requests peers forward to this node; every refusal is an error response.
    unique_ptr<MurreMessage> HandleForwardedTypedMutation(ForwardedTypedMutationRequestMessage& request);
    unique_ptr<MurreMessage> HandleForwardedReadIndex(ForwardedReadIndexRequestMessage& request);
    unique_ptr<MurreMessage> HandleForwardedMultiRaftProposal(ForwardedMultiRaftProposalRequestMessage& request);
    unique_ptr<MurreMessage> HandleForwardedGroupMembership(ForwardedGroupMembershipRequestMessage& request);
    uint64_t ForwardedTypedMutationMaxInFlight() const;
    int64_t ForwardedTypedMutationInFlight() const { return forwarded_typed_mutation_in_flight.load(); }
    uint64_t ForwardedTypedMutationMaxInFlightObserved() const {
        return forwarded_typed_mutation_max_in_flight_observed.load();
    }
    uint64_t ForwardedTypedMutationAdmissionRejections() const {
        return forwarded_typed_mutation_admission_rejections.load();
    }
    // A test's way to hold in-flight units.
    void AddForwardedTypedMutationInFlightForTesting(int64_t delta) {
        forwarded_typed_mutation_in_flight.fetch_add(delta);
    }

    // Topic frontiers through the group's log, and read under a physical-catalog lease.
    std::string ActivateCatalogScopeBinding(const std::string& catalog_group, const std::string& catalog_id,
                                            const std::string& tenant_id);
    MurreTopicFrontierResult UpsertTopicFrontier(const std::string& catalog_id, uint32_t tenant,
                                                 const std::string& catalog_group, const MurreTopicFrontier& frontier);
    MurreTopicFrontierResult LoadTopicFrontiers(const std::string& catalog_id, uint32_t tenant,
                                                const std::string& catalog_group);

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

    std::mutex proposal_groups_lock;
    std::unordered_map<std::string, std::shared_ptr<MurreTypedMutationProposalGroupState>> proposal_groups;
    mutable std::mutex validation_pool_lock;
    std::vector<std::unique_ptr<Connection>> validation_connections;
    uint64_t validation_connections_created = 0;

    std::atomic<int64_t> forwarded_typed_mutation_in_flight{0};
    std::atomic<uint64_t> forwarded_typed_mutation_max_in_flight_observed{0};
    std::atomic<uint64_t> forwarded_typed_mutation_admission_rejections{0};
};

// The process-wide switch that makes one forwarded request answer a machine-readable refusal:
// "off", "forward_typed_mutation_retryable", "forward_read_index_terminal" or
// "forward_group_membership_terminal".
std::string MurreSetMachineErrorResponseProbeForTesting(const std::string& mode);

// What a server that is no cluster node answers each cluster write request.
unique_ptr<MurreMessage> MurreRefuseClusterWriteWithoutNode(MessageType type);

// Process-wide knobs of the Raft start.
uint64_t MurreSetSnapshotDRScheduleStartFailuresForTesting(uint64_t count);
std::string MurreArmSnapshotDRTeardownTraceForTesting();
void MurreSnapshotDRTeardownTrace(const char* event);
uint64_t MurreSetReadPostSnapshotHoldForTesting(uint64_t ms);
bool MurreReadPostSnapshotHoldActiveForTesting();
// Takes the hold (at most one read sleeps per setting).
void MurreTakeReadPostSnapshotHold();

// The five typed-mutation limits and the catalog-load limit from the database's settings; the
// defaults when the database is gone.
MurreAdmissionLimits MurreReadAdmissionLimits(const weak_ptr<DatabaseInstance>& database);
// The same, read again only when a limit was set or reset since this thread last read them for
// this reader (one per node).
MurreAdmissionLimits MurreCurrentAdmissionLimits(const weak_ptr<DatabaseInstance>& database, uint64_t reader);

// Digits only after optional white space, within 64 bits.
bool MurreParseReadIndex(const std::string& text, uint64_t& index);

}  // namespace duckdb
