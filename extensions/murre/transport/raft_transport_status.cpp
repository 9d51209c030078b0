/*
 * Holds three pieces of process-wide state (the last refusal text, a capped tally of heartbeat
 * batches by peer, and the proposal-forward counters) and renders them with the shared transport
 * counters as status rows or as one diagnostic line. Recorders write the text and the tally under
 * a mutex each and bump the counters as atomics. The readers take one value after another without
 * a common lock, so numbers in one result may stem from slightly different moments. The tally
 * feeds the rows but not the diagnostic line.
 */
#include "extensions/murre/transport/raft_transport_status.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "extensions/murre/transport/raft_completion_dispatcher.hpp"
#include "extensions/murre/transport/raft_request_byte_budget.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/wire/murre_curl_http2_post.hpp"

namespace duckdb {

namespace {

// These three are reported by the status rows and not enforced in this file; the baseline status
// test expects them as 4096, 64 and 256.
constexpr uint64_t kStatusMaxQueuedRpc = 4096;
constexpr uint64_t kStatusControlQueueReserve = 64;
constexpr uint64_t kStatusMaxActiveStreams = 256;

struct LastRejection {
    std::mutex mutex;
    std::string text;
};

LastRejection& LastRejectionState() {
    // The local static is initialized once even when threads race for the first call. The object
    // is never deleted, so code that still runs during process exit can lock it; the other two
    // state accessors work the same way.
    static auto* state = new LastRejection();
    return *state;
}

struct HeartbeatPeerTally {
    std::mutex mutex;
    std::unordered_map<std::string, uint64_t> batches;
};

HeartbeatPeerTally& PeerTally() {
    static auto* tally = new HeartbeatPeerTally();
    return *tally;
}

// Copies the tally under its lock, then sorts and formats without it, so recorders wait only for
// the copy. Sorting gives a stable order that the unordered map lacks: five batches for a and
// three for b read "a=5;b=3", and an empty tally gives an empty string.
std::string PeerTallyRow() {
    std::vector<std::pair<std::string, uint64_t>> entries;
    {
        auto& tally = PeerTally();
        std::lock_guard<std::mutex> lock(tally.mutex);
        entries.assign(tally.batches.begin(), tally.batches.end());
    }
    std::sort(entries.begin(), entries.end());
    std::string row;
    for (const auto& [peer, count] : entries) {
        if (!row.empty()) {
            row += ';';
        }
        row += peer + "=" + std::to_string(count);
    }
    return row;
}

}  // namespace

// Overwrites the previous text, so only the latest refusal survives; until the first one the
// reader gets an empty string.
void MurreRecordRaftTransportRejection(const std::string& text) {
    auto& state = LastRejectionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.text = text;
}

std::string MurreRaftTransportLastRejection() {
    auto& state = LastRejectionState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.text;
}

// Counts the batch even when `groups` is 0. The two additions are separate, so a reader in between
// can see the batch before its groups.
void MurreRecordRaftHeartbeatBatchReceived(uint64_t groups) {
    auto& counters = GetMurreRaftTransportCounters();
    counters.heartbeat_batches_received.fetch_add(1);
    counters.heartbeat_batch_groups_received.fetch_add(groups);
}

void MurreTallyRaftHeartbeatBatchForPeer(const std::string& peer) {
    auto& tally = PeerTally();
    std::lock_guard<std::mutex> lock(tally.mutex);
    // The lookup comes before the size check so that a known peer keeps counting once the map is
    // full. Entries are never removed, and a peer without a place adds one to the overflow counter
    // on each call, which makes that counter a number of batches and not of distinct peers.
    auto found = tally.batches.find(peer);
    if (found != tally.batches.end()) {
        found->second++;
    } else if (tally.batches.size() < kMurreRaftHeartbeatPeerTallyMax) {
        tally.batches.emplace(peer, 1);
    } else {
        GetMurreRaftTransportCounters().heartbeat_batch_peer_metric_overflow.fetch_add(1);
    }
}

MurreRaftProposalForwardCounters& MurreRaftProposalForwardCounterBlock() {
    static auto* block = new MurreRaftProposalForwardCounters();
    return *block;
}

std::vector<std::pair<std::string, std::string>> MurreRaftTransportStatusRows() {
    const auto& fields = MurreRaftTransportCounterFields();
    auto& block = GetMurreRaftTransportCounters();
    std::vector<std::pair<std::string, std::string>> rows;
    // 81 is the 62 table fields at positions 0 to 61 plus 19 rows added by name; a new row changes
    // this figure and the expected count in the test.
    rows.reserve(81);
    auto add = [&](std::string name, std::string value) { rows.emplace_back(std::move(name), std::move(value)); };
    auto add_number = [&](std::string name, uint64_t value) { add(std::move(name), std::to_string(value)); };
    // Both bounds are inclusive, so (4, 4) adds one row. The calls below run through positions 0
    // to 61 without gap or overlap, with named rows between them. A field inserted in the middle
    // of the table shifts every later position, so the ranges after it must move too or the named
    // rows land in the wrong place.
    auto add_fields = [&](size_t first, size_t last) {
        for (size_t i = first; i <= last; i++) {
            add_number(fields[i].key, (block.*(fields[i].field)).load());
        }
    };
    add_fields(0, 3);
    add("raft_transport_last_rejection", MurreRaftTransportLastRejection());
    add("raft_transport_last_failure", MurreRaftTransportLastFailure());
    add_fields(4, 4);
    add("raft_transport_protocol", "curl-multi-http/2-alpn");
    add("raft_transport_curl_version", MurreLinkedCurlVersion());
    add("raft_transport_curl_http2_available", MurreLinkedCurlSupportsHttp2() ? "true" : "false");
    add_fields(5, 26);
    add_number("raft_transport_http_multi_max_retained_request_bytes_per_peer", kMurreRaftPeerByteBudget);
    add_number("raft_transport_http_multi_control_byte_reserve_per_peer", kMurreRaftControlByteReserve);
    add_number("raft_transport_http_multi_max_queued_rpc", kStatusMaxQueuedRpc);
    add_number("raft_transport_http_multi_control_queue_reserve", kStatusControlQueueReserve);
    add_number("raft_transport_http_multi_max_active_streams", kStatusMaxActiveStreams);
    add_fields(27, 27);
    add("raft_transport_async_completion_enabled", "true");
    add_fields(28, 44);
    add_number("raft_transport_completion_control_reserve", kMurreRaftCompletionControlReserve);
    add_number("raft_transport_completion_max_per_lane", kMurreRaftCompletionMaxPerLane);
    add_fields(45, 46);
    add_number("raft_transport_rpc_p99_micros", block.rpc_latency.P99());
    add_number("raft_transport_callback_p99_micros", block.callback_latency.P99());
    add_fields(47, 57);
    add_number("raft_transport_heartbeat_batch_window_micros", kMurreRaftHeartbeatBatchWindowMicros);
    add("raft_transport_heartbeat_batch_peer_sent", PeerTallyRow());
    add_fields(58, 61);
    auto& forwards = MurreRaftProposalForwardCounterBlock();
    add_number("raft_multiraft_proposal_forward_requests", forwards.requests.load());
    add_number("raft_multiraft_proposal_forward_failures", forwards.failures.load());
    return rows;
}

std::string MurreRaftTransportDiagnosticSummary() {
    auto& c = GetMurreRaftTransportCounters();
    std::string failure = MurreRaftTransportLastFailure();
    // Paired by index with `names` below, so both arrays need the same length and order: the third
    // value, `rpc_received`, prints under the third name. The printed names are partly shorter
    // than the counters, as in "lane_overflow" for `completion_lane_overflow_rejections`.
    const uint64_t values[] = {c.rpc_sent.load(),
                               c.rpc_failed.load(),
                               c.rpc_received.load(),
                               c.async_enqueued.load(),
                               c.async_completed.load(),
                               c.async_failed.load(),
                               c.completion_queue_depth.load(),
                               c.completion_control_queue_depth.load(),
                               c.completion_reservations_current.load(),
                               c.completion_active_lanes.load(),
                               c.completion_lane_count.load(),
                               c.inflight.load(),
                               c.heartbeat_inflight.load(),
                               c.completion_lane_overflow_rejections.load(),
                               c.completion_global_overflow_rejections.load()};
    const char* names[] = {"rpc_sent",
                           "rpc_failed",
                           "rpc_received",
                           "async_enqueued",
                           "async_completed",
                           "async_failed",
                           "completion_queue",
                           "completion_control_queue",
                           "completion_reservations",
                           "completion_active_lanes",
                           "completion_lanes",
                           "inflight",
                           "heartbeat_inflight",
                           "lane_overflow",
                           "global_overflow"};
    // The failure text goes in unquoted and may contain spaces, as in "last_failure=peer went away
    // rpc_sent=3".
    std::string line = "last_failure=" + failure;
    for (size_t i = 0; i < std::size(values); i++) {
        line += ' ';
        line += names[i];
        line += '=';
        line += std::to_string(values[i]);
    }
    return line;
}

}  // namespace duckdb
