/*
 * Checks the status rows and the diagnostic line first in a process where nothing has been
 * counted, then after a known set of changes. Both tests share process-wide state that has no
 * reset: the first only reads it, the second leaves it changed. Hence the order matters, and the
 * second test cannot be repeated in one process, since its peer tally and forward failure count
 * are expected as absolute values. Where a counter may already have moved, it compares with a
 * value read beforehand or with the live counter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"

using namespace duckdb;

namespace {

// The expected names in output order, compared by index, so moving a row is a failure just like
// renaming one. A new row has to be inserted here at the position where the status function adds
// it. Rows from the counter table and rows added by name are mixed: position 6,
// `raft_transport_http_connections`, is table field 4, because the two text rows before it are not
// in the table.
const std::vector<std::string> kRowNames = {"raft_transport_rpc_sent",
                                            "raft_transport_rpc_failed",
                                            "raft_transport_rpc_received",
                                            "raft_transport_rpc_rejected",
                                            "raft_transport_last_rejection",
                                            "raft_transport_last_failure",
                                            "raft_transport_http_connections",
                                            "raft_transport_protocol",
                                            "raft_transport_curl_version",
                                            "raft_transport_curl_http2_available",
                                            "raft_transport_http2_negotiated",
                                            "raft_transport_http11_negotiated",
                                            "raft_transport_http_multi_enqueued",
                                            "raft_transport_http_multi_max_active",
                                            "raft_transport_http_multi_pending_current",
                                            "raft_transport_http_multi_pending_max",
                                            "raft_transport_http_multi_pending_control_max",
                                            "raft_transport_http_multi_pending_normal_max",
                                            "raft_transport_http_multi_pending_bulk_max",
                                            "raft_transport_http_multi_request_bytes_current",
                                            "raft_transport_http_multi_request_bytes_max",
                                            "raft_transport_http_multi_control_bytes_current",
                                            "raft_transport_http_multi_control_bytes_max",
                                            "raft_transport_http_multi_normal_bytes_current",
                                            "raft_transport_http_multi_normal_bytes_max",
                                            "raft_transport_http_multi_bulk_bytes_current",
                                            "raft_transport_http_multi_bulk_bytes_max",
                                            "raft_transport_http_multi_byte_budget_rejections",
                                            "raft_transport_http_multi_control_byte_rejections",
                                            "raft_transport_http_multi_normal_byte_rejections",
                                            "raft_transport_http_multi_bulk_byte_rejections",
                                            "raft_transport_http_multi_byte_accounting_underflows",
                                            "raft_transport_http_multi_max_retained_request_bytes_per_peer",
                                            "raft_transport_http_multi_control_byte_reserve_per_peer",
                                            "raft_transport_http_multi_max_queued_rpc",
                                            "raft_transport_http_multi_control_queue_reserve",
                                            "raft_transport_http_multi_max_active_streams",
                                            "raft_transport_http_tls_session_cache_enabled",
                                            "raft_transport_async_completion_enabled",
                                            "raft_transport_async_enqueued",
                                            "raft_transport_async_completed",
                                            "raft_transport_async_failed",
                                            "raft_transport_sync_post_timeouts",
                                            "raft_transport_abandoned_completions",
                                            "raft_transport_queue_full_completions",
                                            "raft_transport_completion_queue_depth",
                                            "raft_transport_completion_queue_max_depth",
                                            "raft_transport_completion_queue_backpressure_waits",
                                            "raft_transport_completion_reservations_current",
                                            "raft_transport_completion_active_lanes",
                                            "raft_transport_completion_lane_count",
                                            "raft_transport_completion_lane_max_depth",
                                            "raft_transport_completion_lane_overflow_rejections",
                                            "raft_transport_completion_global_overflow_rejections",
                                            "raft_transport_completion_control_queue_depth",
                                            "raft_transport_completion_data_queue_depth",
                                            "raft_transport_completion_control_reserve",
                                            "raft_transport_completion_max_per_lane",
                                            "raft_transport_inflight",
                                            "raft_transport_max_inflight",
                                            "raft_transport_rpc_p99_micros",
                                            "raft_transport_callback_p99_micros",
                                            "raft_transport_heartbeat_sent",
                                            "raft_transport_heartbeat_received",
                                            "raft_transport_heartbeat_inflight",
                                            "raft_transport_heartbeat_batches_sent",
                                            "raft_transport_heartbeat_batch_groups_sent",
                                            "raft_transport_heartbeat_batches_received",
                                            "raft_transport_heartbeat_batch_groups_received",
                                            "raft_transport_heartbeat_batch_max_groups",
                                            "raft_transport_heartbeat_batch_max_queue_delay_micros",
                                            "raft_transport_heartbeat_batch_queue_rejections",
                                            "raft_transport_heartbeat_batch_peer_metric_overflow",
                                            "raft_transport_heartbeat_batch_window_micros",
                                            "raft_transport_heartbeat_batch_peer_sent",
                                            "raft_transport_append_sent",
                                            "raft_transport_append_received",
                                            "raft_transport_snapshot_sent",
                                            "raft_transport_snapshot_received",
                                            "raft_multiraft_proposal_forward_requests",
                                            "raft_multiraft_proposal_forward_failures"};

// Builds the full row list anew on each call, so the value reflects the state at that moment and
// not an earlier copy.
std::string row(const std::string& name) {
    for (const auto& [key, value] : MurreRaftTransportStatusRows()) {
        if (key == name) {
            return value;
        }
    }
    // A missing name is recorded as a failure in its own right. The empty string alone would not
    // do, because some rows are legitimately empty and a check for "" would pass on a row that
    // does not exist.
    ADD_FAILURE() << "no row " << name;
    return "";
}

}  // namespace

// Needs the untouched process state: ctest runs each test in a process of its own, and run
// directly this file's tests come first in the binary.
TEST(RaftTransportStatus, RowsStartAtZeroWithTheirConstants) {
    auto rows = MurreRaftTransportStatusRows();
    // Stops the test on a wrong count, because the loop below uses the row index on `kRowNames`
    // and would read past its end if there were more rows.
    ASSERT_EQ(rows.size(), 81u);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].first, kRowNames[i]) << "row " << i;
    }
    // Rows whose value is fixed from the start. The two byte figures are 64 MiB and 8 MiB, written
    // out because the rows print plain numbers. The last entry depends on the build: the linked
    // curl must support HTTP/2.
    const std::vector<std::pair<std::string, std::string>> constants = {
        {"raft_transport_protocol", "curl-multi-http/2-alpn"},
        {"raft_transport_http_multi_max_retained_request_bytes_per_peer", "67108864"},
        {"raft_transport_http_multi_control_byte_reserve_per_peer", "8388608"},
        {"raft_transport_http_multi_max_queued_rpc", "4096"},
        {"raft_transport_http_multi_control_queue_reserve", "64"},
        {"raft_transport_http_multi_max_active_streams", "256"},
        {"raft_transport_async_completion_enabled", "true"},
        {"raft_transport_completion_control_reserve", "512"},
        {"raft_transport_completion_max_per_lane", "64"},
        {"raft_transport_heartbeat_batch_window_micros", "20000"},
        {"raft_transport_curl_http2_available", "true"},
    };
    for (const auto& [name, value] : rows) {
        // The curl version differs with the linked library, so it is exempt from the zero check
        // and only has to be non-empty further down.
        bool constant = name == "raft_transport_curl_version";
        for (const auto& [cname, cvalue] : constants) {
            if (name == cname) {
                EXPECT_EQ(value, cvalue) << name;
                constant = true;
            }
        }
        // Every remaining row must be untouched: "0" for numbers, empty for the last rejection,
        // the last failure and the peer tally. The two p99 rows fall under this as well, so a
        // latency record without samples has to report 0.
        if (!constant) {
            EXPECT_TRUE(value == "0" || value.empty()) << name << " = " << value;
        }
    }
    EXPECT_FALSE(row("raft_transport_curl_version").empty());
    // The loop above would also accept "0" here; this line insists that a tally without peers is
    // empty.
    EXPECT_EQ(row("raft_transport_heartbeat_batch_peer_sent"), "");
    // Fixes the whole line, its order and its shortened names. With no failure recorded, the space
    // follows directly after "last_failure=".
    EXPECT_EQ(MurreRaftTransportDiagnosticSummary(),
              "last_failure= rpc_sent=0 rpc_failed=0 rpc_received=0 async_enqueued=0 async_completed=0 "
              "async_failed=0 completion_queue=0 completion_control_queue=0 completion_reservations=0 "
              "completion_active_lanes=0 completion_lanes=0 inflight=0 heartbeat_inflight=0 lane_overflow=0 "
              "global_overflow=0");
}

TEST(RaftTransportStatus, RowsFollowTheState) {
    // A reference to the live block, so the changes made through it appear in the rows at once.
    auto& block = GetMurreRaftTransportCounters();
    MurreRecordRaftTransportRejection("refused: wrong group");
    MurreSetRaftTransportLastFailure("peer went away");
    block.rpc_sent.fetch_add(3);
    block.snapshot_received.fetch_add(2);
    // One sample of 150 is expected back as "250" below, so the percentile row does not give the
    // raw sample. The exact match also needs this to be the only callback latency recorded in the
    // process.
    block.callback_latency.Record(150);
    // Read before the calls so that the checks measure only the difference.
    uint64_t batches = block.heartbeat_batches_received.load();
    uint64_t groups = block.heartbeat_batch_groups_received.load();
    // A batch with no groups still counts as a batch: the two calls add 2 batches but only 5
    // groups.
    MurreRecordRaftHeartbeatBatchReceived(0);
    MurreRecordRaftHeartbeatBatchReceived(5);
    EXPECT_EQ(block.heartbeat_batches_received.load(), batches + 2);
    EXPECT_EQ(block.heartbeat_batch_groups_received.load(), groups + 5);
    // The tally for b comes before the one for a, while the row is expected as "a=5;b=3", so the
    // output follows the peer names and not the order of the calls.
    for (int i = 0; i < 3; i++) {
        MurreTallyRaftHeartbeatBatchForPeer("b");
    }
    for (int i = 0; i < 5; i++) {
        MurreTallyRaftHeartbeatBatchForPeer("a");
    }
    MurreRaftProposalForwardCounterBlock().failures.fetch_add(1);

    EXPECT_EQ(row("raft_transport_last_rejection"), "refused: wrong group");
    EXPECT_EQ(row("raft_transport_last_failure"), "peer went away");
    // Compared with the live counter and not with 3, so the check holds whatever was counted
    // before.
    EXPECT_EQ(row("raft_transport_rpc_sent"), std::to_string(block.rpc_sent.load()));
    EXPECT_EQ(row("raft_transport_snapshot_received"), std::to_string(block.snapshot_received.load()));
    EXPECT_EQ(row("raft_transport_callback_p99_micros"), "250");
    EXPECT_EQ(row("raft_transport_heartbeat_batch_peer_sent"), "a=5;b=3");
    EXPECT_EQ(row("raft_multiraft_proposal_forward_failures"), "1");
    // A search from position 0 that returns 0 means the line starts with this text. The numbers
    // after it are left open, since they depend on what ran earlier.
    EXPECT_EQ(MurreRaftTransportDiagnosticSummary().rfind("last_failure=peer went away rpc_sent=", 0), 0u);

    // Beyond 1,024 peers a new peer is only counted as an overflow.
    uint64_t overflow = block.heartbeat_batch_peer_metric_overflow.load();
    // a and b already hold two of the 1,024 places, so p0 to p1021 take the remaining 1,022 and
    // the eight from p1022 to p1029 overflow.
    for (int i = 0; i < 1030; i++) {
        MurreTallyRaftHeartbeatBatchForPeer("p" + std::to_string(i));
    }
    EXPECT_EQ(block.heartbeat_batch_peer_metric_overflow.load(), overflow + 8);
    // With the tally full, a known peer must still count, so a goes from 5 to 6 and the overflow
    // stays as it is. The row now lists 1,024 peers, which is why only its beginning is searched
    // for; p0 sorts directly after b.
    MurreTallyRaftHeartbeatBatchForPeer("a");
    EXPECT_NE(row("raft_transport_heartbeat_batch_peer_sent").find("a=6;b=3;p0=1"), std::string::npos);
}
