#pragma once
// A serving node's multi-group Raft runtime: the node-wide services every group shares, the
// groups it created, the runtime scheduler, and the per-group services the cluster service and
// the probes call. Built only by `Activate` and held by shared reference.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/catalog_group_residency.hpp"
#include "extensions/murre/cluster/catalog_group_restore.hpp"
#include "extensions/murre/cluster/durable_group_snapshots.hpp"
#include "extensions/murre/cluster/durable_reconcile.hpp"
#include "extensions/murre/cluster/group_reads.hpp"
#include "extensions/murre/cluster/preferred_leader.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/cluster/table_grouping_reconcile.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class DatabaseInstance;
class FileSystem;
class MurrePhysicalCatalogReadLease;
class MurreMultiRaftSnapshotExecutor;
class MurreMultiRaftRuntimeStatusPages;

struct MurreRuntimeSchedulerMetrics {
    bool cpu_clock_available = false;
    std::uint64_t ticks = 0;
    std::uint64_t total_cpu_micros = 0;
    std::uint64_t max_cpu_micros = 0;
};

struct MurreRuntimeHotPathMetrics {
    std::uint64_t immutable_config_loads = 0;
    bool runtime_tuning_enabled = false;
    std::uint64_t tuning_applications = 0;
    std::uint64_t group_commit_window_us = 0;
};

struct MurreDurableRuntimeReconcileMetrics {
    std::uint64_t revision = 0;
    std::uint64_t passes = 0;
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;
    std::uint64_t successes = 0;
    std::uint64_t pending = 0;
    std::string last_group;
    std::string last_error;
};

struct MurreCatalogGroupLifecycleMetrics {
    std::uint64_t attempts = 0;
    std::uint64_t joined = 0;
    std::uint64_t superseded = 0;
    std::uint64_t in_flight = 0;
    std::uint64_t active_workers = 0;
    std::uint64_t worker_limit = 4;
    std::uint64_t queued = 0;
    std::uint64_t queue_capacity = 64;
    std::uint64_t capacity_refusals = 0;
    std::uint64_t residency_point_reads = 0;
};

struct MurrePreferredLeaderConvergenceMetrics {
    std::uint64_t groups_tracked = 0;
    std::uint64_t checks = 0;
    std::uint64_t attempts = 0;
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;
    std::uint64_t fence_changed = 0;
    std::uint64_t target_unavailable = 0;
    std::uint64_t converged = 0;
    std::uint64_t held = 0;
    std::uint64_t rate_limited = 0;
};

// The node admission controller with the two calls the scheduler makes on it. An empty
// controller admits everything and the scheduler skips its refresh.
struct MurreRuntimeAdmission {
    std::shared_ptr<MurreNodeAdmissionController> controller;
    std::function<void(const MurreNodePressureSample& sample, std::uint64_t tick)> refresh;
    // Copied under the controller's own mutex.
    std::function<MurreTuningKnobs()> recommended_knobs;
};

struct MurreReplicatedApplyTargetRequest {
    DatabaseInstance* db = nullptr;
    FileSystem* fs = nullptr;
    std::string raft_log_dir;
    std::string log_key;
    std::shared_ptr<std::mutex> apply_mutex;
    std::shared_ptr<MurreMembershipLifecycleFence> membership_fence;
    std::string base_group_id;
    std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs;
};

using MurreProposalForwarder = std::function<MurreMultiRaftProposalResult(
    const MurreMultiRaftPeer& leader, const std::string& local_node_id, const std::string& cert_file,
    const std::string& key_file, const std::string& client_ca_file, const MurreMultiRaftProposalInput& proposal,
    std::uint64_t timeout_ms)>;

