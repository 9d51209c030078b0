/*
 * Starts a set of raft groups in one process, keeps what they share and tears it all down in a
 * fixed order. Activate checks the parameters, creates the shared parts, starts the groups one by
 * one, then installs live DML routing if asked, reconciles and starts the scheduler. Each started
 * group is added to a read table that ReadRuntime searches without a lock. The rest of the code
 * keeps one process-wide current activation, which status, lease and reconciliation requests look
 * up at the time of the call.
 */
#include "extensions/murre/cluster/activation.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/cluster/activation_batch_plan.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/group_identity.hpp"
#include "extensions/murre/cluster/lifecycle_coordinator.hpp"
#include "extensions/murre/runtime/quiesce.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/runtime/status_rows.hpp"
#include "extensions/murre/runtime/status_sources.hpp"

namespace duckdb {

namespace {

// Guards only the pointer below. The last reference must be dropped with this mutex free: the
// destructor joins the scheduler thread, which would deadlock if that thread were waiting here for
// the current activation.
std::mutex g_current_activation_mutex;
std::shared_ptr<MurreMultiGroupRuntimeActivation> g_current_activation;
// Holds the states that PauseStateName spells out. The setter below stores 0, 1 or 3, and it moves
// to 3 only from 2.
std::atomic<std::uint8_t> g_sql_group_reconcile_pause{0};
std::atomic<std::uint64_t> g_teardowns_on_own_thread{0};

// Activate passes 0 as the active count because none of its groups runs yet. With a ceiling of 4
// and 5 groups requested, the text carries active_groups=0 requested_groups=5 max_active_groups=4.
std::string ActiveGroupCeilingRefusal(std::uint64_t active, std::uint64_t requested, std::uint64_t maximum) {
    return "active-group ceiling exceeded: active_groups=" + std::to_string(active) +
           " requested_groups=" + std::to_string(requested) + " max_active_groups=" + std::to_string(maximum) +
           " reason=heartbeat_volume_scaling";
}

const char* PauseStateName(std::uint8_t state) {
    switch (state) {
        case 0:
            return "disarmed";
        case 1:
            return "armed";
        case 2:
            return "paused";
        case 3:
            return "released";
        case 4:
            return "stale_snapshot_dropped";
        case 5:
            return "timed_out";
        default:
            return "unknown";
    }
}

}  // namespace

// Leaves the object mostly empty: the transport, log engine, registry and the other shared parts
// are filled in by Activate, so an instance is of use only after that has run.
MurreMultiGroupRuntimeActivation::MurreMultiGroupRuntimeActivation(ConstructionKey, DatabaseInstance& db,
                                                                   FileSystem& fs)
    : db_(db), fs_(fs), lifecycle_(std::make_shared<MurreCatalogGroupLifecycleCoordinator>()) {}

std::shared_ptr<MurreMultiGroupRuntimeActivation> MurreMultiGroupRuntimeActivation::Activate(
    DatabaseInstance& db, FileSystem& fs, const MurreMultiGroupRuntimeParams& params, Callback callback) {
    return Activate(db, fs, params, std::move(callback), MurreDefaultActivationFactories());
}

// Parameter checks come before anything is created, so a refused call leaves nothing to undo. The
// factories supply the transport, log engine, apply targets and registration hooks, which lets a
// caller replace them.
std::shared_ptr<MurreMultiGroupRuntimeActivation> MurreMultiGroupRuntimeActivation::Activate(
    DatabaseInstance& db, FileSystem& fs, const MurreMultiGroupRuntimeParams& p, Callback callback,
    MurreActivationFactories factories) {
    // Zero groups is not an error; the caller gets a null pointer and must check for it.
    if (p.group_count == 0) return nullptr;
    if (p.local_node_id.empty() || p.local_raft_id == 0)
        throw InvalidInputException("multi-group runtime activation requires a local node_id and raft_id");
    if (p.replicated_entry_apply && p.live_dml_routing)
        throw InvalidInputException(
            "multi-group runtime activation cannot combine replicated-entry apply with live DML routing");
    const std::uint64_t ceiling = MurreServeRuntimeActiveGroupCeiling();
    if (p.group_count > ceiling) throw InvalidInputException(ActiveGroupCeilingRefusal(0, p.group_count, ceiling));

    // The groups' proposal workers merge runs of appends of one scope from their first batch on.
    MurreInstallReplicatedApplyAutomaticTransactionBatchPlan();
    auto a = std::make_shared<MurreMultiGroupRuntimeActivation>(ConstructionKey{}, db, fs);
    a->factories_ = std::move(factories);
    const auto& f = a->factories_;
    a->params_ = p;
    // An immutable copy behind an atomic pointer, so a reader can take the whole parameter set
    // without mutex_.
    a->published_params_.store(std::make_shared<const MurreMultiGroupRuntimeParams>(p));
    a->transport_ = f.transport(p);
    a->log_engine_ = f.log_engine(fs, p.raft_log_dir, p.log_encryption_key);
    a->apply_mutex_ = std::make_shared<std::mutex>();
    a->snapshot_executor_ = f.snapshot_executor();
    // Stays null without replicated-entry apply; BuildAndStartGroup uses it only under the same
    // flag.
    if (p.replicated_entry_apply) a->physical_catalogs_ = MurrePhysicalCatalogRegistry::Create(db);
    a->shard_cache_ = std::make_shared<MurreShardCatalogCache>();
    a->registry_ = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    a->resident_admission_ = std::make_shared<MurreResidentGroupAdmission>();
    a->resident_admission_->ceiling = MurreServeRuntimeActiveGroupCeiling();
    a->membership_fence_ = std::make_shared<MurreMembershipLifecycleFence>();
    // The callback gets the activation with its shared parts in place but no groups yet. The
    // admission factory runs after it, so that factory can rely on what the callback has set up.
    if (callback) callback(a);

    auto admission =
        std::make_shared<const MurreRuntimeAdmission>(f.admission ? f.admission() : MurreRuntimeAdmission{});
    {
        std::lock_guard lock(a->mutex_);
        a->admission_ = std::move(admission);
        a->replicated_entry_apply_ = p.replicated_entry_apply;
    }
    const std::uint64_t batch_size = MurreResolveServeMaxBatchSize(p.max_batch_size);
    std::uint64_t inflight = MurreResolveServeMaxInflightBatches(p.max_inflight_batches);
    // Overrides the configured value: with replicated-entry apply each group has one batch in
    // flight at a time.
    if (p.replicated_entry_apply) inflight = 1;

    std::vector<GroupRecord> records;
    const std::string& c = p.cluster_group_id;
    // With cluster id "east", group 1 of several becomes east_1, east_shard_1, east_1.
    // Single-group naming uses plain "east" for all three names, and a count above one falls back
    // to the numbered form even when that flag is set.
    if (p.single_group_naming && p.group_count == 1) {
        records.push_back({c, c, c});
    } else {
        for (std::uint32_t i = 0; i < p.group_count; ++i) {
            const std::string n = std::to_string(i);
            records.push_back({c + "_" + n, c + "_shard_" + n, c + "_" + n});
        }
    }
    {
        // The full list is recorded before the first group starts, since BuildAndStartGroup takes
        // the base group id from its front entry.
        std::lock_guard lock(a->mutex_);
        for (const auto& r : records) {
            a->groups_by_raft_id_[r.raft_group_id] = r;
            a->group_records_.push_back(r);
        }
    }
    // The groups' catalog paths lie under this directory, so it is created before any catalog is
    // prepared.
    if (p.replicated_entry_apply) fs.CreateDirectoriesRecursive(fs.JoinPath(p.raft_log_dir, "catalogs"));

    try {
        for (std::size_t i = 0; i < records.size(); ++i) a->BuildAndStartGroup(records[i], i, batch_size, inflight);
    } catch (...) {
        // Only groups that got as far as group_ids_ are undone: if the third of three fails, the
        // first two are unregistered and stopped. The ids are copied under the lock and the
        // stopping happens outside it. The list is not cleared, so the destructor goes over the
        // same ids again.
        std::vector<std::string> created;
        {
            std::lock_guard lock(a->mutex_);
            created = a->group_ids_;
        }
        a->UnregisterAndStopGroups(created);
        throw;
    }
    if (p.live_dml_routing) {
        // Built after the groups have started, so the registry it hands out is already filled.
        auto config = a->BuildLiveDmlConfig();
        {
            std::lock_guard lock(a->mutex_);
            a->live_config_ = config;
            a->published_live_config_.store(std::make_shared<const MurreMultiRaftDmlLiveConfig>(config));
        }
        f.install_live_dml(true, std::move(config));
        std::lock_guard lock(a->mutex_);
        // Set only once the install has returned, so that the destructor clears routing only if
        // this activation put it in place.
        a->live_routing_installed_ = true;
    }
    // This first pass runs on the caller's thread, before the scheduler is started. An exception
    // from here on skips the rollback above and leaves the cleanup to the destructor.
    a->ReconcileDurableRuntimeState();
    if (f.start_runtime_scheduler) a->StartRuntimeScheduler();
    return a;
}

// Fills one group's config, creates its runtime, registers it and then publishes it for readers.
// Transport, log engine, fence, admission and snapshot executor are shared by the groups, while
// the read gate and consensus adapter are made for this one.
void MurreMultiGroupRuntimeActivation::BuildAndStartGroup(const GroupRecord& record, std::size_t index,
                                                          std::uint64_t batch_size, std::uint64_t inflight_batches) {
    const auto& p = params_;
    const auto& f = factories_;
    // Read first, so that a malformed variable is what a start reports.
    const std::uint64_t snapshot_distance = MurreServeSnapshotDistance();
    auto adapter = f.consensus_adapter(record.raft_group_id);
    MurreMultiRaftGroupConfig config;
    config.raft_group_id = record.raft_group_id;
    config.local_node_id = p.local_node_id;
    config.local_raft_id = p.local_raft_id;
    config.local_endpoint = p.local_endpoint;
    config.peers = p.peers;
    config.transport = transport_;
    config.log_engine = log_engine_;
    config.read_gate = std::make_shared<MurreGroupReadGate>(record.raft_group_id);
    config.admission_controller = admission_ ? admission_->controller : nullptr;
    config.resident_admission = resident_admission_;
    config.membership_fence = membership_fence_;
    config.snapshot_executor = snapshot_executor_;

    const std::string base_group_id = group_records_.front().raft_group_id;
    auto& ref = config.apply_target_ref;
    ref.catalog_group_id = index == 0 ? std::string() : record.catalog_group;
    MurrePhysicalCatalogBinding binding;
    // Replicated apply gives each group a physical catalog of its own. Otherwise the groups are
    // shards within the one shared catalog, and the path is a label such as
    // "shared::east_shard_1".
    if (p.replicated_entry_apply) {
        ref.group_id = record.raft_group_id;
        ref.physical_catalog_alias = MurrePhysicalCatalogRegistry::CatalogAliasForGroup(record.raft_group_id);
        ref.database_path = MurrePhysicalCatalogRegistry::CatalogPathForGroup(
            fs_, fs_.JoinPath(p.raft_log_dir, "catalogs"), record.raft_group_id);
        // The catalog is prepared before the apply target is made, and its binding is needed again
        // for the snapshot setup below.
        binding = physical_catalogs_->PrepareCatalog(ref);
        config.apply_target = f.replicated_apply_target(ReplicatedApplyRequest(base_group_id, physical_catalogs_));
    } else {
        ref.group_id = record.shard_id;
        ref.physical_catalog_alias = record.shard_id;
        ref.database_path = "shared::" + record.shard_id;
        config.apply_target = f.dml_apply_target(db_, p.shared_catalog_name, ref, shard_cache_);
    }
    config.catalog_group = record.shard_id;  // the shard id every applied command carries
    config.consensus = adapter;
    config.max_batch_size = batch_size;
    config.max_inflight_batches = inflight_batches;
    config.snapshot_distance = snapshot_distance;
    if (p.replicated_entry_apply) {
        // Must run before CreateGroup, because it completes the config that is moved away there.
        // The seed index read just below is also taken from the config after this call.
        ConfigureDurableGroupSnapshots(config, db_, fs_, p.raft_log_dir, record.raft_group_id, p.log_encryption_key,
                                       p.group_count == 1, physical_catalogs_, binding, f.snapshots);
        // Only the first group's seed index is kept; it is what BaseSeededSnapshotIndex returns.
        if (index == 0) {
            std::lock_guard lock(mutex_);
            base_seeded_snapshot_index_ = config.seed_snapshot_index;
        }
    }
    config.start_proposal_worker = true;
    auto runtime = registry_->CreateGroup(std::move(config));
    // Registration needs the runtime to exist in the registry, hence after CreateGroup.
    f.register_group(registry_, record.raft_group_id);
    // Taken late, so that creating and registering the group happen without mutex_. An id in
    // group_ids_ is what the rollback and the destructor later unregister and stop.
    std::lock_guard lock(mutex_);
    consensus_adapters_.push_back(std::move(adapter));
    group_ids_.push_back(record.raft_group_id);
    PublishReadTableLocked(record.raft_group_id, std::move(runtime));
}

// The node's groups, its cache and its TLS identity; proposals for a group led elsewhere go to
// that leader over the node transport, waiting at most 5 s.
MurreMultiRaftDmlLiveConfig MurreMultiGroupRuntimeActivation::BuildLiveDmlConfig() const {
    const auto& p = params_;
    MurreMultiRaftDmlLiveConfig config;
    config.shard_catalog_cache = shard_cache_;
    config.runtime_registry = registry_;
    config.tenant_id = p.default_tenant;
    config.catalog_id = p.default_catalog;
    config.local_node_id = p.local_node_id;
    config.tls_cert_file = p.cert_file;
    config.tls_key_file = p.key_file;
    config.tls_ca_file = p.client_ca_file;
    // The lambda captures copies of the strings and the forward function, so it does not depend on
    // the activation's lifetime.
    config.forward_to_leader = [forward = factories_.forward_proposal, node = p.local_node_id, cert = p.cert_file,
                                key = p.key_file, ca = p.client_ca_file](const MurreMultiRaftPeer& leader,
                                                                         const MurreMultiRaftProposalInput& proposal,
                                                                         std::uint64_t wait_ms) {
        // A wait of 8000 ms is cut to 5000, while 1200 passes unchanged.
        return forward(leader, node, cert, key, ca, proposal, std::min<std::uint64_t>(wait_ms, 5000));
    };
    return config;
}

// The caller must hold mutex_, as two writers copying the same table would lose an entry. Each
// publication copies the current table, adds the runtime and swaps the pointer, so a published
// table is not modified here. Three groups produce tables of one, two and three entries.
void MurreMultiGroupRuntimeActivation::PublishReadTableLocked(const std::string& raft_group_id,
                                                              std::shared_ptr<MurreMultiRaftGroupRuntime> runtime) {
    if (!runtime) return;
    const ReadTable* current = read_table_.load(std::memory_order_acquire);
    auto next = std::make_unique<ReadTable>(current ? *current : ReadTable{});
    (*next)[raft_group_id] = std::move(runtime);
    read_table_.store(next.get(), std::memory_order_release);
    // Older tables are kept as well, because a reader may still be searching one it loaded before
    // the swap.
    read_tables_.push_back(std::move(next));
}

// Takes no lock; the acquire load pairs with the release store in PublishReadTableLocked. The
// result is a borrowed pointer kept alive by the table, so the caller must hold on to the
// activation while using it. Null means the group is unknown or nothing has been published yet.
MurreMultiRaftGroupRuntime* MurreMultiGroupRuntimeActivation::ReadRuntime(const std::string& raft_group_id) const {
    const ReadTable* table = read_table_.load(std::memory_order_acquire);
    if (!table) return nullptr;
    auto it = table->find(raft_group_id);
    return it == table->end() ? nullptr : it->second.get();
}

// Each group is unregistered before it is stopped, so lookups cease to find it first. Errors are
// swallowed because the destructor calls this too. If unregistering throws, that group's stop is
// skipped and the loop goes on with the next id.
void MurreMultiGroupRuntimeActivation::UnregisterAndStopGroups(const std::vector<std::string>& ids) {
    if (!registry_) return;
    for (const auto& id : ids) {
        try {
            factories_.unregister_group(registry_.get(), id);
        } catch (...) {
            continue;
        }
        try {
            registry_->StopGroup(id);
        } catch (...) {
        }
    }
}

// Works from the users down to what they use: first the scheduler, then the lifecycle coordinator
// and live routing, then the groups, and last the snapshot executor that the groups share.
MurreMultiGroupRuntimeActivation::~MurreMultiGroupRuntimeActivation() {
    {
        // The flag changes under the mutex so that a scheduler about to wait cannot miss both the
        // flag and the notification.
        std::lock_guard lock(scheduler_mutex_);
        scheduler_stop_ = true;
    }
    scheduler_cv_.notify_all();
    if (scheduler_.joinable()) {
        if (scheduler_.get_id() == std::this_thread::get_id()) {
            // The scheduler may never own the last reference; a thread cannot join itself.
            g_teardowns_on_own_thread.fetch_add(1);
            std::fprintf(stderr, "murre activation torn down on its own scheduler thread\n");
            // A std::thread that is still joinable when destroyed ends the process, so it has to
            // be detached here.
            scheduler_.detach();
        } else {
            scheduler_.join();
        }
    }
    StopCatalogGroupLifecycle();
    if (live_routing_installed_ && factories_.clear_live_dml) {
        try {
            factories_.clear_live_dml();
        } catch (...) {
        }
    }
    UnregisterAndStopGroups(group_ids_);
    // Null if activation failed before the executor was made.
    if (snapshot_executor_) {
        try {
            snapshot_executor_->Stop();
        } catch (...) {
        }
    }
}

// Does no reconciling itself; it raises a flag and wakes the scheduler. Several requests made
// before the flag is consumed merge into one.
void MurreMultiGroupRuntimeActivation::RequestDurableRuntimeReconciliation() {
    reconcile_requested_.store(true, std::memory_order_release);
    scheduler_cv_.notify_all();
}

std::uint64_t MurreMultiGroupRuntimeActivation::BaseSeededSnapshotIndex() {
    std::lock_guard lock(mutex_);
    return base_seeded_snapshot_index_;
}

// Adds this object's own read counter to the coordinator's figures. The relaxed load gives a valid
// count, but not one taken at the same moment as the others.
MurreCatalogGroupLifecycleMetrics MurreMultiGroupRuntimeActivation::CatalogGroupLifecycleMetrics() const {
    MurreCatalogGroupLifecycleMetrics m = lifecycle_->Metrics();
    m.residency_point_reads = residency_reads_.load(std::memory_order_relaxed);
    return m;
}

void MurreMultiGroupRuntimeActivation::StopCatalogGroupLifecycle() {
    lifecycle_->Stop();
}

void MurreMultiGroupRuntimeActivation::ConvergePreferredDynamicGroupLeaders(
    const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& registry, std::uint64_t tick) {
    if (!registry) return;
    // The sweep reaches the registry only through these two callbacks: one observes a group, the
    // other asks for leadership and passes along the fence it was given.
    preferred_->Sweep([&](const std::string& id) { return registry->PreferredLeadershipObservation(id); },
                      [&](const std::string& id, const MurrePreferredLeadershipFence& fence) {
                          return registry->RequestPreferredLeadershipIfCurrent(id, fence);
                      },
                      tick);
}

void MurreMultiGroupRuntimeActivation::TrackPreferredLeaderConvergence(const std::string& raft_group_id,
                                                                       const std::string& catalog_group) {
    preferred_->Track(raft_group_id, catalog_group);
}

void MurreMultiGroupRuntimeActivation::ForgetPreferredLeaderConvergence(const std::string& raft_group_id) {
    preferred_->Forget(raft_group_id);
}

MurrePreferredLeaderConvergenceMetrics MurreMultiGroupRuntimeActivation::PreferredLeaderConvergenceMetrics() const {
    return preferred_->Metrics();
}

std::string MurreMultiGroupRuntimeActivation::SetPreferredLeaderConvergenceHoldForTesting(
    const std::string& catalog_group, bool held) {
    return preferred_->SetHold(catalog_group, held);
}

void MurreSetCurrentMultiGroupRuntimeActivation(std::shared_ptr<MurreMultiGroupRuntimeActivation> activation) {
    // "murre_multiraft_runtime_status" shows the current activation's groups from now on, and a
    // server without a cluster service reads product catalogs under the current activation's leases.
    static std::once_flag status_source;
    // Installed once per process. The lambdas look up the current activation on each call, so
    // replacing it needs no new installation and they do not keep an old one alive.
    std::call_once(status_source, [] {
        MurreSetActivationCatalogLeaseSource([](const std::string& group) {
            auto current = MurreCurrentMultiGroupRuntimeActivation();
            return current ? current->AcquirePhysicalCatalogReadLease(group) : nullptr;
        });
        MurreSetActivationRuntimeStatusCursor(
            []() -> MurreRuntimeStatusCursor {
                auto current = MurreCurrentMultiGroupRuntimeActivation();
                auto pages = current ? current->StatusPagesForService() : nullptr;
                // Without an activation the cursor adds no rows, so the status view comes out
                // empty instead of failing.
                if (!pages) return [](size_t, std::vector<MurreMultiRaftRuntimeStatusRow>&) {};
                // The cursor holds the pages and not the activation, whose reference is dropped
                // when this lambda returns.
                return [pages](size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out) { pages->Next(max, out); };
            },
            [] {
                auto current = MurreCurrentMultiGroupRuntimeActivation();
                return current ? current->StatusesForService().size() : size_t(0);
            });
    });
    {
        std::lock_guard lock(g_current_activation_mutex);
        // After the swap the parameter holds the previous activation. Passing null simply clears
        // the current one.
        g_current_activation.swap(activation);
    }
    // The previous one is released here, outside the lock.
}

// Returns a counted reference, so the activation outlives a replacement for as long as the caller
// keeps it.
std::shared_ptr<MurreMultiGroupRuntimeActivation> MurreCurrentMultiGroupRuntimeActivation() {
    std::lock_guard lock(g_current_activation_mutex);
    return g_current_activation;
}

// Clears the slot only if it still holds the expected activation, so an owner shutting down late
// cannot remove its successor. The pointer is compared and not dereferenced; null returns false.
bool MurreClearCurrentMultiGroupRuntimeActivationIf(const MurreMultiGroupRuntimeActivation* expected) {
    // Declared outside the locked block so that the last reference goes after the mutex is
    // unlocked.
    std::shared_ptr<MurreMultiGroupRuntimeActivation> released;
    {
        std::lock_guard lock(g_current_activation_mutex);
        if (!expected || g_current_activation.get() != expected) return false;
        released.swap(g_current_activation);
    }
    return true;
}

// True means the registry accepted the record. Otherwise the current activation, if there is one,
// is asked to reconcile, and false tells the caller that the record was not published directly.
bool MurrePublishCommittedSqlGroupRecord(MurreSqlTableGrouping grouping, std::uint64_t applied_index) {
    if (MurreMultiRaftSqlGroupRegistry::Instance().PublishCommittedRecord(std::move(grouping), applied_index))
        return true;
    if (auto current = MurreCurrentMultiGroupRuntimeActivation()) current->RequestDurableRuntimeReconciliation();
    return false;
}

std::atomic<std::uint8_t>& MurreSqlGroupReconcilePauseGate() {
    return g_sql_group_reconcile_pause;
}

std::string MurreSetSqlGroupReconcilePauseForTesting(bool pause) {
    if (pause) {
        g_sql_group_reconcile_pause.store(1, std::memory_order_release);
        // Wakes the scheduler so that an armed gate does not have to wait for other work to
        // trigger a reconciliation.
        if (auto current = MurreCurrentMultiGroupRuntimeActivation()) current->RequestDurableRuntimeReconciliation();
    } else {
        // Releasing depends on whether something is paused: state 2 becomes 3, "released", while
        // any other state, such as 1, goes back to 0. The compare-exchange keeps a pause that
        // begins at this moment from being mistaken for an earlier state.
        std::uint8_t expected = 2;
        if (!g_sql_group_reconcile_pause.compare_exchange_strong(expected, 3, std::memory_order_acq_rel))
            g_sql_group_reconcile_pause.store(0, std::memory_order_release);
    }
    // Reads the gate again, so the name may already reflect a step taken by another thread.
    return PauseStateName(g_sql_group_reconcile_pause.load(std::memory_order_acquire));
}

std::string MurreSqlGroupReconcilePauseStatusForTesting() {
    return PauseStateName(g_sql_group_reconcile_pause.load(std::memory_order_acquire));
}

std::uint64_t MurreActivationTeardownsOnOwnThreadForTesting() {
    return g_teardowns_on_own_thread.load();
}

// Requests from one activation carry the same apply mutex and membership fence, so their targets
// can coordinate through them. db and fs are passed as plain pointers and must outlive the target
// built from the request.
MurreReplicatedApplyTargetRequest MurreMultiGroupRuntimeActivation::ReplicatedApplyRequest(
    const std::string& base_group_id, std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs) const {
    MurreReplicatedApplyTargetRequest request;
    request.db = &db_;
    request.fs = &fs_;
    request.raft_log_dir = params_.raft_log_dir;
    request.log_key = params_.log_encryption_key;
    request.apply_mutex = apply_mutex_;
    request.membership_fence = membership_fence_;
    request.base_group_id = base_group_id;
    request.physical_catalogs = std::move(physical_catalogs);
    return request;
}

}  // namespace duckdb
