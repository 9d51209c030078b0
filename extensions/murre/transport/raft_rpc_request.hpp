#pragma once
// One Raft RPC to a peer: encoded as a RAFT_RPC_REQUEST, posted through the peer's HTTP client
// under a completion reservation, and answered exactly once on a completion worker, never on the
// HTTP client's worker thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"
#include "extensions/murre/transport/raft_http_client.hpp"
#include "extensions/murre/wire/murre_raft_peer_endpoint.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {

// The follower-read-lease material that rides on a request; zero fields mean absent.
struct MurreFollowerReadLeaseTransportControl {
    MurreFollowerReadLeaseGrant grant;
    MurreFollowerReadLeaseRevocation revocation;
};
bool MurreFollowerReadLeaseGrantComplete(const MurreFollowerReadLeaseGrant& grant);
bool MurreFollowerReadLeaseRevocationComplete(const MurreFollowerReadLeaseRevocation& revocation);

using MurreRaftAbiObserver = std::function<void(uint64_t peer_raft_id, uint64_t peer_cluster_abi)>;
using MurreRaftRevocationAckCallback =
    std::function<void(uint64_t peer_raft_id, const MurreFollowerReadLeaseRevocationAck& ack)>;
// The peer's steady stamp from an accepted answer; a follower-lease grant echoes the newest one.
using MurreRaftResponderStampCallback = std::function<void(uint64_t peer_raft_id, uint64_t stamp)>;

// Everything a request needs from its start to its completion; moved along, never shared.
struct MurreRaftRequestContext {
    MurreRaftPeerEndpoint peer;
    nuraft::ptr<nuraft::req_msg> request;
    nuraft::rpc_handler handler;
    std::string group_id;
    uint64_t source_raft_id = 0;
    uint64_t target_raft_id = 0;
    uint64_t start_micros = 0;  // steady clock
    MurreRaftAbiObserver abi_observer;
    std::shared_ptr<std::atomic<bool>> group_live;  // absent for single-group clients
    MurreRaftRevocationAckCallback revocation_ack;
    MurreRaftResponderStampCallback responder_stamp;
    MurreRaftCompletionHandle reservation;
};

// The POST body of `request` and the target raft id it names (the endpoint's, or the request's
// destination when the endpoint's is 0).
std::string MurreEncodeRaftRpcRequest(const std::string& group_id, uint64_t source_raft_id,
                                      const MurreRaftPeerEndpoint& peer, const nuraft::req_msg& request,
                                      uint64_t& target_raft_id, const MurreFollowerReadLeaseTransportControl& lease);
// True for an append with entries and for a snapshot installation.
bool MurreRaftRequestIsBulk(const nuraft::req_msg& request);

void MurreReleaseRaftRpcInflight(const nuraft::req_msg* request);
void MurreReleaseRaftCompletionReservation(const MurreRaftCompletionHandle& reservation);
void MurreFailReservedRaftRpc(const MurreRaftCompletionHandle& reservation, const nuraft::req_msg* request);

// Never throws: every failure reaches `handler` as an rpc_exception, at once on this thread when
// nothing was posted.
void StartMurreRaftRequest(const std::string& group_id, uint64_t source_raft_id, const MurreRaftPeerEndpoint& peer,
                           const std::shared_ptr<MurreRaftHttpClient>& http_client,
                           nuraft::ptr<nuraft::req_msg> request, nuraft::rpc_handler handler, uint64_t timeout_ms,
                           MurreRaftAbiObserver abi_observer, std::shared_ptr<std::atomic<bool>> group_live,
                           const MurreFollowerReadLeaseTransportControl& lease,
                           MurreRaftRevocationAckCallback revocation_ack,
                           MurreRaftResponderStampCallback responder_stamp = {});

// Checks the answer against the request and calls the handler once.
void CompleteMurreRaftRequest(MurreRaftRequestContext& context, const MurreRaftHttpResponse& response);

}  // namespace duckdb