// The node services `Activate` creates. `MurreDefaultActivationFactories` gives the real ones;
// tests replace members. A real member whose piece this build lacks refuses with
// "<function> is not available in this build".
struct MurreActivationFactories {
    std::function<std::shared_ptr<MurreMultiRaftRuntimeTransport>(const MurreMultiGroupRuntimeParams&)> transport;
    std::function<std::shared_ptr<MurreMultiRaftLogEngine>(FileSystem&, const std::string& dir, const std::string& key)>
        log_engine;
    std::function<std::shared_ptr<MurreMultiRaftConsensusAdapter>(const std::string& raft_group_id)> consensus_adapter;
    std::function<std::shared_ptr<MurreMultiRaftSnapshotExecutor>()> snapshot_executor;
    std::function<std::shared_ptr<MurreMultiRaftApplyTarget>(const MurreReplicatedApplyTargetRequest&)>
        replicated_apply_target;
    // Every live DML group of the node fences against the activation's one shard catalog cache.
    std::function<std::shared_ptr<MurreMultiRaftApplyTarget>(DatabaseInstance&, const std::string& shared_catalog,
                                                             const MurreMultiRaftApplyTargetRef&,
                                                             const std::shared_ptr<MurreShardCatalogCache>& cache)>
        dml_apply_target;
    std::function<MurreRuntimeAdmission()> admission;
    // The process-wide live DML configuration: installed when live routing starts and at every
    // new routing shard key, cleared at teardown.
    std::function<void(bool enabled, MurreMultiRaftDmlLiveConfig config)> install_live_dml;
    std::function<void()> clear_live_dml;
    MurreProposalForwarder forward_proposal;
    MurreDurableSnapshotFunctions snapshots;
    std::function<void(const std::shared_ptr<MurreMultiRaftRuntimeRegistry>&, const std::string&)> register_group;
    std::function<void(const MurreMultiRaftRuntimeRegistry*, const std::string&)> unregister_group;
    MurreCatalogGroupRestoreFunctions restore;
    MurreTableGroupingFunctions table_grouping;
    // Off in tests that drive the scheduler's ticks themselves.
    bool start_runtime_scheduler = true;
};
MurreActivationFactories MurreDefaultActivationFactories();

class MurreMultiGroupRuntimeActivation : public std::enable_shared_from_this<MurreMultiGroupRuntimeActivation> {
    struct ConstructionKey {};

   public:
    using Callback = std::function<void(const std::shared_ptr<MurreMultiGroupRuntimeActivation>&)>;

    // Empty when the parameters ask for no group; throws on every failure.
    static std::shared_ptr<MurreMultiGroupRuntimeActivation> Activate(DatabaseInstance& db, FileSystem& fs,
                                                                      const MurreMultiGroupRuntimeParams& params,
                                                                      Callback callback = {});
    static std::shared_ptr<MurreMultiGroupRuntimeActivation> Activate(DatabaseInstance& db, FileSystem& fs,
                                                                      const MurreMultiGroupRuntimeParams& params,
                                                                      Callback callback,
                                                                      MurreActivationFactories factories);

    MurreMultiGroupRuntimeActivation(ConstructionKey, DatabaseInstance& db, FileSystem& fs);
    ~MurreMultiGroupRuntimeActivation();
    MurreMultiGroupRuntimeActivation(const MurreMultiGroupRuntimeActivation&) = delete;
    MurreMultiGroupRuntimeActivation& operator=(const MurreMultiGroupRuntimeActivation&) = delete;

    // Sets the reconcile flag and wakes the scheduler; takes no lock.
    void RequestDurableRuntimeReconciliation();

    // Scheduler.
    void StartRuntimeScheduler();
    MurreRuntimeSchedulerMetrics SchedulerMetrics() const;
    MurreRuntimeHotPathMetrics HotPathMetrics() const;
    // One wake of the scheduler without its wait.
    void RunRuntimeSchedulerTickForTesting();
    std::uint64_t SchedulerTickSequence();

