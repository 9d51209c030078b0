#pragma once
// One peer of one multi-group Raft group, copied by value.
#include <cstdint>
#include <string>

namespace duckdb {

struct MurreMultiRaftPeer {
    std::string node_id;  // also the identity its TLS server certificate must carry
    std::string uri;      // its murre: endpoint
    std::uint64_t raft_id = 0;
    bool learner = false;
    std::uint32_t priority = 1;
    bool operator==(const MurreMultiRaftPeer&) const = default;
};

}  // namespace duckdb
