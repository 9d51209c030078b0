#pragma once
// One client session of a served database, and the results it still streams.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/query_result.hpp"
#include "engine/confinement/resource_shares.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

enum class MurreQueryState : uint8_t { IDLE = 0, ACTIVE = 1, FINISHED = 2, CANCELLED = 3, ERROR = 4 };

// A result chunk already read that waits for the next batch, with its serialized size.
struct MurrePendingChunk {
    unique_ptr<DataChunkWrapper> chunk;
    idx_t bytes = 0;
};

// A streaming result with more batches to fetch; batch 0 went out with the PREPARE response.
struct MurreOpenResult {
    // A product execution's binding to its target and the read lease of its group's catalog;
    // declared first, so that they go only after the connection and result that read through them.
    std::shared_ptr<const void> execution_binding;
    std::shared_ptr<const void> read_lease;
    unique_ptr<Connection> connection;
    unique_ptr<QueryResult> result;
    // The result has no more chunks; those in `pending` still go out.
    bool exhausted = false;
    std::deque<MurrePendingChunk> pending;
    uint64_t next_batch = 1;
};

struct MurreSessionReadHandle;
struct MurreTransportConnection;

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
    // When the session last served a request (steady clock, ms), and how many it serves now:
    // an idle session expires, a busy one never.
    std::atomic<int64_t> last_used_ms{0};
    std::atomic<int> requests_in_flight{0};
    // The verified mutual-TLS node id of the peer that opened the session: session ids are
    // shown in listings and logs, so only that peer may use the session.
    std::string peer_node_id;
    // The TLS connections that carried the session's requests, and when the last one dropped
    // from this list closed (under the server's sessions lock): once all have closed, its client
    // has gone, and the session ends unless the client comes back within a grace.
    std::vector<std::shared_ptr<MurreTransportConnection>> carriers;
    int64_t last_carrier_closed_ms = 0;
    // Whether this server closed one of the carriers that dropped from the list (an idle one, say):
    // its client may come back for the session. Once every carrier closed at its client's end,
    // the client has left, and the session ends at once.
    bool server_closed_a_carrier = false;
    // The TLS connection whose CONNECTION_REQUEST opened the session; null in process.
    std::shared_ptr<MurreTransportConnection> opened_on;
    // On a cluster node: opened with the server's own token (no authentication function runs),
    // and whether its peer is then a committed member of the base group.
    bool cluster_token_session = false;
    bool verified_member_peer = false;
    // On a cluster node: the read handle kept for the session's reads, read and published
    // lock-free (atomic load and compare-exchange), replaced once its runtime is not current.
    std::shared_ptr<MurreSessionReadHandle> read_handle;
    // Set, under `lock`, once the server rolled back the session's transaction for idling past its
    // limit: what its statements are answered until the client ends that transaction itself.
    std::string ended_transaction;
    // The memory share of every connection that runs the session's statements.
    std::shared_ptr<ConfinedShare> resources = std::make_shared<ConfinedShare>();
};

}  // namespace duckdb
