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
    // Parsed with ssl off; a peer made without values stands for murre:localhost:9494 over TLS.
    MurreUri uri{"murre:localhost", true};
    uint64_t raft_id = 0;
};

// A cluster node's serving options, as murre_cluster_serve binds them.
struct MurreClusterOptions {
    bool enabled = false;
    std::string group_id;
    std::string node_id;
    std::string role;  // "voter" or "learner"
    uint64_t raft_id = 0;
    std::vector<MurreClusterPeer> peers;
    // Where and how the group keeps its Raft log, configuration and state.
    std::string raft_log_dir;
    std::string raft_log_store;  // "segmented" (also when empty), "duckdb_encrypted", "duckdb_encrypted_shared"
    std::string raft_log_encryption_key;
    std::string raft_log_encryption_key_file;
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    bool require_client_cert = false;
    bool runtime_tuning = false;
    std::string snapshot_object_prefix;
    std::string snapshot_work_dir;
    std::string snapshot_catalog_id;
    std::string snapshot_tenant_id;
    uint64_t snapshot_upload_interval_ms = 0;
    uint64_t snapshot_retention_count = 0;
    // Node ids beyond `peers` that may add or promote themselves.
    std::vector<std::string> membership_allowed_node_ids;
};

// node_id[:role]=URI entries separated by ","; refusals are InvalidInputExceptions.
std::vector<MurreClusterPeer> ParseMurreClusterPeers(const std::string& text);
// Raft ids 1..n in byte order of the node ids; this node's id into the options (0 if absent).
void AssignDeterministicMurreRaftIds(MurreClusterOptions& options);
// node_id=raft_id in Raft id order, joined by ",".
std::string FormatMurrePeerRaftIds(const std::vector<MurreClusterPeer>& peers);
std::string MurreClusterGroupId(const MurreClusterOptions& options);

}  // namespace duckdb