    // Durable reconciliation, lifecycle and preferred leaders (catalog groups).
    void ReconcileDurableRuntimeState();
    MurreDurableRuntimeReconcileMetrics DurableRuntimeReconcileMetrics() const;
    std::string DynamicGroupReconcileRefusalReason(const std::string& raft_group_id) const;
    MurreCatalogGroupLifecycleMetrics CatalogGroupLifecycleMetrics() const;
    void StopCatalogGroupLifecycle();
    MurreCatalogGroupLifecycleCoordinator& LifecycleCoordinator() const { return *lifecycle_; }
    std::string ConvergeCatalogGroupResidency(const std::string& catalog_group,
                                              const MurreCatalogGroupResidencyState& target,
                                              MurreResidencyHook prepare = {},
                                              MurreCatalogGroupLifecycleCoordinator::Deadline deadline = {},
                                              MurreResidencyHook confirm = {});
    // Throws "dynamic group residency control catalog is not resident" or "... read failed: %s".
    MurreCatalogGroupResidencyState CatalogGroupResidency(const std::string& catalog_group) const;
    bool HibernateGroupIfIdle(const std::string& raft_group_id, std::string& error);
    std::string IdleCatalogGroupForEviction(const std::string& requesting_catalog_group) const;
    std::uint64_t ResidentGroupCount() const;
    // Creates the catalog group's runtime on this node when it is new (hibernated unless
    // `resident`), restarts a known one when `resident`; the group's Raft id. Throws on failure.
    std::string EnsureCatalogGroup(const std::string& catalog_group, bool resident);
    // Rejections are results (kind 3); errors of the sharding layer propagate.
    MurreSqlGroupingReconcileResult ReconcileTable(const MurreSqlTableGrouping& grouping);
    // The live DML routing shard key the last hash-sharded table set; null before any.
    std::shared_ptr<const std::string> PublishedDmlShardKey() const;
    // The live DML configuration as last installed; null unless live routing is installed.
    std::shared_ptr<const MurreMultiRaftDmlLiveConfig> PublishedLiveDmlConfig() const;
    std::shared_ptr<MurreShardCatalogCache> ShardCatalogCache() const { return shard_cache_; }
    MurreCatalogGroupWarmAdmission PublishedCatalogGroupWarmAdmission(const std::string& raft_group_id) const;
    bool PublishCatalogGroupWarmAdmissionFence(const std::string& raft_group_id, std::uint64_t generation,
                                               std::uint64_t mutation_index) const;
    void ConvergePreferredDynamicGroupLeaders(const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& registry,
                                              std::uint64_t tick);
    void TrackPreferredLeaderConvergence(const std::string& raft_group_id, const std::string& catalog_group);
    void ForgetPreferredLeaderConvergence(const std::string& raft_group_id);
    MurrePreferredLeaderConvergenceMetrics PreferredLeaderConvergenceMetrics() const;
    std::string SetPreferredLeaderConvergenceHoldForTesting(const std::string& catalog_group, bool held);

