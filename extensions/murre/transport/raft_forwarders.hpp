#pragma once
// Murre messages other than Raft's own RPCs over the same per-peer HTTP/2 clients: proposals a
// follower hands to its group's leader, and the cluster service's forwarded requests. A message
// never goes to a peer whose node id is unknown.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/transport/raft_http_client.hpp"
#include "extensions/murre/transport/raft_peer_registry.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

class DatabaseInstance;

// Throws only for a peer without node id or uri, or a client that cannot be built.
MurreMultiRaftProposalResult MurreForwardMultiRaftProposalToPeer(
    const MurreMultiRaftPeer& leader, const std::string& local_node_id, const std::string& cert_file,
    const std::string& key_file, const std::string& client_ca_file, const MurreMultiRaftProposalInput& input,
    uint64_t timeout_ms);

class MurreClusterForwarder {
   public:
    using Decoder = std::function<std::string(MurreMessage& reply)>;

    MurreClusterForwarder(std::string cert_file, std::string key_file, std::string client_ca_file);
    ~MurreClusterForwarder();

    // The decoder's text for the peer's reply, or a rejection text. An attempt is repeated (at
    // most three in all, within the time-out) only when it never left this node, so a message
    // that may have arrived is never sent twice.
    std::string ForwardMessageToEndpoint(const std::string& endpoint, const std::string& expected_node_id,
                                         MemoryStream& request, uint64_t timeout_ms, const Decoder& decoder);

   private:
    struct State;
    std::unique_ptr<State> state_;
};

// True for a failed transfer that cannot have reached the peer: refused at admission, or failed
// to connect or to finish the TLS handshake.
bool MurreRaftTransferNeverLeft(const MurreRaftHttpResponse& response);

}  // namespace duckdb
