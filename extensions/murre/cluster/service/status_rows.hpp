#pragma once
// The service's status rows: formats shared with the server's rows.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

// "raft_id:role:node_id[:endpoint]" sorted by Raft id, joined with ","; sorts `peers`.
std::string MurreFormatRaftPeerList(std::vector<MurreMultiRaftPeer>& peers, bool with_endpoints);
std::vector<MurreMultiRaftPeer> MurreConfiguredRaftPeers(const MurreClusterOptions& options);
// Microseconds as whole milliseconds, rounded up.
std::uint64_t MurreCoalescingWindowMs(std::uint64_t micros);

}  // namespace duckdb
