/*
 * Defines the flat status row and the two ways to obtain rows: a one-shot conversion of statuses
 * already in hand, and a pager that walks a registry's groups. The row's fields, the column names
 * and the column types describe the same columns by position, so the three must change together.
 * Fields start at neutral defaults, which is what a reader sees when the object behind a live
 * column is absent.
 */
#pragma once
// The rows of "murre_multiraft_runtime_status": one per group, its status completed with live
// readings of the group's log engine, consensus adapter, apply target and admission controller.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/runtime/status_columns.hpp"

namespace duckdb {

// One field per column, in column order.
struct MurreMultiRaftRuntimeStatusRow {
    std::string raft_group_id;
    std::string state;
    std::uint64_t configured_max_batch_size = 0;
    std::uint64_t configured_max_batch_bytes = 0;
    std::uint64_t configured_max_pending_proposals = 0;
    std::uint64_t configured_max_completed_request_results = 0;
    std::uint64_t configured_coalescing_window_us = 0;
    std::uint64_t configured_max_inflight_batches = 0;
    std::uint64_t pending_count = 0;
    std::uint64_t pending_bytes = 0;
    std::uint64_t pending_oldest_age_micros = 0;
    std::uint64_t inflight_batch_count = 0;
    std::uint64_t applied_index = 0;
    // This and the next three are filled from the log engine, unlike applied_index, so they are
    // also 0 when no engine is attached.
    std::uint64_t durable_index = 0;
    std::uint64_t last_log_index = 0;
    // Last log index minus applied index, floored at 0.
    std::uint64_t applied_lag = 0;
    std::uint64_t undurable_log_entries = 0;
    std::uint64_t applied_request_count = 0;
    std::uint64_t committed_batch_count = 0;
    std::uint64_t log_append_count = 0;
    std::uint64_t apply_count = 0;
    std::uint64_t duplicate_request_count = 0;
    std::uint64_t completed_request_result_count = 0;
    // Sum of the stopped, invalid command, append failure, admission and hard admission rejects.
    // It overlaps the two admission reject columns below, so adding them to it counts rejects
    // twice.
    std::uint64_t reject_count = 0;
    std::uint64_t admission_accept_count = 0;
    std::uint64_t admission_queue_count = 0;
    // Includes the hard rejects, which the next column also shows alone.
    std::uint64_t admission_reject_count = 0;
    std::uint64_t admission_hard_reject_count = 0;
    bool admission_enforce = false;
    // Empty when the group has no admission controller or its status could not be read.
    std::string governor_level;
    std::uint64_t governor_utilization_pct = 0;
    std::uint64_t governor_inflight_total = 0;
    std::uint64_t last_batch_size = 0;
    std::uint64_t max_batch_size_observed = 0;
    std::uint64_t max_proposal_latency_micros = 0;
    // Total latency divided by committed batches, or by applies when there are none.
    std::uint64_t avg_proposal_latency_micros = 0;
    std::uint64_t apply_lock_wait_count = 0;
    std::uint64_t apply_lock_wait_total_micros = 0;
    std::uint64_t apply_lock_wait_max_micros = 0;
    std::uint64_t apply_lock_wait_avg_micros = 0;
    // The numeric value of the status's enum, so renumbering its enumerators changes what this
    // column shows.
    std::uint8_t quiesce_state = 0;
    std::uint64_t configured_max_applied_request_ids = 0;
    bool is_leader = false;
    // Signed, unlike local_raft_id, and -1 until the status's value is copied in.
    std::int64_t leader_raft_id = -1;
    std::string local_node_id;
    std::uint64_t local_raft_id = 0;
    // Read from the consensus adapter together with applied_history_size; if either reading fails,
    // both are 0.
    std::uint64_t last_snapshot_index = 0;
    std::uint64_t log_start_index = 0;
    std::uint64_t applied_history_size = 0;
    bool log_quarantined = false;
    std::string log_quarantine_reason;
    std::uint64_t commit_index = 0;
    std::uint64_t data_applied_index = 0;
    std::uint64_t current_term = 0;
    std::uint64_t leader_bootstrap_index = 0;
    std::uint64_t last_log_term = 0;
    std::uint64_t min_peer_match_index = 0;
    std::uint64_t max_peer_match_index = 0;
    std::uint64_t max_peer_response_age_micros = 0;
    // Comes from the apply target, like the lock wait columns further up; position follows the
    // column order and not the source of the value.
    std::uint64_t apply_transaction_commit_count = 0;
    std::uint64_t apply_transaction_rollback_count = 0;
    std::uint64_t snapshot_exports_active = 0;
    std::uint64_t snapshot_exports_queued = 0;
    std::uint64_t snapshot_exports_peak_active = 0;
    std::uint64_t snapshot_exports_peak_queued = 0;
    std::uint64_t snapshot_exports_submitted = 0;
    std::uint64_t snapshot_exports_rejected = 0;
    bool resident = false;
    bool hibernated = false;
    std::uint64_t hibernation_count = 0;
    std::uint64_t reactivation_count = 0;
    std::uint64_t last_activity_tick = 0;
    std::uint64_t follower_read_lease_grants_received = 0;
    std::uint64_t follower_read_lease_local_serves = 0;
    std::uint64_t follower_read_lease_fallbacks = 0;
    std::string follower_read_lease_last_refusal;
    std::uint64_t follower_read_lease_grants_issued = 0;
    std::uint64_t follower_read_lease_write_fence_wait_count = 0;
    std::uint64_t follower_read_lease_write_fence_wait_micros = 0;
    std::uint64_t follower_read_lease_leader_term_grace_count = 0;
    std::uint64_t follower_read_lease_grant_attempt_count = 0;
    std::uint64_t follower_read_lease_proof_build_count = 0;
    std::uint64_t follower_read_lease_active_demand_targets = 0;
    std::uint64_t follower_read_lease_write_fence_slow_path_count = 0;
    std::uint64_t follower_read_lease_proof_cache_hit_count = 0;
    // The catalog columns are also filled from the apply target, and stay empty, false or 0
    // without one.
    std::string physical_catalog_alias;
    std::string physical_catalog_path;
    bool physical_catalog_open = false;
    bool physical_catalog_attached = false;
    bool physical_catalog_detach_pending = false;
    std::uint64_t physical_catalog_active_readers = 0;
    std::uint64_t physical_catalog_attach_count = 0;
    std::uint64_t physical_catalog_detach_count = 0;
    std::uint64_t physical_catalog_detach_failures = 0;
    // Filled from the same lease issuer data as the grant and write fence columns above, though
    // placed apart from them.
    std::uint64_t follower_read_lease_revocations_requested = 0;
    std::uint64_t follower_read_lease_revocations_acknowledged = 0;
    std::uint64_t follower_read_lease_revocation_expiry_fallbacks = 0;
    std::uint64_t follower_read_lease_pending_revocations = 0;
    std::uint64_t follower_read_lease_holder_count = 0;
    std::uint64_t async_worker_failure_count = 0;
};

// Column names and SQL types, in column order.
const std::array<const char*, MURRE_MULTIRAFT_RUNTIME_STATUS_COLUMNS>& MurreMultiRaftRuntimeStatusColumnNames();
const std::array<const char*, MURRE_MULTIRAFT_RUNTIME_STATUS_COLUMNS>& MurreMultiRaftRuntimeStatusColumnTypes();

// A live reading that fails leaves its columns 0; a row is always produced.
std::vector<MurreMultiRaftRuntimeStatusRow> MurreBuildMultiRaftRuntimeStatusRows(
    const std::vector<MurreMultiRaftGroupStatus>& statuses);

// A forward declaration is enough for the reference below and keeps the registry header out of
// this one.
class MurreMultiRaftRuntimeRegistry;

// The rows of a registry's groups as they are when it is made, built a page at a time: Next
// appends the next `max` groups' rows to `out`, reading each status then, and none once all are
// given. A group gone since it was made is left out; no lock is held between pages.
class MurreMultiRaftRuntimeStatusPages {
   public:
    explicit MurreMultiRaftRuntimeStatusPages(MurreMultiRaftRuntimeRegistry& registry);
    void Next(size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out);
    // The number of groups held at construction. It counts groups that have since gone and does
    // not shrink as pages are taken, so it is an upper limit on the rows and not an exact count.
    size_t Size() const { return groups_.size(); }

   private:
    // Weak pointers, so a slow reader does not keep a removed group alive between pages.
    std::vector<std::weak_ptr<MurreMultiRaftGroupRuntime>> groups_;
    // Position of the first group not yet visited. It only moves forward, so an object gives its
    // rows once, and nothing here guards it against concurrent calls to Next.
    size_t next_ = 0;
};

}  // namespace duckdb
