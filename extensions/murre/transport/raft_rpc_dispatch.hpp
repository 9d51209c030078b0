#pragma once
// How a Murre server answers one Raft RPC message: bind it, check that the verified sender owns
// the raft id it writes from, and route it to the group's listener.
#include <cstdint>
#include <functional>
#include <string>

#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {

// Whether `node_id` (the sender's verified identity) is the member `raft_id` of `group_id`.
using MurreRaftPeerOwnership =
    std::function<bool(const std::string& group_id, uint64_t raft_id, const std::string& node_id)>;

// The serialised answer: a RAFT_RPC_RESPONSE, or an ERROR_RESPONSE for a message that is no
// Raft RPC, does not bind, or comes from a node that does not own its source raft id. Every
// refusal is recorded as the transport's last rejection.
std::string MurreDispatchRaftRpcMessage(const std::string& body, const std::string& verified_peer,
                                        const MurreRaftPeerOwnership& owns);

constexpr uint64_t kMurreRaftRpcBatchMaxRequests = 64;
constexpr uint64_t kMurreRaftRpcBatchMaxBytes = 4194304;

// A RAFT_RPC_BATCH_REQUEST of 1 to 64 heartbeats (4 MiB in all): a RAFT_RPC_BATCH_RESPONSE with
// one RAFT_RPC_RESPONSE per heartbeat in order, a refused heartbeat becoming a failed one for its
// group only; an ERROR_RESPONSE for a batch refused as a whole. An inner message that does not
// decode throws.
unique_ptr<MurreMessage> MurreAnswerRaftRpcBatch(const RaftRpcBatchRequestMessage& batch,
                                                 const std::string& verified_peer, const MurreRaftPeerOwnership& owns);

}  // namespace duckdb
