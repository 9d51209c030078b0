/*
 * Builds the table of callables through which an activation obtains its transport, log engine,
 * consensus adapters, apply targets and admission control, and reaches snapshot records and group
 * registration. Some entries are lambdas that construct an object when called, others point
 * straight at existing functions. Filling the table starts no transport and opens no log; that
 * waits until an entry is called.
 */
#include <memory>
#include <mutex>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/live/node_governor.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/raft_forwarders.hpp"
#include "extensions/murre/transport/runtime_transport_view.hpp"

namespace duckdb {

MurreActivationFactories MurreDefaultActivationFactories() {
    MurreActivationFactories f;
    f.transport = [](const MurreMultiGroupRuntimeParams& p) -> std::shared_ptr<MurreMultiRaftRuntimeTransport> {
        return std::make_shared<MurreRuntimeTransportView>(MurreCreateMultiRaftMurreHttpTransport(
            p.local_raft_id, p.cert_file, p.key_file, p.client_ca_file, p.peer_abi_observer));
    };
    f.log_engine = [](FileSystem& fs, const std::string& dir, const std::string& key) {
        return MurreCreateDuckDBMultiRaftLogEngine(fs, dir, key);
    };
    // The argument is ignored, so the kind of adapter cannot depend on the group.
    f.consensus_adapter = [](const std::string&) { return MurreCreateNuRaftConsensusAdapter(); };
    f.snapshot_executor = [] { return std::make_shared<MurreMultiRaftSnapshotExecutor>(1); };
    f.replicated_apply_target =
        [](const MurreReplicatedApplyTargetRequest& r) -> std::shared_ptr<MurreMultiRaftApplyTarget> {
        // The request's database pointer is dereferenced here, so it must not be null.
        return MurreCreateReplicatedEntryApplyTargetRunner(*r.db, r.fs, r.raft_log_dir, r.log_key, r.apply_mutex,
                                                           r.membership_fence, r.base_group_id, r.physical_catalogs);
    };
    // The unnamed target reference is not used: the target is bound to the catalog name it is
    // given and to the shard cache the caller shares with it.
    f.dml_apply_target =
        [](DatabaseInstance& db, const std::string& catalog, const MurreMultiRaftApplyTargetRef&,
           const std::shared_ptr<MurreShardCatalogCache>& cache) -> std::shared_ptr<MurreMultiRaftApplyTarget> {
        return std::make_shared<MurreDmlApplyTargetRunner>(std::make_shared<MurreSharedCatalogApplyTarget>(db, catalog),
                                                           cache);
    };
    // The governor decides admissions from the first proposal on; the scheduler refreshes it.
    f.admission = [] {
        // The struct and both lambdas below hold this one controller by shared pointer, so a
        // refresh affects the same object that decides admissions, and it lives as long as any of
        // them.
        auto controller = std::make_shared<MurreGovernedAdmissionController>(MurreGovernorConfig{}, MurreTunerConfig{});
        controller->SetEnforce(true);
        MurreRuntimeAdmission admission;
        admission.controller = controller;
        admission.refresh = [controller](const MurreNodePressureSample& sample, std::uint64_t tick) {
            controller->Refresh(sample, tick);
        };
        admission.recommended_knobs = [controller] { return controller->RecommendedKnobs(); };
        return admission;
    };
    f.install_live_dml = MurreSetMultiRaftDmlLiveConfig;
    f.clear_live_dml = MurreClearMultiRaftDmlLiveConfig;
    f.forward_proposal = MurreForwardMultiRaftProposalToPeer;
    f.snapshots.read_config = MurreReadMultiRaftStateManagerConfig;
    // Read and persist entries come in pairs over the same stored records, so replacing one half
    // alone risks a reader that cannot understand what was written.
    f.snapshots.persist_config = MurrePersistMultiRaftStateManagerConfig;
    f.snapshots.read_state = MurreReadMultiRaftStateManagerState;
    f.snapshots.persist_state = MurrePersistMultiRaftStateManagerState;
    f.snapshots.read_seeded_snapshot = MurreReadNuRaftSeededSnapshotPayload;
    f.snapshots.prepare_seeded_snapshot = MurrePrepareNuRaftSeededSnapshotPayloadPersistence;
    // Catalog group creation calls this once the runtime exists, and calls the unregister entry to
    // undo it when a step after that fails.
    f.register_group = MurreRegisterMultiRaftRuntimeRegistry;
    f.unregister_group = MurreUnregisterMultiRaftRuntimeRegistry;
    f.restore = MurreDefaultCatalogGroupRestoreFunctions();
    return f;
}

}  // namespace duckdb
