#pragma once
// One peer of one Raft group, copied by value.
#include <cstdint>
#include <string>

namespace duckdb {

struct MurreRaftPeerEndpoint {
    uint64_t raft_id = 0;  // 0 when unknown
    std::string node_id;   // the identity its TLS server certificate must carry
    std::string uri;       // its murre: endpoint
};

}  // namespace duckdb
