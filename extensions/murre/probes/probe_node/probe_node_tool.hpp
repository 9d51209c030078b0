#pragma once
// qm-harness probe-node: a database with Murre behind the HTTP/2 server, taking Raft RPCs for any
// group from the peers that own their source Raft ids, and SQL lines from standard input.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace duckdb {

// NODE=RAFTID,...: the node that owns each Raft id (one node may own several).
std::map<uint64_t, std::string> MurreParseProbeNodeOwners(const std::string& text);

// The serialised answer to one request body from the verified peer.
std::string MurreProbeNodeDispatch(const std::map<uint64_t, std::string>& owners, const std::string& verified_peer,
                                   const std::string& body);

int MurreProbeNodeTool(const std::vector<std::string>& args);

}  // namespace duckdb
