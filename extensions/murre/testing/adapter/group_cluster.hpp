#pragma once
// Nodes in one process, each with its memory transport, log engine, snapshot executor and, per
// group, a group runtime over the Raft-backed adapter and a kv apply target. For tests, the
// harness and the benchmark.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extensions/murre/runtime/adapter/nuraft_adapter.hpp"
#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/runtime/quiesce.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/testing/adapter/memory_transport.hpp"
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"

namespace duckdb {

struct MurreAdapterClusterOptions {
    int nodes = 3;
    // Nodes 1..members make up each group at start; the others start outside.
    int members = 0;
    // The log engine of node i (1-based); empty: the engine over a memory block store.
    std::function<std::shared_ptr<MurreMultiRaftLogEngine>(int)> engine_factory;
    std::uint64_t snapshot_distance = 0;
    std::uint64_t max_batch_size = 64;
    std::uint64_t max_inflight_batches = 4;
    std::uint64_t coalescing_window_us = 0;
    bool start_worker = true;
    // The apply target of a member; empty: a kv target.
    std::function<std::shared_ptr<MurreMultiRaftApplyTarget>(int node, const std::string& group)> target_factory;
};

// An engine over a memory block store, recovered.
std::shared_ptr<MurreMultiRaftLogEngine> MurreMakeMemoryLogEngine();

class MurreAdapterCluster {
   public:
    struct Member {
        std::shared_ptr<MurreNuRaftConsensusAdapter> adapter;
        std::shared_ptr<MurreMultiRaftApplyTarget> target;
        std::shared_ptr<MurreGroupReadGate> gate;
        std::unique_ptr<MurreMultiRaftGroupRuntime> runtime;
        // Durable configuration and state, kept across a stop and start of the member.
        std::shared_ptr<std::string> stored_config = std::make_shared<std::string>();
        std::shared_ptr<std::string> stored_state = std::make_shared<std::string>();
        std::function<void(const std::string&)> fail_state_persist;
    };
    struct Node {
        int index = 0;
        std::string node_id;
        std::uint64_t raft_id = 0;
        std::string endpoint;
        std::shared_ptr<MurreMemoryTransport> transport;
        std::shared_ptr<MurreMultiRaftLogEngine> engine;
        std::shared_ptr<MurreMultiRaftSnapshotExecutor> executor;
        std::map<std::string, Member> groups;
    };

    explicit MurreAdapterCluster(MurreAdapterClusterOptions options);
    ~MurreAdapterCluster();

    MurreMemoryNetwork& Network() { return *network_; }
    Node& NodeAt(int index) { return *nodes_.at(index - 1); }
    int NodeCount() const { return static_cast<int>(nodes_.size()); }
    static MurreMultiRaftPeer PeerOf(int index);

    // Starts the group on every member node (or on `only`).
    void StartGroup(const std::string& group, const std::vector<int>& only = {});
    // Starts one node's member with the given initial peers.
    void StartMember(int node, const std::string& group, const std::vector<int>& peers,
                     std::function<void(MurreMultiRaftGroupConfig&)> adjust = {});
    void StopMember(int node, const std::string& group);
    Member* MemberAt(int node, const std::string& group);

    // The node whose member leads the group and applied its term's first entry, or 0 after `wait`.
    int WaitForLeader(const std::string& group, std::chrono::milliseconds wait = std::chrono::seconds(10),
                      int exclude = 0);
    // Through the leader's runtime; retries on another leader until `wait` passes.
    MurreMultiRaftProposalResult Propose(const std::string& group, const MurreMultiRaftProposalInput& input,
                                         std::chrono::milliseconds wait = std::chrono::seconds(10));
    // Waits until every running member applied at least `index`.
    bool WaitForApplied(const std::string& group, std::uint64_t index,
                        std::chrono::milliseconds wait = std::chrono::seconds(10));

    static MurreMultiRaftProposalInput Put(const std::string& group, const std::string& request_id,
                                           const std::string& key, std::int64_t value);

   private:
    MurreAdapterClusterOptions options_;
    std::shared_ptr<MurreMemoryNetwork> network_;
    // Guards the member maps and the members' pieces against threads that look leaders up.
    mutable std::mutex members_mutex_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace duckdb
