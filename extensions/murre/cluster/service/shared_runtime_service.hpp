/*
 * Declares the object through which a node's cluster calls reach its Raft groups, along with the
 * wait settings for membership changes and the interface for messages to peers. A call takes its
 * own copy of the shared pointer to the runtime and works on that copy, while messages to other
 * nodes go through the sender, whose decoder turns a reply into a string. Catalog group admission
 * hands one absolute deadline from step to step. Concurrent readers can share a pending result
 * through futures kept in maps. The runtime pointer starts out null, so calls that need a runtime
 * depend on one having been published first.
 */
#pragma once
// The one cluster Raft service of a serving node: a facade over the node's multi-group runtime
// with no thread of its own. Handler threads call it concurrently; the runtime is published
// and read through an atomic shared pointer, so a concurrent Stop never removes it under a
// running call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/cluster/service/abi_registry.hpp"
#include "extensions/murre/cluster/service/cluster_runtime.hpp"
#include "extensions/murre/cluster/service/membership_changes.hpp"
#include "extensions/murre/cluster/service/murre_cluster_raft_service.hpp"
#include "extensions/murre/cluster/service/private_log_dir.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

// Forward declarations are enough here because this header uses these types only by reference or
// pointer. Source files that call into them must include the full definitions.
class DatabaseInstance;
class FileSystem;
class MurreClusterForwarder;
class ForwardedGroupMembershipRequestMessage;

// The waits and retries of membership changes.
struct MurreMembershipTimings {
    // With these defaults the window spans 300 poll intervals (15000 / 50). Raising the poll
    // interval without the window leaves fewer chances to see a slow peer become ready.
    std::uint64_t readiness_window_ms = 15000;
    std::uint64_t readiness_poll_ms = 50;
    std::uint64_t quiesce_ms = 5000;
    // Also bounds how long a read-back of the membership row waits; when the time is up the caller
    // gets the row as it stands, so it must still check what the row says.
    std::uint64_t commit_wait_ms = 5000;
    std::uint64_t exact_set_ms = 5000;
    // Together with the attempt counts this sets how long retrying can last: 50 attempts with one
    // sleep each add 5000 ms of sleeping, 30 attempts add 3000 ms, on top of the time the attempts
    // take themselves.
    std::uint64_t retry_sleep_ms = 100;
    int orchestration_attempts = 50;
    int group_step_attempts = 30;
};

// Sends one serialised Murre message to a peer and decodes its reply; the forwarder of the
// transport in production.
class MurreClusterMessageSender {
   public:
    using Decoder = std::function<std::string(MurreMessage& reply)>;
    // Virtual so that a sender can be destroyed through a pointer to this interface.
    virtual ~MurreClusterMessageSender() = default;
    // The request is a non-const reference, so an implementation may move the stream's position; a
    // caller that sends the same stream again must not assume it is still where it left it.
    // Endpoint and node id are both plain strings, and swapping them compiles without a warning.
    virtual std::string Send(const std::string& endpoint, const std::string& expected_node_id, MemoryStream& request,
                             std::uint64_t timeout_ms, const Decoder& decoder) = 0;
};

// Makes this service the one the server's cluster nodes create.
void MurreInstallSharedRuntimeClusterRaftService();
// The caller owns the result and sees only the main interface; the extra methods of the concrete
// class are not reachable through this pointer without a cast. The options are taken by value, so
// the caller's copy can change or go away afterwards.
std::unique_ptr<MurreClusterRaftService> MurreCreateSharedRuntimeClusterRaftService(DatabaseInstance& instance,
                                                                                    MurreClusterOptions options);

// One object implements both the serving interface and the probe interface, so probes act on the
// same runtime, counters and locks as real traffic. It holds mutexes, atomics and references,
// which makes it neither copyable nor assignable; share it by pointer.
class MurreSharedRuntimeClusterRaftService final : public MurreClusterRaftService, public MurreClusterRaftProbeService {
   public:
    // The instance is kept as a reference, not owned, so it must outlive the service.
    MurreSharedRuntimeClusterRaftService(DatabaseInstance& instance, MurreClusterOptions options);
    ~MurreSharedRuntimeClusterRaftService() override;

