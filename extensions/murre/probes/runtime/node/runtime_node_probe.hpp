#pragma once
// One member of a multi-node Raft group in this process: the leader proposes the entry count,
// every member waits until it applied them all, and the members meet through marker files.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

class ClientContext;

struct MurreRuntimeNodeProbeArgs {
    std::string node_id;
    std::uint64_t raft_id = 0;
    std::string listen_uri;  // canonical
    std::vector<MurreMultiRaftPeer> peers;
    std::string group_id;
    std::string cert_file, key_file, client_ca_file;
    std::string raft_log_dir;
    std::uint64_t entries = 0;
    std::uint64_t timeout_ms = 0;
    std::string marker_dir;  // empty: no markers
};

std::string MurreMultiRaftHttpRuntimeNodeProbe(ClientContext& context, const MurreRuntimeNodeProbeArgs& args);

void MurreInstallRuntimeNodeProbeBodies();

}  // namespace duckdb
