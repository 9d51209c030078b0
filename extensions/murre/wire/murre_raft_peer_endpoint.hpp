#pragma once
// One member of a Raft group's first configuration.
#include <cstdint>
#include <string>

namespace duckdb {

struct MurreRaftPeerEndpoint {
    uint64_t raft_id = 0;
    std::string node_id;
    std::string endpoint;
};

}  // namespace duckdb
