#pragma once
// One client session of a served database, and the results it still streams.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/query_result.hpp"

namespace duckdb {

enum class MurreQueryState : uint8_t { IDLE = 0, ACTIVE = 1, FINISHED = 2, CANCELLED = 3, ERROR = 4 };

// A streaming result with more batches to fetch; batch 0 went out with the PREPARE response.
struct MurreOpenResult {
    unique_ptr<Connection> connection;
    unique_ptr<QueryResult> result;
    bool exhausted = false;
    uint64_t next_batch = 1;
};

struct MurreSession {
    std::mutex lock;
    unique_ptr<Connection> connection;  // local appends run here
    std::unordered_map<std::string, MurreOpenResult> open_results;
    uint64_t dml_request_counter = 1;
    std::string session_id;
    std::string current_query;
    MurreQueryState query_state = MurreQueryState::IDLE;
    int64_t query_started_at_us = 0;
    std::string client_token;
    std::string authn_function;
    uint64_t authn_epoch = 0;
    // The verified mutual-TLS node id of the peer that opened the session: session ids are
    // shown in listings and logs, so only that peer may use the session.
    std::string peer_node_id;
};

}  // namespace duckdb