    void Start() override;
    void StopRaftListener() override;
    // A call that took its copy of the runtime pointer earlier keeps the runtime object alive, so
    // the object may be destroyed later than Stop returns, when the last such call drops its copy.
    void Stop() override;
    bool IsStarted() override;
    bool IsReady() override;
    bool IsClusterGroupLeader() override;
    bool IsLeader(const std::string& group) override;
    // Leader ids are signed 32-bit, while LocalRaftId and the membership calls use unsigned
    // 64-bit. Check for a negative value before converting: -1 cast to the unsigned type becomes
    // 18446744073709551615 and would look like a huge id.
    std::int32_t ClusterGroupLeaderId() override;
    std::int32_t LeaderId(const std::string& group) override;
    // A Raft group and a catalog group are separate names, both passed as plain strings, so the
    // compiler cannot catch a mix-up. Here the Raft group comes first, but the private admission
    // steps take the catalog group first.
    bool IsRaftGroupOfCatalogGroup(const std::string& raft_group, const std::string& catalog_group) override;
    std::string ForwardTypedMutationToLeader(const std::string& catalog_id, const std::string& tenant_id,
                                             const std::string& session_id, std::uint32_t payload_kind,
                                             const std::string& request_id, const std::string& payload,
                                             const std::string& raft_group, const std::string& catalog_group,
                                             std::uint64_t timeout_ms) override;
    std::string ForwardReadIndex(const std::string& group) override;
    std::string ServeReadIndex(const std::string& group) override;
    std::shared_ptr<MurreClusterReadHandle> AcquireReadHandle(const std::string& group) override;
    MurreClusterCatalogLease AcquirePhysicalCatalogReadLease(const std::string& group) override;
    std::vector<std::string> RegisteredGroupIds() override;
    // The token is passed by non-const reference so that it can be filled in here; the caller then
    // hands the same token, with the same group, to RevalidateFollowerReadLease, which takes it as
    // const. The returned string is a separate result from the token.
    std::string TryServeFollowerRead(const std::string& group, MurreClusterReadLeaseToken& token) override;
    bool RevalidateFollowerReadLease(const std::string& group, const MurreClusterReadLeaseToken& token) override;
    std::string FenceFollowerReadLeaseReadAcknowledgement(const std::string& group) override;
    void ObserveFollowerReadLease(const std::string& group, std::uint64_t leader_raft_id,
                                  const MurreFollowerReadLease& grant) override;
    MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLease(
        const std::string& group, std::uint64_t leader_raft_id,
        const MurreFollowerReadLeaseRevocation& revocation) override;
    std::string RequestFollowerReadLease(const std::string& group, const std::string& node_id) override;
    // Index and timeout are adjacent and have the same type, and the group comes last, unlike in
    // WaitForProposalCoalescerIdle. WaitForAppliedIndex(5000, 100, group) means index 5000 within
    // 100 ms; with the first two swapped it still compiles but waits for index 100 for up to 5
    // seconds.
    bool WaitForAppliedIndex(std::uint64_t index, std::uint64_t timeout_ms, const std::string& group) override;
    bool WaitForProposalCoalescerIdle(const std::string& group, std::uint64_t timeout_ms) override;
    std::uint64_t LocalRaftId() override;
    std::string CommittedLocalRole() override;
    std::uint64_t CommitIndex(const std::string& group) override;
    std::uint64_t AppliedIndex(const std::string& group) override;
    std::uint64_t ClusterGroupAppliedIndex() override;
    std::uint64_t ClusterGroupLastSnapshotIndex() override;
    std::string ReadRefusalReason(bool for_status, const std::string& group) override;
    std::string ApplyQuarantineRefusal(const std::string& group) override;
    // Gives two answers: the text comes back as the return value, and leadership comes back
    // through is_leader. Callers need a bool variable of their own for the second one, even when
    // they only care about the text.
    std::string MutationIngressRefusal(const std::string& group, bool& is_leader) override;
    std::string LinearizableReadBarrier(const std::string& group) override;
    std::string NoRefusalReason() override;
    std::string AppendSqlGroupMapMutation(const std::string& a, const std::string& b, const std::string& c,
                                          const std::string& d) override;
    std::string AppendReplicatedEntry(const std::string& encoded_entry, std::uint64_t timeout_ms) override;
    std::string AddRaftLearner(const std::string& node_id, const std::string& endpoint, std::uint64_t raft_id) override;
    std::string AddConfiguredRaftLearner(const std::string& node_id) override;
    std::string PromoteRaftLearner(const std::string& node_id, std::uint64_t raft_id) override;
    std::string RaftPromotionReadiness(const std::string& group, const std::string& node_id, std::uint64_t raft_id,
                                       std::uint64_t required_applied_index,
                                       std::uint64_t required_snapshot_index) override;
    // Takes the same node, raft id and required indexes as RaftPromotionReadiness, plus a
    // readiness string. Pass the same index values to both calls, or the readiness describes a
    // different requirement from the one being promoted against.
    std::string PromoteRaftLearnerWithReadiness(const std::string& node_id, std::uint64_t raft_id,
                                                std::uint64_t required_applied_index,
                                                std::uint64_t required_snapshot_index,
                                                const std::string& readiness) override;
    std::string RemoveRaftServer(const std::string& node_id, std::uint64_t raft_id) override;
    // The last four arguments are all unsigned 64-bit numbers, so a wrong order compiles silently.
    // The generation comes last here but first in ValidateMembershipIntentStep; take care when
    // passing values from one to the other.
    std::string OrchestrateGroupMembership(const std::string& group, const std::string& action,
                                           const std::string& node_id, const std::string& endpoint,
                                           std::uint64_t raft_id, std::uint64_t required_applied_index,
                                           std::uint64_t required_snapshot_index,
                                           std::uint64_t intent_generation) override;
    std::string RemoveConfiguredRaftServer(const std::string& node_id) override;
    std::string PromoteConfiguredRaftServer(const std::string& node_id) override;
    std::string AbortMembershipChange(const std::string& node_id, std::uint64_t raft_id) override;
    // The raft id is signed here but unsigned in the membership calls, so a value taken from those
    // needs a conversion.
    void ObservePeerClusterAbi(std::int64_t raft_id, std::int64_t version) override;
    MurreMembershipPeerAuthorization CheckCommittedPeerIdentity(const std::string& group,
                                                                const std::string& verified_node_id,
                                                                std::uint64_t source_raft_id,
                                                                std::uint64_t target_raft_id,
                                                                bool allow_lone_learner) override;
    std::string ClusterGroupId() override;
    std::string EnsureCatalogGroup(const std::string& catalog_group, std::uint64_t timeout_ms) override;
    std::string EnsureCatalogScopeBinding(const std::string& a, const std::string& b, const std::string& c) override;
    std::string ActivateCatalogScopeBinding(const std::string& a, const std::string& b, const std::string& c) override;
    std::string SetCatalogGroupResidencyForTesting(const std::string& catalog_group, std::uint64_t value,
                                                   bool flag) override;
    std::string FenceCatalogGroupResidencyReadForTesting(const std::string& catalog_group, std::uint64_t value,
                                                         bool flag) override;
    MurreClusterStatusRows RaftInfo(bool include_payload_history) override;
    std::string AppendRaftProbe(const std::string& text) override;
    std::string AppendRaftProbeMany(const std::string& text, std::uint64_t a, std::uint64_t b,
                                    std::uint64_t c) override;
    std::string AppendRaftProbeCoalesced(const std::string& text) override;
    std::string AppendRaftProbeCoalescedMany(const std::string& text, std::uint64_t a, std::uint64_t b,
                                             std::uint64_t c) override;
    std::string InjectUnsupportedEntryProbe(const std::string& text) override;
    std::string SetPeerAbiProbe(std::int64_t raft_id, std::int64_t version) override;
    std::string ReplaceRaftTypedMutationProbe(const std::string& a, const std::string& b, std::uint64_t c,
                                              std::uint64_t d) override;
    std::string ReplaceRowsCASProbe(const std::string& a, const std::string& b, std::uint64_t c) override;
    std::string AppendRaftTransactionBatchProbe(const std::string& a, const std::string& b, const std::string& c,
                                                const std::string& d, std::uint64_t e, std::uint64_t f) override;
    std::string LinearizableReadBarrierProbeMany(std::uint64_t readers) override;
    std::string CreateRaftSnapshotProbe(const std::string& text) override;
    // Not part of the interfaces.
    void NoteWriteSubmission(const std::string& group);
    std::string EnsureGroupAdmitted(const std::string& group, bool restart);
    // The lease is shared, so it lives until the last holder lets go; keep the pointer for as long
    // as the read depends on it rather than dropping it after the check.
    std::shared_ptr<MurrePhysicalCatalogReadLease> RequirePhysicalCatalogReadLease(const std::string& group);
    std::string ForwardReadIndexToLeaderWithin(const std::string& group, std::uint64_t budget_ms);
    std::string ProposeCatalogScopeBinding(const std::string& catalog_group, const std::string& catalog_id,
                                           const std::string& tenant_id, const std::string& bound_group,
                                           const std::string& target_group, const std::string& role);
    std::string ApplyMembershipIntentToDynamicGroup(const std::string& group,
                                                    const std::shared_ptr<MurreClusterRuntime>& runtime);
    std::string WorkDirForTesting() const;
    // Returns a reference into this object, valid only while the service exists; copy the string
    // if it has to outlast it.
    const std::string& InstanceId() const { return instance_id_; }
    // Dereferences the pointer without a null check, so the registry must be set before the first
    // call. The reference does not extend the registry's life.
    MurreClusterAbiRegistry& AbiRegistry() { return *abi_registry_; }
    // Tests put a sender of their own in front of the peers.
    void SetMessageSenderForTesting(std::shared_ptr<MurreClusterMessageSender> sender);
    // Tests shorten the membership waits.
    void SetMembershipTimingsForTesting(const MurreMembershipTimings& timings) { membership_timings_ = timings; }

