#pragma once
// One key-value replica in its own process: the Raft server over the file log and the
// loopback TCP transport, with integer registers as its state machine.
//
// Client commands (one text frame each) and their answers:
//   "P key value"  a write through the log: "OK", "NOTLEADER id", "TIMEOUT", "FAIL code"
//   "G key"        a read from the leader lease: "VAL v", "NONE", "NOLEASE", "NOTLEADER id"
//   "B key"        a read through the log, as a write is: "VAL v", "NONE" or a write's refusal
//   "A"            every applied register, "key=value" per line
//   "S"            "role term leader commit applied snapshot installed", the last
//                  two the snapshot index and how many snapshots were installed since the start
//   "J id"         add node id as a learner; "L id" promotes it; "R id" removes a server:
//                  "OK", "NOTLEADER id", "TIMEOUT", "FAIL code"
#include <filesystem>
#include <string>
#include <vector>

namespace murre::kv {

struct NodeOptions {
    int id = 0;                  // 1..n
    std::filesystem::path dir;   // log and state
    std::vector<int> ports;      // ports[i] is node i + 1's, on 127.0.0.1
    int members = 0;             // nodes 1..members form the first configuration; 0: every node
    int snapshot_distance = 0;   // a snapshot after every N committed entries; 0: none
    int reserved_log_items = 0;  // entries kept before a snapshot when the log is compacted
    int stale_log_gap = 0;       // a follower further behind gets packs of entries; 0: plain appends only
    // Milliseconds a snapshot send may stall, and a silent follower keeps the leader's log; 0:
    // the client request time-out.
    int snapshot_timeout_ms = 0;
    // The log in the shared log engine's encrypted file under DIR/raft-log (key from the
    // environment variable RAFT_KV_LOG_KEY) instead of the plain file log.
    bool engine_log = false;
    // "segmented" or "duckdb": the log in a single-group store under DIR (the DuckDB file
    // encrypted with RAFT_KV_LOG_KEY), the state beside it as before.
    std::string single_log;
    // Raft RPCs over Murre's HTTP/2 mutual TLS, served on each node's port + 1000, node i
    // holding certificate r<i> from `certs`; client commands stay on the TCP port.
    bool murre_transport = false;
    // The same through the multi-group transport, heartbeats batched.
    bool murre_multi = false;
    std::filesystem::path certs;
};

// Runs until the process is killed; returns an exit status when it cannot start.
int run_node(const NodeOptions& options);

}  // namespace murre::kv
