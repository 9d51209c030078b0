// Creating a catalog group's runtime on this node on demand: its physical catalog (restored
// from snapshot objects when the node never replayed its history), configuration, admission and
// registration, with each phase rolled back when a later one fails.
#include <exception>

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/catalog_group_restore.hpp"
#include "extensions/murre/runtime/quiesce.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {

namespace {

// Base-group voters in order, or nothing.
std::vector<MurreMultiRaftPeer> VotersOf(const MurreDurableMembershipIntent& intent,
                                         const std::vector<MurreMultiRaftPeer>& committed) {
    std::vector<MurreMultiRaftPeer> peers;
    // A recorded intent takes precedence over the committed peers, even when it names only
    // learners. The result is then empty and the caller refuses to create the group.
    if (intent.present) {
        for (const auto& p : intent.intent.desired_peers)
            if (!p.learner) {
                // A decoded intent's priorities are 0 or 1.
                peers.push_back({p.node_id, p.uri, p.raft_id, false, static_cast<std::uint32_t>(p.priority)});
            }
        return peers;
    }
    for (const auto& p : committed)
        if (!p.learner) peers.push_back(p);
    return peers;
}

}  // namespace

// Returns the group's raft id, creating the group if this node does not have it. The id is claimed
// under the lock, the runtime is built without the lock, and the result is published under the
// lock again.
std::string MurreMultiGroupRuntimeActivation::EnsureCatalogGroup(const std::string& catalog_group, bool resident) {
    if (catalog_group.empty()) throw InvalidInputException("invalid_catalog_group");
    // The limit counts bytes, not characters: 512 pass and 513 throw.
    if (catalog_group.size() > 512) throw InvalidInputException("invalid_catalog_group,catalog_group_too_long");
    const std::string rid = CatalogGroupRaftId(catalog_group);

    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    std::shared_ptr<MurreMultiRaftRuntimeTransport> transport;
    std::shared_ptr<MurreMultiRaftLogEngine> log_engine;
    std::shared_ptr<MurrePhysicalCatalogRegistry> catalogs;
    std::shared_ptr<const MurreRuntimeAdmission> admission;
    MurreMultiGroupRuntimeParams p;
    std::uint64_t base_seeded = 0;
    std::string base;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Only one thread builds a given id. A woken waiter goes round the loop and checks
            // everything again, because the creation it waited for may have failed or the runtime
            // may have stopped.
            if (groups_in_creation_.count(rid) != 0) {
                group_created_.wait(lock);
                continue;
            }
            if (!registry_ || !transport_ || !log_engine_)
                throw InvalidInputException("multi-group runtime is not active");
            if (groups_by_raft_id_.count(rid) != 0) {
                // RestartGroupIfNeeded locks mutex_ through RegistryCopy, so the lock has to be
                // released first.
                lock.unlock();
                // A known group is never hibernated or changed here.
                if (resident) {
                    std::string error;
                    if (!RestartGroupIfNeeded(rid, error))
                        throw InvalidInputException("dynamic catalog-group restart failed: %s", error);
                }
                return rid;
            }
            if (MurreConsumeDynamicGroupActivationFailureForTesting())
                throw InvalidInputException("injected dynamic catalog-group activation failure");
            break;
        }
        // Claims the id, which makes other callers for it wait. Both the catch block and the final
        // publishing block remove the claim and wake them.
        groups_in_creation_.insert(rid);
        // These copies let the long part below run without the lock and keep the shared objects
        // alive throughout.
        registry = registry_;
        transport = transport_;
        log_engine = log_engine_;
        catalogs = physical_catalogs_;
        admission = admission_;
        p = params_;
        base_seeded = base_seeded_snapshot_index_;
        if (!group_records_.empty()) base = group_records_.front().raft_group_id;
    }

    const auto& f = factories_;
    const GroupRecord record{catalog_group, rid, rid};
    const bool isolated = catalogs != nullptr;
    const auto governor = admission ? admission->controller : nullptr;
    MurreAdmitRequest admit;
    admit.tenant_id = p.default_tenant;
    admit.raft_group_id = rid;
    admit.cost = 1;
    bool admitted = false;
    // Gives the admission back at most once: the flag is cleared before the governor is told. A
    // set flag also implies that governor is not null.
    auto release_admission = [&] {
        if (!admitted) return;
        admitted = false;
        std::lock_guard governor_lock(governor->Mutex());
        governor->NoteCompleted(admit);
    };
    // Errors are swallowed here because this runs while another exception is being handled, and
    // that one is what the caller should see.
    auto close_prepared = [&] {
        if (!catalogs) return;
        try {
            catalogs->ClosePreparedCatalog(rid);
        } catch (...) {
        }
    };
    // Records how far the work got so that the catch block undoes only what applies. The phase is
    // advanced before the step it names, so a throw inside a step is handled as that step's
    // failure.
    enum class Phase { configure, admission, create, publish, done };
    Phase phase = Phase::configure;
    std::exception_ptr start_error;
    std::shared_ptr<MurreMultiRaftConsensusAdapter> adapter;
    std::shared_ptr<MurreMultiRaftGroupRuntime> runtime;
    try {
        adapter = f.consensus_adapter(rid);
        const std::uint64_t snapshot_distance = MurreServeSnapshotDistance();
        MurreMultiRaftGroupConfig config;
        config.raft_group_id = rid;
        config.catalog_group = rid;
        config.local_node_id = p.local_node_id;
        config.local_raft_id = p.local_raft_id;
        config.local_endpoint = p.local_endpoint;

        std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
        if (isolated) {
            // The control tables are in the base group's catalog when catalogs are isolated. The
            // lease is declared before the connection, so the connection is destroyed first and
            // never outlives the lease it is bound to.
            lease = catalogs->AcquireReadCatalog(base);
            if (!lease)
                throw InvalidInputException("dynamic catalog-group creation requires the resident control catalog");
        }
        Connection control(db_);
        if (lease) lease->BindInternalConnection(control);

        config.peers = VotersOf(MurreReadDurableMembershipIntent(control, base), registry->CommittedPeers(base));
        if (config.peers.empty())
            throw InvalidInputException("dynamic catalog-group creation requires committed base-group membership");
        bool local_listed = false;
        for (const auto& peer : config.peers)
            local_listed |= peer.raft_id == p.local_raft_id && peer.node_id == p.local_node_id;
        // A node outside the voters starts alone as a learner with priority 0. With voters 1, 2
        // and 3, node 4 gets a peer list holding just itself, while node 2 keeps all three. Raft
        // id and node id must both match to count as listed.
        if (!local_listed) config.peers = {{p.local_node_id, p.local_endpoint, p.local_raft_id, true, 0}};

        config.transport = transport;
        config.log_engine = log_engine;
        config.read_gate = std::make_shared<MurreGroupReadGate>(rid);
        config.admission_controller = governor;
        config.resident_admission = resident_admission_;
        config.membership_fence = membership_fence_;
        config.snapshot_executor = snapshot_executor_;

        auto& ref = config.apply_target_ref;
        ref.group_id = rid;
        // The catalog group's own name goes here, while config.catalog_group above carries the
        // raft id.
        ref.catalog_group_id = catalog_group;
        MurrePhysicalCatalogBinding binding;
        if (isolated) {
            const std::string root = fs_.JoinPath(p.raft_log_dir, "catalogs");
            fs_.CreateDirectoriesRecursive(root);
            ref.physical_catalog_alias = MurrePhysicalCatalogRegistry::CatalogAliasForGroup(rid);
            ref.database_path = MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs_, root, rid);
            MurreCatalogGroupRestoreRequest restore;
            restore.base_group_id = base;
            restore.raft_group_id = rid;
            restore.catalog_group = catalog_group;
            restore.base_seeded_snapshot_index = base_seeded;
            restore.raft_log_dir = p.raft_log_dir;
            restore.log_key = p.log_encryption_key;
            restore.database_path = ref.database_path;
            restore.object_root = p.snapshot_object_prefix;
            restore.work_root = p.snapshot_work_dir;
            restore.catalog_id = p.snapshot_catalog_id;
            restore.tenant_id = p.snapshot_tenant_id;
            // Runs before PrepareCatalog, which uses the same database path, so that a restored
            // file is in place by the time the catalog is prepared.
            MurreRestoreCatalogGroupIfNeeded(db_, fs_, control, restore, f.restore);
            binding = catalogs->PrepareCatalog(ref);

            config.apply_target = f.replicated_apply_target(ReplicatedApplyRequest(base, catalogs));
        } else {
            ref.physical_catalog_alias = rid;
            // Without isolation the group has no database file of its own. This path is only a
            // label, and the apply target works on the shared catalog.
            ref.database_path = "shared::" + rid;
            config.apply_target = f.dml_apply_target(db_, p.shared_catalog_name, ref, shard_cache_);
        }
        config.consensus = adapter;
        config.max_batch_size = MurreResolveServeMaxBatchSize(p.max_batch_size);
        // An isolated group is held to one batch in flight whatever the parameter says.
        config.max_inflight_batches = isolated ? 1 : MurreResolveServeMaxInflightBatches(p.max_inflight_batches);
        config.snapshot_distance = snapshot_distance;
        if (isolated)
            ConfigureDurableGroupSnapshots(config, db_, fs_, p.raft_log_dir, rid, p.log_encryption_key, false, catalogs,
                                           binding, f.snapshots);
        config.start_hibernated = !resident;
        config.start_proposal_worker = true;

        phase = Phase::admission;
        // Only a resident start asks the governor; a hibernated one skips admission. Any decision
        // other than the two rejections lets the creation go on.
        if (resident && governor) {
            const auto decision = governor->AdmitOrReject(admit);
            if (decision == MurreAdmissionDecision::RETRYABLE_REJECT || decision == MurreAdmissionDecision::HARD_REJECT)
                throw InvalidInputException("dynamic catalog-group admission rejected: %s",
                                            std::string(MurreAdmissionDecisionName(decision)));
            // Set only after the decision, so a rejected request is not later reported as
            // completed.
            admitted = true;
        }

        phase = Phase::create;
        // A failed start can come back through start_error instead of a throw. The group then
        // still gets published, and the start is tried again further down.
        runtime = registry->CreateGroup(std::move(config), &start_error);
        phase = Phase::publish;
        // A hibernated group must not hold its catalog open, so a refused close counts as a failed
        // creation and the group is removed again.
        if (!resident && catalogs && !catalogs->ClosePreparedCatalog(rid))
            throw IOException("hibernated catalog group retained its prepared physical catalog");
        f.register_group(registry, rid);
        phase = Phase::done;
        // The admission covers the creation work only, not the lifetime of the group.
        release_admission();
    } catch (...) {
        switch (phase) {
            case Phase::configure:
                close_prepared();
                break;
            case Phase::admission:
                break;
            case Phase::create:
                release_admission();
                break;
            case Phase::publish:
                // Each step has its own guard, so a failing unregister does not keep the group
                // from being removed.
                try {
                    f.unregister_group(registry.get(), rid);
                } catch (...) {
                }
                // Forgotten as well as stopped, so that a later call creates it afresh.
                try {
                    registry->RemoveGroup(rid);
                } catch (...) {
                }
                release_admission();
                break;
            case Phase::done:
                close_prepared();
                break;
        }
        {
            // The claim goes before the wake-up, so a waiter finds the id free and can try the
            // creation itself.
            std::lock_guard lock(mutex_);
            groups_in_creation_.erase(rid);
        }
        group_created_.notify_all();
        throw;
    }

    {
        // The lists, the read table and the claim change under one lock, so a waiter sees the
        // group either still in creation or fully registered.
        std::lock_guard lock(mutex_);
        consensus_adapters_.push_back(std::move(adapter));
        group_ids_.push_back(rid);
        groups_by_raft_id_[rid] = record;
        group_records_.push_back(record);
        PublishReadTableLocked(rid, runtime);
        groups_in_creation_.erase(rid);
    }
    group_created_.notify_all();
    try {
        if (start_error) {
            std::string error;
            // One restart is tried. If it fails too, the caller gets the original start error
            // rather than the restart's text. The group stays registered, so a later resident call
            // takes the restart path near the top.
            if (!RestartGroupIfNeeded(rid, error)) std::rethrow_exception(start_error);
        }
        if (resident) TrackPreferredLeaderConvergence(rid, catalog_group);
    } catch (...) {
        close_prepared();
        throw;
    }
    return rid;
}

}  // namespace duckdb
