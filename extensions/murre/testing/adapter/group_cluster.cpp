/*
 * Runs a small Raft cluster inside one process, with nodes joined by a memory network. The
 * constructor builds the nodes; StartMember then wires a group runtime to its node's transport,
 * log engine and snapshot executor, and StopMember takes only the runtime away, so a later start
 * resumes from what the member kept. Propose finds a leader through WaitForLeader and submits to
 * its runtime, and WaitForApplied polls the apply targets. The member mutex covers the maps and
 * the swapping of pieces, while starting, stopping and polling run outside it.
 */
#include "extensions/murre/testing/adapter/group_cluster.hpp"

#include <thread>

#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/testing/log/memory_block_store.hpp"

namespace duckdb {

// Each call makes a new store, so engines share no log, and the engine is recovered before anyone
// can use it.
std::shared_ptr<MurreMultiRaftLogEngine> MurreMakeMemoryLogEngine() {
    auto store = std::make_shared<multiraft::testing::MemoryBlockStore>();
    auto engine = std::make_shared<MurreCoreMultiRaftLogEngine>(store);
    engine->Recover();
    return engine;
}

MurreMultiRaftPeer MurreAdapterCluster::PeerOf(int index) {
    MurreMultiRaftPeer p;
    p.node_id = "n" + std::to_string(index);
    p.uri = "mem://n" + std::to_string(index);
    p.raft_id = static_cast<std::uint64_t>(index);
    p.learner = false;
    p.priority = 1;
    return p;
}

MurreAdapterCluster::MurreAdapterCluster(MurreAdapterClusterOptions options)
    : options_(std::move(options)), network_(std::make_shared<MurreMemoryNetwork>()) {
    // Zero or too many members means all nodes. With 3 nodes and 0 members all three join; with 4
    // nodes and 3 members, node 4 starts outside the groups.
    if (options_.members <= 0 || options_.members > options_.nodes) options_.members = options_.nodes;
    for (int i = 1; i <= options_.nodes; ++i) {
        auto node = std::make_unique<Node>();
        node->index = i;
        const auto peer = PeerOf(i);
        node->node_id = peer.node_id;
        node->raft_id = peer.raft_id;
        node->endpoint = peer.uri;
        node->transport = network_->AddNode(node->node_id, node->raft_id, node->endpoint);
        // One engine serves all groups of the node and stays with the node when a member stops, so
        // a restarted member gets the same engine back.
        node->engine = options_.engine_factory ? options_.engine_factory(i) : MurreMakeMemoryLogEngine();
        node->executor = std::make_shared<MurreMultiRaftSnapshotExecutor>(1);
        // Appending in index order puts node i at position i - 1, which NodeAt relies on.
        nodes_.push_back(std::move(node));
    }
}

MurreAdapterCluster::~MurreAdapterCluster() {
    // All runtimes on all nodes are stopped before the first is destroyed, since nodes reach each
    // other through the network and the lease sinks hold plain runtime pointers. The executors
    // stop after their node's runtimes are gone. No lock is taken, so other threads must have
    // finished with the cluster.
    for (auto& node : nodes_)
        for (auto& [group, member] : node->groups)
            if (member.runtime) member.runtime->Stop();
    for (auto& node : nodes_) {
        for (auto& [group, member] : node->groups) member.runtime.reset();
        node->groups.clear();
        node->executor->Stop();
    }
}

MurreMultiRaftProposalInput MurreAdapterCluster::Put(const std::string& group, const std::string& request_id,
                                                     const std::string& key, std::int64_t value) {
    MurreMultiRaftProposalInput p;
    p.raft_group_id = group;
    p.table_id = "kv";
    p.request_id = request_id;
    p.payload_type = "kv.command.v1";
    p.payload = "P " + key + " " + std::to_string(value);
    return p;
}

// The peer list names all initial members even when `only` starts some of them. With 3 members and
// `only` = {1, 2}, two members run in a three-peer group.
void MurreAdapterCluster::StartGroup(const std::string& group, const std::vector<int>& only) {
    std::vector<int> peers;
    for (int i = 1; i <= options_.members; ++i) peers.push_back(i);
    for (int i : only.empty() ? peers : only) StartMember(i, group, peers);
}

// The pointer outlives the lock because a std::map does not move its elements and StopMember keeps
// the entry. Reading the runtime through it still needs the mutex. Null means the group was never
// started on that node.
MurreAdapterCluster::Member* MurreAdapterCluster::MemberAt(int node, const std::string& group) {
    std::lock_guard lock(members_mutex_);
    auto& groups = NodeAt(node).groups;
    auto it = groups.find(group);
    return it == groups.end() ? nullptr : &it->second;
}

void MurreAdapterCluster::StartMember(int index, const std::string& group, const std::vector<int>& peers,
                                      std::function<void(MurreMultiRaftGroupConfig&)> adjust) {
    Node& node = NodeAt(index);
    Member* mp;
    std::unique_ptr<MurreMultiRaftGroupRuntime> old;
    {
        std::lock_guard lock(members_mutex_);
        // The first start creates the entry with empty stored strings; a restart finds the earlier
        // one. A runtime still present is moved out under the lock and stopped outside it, so
        // lookups are not held up by the stop.
        mp = &node.groups[group];
        old = std::move(mp->runtime);
    }
    if (old) old->Stop();
    old.reset();
    Member& m = *mp;
    auto adapter = std::make_shared<MurreNuRaftConsensusAdapter>();
    // A restarted member keeps its apply target and the state in it, while the adapter and the
    // read gate are new for each start.
    auto target = m.target ? m.target
                           : (options_.target_factory ? options_.target_factory(index, group)
                                                      : std::make_shared<MurreKvApplyTarget>());
    auto gate = std::make_shared<MurreGroupReadGate>(group);
    MurreMultiRaftGroupConfig c;
    c.raft_group_id = group;
    c.catalog_group = group;
    c.local_node_id = node.node_id;
    c.local_raft_id = node.raft_id;
    c.local_endpoint = node.endpoint;
    for (int p : peers) c.peers.push_back(PeerOf(p));
    c.transport = node.transport;
    c.log_engine = node.engine;
    c.apply_target = target;
    c.apply_target_ref.group_id = group;
    c.consensus = adapter;
    c.read_gate = gate;
    c.resident_admission = std::make_shared<MurreResidentGroupAdmission>();
    c.pending_counters = std::make_shared<MurreNodePendingCounters>();
    c.snapshot_executor = node.executor;
    c.snapshot_distance = options_.snapshot_distance;
    c.max_batch_size = options_.max_batch_size;
    c.max_inflight_batches = options_.max_inflight_batches;
    c.coalescing_window_us = options_.coalescing_window_us;
    c.start_proposal_worker = options_.start_worker;
    auto cfg = m.stored_config;
    auto st = m.stored_state;
    c.persist_config = [cfg](const std::string& b) { *cfg = b; };
    c.load_config = [cfg] { return *cfg; };
    // The strings are captured as shared pointers, the member by reference, so a failure hook set
    // after the start still takes effect. The hook runs before the write: if it throws, the stored
    // state keeps its previous value.
    c.persist_state = [st, &m](const std::string& b) {
        if (m.fail_state_persist) m.fail_state_persist(b);
        *st = b;
    };
    c.load_state = [st] { return *st; };
    // Runs last, so the caller can override any setting made above, including the persistence
    // callbacks.
    if (adjust) adjust(c);
    auto runtime = std::make_unique<MurreMultiRaftGroupRuntime>(c);
    MurreMultiRaftGroupRuntime* raw = runtime.get();
    MurreMemoryFollowerLeaseSink sink;
    sink.observe = [raw](std::uint64_t leader, const MurreFollowerReadLeaseGrant& g, std::uint64_t echo) {
        raw->ObserveFollowerReadLease(leader, g, echo);
    };
    sink.revoke = [raw](std::uint64_t leader, const MurreFollowerReadLeaseRevocation& r) {
        return raw->RevokeFollowerReadLease(leader, r);
    };
    {
        std::lock_guard lock(members_mutex_);
        m.adapter = adapter;
        m.target = target;
        m.gate = gate;
        m.runtime = std::move(runtime);
    }
    // The member is published and the sink installed before Start, so lease messages have a
    // receiver once the runtime runs.
    node.transport->SetFollowerLeaseSink(group, sink);
    raw->Start();
}

// Does nothing when the member is absent or already stopped. The sink is cleared first because it
// holds a plain pointer to the runtime, which is destroyed on return.
void MurreAdapterCluster::StopMember(int index, const std::string& group) {
    std::unique_ptr<MurreMultiRaftGroupRuntime> runtime;
    {
        std::lock_guard lock(members_mutex_);
        auto& groups = NodeAt(index).groups;
        auto it = groups.find(group);
        if (it == groups.end() || !it->second.runtime) return;
        runtime = std::move(it->second.runtime);
    }
    NodeAt(index).transport->SetFollowerLeaseSink(group, {});
    runtime->Stop();
}

int MurreAdapterCluster::WaitForLeader(const std::string& group, std::chrono::milliseconds wait, int exclude) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        // The adapters are copied as shared pointers under the lock and questioned after it, so a
        // member stopped meanwhile cannot free one in use.
        std::vector<std::pair<int, std::shared_ptr<MurreNuRaftConsensusAdapter>>> adapters;
        {
            std::lock_guard lock(members_mutex_);
            for (auto& node : nodes_) {
                if (node->index == exclude) continue;
                auto it = node->groups.find(group);
                if (it == node->groups.end() || !it->second.runtime) continue;
                adapters.emplace_back(node->index, it->second.adapter);
            }
        }
        for (auto& [index, adapter] : adapters) {
            auto server = adapter->ServerForTesting();
            // Leading is not enough: the entry at which the server became leader must be committed
            // to its state machine too. A leader since index 12 is passed over at commit index 11
            // and returned at 12. Index 0 means no such entry yet.
            if (server && server->is_leader() && server->get_leader() == server->get_id() &&
                server->get_index_at_becoming_leader() != 0 &&
                server->get_sm_commit_idx() >= server->get_index_at_becoming_leader())
                return index;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

MurreMultiRaftProposalResult MurreAdapterCluster::Propose(const std::string& group,
                                                          const MurreMultiRaftProposalInput& input,
                                                          std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    MurreMultiRaftProposalResult last;
    // This result goes back unchanged if no leader appears in time; later attempts overwrite it,
    // so the caller sees the last refusal.
    last.code = MurreMultiRaftProposalCode::group_not_found;
    last.reason = "no leader";
    while (std::chrono::steady_clock::now() < until) {
        const int leader = WaitForLeader(
            group, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        if (!leader) break;
        MurreMultiRaftGroupRuntime* runtime = nullptr;
        {
            Member* m = MemberAt(leader, group);
            std::lock_guard lock(members_mutex_);
            runtime = m ? m->runtime.get() : nullptr;
        }
        if (!runtime) continue;
        last = runtime->SubmitAndWait(input, 5000);
        // Retries reuse the same request id, so an earlier attempt may have gone through without
        // being reported as accepted. A duplicate therefore counts as success.
        if (last.code == MurreMultiRaftProposalCode::accepted ||
            last.code == MurreMultiRaftProposalCode::duplicate_request)
            return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return last;
}

bool MurreAdapterCluster::WaitForApplied(const std::string& group, std::uint64_t index,
                                         std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::shared_ptr<MurreMultiRaftApplyTarget>> targets;
        {
            std::lock_guard lock(members_mutex_);
            for (auto& node : nodes_) {
                auto it = node->groups.find(group);
                // Stopped members are left out so they cannot hold up the wait. With no running
                // member the list is empty and the call returns true at once.
                if (it != node->groups.end() && it->second.runtime) targets.push_back(it->second.target);
            }
        }
        bool all = true;
        // One lagging target is enough to poll again: for index 7, applied values 7, 9 and 6 keep
        // waiting until the last reaches 7.
        for (auto& t : targets)
            if (t->AppliedIndex() < index) all = false;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace duckdb