    // Membership.
    // The timings of the last membership change this node executed; empty label when none.
    MurreMembershipRunTimings LastMembershipRunTimings() const;
    MurreDurableMembershipIntent ReadBaseGroupMembershipIntent();
    // The row once it shows what a just-answered submission wrote, or as it stands after the commit wait.
    MurreDurableMembershipIntent ReadBackMembershipIntent(
        const std::function<bool(const MurreDurableMembershipIntent&)>& shows_it);
    // The row once the lifecycle fence agrees with it (it follows the row's apply a moment later),
    // or as it stands after the commit wait.
    MurreDurableMembershipIntent ReadSettledMembershipIntent();
    // True when the row holds this intent, completed.
    bool CompletedMeanwhile(const MurreMembershipIntent& intent);
    std::string CheckMembershipIntentConflict(const std::string& operation, const std::string& node_id,
                                              const std::string& endpoint, std::uint64_t raft_id);
    // Uses the same four arguments in the same order as CheckMembershipIntentConflict and
    // RunMembershipChangeOnBaseLeader, so one request can be handed between them unchanged. The
    // three strings are still interchangeable to the compiler.
    std::string ExecuteMembershipChange(const std::string& operation, const std::string& node_id,
                                        const std::string& endpoint, std::uint64_t raft_id);
    std::string SubmitMembershipIntent(const MurreMembershipIntent& intent);
    std::string ForwardMembershipOrchestrationToBaseLeader(const std::string& action, const std::string& node_id,
                                                           const std::string& endpoint, std::uint64_t raft_id);
    std::string ValidateMembershipIntentStep(std::uint64_t generation, const std::string& action,
                                             const std::string& node_id, const std::string& endpoint,
                                             std::uint64_t raft_id, const MurreMembershipLifecycleFence& fence);
    std::string WaitForRemoteGroupReadiness(const std::string& group, const MurreMultiRaftPeer& peer,
                                            std::uint64_t required_applied, std::uint64_t required_snapshot, bool voter,
                                            std::uint64_t generation, const std::string& action);
    std::string PromotionReadinessForGroup(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                           const std::string& group, const std::string& node_id, std::uint64_t raft_id,
                                           std::uint64_t required_applied, std::uint64_t required_snapshot,
                                           bool require_voter);
    std::string ReconcileGroupMembership(const std::string& group, const MurreMembershipIntent& intent,
                                         bool fence_active);
    std::string ApplyGroupMembershipChangeOrForward(const std::string& group, const std::string& action,
                                                    const std::string& node_id, const std::string& endpoint,
                                                    std::uint64_t raft_id, std::uint64_t generation);

