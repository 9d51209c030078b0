#pragma once
// Every tuning parameter of a Raft server. Everything starts at 0 or off; the owner of a
// server sets each field it relies on. Parameters for features this core does not have
// (custom quorums, auto forwarding, new joiners, streaming, parallel appending, full
// consensus, a snapshot I/O thread) are accepted and ignored.
#include <cstdint>

namespace nuraft {

// A request envelope carries at most 16 MiB; 64 KiB stay for the message that wraps it.
constexpr std::uint64_t kMaxRequestWireBytes = 16777216 - 65536;
// What a request and each of its entries add to the entries' own bytes in the envelope.
constexpr std::uint64_t kRequestWireHeaderBytes = 51;
constexpr std::uint64_t kEntryWireHeaderBytes = 26;

struct raft_params {
    enum locking_method_type : std::uint8_t {
        single_mutex = 0,
        dual_mutex = 1,
    };
    enum return_method_type : std::uint8_t {
        blocking = 0,
        async_handler = 1,
    };

    std::int32_t election_timeout_upper_bound_ms = 0;
    std::int32_t election_timeout_lower_bound_ms = 0;
    std::int32_t heartbeat_interval_ms = 0;
    std::int32_t rpc_failure_backoff_ms = 0;
    std::int32_t log_sync_batch_size = 0;
    std::int32_t log_sync_stop_gap = 0;
    std::int32_t snapshot_distance = 0;
    std::int32_t snapshot_block_size = 0;
    std::int32_t snapshot_sync_ctx_timeout_ms = 0;
    bool randomized_snapshot_creation = false;
    std::int32_t max_append_size = 0;
    // The most one append or log sync request may carry on the wire, headers included; a batch
    // is cut to fit (one entry always goes), and a proposal too large to travel alone is refused.
    std::uint64_t max_request_bytes = kMaxRequestWireBytes;
    // Append batches a leader keeps in flight to one follower; 0 is one.
    std::int32_t max_appends_in_flight = 0;
    std::int32_t reserved_log_items = 0;
    std::int32_t client_req_timeout_ms = 0;
    std::int32_t fresh_log_gap = 0;
    std::int32_t stale_log_gap = 0;
    std::int32_t custom_commit_quorum_size = 0;
    std::int32_t custom_election_quorum_size = 0;
    std::int32_t leadership_expiry_ms = 0;
    std::int32_t leadership_transfer_min_wait_time_ms = 0;
    bool allow_temporary_zero_priority_leader = false;
    bool auto_forwarding = false;
    std::int32_t auto_forwarding_max_connections = 0;
    std::int32_t auto_forwarding_req_timeout_ms = 0;
    bool use_bg_thread_for_urgent_commit = false;
    bool exclude_snp_receiver_from_quorum = false;
    bool auto_adjust_quorum_for_small_cluster = false;
    locking_method_type locking_method = single_mutex;
    return_method_type return_method = blocking;
    std::int32_t grace_period_of_lagging_state_machine = 0;
    bool use_new_joiner_type = false;
    bool use_bg_thread_for_snapshot_io = false;
    bool use_full_consensus_among_healthy_members = false;
    bool parallel_log_appending = false;
    std::int32_t max_log_gap_in_stream = 0;
    std::int64_t max_bytes_in_flight_in_stream = 0;
};

}  // namespace nuraft