    // Identity and status.
    std::string CatalogGroupRaftId(const std::string& catalog_group) const;
    bool HasCatalogGroup(const std::string& catalog_group);
    std::string CatalogGroupForRaftId(const std::string& raft_group_id);
    std::string BaseGroupId();
    std::vector<std::string> RegisteredGroupIds();
    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& raft_group_id);
    std::vector<MurreMultiRaftGroupStatus> StatusesForService();
    // The status rows of the groups registered now, built a page at a time; none without a registry.
    std::shared_ptr<MurreMultiRaftRuntimeStatusPages> StatusPagesForService();
    int MutationIngressStateForGroup(const std::string& raft_group_id, bool& is_leader, bool& leader_known) const;
    std::uint64_t AppliedIndexForGroup(const std::string& raft_group_id) const;
    std::uint64_t CommitIndexForGroup(const std::string& raft_group_id) const;
    bool ProposalCoalescerIdleForGroup(const std::string& raft_group_id) const;
    int PublishedGroupLifecycleState(const std::string& raft_group_id) const;
    std::uint64_t ResidencyMutationIndexForGroup(const std::string& raft_group_id) const;
    void FlushAll();
    std::shared_ptr<MurreMembershipLifecycleFence> MembershipLifecycleFence() const;
    bool PhysicalCatalogIsolationEnabled() const;
    std::shared_ptr<MurrePhysicalCatalogReadLease> AcquirePhysicalCatalogReadLease(const std::string& raft_group_id);
    bool RestartGroupIfNeeded(const std::string& raft_group_id, std::string& error);

    // Replicated entries; a refusal is a result, never an exception.
    MurreMultiRaftProposalResult SubmitReplicatedEntryToGroup(const std::string& raft_group_id,
                                                              const std::string& payload, std::uint64_t timeout_ms);
    MurreMultiRaftProposalResult SubmitDecodedReplicatedEntryToGroup(const std::string& raft_group_id,
                                                                     const std::string& payload,
                                                                     const MurreReplicatedEntry& entry,
                                                                     std::uint64_t timeout_ms);

    // Reads and follower read leases.
    MurreReadServeResult TryServeLinearizableReadForGroup(const std::string& raft_group_id) const;
    MurreReadServeResult TryServeFollowerReadLeaseForGroup(const std::string& raft_group_id) const;
    MurreReadServeResult TryServeWarmAdmissionReadForGroup(const std::string& raft_group_id) const;
    bool RevalidateFollowerReadLeaseForGroup(const std::string& raft_group_id,
                                             const MurreFollowerReadLeaseToken& token) const;
    bool FenceFollowerReadLeaseReadAcknowledgementForGroup(const std::string& raft_group_id) const;
    bool NoteWarmAdmissionActivityForGroup(const std::string& raft_group_id) const;
    void ObserveFollowerReadLeaseForGroup(const std::string& raft_group_id, std::uint64_t leader_raft_id,
                                          const MurreFollowerReadLeaseGrant& grant,
                                          std::uint64_t responder_echo = 0) const;
    MurreFollowerReadLeaseRevocationAck RevokeFollowerReadLeaseForGroup(
        const std::string& raft_group_id, std::uint64_t leader_raft_id,
        const MurreFollowerReadLeaseRevocation& revocation) const;
    bool RequestFollowerReadLeaseForGroup(const std::string& raft_group_id, const std::string& node_id) const;
    std::shared_ptr<MurreMultiRaftGroupRuntime> AcquireReadHandleForGroup(const std::string& raft_group_id) const;
    bool ArmFollowerReadLeaseSafeWindowForGroupForTesting(const std::string& raft_group_id, std::uint64_t target,
                                                          std::uint64_t minimum, std::uint64_t hold_micros) const;
    MurreReadLeaseProof ReadLeaseProofForGroupForTesting(const std::string& raft_group_id) const;

    // Leadership, membership, snapshots and test services.
    bool IsLeaderForGroup(const std::string& raft_group_id);
    std::int64_t LeaderIdForGroup(const std::string& raft_group_id);
    std::optional<MurreMultiRaftPeer> LeaderPeerForGroup(const std::string& raft_group_id);
    bool YieldLeadershipForGroup(const std::string& raft_group_id);
    bool EnsureLocalVoterRuntimeForGroup(const std::string& raft_group_id, std::string& error);
    std::vector<MurreMultiRaftPeer> CommittedPeersForGroup(const std::string& raft_group_id);
    MurreCommittedMembershipAuthorization CommittedMembershipForGroup(const std::string& raft_group_id) const;
    std::string AddLearnerToGroup(const std::string& raft_group_id, const MurreMultiRaftPeer& peer);
    std::string PromoteServerInGroup(const std::string& raft_group_id, const std::string& node_id,
                                     std::uint64_t raft_id);
    std::string RemoveServerFromGroup(const std::string& raft_group_id, const std::string& node_id,
                                      std::uint64_t raft_id);
    std::uint64_t CreateSnapshotForGroup(const std::string& raft_group_id);
    std::uint64_t LastSnapshotIndexForGroup(const std::string& raft_group_id);
    bool ApplyQuarantinedForGroup(const std::string& raft_group_id);
    std::uint8_t StopDispositionForGroup(const std::string& raft_group_id);
    bool StopGroupForTesting(const std::string& raft_group_id);
    bool SetCoalescingWindowForGroupForTesting(const std::string& raft_group_id, std::uint64_t window_us);
    bool SetCompletedRequestResultLimitForGroupForTesting(const std::string& raft_group_id, std::uint64_t limit);
    std::string HoldGroupRuntimeMutexForTesting(const std::string& raft_group_id, std::uint64_t hold_ms);

    std::uint64_t BaseSeededSnapshotIndex();
    const MurreMultiGroupRuntimeParams& Params() const { return params_; }

   private:
    // What a group's replicated apply target is built from, with this activation's shared pieces.
    MurreReplicatedApplyTargetRequest ReplicatedApplyRequest(
        const std::string& base_group_id, std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs) const;
    struct GroupRecord {
        std::string catalog_group;
        std::string shard_id;
        std::string raft_group_id;
    };

    void BuildAndStartGroup(const GroupRecord& record, std::size_t index, std::uint64_t batch_size,
                            std::uint64_t inflight_batches);
    void UnregisterAndStopGroups(const std::vector<std::string>& ids);
    MurreMultiRaftDmlLiveConfig BuildLiveDmlConfig() const;
    void RuntimeSchedulerMain();
    void RunTick();
    // A failed tick is reported and dropped; the loop goes on.
    void RunGuardedTick();
    MurreMultiRaftProposalResult SubmitReplicatedEntryToGroupInternal(const std::string& raft_group_id,
                                                                      const std::string& payload,
                                                                      const MurreReplicatedEntry* decoded,
                                                                      std::uint64_t timeout_ms);
    MurreMultiRaftProposalResult RouteProposalToGroupLeader(
        const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& registry,
        const std::shared_ptr<const MurreMultiGroupRuntimeParams>& params, const MurreMultiRaftProposalInput& proposal,
        std::uint64_t timeout_ms);
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> RegistryCopy();
    std::shared_ptr<MurreMultiRaftGroupRuntime> PublishedRuntime(const std::string& raft_group_id) const;
    // The hot reads' view of the groups: no reference count moves, no lock is taken. Valid while
    // the activation lives (tables are only ever added).
    MurreMultiRaftGroupRuntime* ReadRuntime(const std::string& raft_group_id) const;
    void PublishReadTableLocked(const std::string& raft_group_id, std::shared_ptr<MurreMultiRaftGroupRuntime> runtime);
    std::shared_ptr<MurreMultiRaftGroupRuntime> LockedRuntime(const std::string& raft_group_id);

    mutable std::mutex mutex_;
    DatabaseInstance& db_;
    FileSystem& fs_;
    MurreActivationFactories factories_;
    std::shared_ptr<MurreMultiRaftRuntimeTransport> transport_;
    std::shared_ptr<MurreMultiRaftLogEngine> log_engine_;
    std::shared_ptr<std::mutex> apply_mutex_;
    std::shared_ptr<MurreMultiRaftSnapshotExecutor> snapshot_executor_;
    std::uint64_t base_seeded_snapshot_index_ = 0;
    std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs_;
    std::shared_ptr<MurreShardCatalogCache> shard_cache_;
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry_;
    std::shared_ptr<const MurreRuntimeAdmission> admission_;
    std::shared_ptr<MurreResidentGroupAdmission> resident_admission_;
    std::shared_ptr<MurreMembershipLifecycleFence> membership_fence_;
    std::vector<std::shared_ptr<MurreMultiRaftConsensusAdapter>> consensus_adapters_;
    std::vector<GroupRecord> group_records_;
    std::unordered_map<std::string, GroupRecord> groups_by_raft_id_;
    std::vector<std::string> group_ids_;
    std::set<std::string> groups_in_creation_;
    std::condition_variable group_created_;
    MurreMultiGroupRuntimeParams params_;
    std::atomic<std::shared_ptr<const MurreMultiGroupRuntimeParams>> published_params_;
    using ReadTable = std::unordered_map<std::string, std::shared_ptr<MurreMultiRaftGroupRuntime>>;
    std::atomic<const ReadTable*> read_table_{nullptr};
    std::vector<std::unique_ptr<const ReadTable>> read_tables_;
    bool replicated_entry_apply_ = false;
    bool live_routing_installed_ = false;
    std::mutex table_reconcile_mutex_;
    std::string dml_shard_key_;
    std::atomic<std::shared_ptr<const std::string>> published_dml_shard_key_;
    std::optional<MurreMultiRaftDmlLiveConfig> live_config_;
    std::atomic<std::shared_ptr<const MurreMultiRaftDmlLiveConfig>> published_live_config_;

    // Scheduler.
    std::thread scheduler_;
    std::mutex scheduler_mutex_;
    std::condition_variable scheduler_cv_;
    bool scheduler_stop_ = false;
    std::uint64_t tick_sequence_ = 0;
    std::atomic<std::uint64_t> ticks_{0};
    std::atomic<std::uint64_t> total_cpu_micros_{0};
    std::atomic<std::uint64_t> max_cpu_micros_{0};
    std::atomic<bool> cpu_clock_available_{false};
    std::atomic<std::uint64_t> group_commit_window_us_{0};
    MurreTuningKnobs last_applied_knobs_;
    bool knobs_applied_once_ = false;
    std::atomic<std::uint64_t> tuning_applications_{0};
    mutable std::atomic<std::uint64_t> immutable_config_loads_{0};
    std::atomic<bool> reconcile_requested_{true};

    // Catalog groups: lifecycle attempts, tracked for preferred leaders, reconcile counters.
    std::shared_ptr<MurreCatalogGroupLifecycleCoordinator> lifecycle_;
    mutable std::atomic<std::uint64_t> residency_reads_{0};
    std::unique_ptr<MurrePreferredLeaderTracker> preferred_ = std::make_unique<MurrePreferredLeaderTracker>();
    std::unique_ptr<MurreDurableReconciler> reconciler_ = std::make_unique<MurreDurableReconciler>();
};