    // Each counter is atomic by itself, but the set is not read as one snapshot. A reader that
    // loads read_barrier_requests and then read_barrier_proposals may see increments made between
    // the two loads, so exact relations between counters hold only when no calls are running.
    struct Counters {
        std::atomic<std::uint64_t> probe_sequence{0};
        std::atomic<std::uint64_t> read_barrier_sequence{0};
        std::atomic<std::uint64_t> read_barrier_requests{0};
        std::atomic<std::uint64_t> read_barrier_proposals{0};
        std::atomic<std::uint64_t> read_barrier_waiters{0};
        std::atomic<std::uint64_t> forward_requests{0};
        std::atomic<std::uint64_t> forward_failures{0};
        std::atomic<std::uint64_t> activation_snapshot_loads{0};
        // Forwarded read-index calls that waited for one already in flight instead of sending.
        std::atomic<std::uint64_t> read_index_flight_joins{0};
    };
    // Returned by reference because atomics cannot be copied; the values seen through it stay live
    // and can change between two reads.
    const Counters& CountersForTesting() const { return counters_; }

   private:
    // The returned copy holds its own reference, which keeps the runtime alive for the rest of the
    // call. Load once and reuse that copy: a second load may give null or another runtime if the
    // service was stopped or restarted in between. Check for null before using it, since nothing
    // is published before activation.
    std::shared_ptr<MurreClusterRuntime> LoadRuntime() const { return std::atomic_load(&activation_); }
    std::shared_ptr<MurreClusterRuntime> RuntimeUnderLifecycleLock() const;
    // An empty result is different from a status with default values; test the optional before
    // reading it.
    std::optional<MurreMultiRaftGroupStatus> GroupStatus(const std::string& group) const;
    // An exact, case-sensitive comparison: if the configured id were "g1", then "G1" and "g1 "
    // would both return false and be handled as other groups.
    bool IsClusterGroup(const std::string& group) const { return group == cluster_group_id_; }
    std::string SendToPeer(const MurreMultiRaftPeer& peer, MemoryStream& request, std::uint64_t timeout_ms,
                           const MurreClusterMessageSender::Decoder& decoder);
    std::string RunLinearizableReadBarrier(const std::string& group);
    std::string ProbeNotLeader();
    std::string NotLeaderOfBaseGroup();
    // Takes the runtime as a bare reference, which keeps nothing alive, so the caller must hold
    // its shared pointer until this returns.
    bool IsBaseMemberOrConfiguredPeer(MurreClusterRuntime& runtime, const std::string& node_id);
    std::string RunMembershipChangeOnBaseLeader(const std::string& operation, const std::string& node_id,
                                                const std::string& endpoint, std::uint64_t raft_id);
    std::string FenceBaseGroupMembersOnIntent(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                              const MurreMembershipIntent& intent, std::uint64_t applied);
    // The context is a raw pointer that the caller keeps ownership of, so it must stay valid for
    // the whole call; a string literal meets this.
    std::string SendGroupMembershipRequest(const MurreMultiRaftPeer& peer,
                                           const ForwardedGroupMembershipRequestMessage& message, const char* context,
                                           std::uint64_t timeout_ms);

