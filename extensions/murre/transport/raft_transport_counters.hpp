/*
 * One macro list drives the plain counters: it is expanded here to declare an atomic per entry,
 * and again in the source file to build the table that pairs each key with its member. Writers
 * fetch the single shared block and update its members directly or through the raise and subtract
 * helpers, while a reader can walk the table and load each member from that block. Every member is
 * atomic by itself, but nothing ties them together, so values read in one pass may come from
 * slightly different moments. The two histograms stand outside the list and are read through their
 * percentile.
 */
#pragma once
// The process-wide Raft transport counters: lock-free counters, gauges and high-water marks,
// and two latency histograms, each reported by the status rows under its key.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace duckdb {

// (member, status row key), in the order of the status rows.
#define MURRE_RAFT_TRANSPORT_COUNTERS(X)                                                               \
    X(rpc_sent, "raft_transport_rpc_sent")                                                             \
    X(rpc_failed, "raft_transport_rpc_failed")                                                         \
    X(rpc_received, "raft_transport_rpc_received")                                                     \
    X(rpc_rejected, "raft_transport_rpc_rejected")                                                     \
    X(http_connections, "raft_transport_http_connections")                                             \
    X(http2_negotiated, "raft_transport_http2_negotiated")                                             \
    X(http11_negotiated, "raft_transport_http11_negotiated")                                           \
    X(http_multi_enqueued, "raft_transport_http_multi_enqueued")                                       \
    X(http_multi_max_active, "raft_transport_http_multi_max_active")                                   \
    X(http_multi_pending_current, "raft_transport_http_multi_pending_current")                         \
    X(http_multi_pending_max, "raft_transport_http_multi_pending_max")                                 \
    X(http_multi_pending_control_max, "raft_transport_http_multi_pending_control_max")                 \
    X(http_multi_pending_normal_max, "raft_transport_http_multi_pending_normal_max")                   \
    X(http_multi_pending_bulk_max, "raft_transport_http_multi_pending_bulk_max")                       \
    X(http_multi_request_bytes_current, "raft_transport_http_multi_request_bytes_current")             \
    X(http_multi_request_bytes_max, "raft_transport_http_multi_request_bytes_max")                     \
    X(http_multi_control_bytes_current, "raft_transport_http_multi_control_bytes_current")             \
    X(http_multi_control_bytes_max, "raft_transport_http_multi_control_bytes_max")                     \
    X(http_multi_normal_bytes_current, "raft_transport_http_multi_normal_bytes_current")               \
    X(http_multi_normal_bytes_max, "raft_transport_http_multi_normal_bytes_max")                       \
    X(http_multi_bulk_bytes_current, "raft_transport_http_multi_bulk_bytes_current")                   \
    X(http_multi_bulk_bytes_max, "raft_transport_http_multi_bulk_bytes_max")                           \
    X(http_multi_byte_budget_rejections, "raft_transport_http_multi_byte_budget_rejections")           \
    X(http_multi_control_byte_rejections, "raft_transport_http_multi_control_byte_rejections")         \
    X(http_multi_normal_byte_rejections, "raft_transport_http_multi_normal_byte_rejections")           \
    X(http_multi_bulk_byte_rejections, "raft_transport_http_multi_bulk_byte_rejections")               \
    X(http_multi_byte_accounting_underflows, "raft_transport_http_multi_byte_accounting_underflows")   \
    X(http_tls_session_cache_enabled, "raft_transport_http_tls_session_cache_enabled")                 \
    X(async_enqueued, "raft_transport_async_enqueued")                                                 \
    X(async_completed, "raft_transport_async_completed")                                               \
    X(async_failed, "raft_transport_async_failed")                                                     \
    X(sync_post_timeouts, "raft_transport_sync_post_timeouts")                                         \
    X(abandoned_completions, "raft_transport_abandoned_completions")                                   \
    X(queue_full_completions, "raft_transport_queue_full_completions")                                 \
    X(completion_queue_depth, "raft_transport_completion_queue_depth")                                 \
    X(completion_queue_max_depth, "raft_transport_completion_queue_max_depth")                         \
    X(completion_queue_backpressure_waits, "raft_transport_completion_queue_backpressure_waits")       \
    X(completion_reservations_current, "raft_transport_completion_reservations_current")               \
    X(completion_active_lanes, "raft_transport_completion_active_lanes")                               \
    X(completion_lane_count, "raft_transport_completion_lane_count")                                   \
    X(completion_lane_max_depth, "raft_transport_completion_lane_max_depth")                           \
    X(completion_lane_overflow_rejections, "raft_transport_completion_lane_overflow_rejections")       \
    X(completion_global_overflow_rejections, "raft_transport_completion_global_overflow_rejections")   \
    X(completion_control_queue_depth, "raft_transport_completion_control_queue_depth")                 \
    X(completion_data_queue_depth, "raft_transport_completion_data_queue_depth")                       \
    X(inflight, "raft_transport_inflight")                                                             \
    X(max_inflight, "raft_transport_max_inflight")                                                     \
    X(heartbeat_sent, "raft_transport_heartbeat_sent")                                                 \
    X(heartbeat_received, "raft_transport_heartbeat_received")                                         \
    X(heartbeat_inflight, "raft_transport_heartbeat_inflight")                                         \
    X(heartbeat_batches_sent, "raft_transport_heartbeat_batches_sent")                                 \
    X(heartbeat_batch_groups_sent, "raft_transport_heartbeat_batch_groups_sent")                       \
    X(heartbeat_batches_received, "raft_transport_heartbeat_batches_received")                         \
    X(heartbeat_batch_groups_received, "raft_transport_heartbeat_batch_groups_received")               \
    X(heartbeat_batch_max_groups, "raft_transport_heartbeat_batch_max_groups")                         \
    X(heartbeat_batch_max_queue_delay_micros, "raft_transport_heartbeat_batch_max_queue_delay_micros") \
    X(heartbeat_batch_queue_rejections, "raft_transport_heartbeat_batch_queue_rejections")             \
    X(heartbeat_batch_peer_metric_overflow, "raft_transport_heartbeat_batch_peer_metric_overflow")     \
    X(append_sent, "raft_transport_append_sent")                                                       \
    X(append_received, "raft_transport_append_received")                                               \
    X(snapshot_sent, "raft_transport_snapshot_sent")                                                   \
    X(snapshot_received, "raft_transport_snapshot_received")