void MurreSetCurrentMultiGroupRuntimeActivation(std::shared_ptr<MurreMultiGroupRuntimeActivation> activation);
std::shared_ptr<MurreMultiGroupRuntimeActivation> MurreCurrentMultiGroupRuntimeActivation();
// Clears the current activation only when it is `expected`; true when it did.
bool MurreClearCurrentMultiGroupRuntimeActivationIf(const MurreMultiGroupRuntimeActivation* expected);

// Publishes into the process-wide SQL group registry; when it refuses, asks the current
// activation for a durable reconciliation.
bool MurrePublishCommittedSqlGroupRecord(MurreSqlTableGrouping grouping, std::uint64_t applied_index);

// 0 "disarmed", 1 "armed", 2 "paused", 3 "released", 4 "stale_snapshot_dropped", 5 "timed_out".
std::string MurreSetSqlGroupReconcilePauseForTesting(bool pause);
std::string MurreSqlGroupReconcilePauseStatusForTesting();
std::atomic<std::uint8_t>& MurreSqlGroupReconcilePauseGate();

void MurreSetRuntimeTuningPressureForTesting(bool enabled);

// Teardowns that found themselves on a thread of their own activation (they detach it instead
// of joining).
std::uint64_t MurreActivationTeardownsOnOwnThreadForTesting();

}  // namespace duckdb
