#pragma once
// The one transport a node's Raft groups share: each group gets a client factory and a listener
// from it, and tells it who its peers are. Consensus adapters hold it only through this interface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/rpc.hpp"
#include "extensions/murre/wire/murre_follower_read_lease.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

// Steady-clock microseconds, 0 for none; or non-zero while a revocation is wanted.
using MurreFollowerReadLeaseCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// What a group's consensus adapter lends its peer clients so that appends carry follower-read
// lease material. Every member may be empty.
struct MurreFollowerReadLeaseHooks {
    // Until when a follower has asked for a lease (steady microseconds, 0 for none).
    MurreFollowerReadLeaseCell lease_demand_until;
    std::function<MurreFollowerReadLeaseCell(std::uint64_t peer_raft_id)> lease_demand_factory;
    // Non-zero while a revocation is wanted.
    MurreFollowerReadLeaseCell revocation_pending;
    std::function<MurreFollowerReadLeaseCell(std::uint64_t peer_raft_id)> revocation_pending_factory;
    std::function<MurreFollowerReadLeaseGrant(std::uint64_t peer_raft_id)> grant_provider;
    // `advances`: the append carries data a follower would serve.
    std::function<MurreFollowerReadLeaseRevocation(std::uint64_t peer_raft_id, bool advances)> revocation_provider;
    std::function<void(std::uint64_t peer_raft_id, const MurreFollowerReadLeaseRevocationAck& ack)>
        revocation_ack_handler;
    // The steady stamp a peer's response carried, for the grants that echo it; called only for
    // responses that carry one.
    std::function<void(std::uint64_t peer_raft_id, std::uint64_t stamp)> responder_stamp;
    // Whether an append changes data a follower would serve, as the group's own entries say (a
    // read barrier does not); without it every application entry counts.
    std::function<bool(const nuraft::req_msg& append)> append_advances;
};

// A group listener that knows which requests it is running. A consensus adapter stops it only
// while none is, so that a request never loses its server half-way.
class MurreIdleStoppableListener {
   public:
    virtual ~MurreIdleStoppableListener() = default;
    // Stops only when no request is executing; false (nothing changed) otherwise.
    virtual bool TryStopIfIdle() = 0;
};

class MurreMultiRaftTransport {
   public:
    virtual ~MurreMultiRaftTransport() = default;

    // The same with empty hooks.
    virtual nuraft::ptr<nuraft::rpc_client_factory> CreateClientFactory(const std::string& group_id) {
        return CreateClientFactory(group_id, MurreFollowerReadLeaseHooks{});
    }
    // The group's client factory; it holds the transport only weakly.
    virtual nuraft::ptr<nuraft::rpc_client_factory> CreateClientFactory(const std::string& group_id,
                                                                        MurreFollowerReadLeaseHooks hooks) = 0;
    // Created on demand; asking for it reopens a closed or fail-stopped group.
    virtual nuraft::ptr<nuraft::rpc_listener> GetListener(const std::string& group_id) = 0;
    virtual void Listen(const std::string& group_id, nuraft::ptr<nuraft::msg_handler> handler) = 0;
    // Existing clients of the group turn abandoned and its listener shuts down; peers stay.
    virtual void CloseGroup(const std::string& group_id) = 0;
    // Blocks until no completion of the group is reserved or running. Never call it from one.
    virtual void WaitForGroupCompletions(const std::string& group_id) = 0;
    // Every peer needs a node id and a uri; a refused list changes nothing.
    virtual void SetGroupPeers(const std::string& group_id, const std::vector<MurreMultiRaftPeer>& peers) = 0;
    virtual void ClearGroupPeers(const std::string& group_id) = 0;
    // As CloseGroup, and the group's peers are forgotten; only GetListener reopens it.
    virtual void FailStopGroup(const std::string& group_id) = 0;
    // For a transport that delivers on its caller's thread: moves what is queued. A transport with
    // threads of its own does nothing here.
    virtual void Pump() = 0;
};

}  // namespace duckdb
