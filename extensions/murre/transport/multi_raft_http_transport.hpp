#pragma once
// The node's multi-group Raft transport over Murre's HTTP/2 mutual TLS: one HTTP client per peer
// node shared by every group, a listener per group, and one worker that packs the heartbeats of
// many groups to one peer into a single RAFT_RPC_BATCH_REQUEST.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extensions/murre/runtime/adapter/multi_raft_transport.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_peer_registry.hpp"
#include "extensions/murre/transport/raft_rpc_request.hpp"

namespace duckdb {

constexpr uint64_t kMurreHeartbeatBatchWindowMicros = 20000;
constexpr size_t kMurreHeartbeatBatchMaxGroups = 64;
constexpr uint64_t kMurreHeartbeatBatchMaxBytes = 4194304;
constexpr uint64_t kMurreHeartbeatQueueMaxCount = 4096;
constexpr uint64_t kMurreHeartbeatQueueMaxBytes = 8388608;
constexpr uint64_t kMurreHeartbeatDefaultTimeoutMs = 1500;

using MurreRaftGroupLiveFlag = std::shared_ptr<std::atomic<bool>>;

// One queued heartbeat; moved, never copied.
struct PendingHeartbeat {
    MurreRaftPeerEndpoint endpoint;
    std::shared_ptr<MurreRaftHttpClient> http_client;
    nuraft::ptr<nuraft::req_msg> request;
    nuraft::rpc_handler handler;
    std::string group_id;
    uint64_t source_raft_id = 0;
    uint64_t target_raft_id = 0;
    uint64_t start_micros = 0;    // steady clock
    uint64_t enqueue_micros = 0;  // steady clock
    uint64_t timeout_ms = 0;      // 0 means the default
    MurreRaftAbiObserver abi_observer;
    MurreRaftRevocationAckCallback revocation_ack;
    MurreRaftResponderStampCallback responder_stamp;
    MurreRaftGroupLiveFlag group_live;
    MurreRaftCompletionHandle reservation;  // control lane of the group
    bool carries_revocation = false;
    std::string payload;  // the encoded RAFT_RPC_REQUEST

    PendingHeartbeat() = default;
    PendingHeartbeat(PendingHeartbeat&&) = default;
    PendingHeartbeat& operator=(PendingHeartbeat&&) = default;
    PendingHeartbeat(const PendingHeartbeat&) = delete;
    PendingHeartbeat& operator=(const PendingHeartbeat&) = delete;
};

// A sent batch's heartbeats, taken out exactly once by whichever path completes them.
struct MurreHeartbeatBatch {
    std::mutex mutex;
    std::vector<PendingHeartbeat> heartbeats;
    std::string lane_key;  // "heartbeat:" and the peer node id
    uint64_t max_queue_delay_micros = 0;

    std::vector<PendingHeartbeat> TakeAll();
};

// When a peer queue is due: its first heartbeat's enqueue time plus the window, or sooner when
// one of its first 64 heartbeats times out first; at once when one carries a revocation. All
// sums saturate. InvalidInputException for an empty queue.
uint64_t MurreHeartbeatQueueDueMicros(const std::deque<PendingHeartbeat>& queue);

// What completes heartbeats; each heartbeat's handler is called exactly once, on its own group's
// control lane, or on the completion fallback thread when even that cannot be scheduled.
struct MurreHeartbeatBatching {
    // Hands every heartbeat its own entry of the batch response (or the batch's failure).
    // `lane_key` non-empty counts the batch as sent once its response arrived with a 2xx status.
    static void CompleteHeartbeatBatch(std::vector<PendingHeartbeat> heartbeats, const MurreRaftHttpResponse& response,
                                       const std::string& lane_key, uint64_t max_queue_delay_micros);
    static void DispatchBatchItem(PendingHeartbeat heartbeat, MurreRaftHttpResponse response);
    // An empty reason means "Raft-over-Murre heartbeat batch failed".
    static void FailPendingHeartbeat(PendingHeartbeat heartbeat, const std::string& reason);
    // The batch response's hand-over to the batch lane; AbandonHeartbeatBatch when that fails.
    static void HandOverBatchResponse(const std::shared_ptr<MurreHeartbeatBatch>& batch,
                                      const MurreRaftCompletionHandle& batch_reservation,
                                      MurreRaftHttpResponse response);
    static void AbandonHeartbeatBatch(const std::shared_ptr<MurreHeartbeatBatch>& batch,
                                      const MurreRaftCompletionHandle& batch_reservation, const std::string& failure);
    // Sends one batch of one peer's heartbeats.
    static void DispatchHeartbeatBatch(std::vector<PendingHeartbeat> heartbeats);
    // Gives the heartbeat's reservation and in-flight counts back, counts it failed, records
    // `text` and calls its handler with `text` on the completion fallback thread.
    static void AbandonPendingHeartbeat(PendingHeartbeat heartbeat, const std::string& text);
};

class MurreMultiRaftHttpTransport final : public MurreMultiRaftTransport,
                                          public std::enable_shared_from_this<MurreMultiRaftHttpTransport> {
   public:
    // InvalidInputException for a zero raft id or a missing TLS file name; starts the batch worker.
    MurreMultiRaftHttpTransport(uint64_t local_raft_id, std::string cert_file, std::string key_file,
                                std::string client_ca_file, MurreRaftAbiObserver peer_cluster_abi_observer);
    // Fails every queued heartbeat, then stops the batch worker.
    ~MurreMultiRaftHttpTransport() override;
    MurreMultiRaftHttpTransport(const MurreMultiRaftHttpTransport&) = delete;
    MurreMultiRaftHttpTransport& operator=(const MurreMultiRaftHttpTransport&) = delete;

    using MurreMultiRaftTransport::CreateClientFactory;
    nuraft::ptr<nuraft::rpc_client_factory> CreateClientFactory(const std::string& group_id,
                                                                MurreFollowerReadLeaseHooks hooks) override;
    nuraft::ptr<nuraft::rpc_listener> GetListener(const std::string& group_id) override;
    void Listen(const std::string& group_id, nuraft::ptr<nuraft::msg_handler> handler) override;
    void CloseGroup(const std::string& group_id) override;
    void WaitForGroupCompletions(const std::string& group_id) override;
    void SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers) override;
    void ClearGroupPeers(const std::string& group_id) override;
    void FailStopGroup(const std::string& group_id) override;
    void Pump() override {}

