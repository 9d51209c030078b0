/*
 * Flattens group statuses into table rows. BuildRow copies the plain fields, derives a few totals
 * and averages, then questions up to four live objects that the status carries. Each live reading
 * has its own try block, so one that fails costs only its own columns. Rows are built either from
 * statuses already taken or through the pages class, which asks a group for its status only when
 * its turn comes.
 */
#include "extensions/murre/runtime/status_rows.hpp"

#include "extensions/murre/runtime/registry.hpp"

namespace duckdb {
namespace {

// Adds without wrapping: the test runs before the addition and pins the total at UINT64_MAX. With
// a total of UINT64_MAX - 1 and v = 3, the total exceeds UINT64_MAX - 3, so the result is
// UINT64_MAX and stays there for the remaining values.
std::uint64_t Sum(std::initializer_list<std::uint64_t> values) {
    std::uint64_t total = 0;
    for (std::uint64_t v : values) total = total > UINT64_MAX - v ? UINT64_MAX : total + v;
    return total;
}

MurreMultiRaftRuntimeStatusRow BuildRow(const MurreMultiRaftGroupStatus& s) {
    MurreMultiRaftRuntimeStatusRow r;
    r.raft_group_id = s.raft_group_id;
    // Any state other than running is shown as "stopped".
    r.state = s.state == MurreMultiRaftGroupState::running ? "running" : "stopped";
    r.configured_max_batch_size = s.configured_max_batch_size;
    r.configured_max_batch_bytes = s.configured_max_batch_bytes;
    r.configured_max_pending_proposals = s.configured_max_pending_proposals;
    r.configured_max_completed_request_results = s.configured_max_completed_request_results;
    r.configured_coalescing_window_us = s.configured_coalescing_window_us;
    r.configured_max_inflight_batches = s.configured_max_inflight_batches;
    r.pending_count = s.pending_count;
    r.pending_bytes = s.pending_bytes;
    r.pending_oldest_age_micros = s.pending_oldest_age_micros;
    r.inflight_batch_count = s.inflight_batch_count;
    r.applied_index = s.applied_index;
    r.applied_request_count = s.applied_request_count;
    r.committed_batch_count = s.committed_batch_count;
    r.log_append_count = s.log_append_count;
    r.apply_count = s.apply_count;
    r.duplicate_request_count = s.duplicate_request_count;
    r.completed_request_result_count = s.completed_request_result_count;
    // Adds the two admission counters from the status, not the row's admission_reject_count, which
    // already holds both and would count the hard ones twice. With 1 stopped, 2 invalid, 0 append
    // failures, 3 admission and 4 hard rejects, this gives 10 and admission_reject_count gives 7.
    r.reject_count = Sum({s.stopped_reject_count, s.invalid_command_reject_count, s.append_failure_count,
                          s.admission_reject_count, s.admission_hard_reject_count});
    r.admission_accept_count = s.admission_accept_count;
    r.admission_queue_count = s.admission_queue_count;
    r.admission_reject_count = Sum({s.admission_reject_count, s.admission_hard_reject_count});
    r.admission_hard_reject_count = s.admission_hard_reject_count;
    r.last_batch_size = s.last_batch_size;
    r.max_batch_size_observed = s.max_batch_size_observed;
    r.max_proposal_latency_micros = s.max_proposal_latency_micros;
    // The average is per committed batch, or per apply when no batch is counted, and 0 when both
    // are 0. The division drops the remainder: 1000 micros over 3 batches gives 333.
    const std::uint64_t divisor = s.committed_batch_count ? s.committed_batch_count : s.apply_count;
    r.avg_proposal_latency_micros = divisor ? s.proposal_latency_total_micros / divisor : 0;
    r.quiesce_state = static_cast<std::uint8_t>(s.quiesce_state);
    r.configured_max_applied_request_ids = s.configured_max_applied_request_ids;
    r.is_leader = s.is_leader;
    r.leader_raft_id = s.leader_raft_id;
    r.local_node_id = s.local_node_id;
    r.local_raft_id = s.local_raft_id;
    r.log_quarantined = s.quarantine.quarantined;
    r.log_quarantine_reason = s.quarantine.reason;
    r.commit_index = s.commit_index;
    r.data_applied_index = s.data_applied_index;
    r.current_term = s.current_term;
    r.leader_bootstrap_index = s.leader_bootstrap_index;
    r.last_log_term = s.last_log_term;
    r.min_peer_match_index = s.min_peer_match_index;
    r.max_peer_match_index = s.max_peer_match_index;
    r.max_peer_response_age_micros = s.max_peer_response_age_micros;
    r.snapshot_exports_active = s.snapshot_exports_active;
    r.snapshot_exports_queued = s.snapshot_exports_queued;
    r.snapshot_exports_peak_active = s.snapshot_exports_peak_active;
    r.snapshot_exports_peak_queued = s.snapshot_exports_peak_queued;
    r.snapshot_exports_submitted = s.snapshot_exports_submitted;
    r.snapshot_exports_rejected = s.snapshot_exports_rejected;
    r.resident = s.resident;
    r.hibernated = s.hibernated;
    r.hibernation_count = s.hibernation_count;
    r.reactivation_count = s.reactivation_count;
    r.last_activity_tick = s.last_activity_tick;
    r.follower_read_lease_grants_received = s.follower_read_lease_grants_received;
    r.follower_read_lease_local_serves = s.follower_read_lease_local_serves;
    r.follower_read_lease_fallbacks = s.follower_read_lease_fallbacks;
    r.follower_read_lease_last_refusal = s.follower_read_lease_last_refusal;
    const auto& i = s.lease_issuer;
    r.follower_read_lease_grants_issued = i.grants_issued;
    r.follower_read_lease_write_fence_wait_count = i.write_fence_wait_count;
    r.follower_read_lease_write_fence_wait_micros = i.write_fence_wait_micros;
    r.follower_read_lease_leader_term_grace_count = i.leader_term_grace_count;
    r.follower_read_lease_grant_attempt_count = i.grant_attempt_count;
    r.follower_read_lease_proof_build_count = i.proof_build_count;
    r.follower_read_lease_active_demand_targets = i.active_demand_targets;
    r.follower_read_lease_write_fence_slow_path_count = i.write_fence_slow_path_count;
    r.follower_read_lease_proof_cache_hit_count = i.proof_cache_hit_count;
    r.follower_read_lease_revocations_requested = i.revocations_requested;
    r.follower_read_lease_revocations_acknowledged = i.revocations_acknowledged;
    r.follower_read_lease_revocation_expiry_fallbacks = i.revocation_expiry_fallbacks;
    r.follower_read_lease_pending_revocations = i.pending_revocations;
    r.follower_read_lease_holder_count = i.holder_count;
    r.async_worker_failure_count = s.async_worker_failure_count;

    // The metrics are taken in one call into a local before any column is set. If that call
    // throws, these columns keep their defaults: 0, false or an empty string.
    if (s.apply_target) {
        try {
            const auto m = s.apply_target->PhysicalMetrics();
            r.apply_lock_wait_count = m.lock_wait_count;
            r.apply_lock_wait_total_micros = m.lock_wait_total_micros;
            r.apply_lock_wait_max_micros = m.lock_wait_max_micros;
            // The zero test avoids a division by zero before the first recorded wait.
            r.apply_lock_wait_avg_micros = m.lock_wait_count ? m.lock_wait_total_micros / m.lock_wait_count : 0;
            r.apply_transaction_commit_count = m.transaction_commit_count;
            r.apply_transaction_rollback_count = m.transaction_rollback_count;
            r.physical_catalog_alias = m.alias;
            r.physical_catalog_path = m.path;
            r.physical_catalog_open = m.open;
            r.physical_catalog_attached = m.attached;
            r.physical_catalog_detach_pending = m.detach_pending;
            r.physical_catalog_active_readers = m.active_readers;
            r.physical_catalog_attach_count = m.attach_count;
            r.physical_catalog_detach_count = m.detach_count;
            r.physical_catalog_detach_failures = m.detach_failures;
        } catch (...) {
        }
    }
    if (s.admission_controller) {
        try {
            const auto c = s.admission_controller->Status();
            r.admission_enforce = c.enforce;
            r.governor_level = c.governor_level;
            r.governor_utilization_pct = c.governor_utilization_pct;
            r.governor_inflight_total = c.governor_inflight_total;
        } catch (...) {
        }
    }
    // Needs both the attached flag and the pointer; otherwise the log columns stay 0.
    if (s.log_engine_attached && s.log_engine) {
        try {
            // Three separate calls, so the log can move between them, and applied_index is older
            // still because it comes from the status. The differences below are therefore floored
            // at 0, as an unsigned subtraction would otherwise wrap to a huge number.
            const std::uint64_t next = s.log_engine->NextSlot(s.raft_group_id);
            const std::uint64_t durable = s.log_engine->DurableIndex(s.raft_group_id);
            const std::uint64_t start = s.log_engine->StartIndex(s.raft_group_id);
            r.durable_index = durable;
            // The next slot is one past the last entry. With next = 11, applied 7 and durable 8,
            // the last index is 10, the lag 3 and the undurable count 2. A next of 0 is kept at 0
            // instead of wrapping.
            r.last_log_index = next == 0 ? 0 : next - 1;
            r.applied_lag = r.last_log_index > r.applied_index ? r.last_log_index - r.applied_index : 0;
            r.undurable_log_entries = r.last_log_index > durable ? r.last_log_index - durable : 0;
            r.log_start_index = start;
        } catch (...) {
            r.durable_index = r.last_log_index = r.applied_lag = r.undurable_log_entries = r.log_start_index = 0;
        }
    }
    if (s.consensus) {
        try {
            r.last_snapshot_index = s.consensus->LastSnapshotIndex();
            r.applied_history_size = s.consensus->AppliedHistorySize();
        } catch (...) {
            // The first reading may already be stored when the second one throws, so both are
            // cleared and a half-read pair is never shown.
            r.last_snapshot_index = r.applied_history_size = 0;
        }
    }
    return r;
}

}  // namespace

// Names and types are separate arrays of equal length, matched by position, so a new column must
// go in at the same place in both and in the row struct.
const std::array<const char*, MURRE_MULTIRAFT_RUNTIME_STATUS_COLUMNS>& MurreMultiRaftRuntimeStatusColumnNames() {
    return kMurreMultiRaftRuntimeStatusColumnNames;
}

const std::array<const char*, MURRE_MULTIRAFT_RUNTIME_STATUS_COLUMNS>& MurreMultiRaftRuntimeStatusColumnTypes() {
    return kMurreMultiRaftRuntimeStatusColumnTypes;
}

// Keeps the order of the input, one row per status. The live columns are read during this call, so
// they can be newer than the status beside them.
std::vector<MurreMultiRaftRuntimeStatusRow> MurreBuildMultiRaftRuntimeStatusRows(
    const std::vector<MurreMultiRaftGroupStatus>& statuses) {
    std::vector<MurreMultiRaftRuntimeStatusRow> rows;
    rows.reserve(statuses.size());
    for (const auto& s : statuses) rows.push_back(BuildRow(s));
    return rows;
}

// The registry is used only during construction and no reference to it is kept.
MurreMultiRaftRuntimeStatusPages::MurreMultiRaftRuntimeStatusPages(MurreMultiRaftRuntimeRegistry& registry)
    : groups_(registry.GroupsHeldWeakly()) {}

// A group that is gone uses up a position but does not count towards `max`. With 5 groups, the
// second one gone and max = 2, the page holds the first and third groups and next_ ends at 3. With
// `max` above 0, a call that appends nothing means the end was reached.
void MurreMultiRaftRuntimeStatusPages::Next(size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out) {
    for (size_t added = 0; added < max && next_ < groups_.size(); ++next_) {
        // The strong pointer keeps the group alive while its status is read and its row built, and
        // is released before the next group.
        auto group = groups_[next_].lock();
        if (!group) continue;
        out.push_back(BuildRow(group->Status()));
        ++added;
    }
}

}  // namespace duckdb
