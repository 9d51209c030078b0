#pragma once
// Fixed points of cluster configuration and of the replicated entry format.
#include <cstdint>
#include <string>

namespace duckdb {

// "ok,<node_id>,<raft_id>,<node=id,...>" for a node in a peer list.
std::string MurreClusterConfigBoundaryProbe(const std::string& node_id, const std::string& role,
                                            const std::string& peers);
// "ok,<seed>,<encoded bytes>,n0=1,n1=2,n2=3": a fixed three-node id mapping and a seeded entry's
// deterministic encoding and round trip.
std::string MurreDeterministicSimBoundaryProbe(uint64_t seed);

}  // namespace duckdb