    // Catalog groups.
    bool ServeWarmAdmission(const std::shared_ptr<MurreClusterRuntime>& runtime, const std::string& group,
                            std::chrono::steady_clock::time_point deadline);
    // The catalog group comes before the Raft group here, the reverse of IsRaftGroupOfCatalogGroup
    // and ForwardTypedMutationToLeader.
    std::string AdmitRegisteredCatalogGroup(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                            const std::string& catalog_group, const std::string& group,
                                            std::chrono::steady_clock::time_point deadline);
    std::string CommitDynamicGroupReadyMarker(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                              const std::string& catalog_group, const std::string& group,
                                              std::chrono::steady_clock::time_point deadline);
    std::string WaitForDynamicGroupLeader(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                          const std::string& catalog_group, const std::string& group,
                                          std::chrono::steady_clock::time_point deadline);
    bool HasDynamicGroup(const std::string& catalog_group);
    // Residency (residency_admission.cpp).
    std::string RestartCatalogGroupForAdmission(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                                const std::string& catalog_group,
                                                std::chrono::steady_clock::time_point deadline);
    std::string MakeRoomUnderCeiling(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                     const std::string& catalog_group, bool ceiling_seen,
                                     std::chrono::steady_clock::time_point deadline);
    std::string ProposeCatalogGroupResidency(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                             const std::string& catalog_group, bool resident,
                                             std::uint64_t ceiling_refusals,
                                             std::chrono::steady_clock::time_point deadline);
    // Unlike the residency steps around it, this one is not handed a runtime, so it cannot rely on
    // being tied to the copy its caller is using.
    std::string FenceDynamicGroupLifecycle(const std::string& catalog_group, std::uint64_t generation, bool resident,
                                           std::chrono::steady_clock::time_point deadline);
    std::string PublishDynamicGroupWarmAdmission(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                                 const std::string& catalog_group, const std::string& group,
                                                 std::chrono::steady_clock::time_point deadline);
    void SetDynamicGroup(const std::string& catalog_group, bool present);