// Sizes both the bucket array and the bounds, which hold one entry less because the last bucket
// has no upper limit. Changing it means changing the bounds too: surplus bounds do not compile,
// while missing ones become trailing zeros and break the ascending order that recording relies on.
constexpr size_t kMurreRaftLatencyBuckets = 16;
// Inclusive upper bounds in microseconds; the last bucket takes everything above 10 s.
constexpr std::array<uint64_t, kMurreRaftLatencyBuckets - 1> kMurreRaftLatencyBucketBounds = {
    100, 250, 500, 1000, 2000, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 5000000, 10000000};
// The p99 reading when only the open last bucket reaches the rank.
constexpr uint64_t kMurreRaftLatencyUnbounded = UINT64_MAX;

// A fixed-size latency histogram that keeps counts, not samples, so memory stays constant and a
// percentile is only as fine as the bucket bounds. Counts are never reset or aged here, so the
// percentile covers everything recorded since the block was created, and an early burst of slow
// calls fades only as later samples outnumber it.
struct MurreRaftLatencyHistogram {
    // Each bucket holds only its own samples, not a running total; P99 adds them up from the
    // fastest bucket. Bucket i belongs to bound i, and the last index, 15, has no bound.
    std::array<std::atomic<uint64_t>, kMurreRaftLatencyBuckets> buckets{};

    // Adds one sample to the first bucket whose bound is not below `micros`: 1500 passes 1000 and
    // is counted under 2000. Takes no lock, so threads may record at the same time.
    void Record(uint64_t micros);
    // The upper bound of the bucket holding the 99th percentile (rounded up); 0 when empty.
    uint64_t P99() const;
};

// The whole block of counters, gauges and histograms, with every value starting at zero. Its
// atomics make it neither copyable nor movable, so it is used by reference through
// GetMurreRaftTransportCounters. A second instance would compile but stay invisible to code that
// reads the shared one.
struct MurreRaftTransportCounters {
#define MURRE_RAFT_COUNTER_FIELD(member, key) std::atomic<uint64_t> member{0};
    // Expands to one zero-initialised atomic per list entry; the key is ignored here and used only
    // by the field table. A new entry also needs the array size 62 raised in the declaration and
    // definition of MurreRaftTransportCounterFields: with too small a size the table does not
    // compile, and with too large a size it ends in null keys and null member pointers.
    MURRE_RAFT_TRANSPORT_COUNTERS(MURRE_RAFT_COUNTER_FIELD)
#undef MURRE_RAFT_COUNTER_FIELD
    MurreRaftLatencyHistogram rpc_latency;       // reported as "raft_transport_rpc_p99_micros"
    // Filled through MurreRecordRaftCallbackLatency. Like the other histogram it is absent from
    // the field table, so code that walks the table has to report it separately.
    MurreRaftLatencyHistogram callback_latency;  // reported as "raft_transport_callback_p99_micros"
};

// One row of the table that lets a reader loop over the counters without naming them. It holds no
// value itself, only where to find it, so the table can be built once and kept while the counters
// go on changing.
struct MurreRaftTransportCounterField {
    // Points to a string literal from the macro list, so it stays valid for the whole run and is
    // not to be freed.
    const char* key;
    // A pointer to member, not an address: it must be applied to a block, as in
    // `(block.*field).load()`, which yields the current value at the time of that load.
    std::atomic<uint64_t> MurreRaftTransportCounters::*field;
};

// Created zeroed on first use and never freed.
MurreRaftTransportCounters& GetMurreRaftTransportCounters();
// Every counter of the block with its key, in status row order.
const std::array<MurreRaftTransportCounterField, 62>& MurreRaftTransportCounterFields();

// Raises `target` to `value` when that is larger.
void MurreRaiseRaftCounterMax(std::atomic<uint64_t>& target, uint64_t value);
// Subtracts `amount` only while `target` holds at least that much; false when it held less.
bool MurreSubtractRaftCounter(std::atomic<uint64_t>& target, uint64_t amount);

// Adds one sample, in microseconds, to the callback histogram of the shared block and leaves the
// RPC histogram alone. A time of 300 is counted under the 500 bound.
void MurreRecordRaftCallbackLatency(uint64_t micros);

}  // namespace duckdb
