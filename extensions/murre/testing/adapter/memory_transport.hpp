#pragma once
// An in-process network of nodes for tests, checks and benchmarks. Each node has one transport
// shared by its groups; requests and answers travel through per-link delays, cuts and one-way
// loss on real threads. Appends carry follower read lease grants and revocations and answers
// carry the responder's stamp and revocation acknowledgements, as the HTTP transport carries
// them; a node's wall clock can be shifted to show what a skewed leader clock does to grants.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool.hpp"
#include "extensions/murre/runtime/adapter/multi_raft_transport.hpp"
#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

class MurreMemoryNetwork;

// The follower side of one group on one node: where grants and revocations are delivered.
struct MurreMemoryFollowerLeaseSink {
    std::function<void(std::uint64_t leader_raft_id, const MurreFollowerReadLeaseGrant& grant, std::uint64_t echo)>
        observe;
    std::function<MurreFollowerReadLeaseRevocationAck(std::uint64_t leader_raft_id,
                                                      const MurreFollowerReadLeaseRevocation& revocation)>
        revoke;
};

class MurreMemoryTransport final : public MurreMultiRaftTransport,
                                   public MurreMultiRaftRuntimeTransport,
                                   public std::enable_shared_from_this<MurreMemoryTransport> {
   public:
    MurreMemoryTransport(std::shared_ptr<MurreMemoryNetwork> network, std::string node_id, std::uint64_t raft_id,
                         std::string endpoint);
    ~MurreMemoryTransport() override;

    nuraft::ptr<nuraft::rpc_client_factory> CreateClientFactory(const std::string& group_id,
                                                                MurreFollowerReadLeaseHooks hooks) override;
    using MurreMultiRaftTransport::CreateClientFactory;
    nuraft::ptr<nuraft::rpc_listener> GetListener(const std::string& group_id) override;
    void Listen(const std::string& group_id, nuraft::ptr<nuraft::msg_handler> handler) override;
    void CloseGroup(const std::string& group_id) override;
    void WaitForGroupCompletions(const std::string& group_id) override;
    void SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers) override;
    void ClearGroupPeers(const std::string& group_id) override;
    void FailStopGroup(const std::string& group_id) override;
    void Pump() override {}
    void SetGroupHeartbeatsActive(const std::string&, bool) override {}

    void SetFollowerLeaseSink(const std::string& group_id, MurreMemoryFollowerLeaseSink sink);
    std::vector<MurreMultiRaftPeer> GroupPeers(const std::string& group_id);
    MurreFollowerReadLeaseHooks GroupHooks(const std::string& group_id);
    bool GroupOpen(const std::string& group_id);
    bool GroupFailStopped(const std::string& group_id);

    const std::string& NodeId() const { return node_id_; }
    std::uint64_t RaftId() const { return raft_id_; }
    const std::string& Endpoint() const { return endpoint_; }

    struct Group;
    // Internals used by the clients and the network.
    std::shared_ptr<Group> FindGroup(const std::string& group_id);
    std::shared_ptr<Group> GroupFor(const std::string& group_id);
    qm::ThreadPool& Executor() { return executor_; }
    MurreMemoryNetwork& Network() { return *network_; }

   private:
    std::shared_ptr<MurreMemoryNetwork> network_;
    const std::string node_id_;
    const std::uint64_t raft_id_;
    const std::string endpoint_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Group>> groups_;
    qm::ThreadPool executor_{4};
};

class MurreMemoryNetwork : public std::enable_shared_from_this<MurreMemoryNetwork> {
   public:
    MurreMemoryNetwork();
    ~MurreMemoryNetwork();
    MurreMemoryNetwork(const MurreMemoryNetwork&) = delete;
    MurreMemoryNetwork& operator=(const MurreMemoryNetwork&) = delete;

    std::shared_ptr<MurreMemoryTransport> AddNode(const std::string& node_id, std::uint64_t raft_id,
                                                  const std::string& endpoint);
    // One way, from one node to another.
    void SetLinkDelayMicros(const std::string& from, const std::string& to, std::uint64_t micros);
    void SetLinkLoss(const std::string& from, const std::string& to, bool lost);
    // Both ways.
    void SetLinkCut(const std::string& a, const std::string& b, bool cut);
    // Every link of the node, both ways.
    void IsolateNode(const std::string& node_id, bool isolated);
    // Revocations riding on requests from one node to another are lost on the way, so the
    // leader's fence must wait leases out by their expiry.
    void SetRevocationLoss(const std::string& from, const std::string& to, bool lost);
    bool RevocationPasses(const std::string& from, const std::string& to);
    // Added to the wall clock a node stamps its grants with.
    void SetUnixOffsetMicros(const std::string& node_id, std::int64_t micros);
    std::int64_t UnixOffsetMicros(const std::string& node_id);

    std::uint64_t DelayMicros(const std::string& from, const std::string& to);
    bool Passes(const std::string& from, const std::string& to);
    std::shared_ptr<MurreMemoryTransport> NodeByEndpoint(const std::string& endpoint);
    void RemoveNode(const std::string& node_id);
    // Runs `task` on `executor` after `micros`.
    void After(std::uint64_t micros, qm::ThreadPool* executor, std::function<void()> task,
               std::weak_ptr<MurreMemoryTransport> owner);
    std::uint64_t RequestsDelivered() const { return delivered_.load(); }
    void NoteDelivered() { delivered_.fetch_add(1, std::memory_order_relaxed); }

   private:
    struct Timed {
        std::chrono::steady_clock::time_point at;
        std::uint64_t seq;
        std::weak_ptr<MurreMemoryTransport> owner;
        qm::ThreadPool* executor;
        std::function<void()> task;
        bool operator>(const Timed& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    void RunTimer();

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<MurreMemoryTransport>> by_endpoint_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> delays_;
    std::map<std::pair<std::string, std::string>, bool> lost_;
    std::map<std::pair<std::string, std::string>, bool> revocations_lost_;
    std::map<std::string, std::int64_t> unix_offsets_;
    std::mutex timer_mutex_;
    std::condition_variable timer_cv_;
    std::priority_queue<Timed, std::vector<Timed>, std::greater<Timed>> timed_;
    std::uint64_t seq_ = 0;
    bool stopping_ = false;
    std::atomic<std::uint64_t> delivered_{0};
    std::thread timer_;
};

}  // namespace duckdb
