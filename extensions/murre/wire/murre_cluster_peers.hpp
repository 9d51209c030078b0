#pragma once
// The `peers` option of a cluster node and the Raft ids every node derives from it alone.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

struct MurreClusterPeer {
    std::string node_id;
    std::string role;  // "voter", "learner" or empty
    MurreUri uri;      // parsed with ssl off
    uint64_t raft_id = 0;
};

// The fields of the cluster serving options that the peer list reads and writes; the server's
// option binding owns the rest of the record.
struct MurreClusterOptions {
    std::string group_id;
    std::string node_id;
    uint64_t raft_id = 0;
    std::vector<MurreClusterPeer> peers;
    // Where and how the group keeps its Raft log, configuration and state.
    std::string raft_log_dir;
    std::string raft_log_store;  // "segmented" (also when empty), "duckdb_encrypted", "duckdb_encrypted_shared"
    std::string raft_log_encryption_key;
    std::string raft_log_encryption_key_file;
};

// node_id[:role]=URI entries separated by ","; refusals are InvalidInputExceptions.
std::vector<MurreClusterPeer> ParseMurreClusterPeers(const std::string& text);
// Raft ids 1..n in byte order of the node ids; this node's id into the options (0 if absent).
void AssignDeterministicMurreRaftIds(MurreClusterOptions& options);
// node_id=raft_id in Raft id order, joined by ",".
std::string FormatMurrePeerRaftIds(const std::vector<MurreClusterPeer>& peers);
std::string MurreClusterGroupId(const MurreClusterOptions& options);

}  // namespace duckdb