    // The one HTTP client of the peer's node; a changed uri or a stopped client is replaced (the
    // node's byte budget stays the same).
    std::shared_ptr<MurreRaftHttpClient> GetOrCreatePeerHttpClient(const MurreMultiRaftPeer& peer);

    // Admits one heartbeat into its peer's queue. Throws on a refusal; `reservation` and `counted`
    // tell the caller what to give back.
    void EnqueueHeartbeat(const std::string& group_id, const MurreRaftPeerEndpoint& endpoint,
                          const std::shared_ptr<MurreRaftHttpClient>& http_client, nuraft::ptr<nuraft::req_msg> request,
                          nuraft::rpc_handler handler, uint64_t timeout_ms, MurreRaftAbiObserver abi_observer,
                          MurreRaftRevocationAckCallback revocation_ack, MurreRaftGroupLiveFlag group_live,
                          const MurreFollowerReadLeaseTransportControl& lease, MurreRaftCompletionHandle& reservation,
                          bool& counted, MurreRaftResponderStampCallback responder_stamp = {});

    uint64_t LocalRaftId() const { return local_raft_id_; }
    const MurreRaftAbiObserver& PeerClusterAbiObserver() const { return peer_cluster_abi_observer_; }
    std::vector<MurreMultiRaftPeer> PeersForGroup(const std::string& group_id) const;
    // Null when the group is closed or fail-stopped.
    MurreRaftGroupLiveFlag LiveFlag(const std::string& group_id);
    bool IsFailStopped(const std::string& group_id);

    size_t SharedHttpClientCount();
    size_t ListenerCount();
    bool HasListener(const std::string& group_id);
    // Empty for an unknown node id.
    std::string CachedPeerUri(const std::string& node_id);
    std::shared_ptr<MurreRaftHttpClient> PeerHttpClient(const std::string& node_id);
    uint64_t QueuedHeartbeats();

    // The lease, deadline and callback-isolation contracts of heartbeat batching; true when all hold.
    static bool ProbeHeartbeatBatchContractsForTesting();

   private:
    void RunHeartbeatBatchWorker();
    void DrainHeartbeatQueue();
    // Step 1 of CloseGroup under the transport mutex; the listener taken out, if any.
    std::shared_ptr<MurreRaftListener> ClearGroupLocked(const std::string& group_id);

    const uint64_t local_raft_id_;
    const std::string cert_file_;
    const std::string key_file_;
    const std::string client_ca_file_;
    const MurreRaftAbiObserver peer_cluster_abi_observer_;
    MurreMultiRaftPeerRegistry peers_;

    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<MurreRaftHttpClient>> peer_clients_;
    std::unordered_map<std::string, std::string> peer_client_uris_;
    // Kept for the transport's life, so a replaced client's successor finds the same budget.
    std::unordered_map<std::string, std::shared_ptr<MurreRaftRequestByteBudgetState>> peer_budgets_;
    std::unordered_map<std::string, std::shared_ptr<MurreRaftListener>> listeners_;
    std::unordered_map<std::string, MurreRaftGroupLiveFlag> live_flags_;
    std::unordered_set<std::string> fail_stopped_;

    std::mutex batch_mutex_;
    std::condition_variable batch_changed_;
    std::unordered_map<std::string, std::deque<PendingHeartbeat>> queues_;
    uint64_t queued_count_ = 0;
    uint64_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

// The transport as the node's runtime gets it.
std::shared_ptr<MurreMultiRaftTransport> MurreCreateMultiRaftMurreHttpTransport(
    uint64_t local_raft_id, std::string cert_file, std::string key_file, std::string client_ca_file,
    MurreRaftAbiObserver peer_cluster_abi_observer);

}  // namespace duckdb
