#include <memory>
#include <mutex>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/live/node_governor.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/raft/adapter/nuraft_adapter.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/raft/runtime/snapshot_executor.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/raft_forwarders.hpp"

namespace duckdb {

namespace {

// The node's HTTP transport as both the consensus adapter and the group runtime see it.
class MurreActivationHttpTransport final : public MurreMultiRaftTransport, public MurreMultiRaftRuntimeTransport {
   public:
    explicit MurreActivationHttpTransport(std::shared_ptr<MurreMultiRaftTransport> inner) : inner_(std::move(inner)) {}

    using MurreMultiRaftTransport::CreateClientFactory;
    nuraft::ptr<nuraft::rpc_client_factory> CreateClientFactory(const std::string& group_id,
                                                                MurreFollowerReadLeaseHooks hooks) override {
        return inner_->CreateClientFactory(group_id, std::move(hooks));
    }
    nuraft::ptr<nuraft::rpc_listener> GetListener(const std::string& group_id) override {
        return inner_->GetListener(group_id);
    }
    void Listen(const std::string& group_id, nuraft::ptr<nuraft::msg_handler> handler) override {
        inner_->Listen(group_id, std::move(handler));
    }
    void CloseGroup(const std::string& group_id) override { inner_->CloseGroup(group_id); }
    void WaitForGroupCompletions(const std::string& group_id) override { inner_->WaitForGroupCompletions(group_id); }
    void SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers) override {
        inner_->SetGroupPeers(group_id, peers);
    }
    void ClearGroupPeers(const std::string& group_id) override { inner_->ClearGroupPeers(group_id); }
    void FailStopGroup(const std::string& group_id) override { inner_->FailStopGroup(group_id); }
    void Pump() override { inner_->Pump(); }
    // Heartbeats of a quiet group are batched by the transport itself.
    void SetGroupHeartbeatsActive(const std::string&, bool) override {}

   private:
    std::shared_ptr<MurreMultiRaftTransport> inner_;
};

}  // namespace

MurreActivationFactories MurreDefaultActivationFactories() {
    MurreActivationFactories f;
    f.transport = [](const MurreMultiGroupRuntimeParams& p) -> std::shared_ptr<MurreMultiRaftRuntimeTransport> {
        return std::make_shared<MurreActivationHttpTransport>(MurreCreateMultiRaftMurreHttpTransport(
            p.local_raft_id, p.cert_file, p.key_file, p.client_ca_file, p.peer_abi_observer));
    };
    f.log_engine = [](FileSystem& fs, const std::string& dir, const std::string& key) {
        return MurreCreateDuckDBMultiRaftLogEngine(fs, dir, key);
    };
    f.consensus_adapter = [](const std::string&) { return MurreCreateNuRaftConsensusAdapter(); };
    f.snapshot_executor = [] { return std::make_shared<MurreMultiRaftSnapshotExecutor>(1); };
    f.replicated_apply_target =
        [](const MurreReplicatedApplyTargetRequest& r) -> std::shared_ptr<MurreMultiRaftApplyTarget> {
        return MurreCreateReplicatedEntryApplyTargetRunner(*r.db, r.fs, r.raft_log_dir, r.log_key, r.apply_mutex,
                                                           r.membership_fence, r.base_group_id, r.physical_catalogs);
    };
    f.dml_apply_target =
        [](DatabaseInstance& db, const std::string& catalog, const MurreMultiRaftApplyTargetRef&,
           const std::shared_ptr<MurreShardCatalogCache>& cache) -> std::shared_ptr<MurreMultiRaftApplyTarget> {
        return std::make_shared<MurreDmlApplyTargetRunner>(std::make_shared<MurreSharedCatalogApplyTarget>(db, catalog),
                                                           cache);
    };
    // The governor decides admissions from the first proposal on; the scheduler refreshes it.
    f.admission = [] {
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
    f.snapshots.persist_config = MurrePersistMultiRaftStateManagerConfig;
    f.snapshots.read_state = MurreReadMultiRaftStateManagerState;
    f.snapshots.persist_state = MurrePersistMultiRaftStateManagerState;
    f.snapshots.read_seeded_snapshot = MurreReadNuRaftSeededSnapshotPayload;
    f.snapshots.prepare_seeded_snapshot = MurrePrepareNuRaftSeededSnapshotPayloadPersistence;
    f.register_group = MurreRegisterMultiRaftRuntimeRegistry;
    f.unregister_group = MurreUnregisterMultiRaftRuntimeRegistry;
    f.restore = MurreDefaultCatalogGroupRestoreFunctions();
    return f;
}

}  // namespace duckdb
