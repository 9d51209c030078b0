#pragma once
// The parameters a replication group runs with: elections 200-400 ms, heartbeats every
// 50 ms, 50 ms back-off, 100 entries per append and 8 appends in flight per follower, learners fresh within 200
// entries, results timing out after 3 s, the temporary zero-priority leader allowed, urgent commits woken at once, both
// locks, and asynchronous results. Every feature this core does not have stays off.
#include "extensions/murre/raft/types/raft_params.hpp"

namespace nuraft {

inline raft_params standard_raft_params() {
    raft_params p;
    p.election_timeout_lower_bound_ms = 200;
    p.election_timeout_upper_bound_ms = 400;
    p.heartbeat_interval_ms = 50;
    p.rpc_failure_backoff_ms = 50;
    p.max_append_size = 100;
    p.max_appends_in_flight = 8;
    p.fresh_log_gap = 200;
    p.client_req_timeout_ms = 3000;
    p.allow_temporary_zero_priority_leader = true;
    p.use_bg_thread_for_urgent_commit = true;
    p.locking_method = raft_params::dual_mutex;
    p.return_method = raft_params::async_handler;
    return p;
}

}  // namespace nuraft
