#pragma once
// The configuration of one Raft group on this node, copied into its runtime.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/raft/log/multiraft_log_engine.hpp"
#include "extensions/murre/runtime/apply_target.hpp"
#include "extensions/murre/runtime/consensus_adapter.hpp"
#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

class MurreAutomaticTransactionBatchPlan;
class MurreGroupReadGate;
class MurreMultiRaftSnapshotExecutor;

struct MurreMultiRaftGroupConfig {
    std::string raft_group_id;
    std::string catalog_group;
    std::string local_node_id;
    std::uint64_t local_raft_id = 0;
    std::string local_endpoint;
    std::vector<MurreMultiRaftPeer> peers;
    std::shared_ptr<MurreMultiRaftRuntimeTransport> transport;
    std::shared_ptr<MurreMultiRaftLogEngine> log_engine;
    std::shared_ptr<MurreMultiRaftApplyTarget> apply_target;
    std::shared_ptr<MurreMultiRaftConsensusAdapter> consensus;
    std::shared_ptr<MurreGroupReadGate> read_gate;
    std::shared_ptr<MurreNodeAdmissionController> admission_controller;
    std::shared_ptr<MurreNodePendingCounters> pending_counters;
    std::shared_ptr<MurreResidentGroupAdmission> resident_admission;
    std::shared_ptr<MurreMembershipLifecycleFence> membership_fence;
    std::shared_ptr<MurreMultiRaftSnapshotExecutor> snapshot_executor;
    // This group's automatic transaction batches; without one, the process-wide plan.
    std::shared_ptr<MurreAutomaticTransactionBatchPlan> automatic_batch_plan;
    MurreMultiRaftApplyTargetRef apply_target_ref;
    bool transport_optional = false;
    bool log_engine_optional = false;
    bool apply_target_ref_optional = false;
    std::uint64_t max_batch_size = 64;
    std::uint64_t max_batch_bytes = 1048576;
    std::uint64_t max_pending_proposals = 4096;
    std::uint64_t coalescing_window_us = 5000;
    std::uint64_t max_inflight_batches = 4;
    std::uint64_t max_completed_request_results = 100000;
    std::uint64_t max_applied_request_ids = 100000;
    std::uint64_t seed_snapshot_index = 0;
    std::uint64_t seed_snapshot_term = 0;
    std::string seed_snapshot_payload;
    // Only the consensus adapter calls these. The loader gives the index, term and payload of the
    // group's snapshot as it stands when the group starts, also when it starts again later.
    std::function<bool(std::uint64_t& index, std::uint64_t& term, std::string& payload)> seed_snapshot_loader;
    std::function<void(const std::string&)> persist_state;
    std::function<void(const std::string&)> persist_config;
    std::function<std::string()> load_state;
    std::function<std::string()> load_config;
    std::function<std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence>(std::uint64_t, std::uint64_t,
                                                                             const std::string&)>
        snapshot_persistence;
    std::uint64_t snapshot_distance = 0;
    bool start_proposal_worker = false;
    bool start_hibernated = false;
};

// Throws std::invalid_argument with the first failed rule.
void MurreValidateGroupConfig(const MurreMultiRaftGroupConfig& config);
// The members to start with; throws std::runtime_error with the first failed check.
std::vector<MurreMultiRaftPeer> MurreResolveGroupPeers(const MurreMultiRaftGroupConfig& config);

}  // namespace duckdb
