#pragma once
// The traffic class of a Raft RPC: it picks the completion lane of the answer and the byte
// budget and queue the request is charged to, so that votes and heartbeats are never starved by
// replication or snapshot transfer.
#include <cstdint>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

// The values are fixed: other parts compare against them.
enum class MurreRaftTrafficClass : uint8_t {
    control = 0,  // elections, acknowledgements, heartbeats, membership, ping, priority, reconnect
    data = 1,     // entries with data, client requests, other and custom traffic, unknown types
    bulk = 2,     // log catch-up and snapshot installation
};

// By message type; an append without entries is a heartbeat and so control.
MurreRaftTrafficClass MurreClassifyNuRaftRequest(const nuraft::req_msg& request);
MurreRaftTrafficClass MurreClassifyNuRaftMessageType(int type, bool has_entries);

// "control", "normal" (the data class) or "bulk": the names of the HTTP client's counters.
const char* MurreRaftTrafficClassAccountingName(MurreRaftTrafficClass traffic_class);

}  // namespace duckdb
