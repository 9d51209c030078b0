#pragma once
// This member's share of up to 256 Raft groups over one transport and one log engine: each group
// has a preferred leader, the members taking the groups in turn; a leader that is not preferred
// hands over, the preferred leader proposes, and every member reports each group's applied count
// and checksum.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

class ClientContext;

struct MurreRuntimeManyNodeProbeArgs {
    std::string node_id;
    std::uint64_t raft_id = 0;
    std::string listen_uri;  // canonical
    std::vector<MurreMultiRaftPeer> peers;
    std::string prefix;
    std::uint64_t groups = 0;
    std::string cert_file, key_file, client_ca_file;
    std::string raft_log_dir;
    std::uint64_t entries = 0;  // per group
    std::uint64_t timeout_ms = 0;
    std::string marker_dir;
};

std::string MurreMultiRaftHttpRuntimeManyNodeProbe(ClientContext& context, const MurreRuntimeManyNodeProbeArgs& args);

void MurreInstallRuntimeManyNodeProbeBodies();

}  // namespace duckdb