    // Members are initialised in the order declared here, whatever order a constructor's
    // initialiser list uses. A member may be derived from those above it, such as the file system
    // from the instance or the group id from the options, but moving it above its source would
    // read something not yet initialised.
    DatabaseInstance& instance_;
    MurreClusterOptions options_;
    // Borrowed like the instance: the service never owns it, and it must stay valid for the
    // service's whole life.
    FileSystem& file_system_;
    std::string cluster_group_id_;
    // Shared ownership lets a test keep its own pointer to the sender it installs, for example to
    // inspect what was sent.
    std::shared_ptr<MurreClusterMessageSender> sender_;
    std::string instance_id_;
    // Atomic so that concurrent handlers can draw distinct numbers: with fetch_add, two threads
    // arriving at 7 get 7 and 8. It starts from 0 again in a new service object, so a number alone
    // does not identify a request across restarts.
    std::atomic<std::uint64_t> request_sequence_{0};

    // Mutable so that const methods can lock it. It is not recursive: a thread that already holds
    // it must not call anything that locks it again, or it will deadlock.
    mutable std::mutex lifecycle_mutex_;
    // LoadRuntime reads this with std::atomic_load and may do so on any thread, so writes that can
    // overlap with it must use the matching atomic functions; a plain assignment would be a data
    // race even while holding the lifecycle mutex, because LoadRuntime does not take it.
    std::shared_ptr<MurreClusterRuntime> activation_;
    // Members are destroyed in reverse order, so this goes before the runtime pointer above it. A
    // runtime that still uses the directory must therefore be released before member destruction
    // begins.
    MurrePrivateLogDirectory work_dir_;
    // Separate from the runtime pointer, so the two cannot be read in one atomic step: a thread
    // can see true here and still load a null runtime during a stop. The null check remains
    // necessary.
    std::atomic<bool> started_{false};
    Counters counters_;

    // One pending or finished barrier result that several readers can wait for. A
    // default-constructed entry has a future with no shared state, so the result must be assigned
    // before anyone waits on it.
    struct ReadBarrierFlight {
        std::uint64_t write_generation = 0;
        std::uint64_t flight_generation = 0;
        std::shared_future<std::string> result;
    };
    // Copy the future out under this lock and wait after releasing it; waiting while holding it
    // would block other readers, including those of unrelated groups, and could stop the thread
    // that is to finish the flight.
    std::mutex read_barrier_mutex_;
    std::map<std::string, ReadBarrierFlight> read_barrier_flights_;
    std::mutex read_index_mutex_;
    // Look entries up with find, not operator[]: the latter inserts an empty shared_future for a
    // missing key, and calling get on that is undefined behaviour. Waiters share one result, so a
    // failure stored in the future reaches all of them.
    std::map<std::string, std::shared_future<std::string>> read_index_flights_;

    std::mutex registration_mutex_;
    std::mutex scope_binding_entry_mutex_;
    std::mutex dynamic_group_mutex_;
    // As a set, it ignores a second insert of the same name and the removal of an absent one, so
    // repeating either is harmless. Go through it under dynamic_group_mutex_.
    std::set<std::string> dynamic_groups_;
    std::mutex membership_change_mutex_;
    // Mutable because LastMembershipRunTimings is const. Kept apart from membership_change_mutex_
    // so that reading the last timings need not wait for a running change, which can last many
    // seconds.
    mutable std::mutex membership_run_timings_mutex_;
    MurreMembershipRunTimings membership_run_timings_;
    // The test setter assigns this in place without a lock, so it must be called before any thread
    // starts a membership change.
    MurreMembershipTimings membership_timings_;
    std::shared_ptr<MurreClusterAbiRegistry> abi_registry_;
};

}  // namespace duckdb
