/*
 * Connects the cluster server's hook points to the Raft runtime activation, the catalog leases and
 * the snapshot upload schedule. One install function registers the callbacks, and the helpers
 * above it do the work once a callback runs. A forwarded proposal passes checks for an activation,
 * for leadership and for a decoded entry before it is submitted, and its result is flattened into
 * the wire answer. Proposals, status rows and the serve callbacks all work on the process-wide
 * current activation. A separate mutex-guarded record remembers which database an activation was
 * made for, so that releasing one database does not stop an activation that belongs to another.
 */
#include "extensions/murre/cluster/service/node_services.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/entry_submission.hpp"
#include "extensions/murre/cluster/serve_activation.hpp"
#include "extensions/murre/cluster/service/cluster_runtime.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/cluster/service/start_guard_readers.hpp"
#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/dr_tasks.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {
namespace {

// The follower waits at most its routing cap for the answer; the leader's own wait is bounded
// by the same.
constexpr std::uint64_t kForwardedProposalTimeoutMs = MURRE_ROUTING_FORWARD_CAP_MS;

// The activation murre_multiraft_serve_activate made last, and the database it applies into.
std::mutex g_hand_activation_lock;
// The database pointer serves as an identity and is compared, not dereferenced. The weak pointer
// keeps this record from extending the activation's life, so it may already have expired when it
// is read. Both halves change together under the lock above.
std::pair<DatabaseInstance*, std::weak_ptr<MurreMultiGroupRuntimeActivation>> g_hand_activation;

// Refusals made here and results from the runtime both pass through this, so the follower gets one
// shape for either. The code crosses as a single byte, so its enum values have to stay within 0 to
// 255.
MurreForwardedMultiRaftResult Answer(const MurreMultiRaftProposalResult& result) {
    MurreForwardedMultiRaftResult out;
    out.code = static_cast<std::uint8_t>(result.code);
    out.raft_group_id = result.raft_group_id;
    out.request_id = result.request_id;
    out.pending_index = result.pending_index;
    out.applied_index = result.applied_index;
    out.reason = result.reason;
    return out;
}

// A forwarded proposal is proposed here only while this node leads its group; otherwise the
// follower gets a not_leader refusal and resolves the leader again, so a proposal never travels
// on from node to node.
MurreForwardedMultiRaftResult SubmitForwardedProposal(const MurreForwardedMultiRaftSubmission& input) {
    // The local shared pointer keeps this activation alive through the whole submission, even if
    // another thread replaces or clears the current one meanwhile.
    auto activation = MurreCurrentMultiGroupRuntimeActivation();
    if (!activation) {
        return Answer(MurreSubmissionRefusal(MurreMultiRaftProposalCode::group_stopped, input.raft_group_id,
                                             input.request_id, "raft_not_started"));
    }
    // Leadership is tested before the entry, so a node that does not lead answers with the leader
    // detail even when the entry is absent.
    if (!activation->IsLeaderForGroup(input.raft_group_id)) {
        const auto leader = MurreLeaderIdDetail(activation->LeaderIdForGroup(input.raft_group_id));
        return Answer(MurreSubmissionRefusal(MurreMultiRaftProposalCode::admission_rejected, input.raft_group_id,
                                             input.request_id, MurreMakeNotLeaderError(leader, input.raft_group_id)));
    }
    // This test has to precede the submission, which dereferences the entry.
    if (!input.entry) {
        return Answer(MurreSubmissionRefusal(MurreMultiRaftProposalCode::invalid_command, input.raft_group_id,
                                             input.request_id, "forwarded proposal carries no decoded entry"));
    }
    return Answer(activation->SubmitDecodedReplicatedEntryToGroup(input.raft_group_id, input.payload, *input.entry,
                                                                  kForwardedProposalTimeoutMs));
}

// The lease's physical catalog; a lease without one (a node that keeps no physical catalogs)
// leaves the connection on the database itself.
std::shared_ptr<MurrePhysicalCatalogReadLease> Physical(const MurreClusterCatalogLease& lease) {
    // A null handle and a handle that holds no registry lease both come out as null, so callers
    // need a single test.
    return lease ? lease->PhysicalLease() : nullptr;
}

// The status rows of the current activation, in the order the server lists them.
bool AppendActivationRows(std::vector<std::pair<std::string, std::string>>& rows) {
    auto activation = MurreCurrentMultiGroupRuntimeActivation();
    // Returning before any row is added leaves the caller's list untouched, and false tells it
    // that there was no activation to report.
    if (!activation) return false;
    auto add = [&](const char* key, std::string value) { rows.emplace_back(key, std::move(value)); };
    auto num = [&](const char* key, std::uint64_t value) { add(key, std::to_string(value)); };
    // Each metrics group is fetched by its own call, so rows from different groups can describe
    // slightly different moments.
    const auto scheduler = activation->SchedulerMetrics();
    add("murre_runtime_scheduler_cpu_clock_available", scheduler.cpu_clock_available ? "true" : "false");
    num("murre_runtime_scheduler_ticks", scheduler.ticks);
    num("murre_runtime_scheduler_total_cpu_micros", scheduler.total_cpu_micros);
    num("murre_runtime_scheduler_max_cpu_micros", scheduler.max_cpu_micros);
    const auto reconcile = activation->DurableRuntimeReconcileMetrics();
    num("raft_dynamic_reconcile_revision", reconcile.revision);
    num("raft_dynamic_reconcile_passes", reconcile.passes);
    num("raft_dynamic_reconcile_attempts", reconcile.attempts);
    num("raft_dynamic_reconcile_failures", reconcile.failures);
    num("raft_dynamic_reconcile_successes", reconcile.successes);
    num("raft_dynamic_reconcile_pending", reconcile.pending);
    add("raft_dynamic_reconcile_last_group", reconcile.last_group);
    add("raft_dynamic_reconcile_last_error", reconcile.last_error);
    const auto lifecycle = activation->CatalogGroupLifecycleMetrics();
    num("raft_catalog_group_lifecycle_attempts", lifecycle.attempts);
    num("raft_catalog_group_lifecycle_joined", lifecycle.joined);
    num("raft_catalog_group_lifecycle_superseded", lifecycle.superseded);
    num("raft_catalog_group_lifecycle_in_flight", lifecycle.in_flight);
    num("raft_catalog_group_lifecycle_active_workers", lifecycle.active_workers);
    num("raft_catalog_group_lifecycle_worker_limit", lifecycle.worker_limit);
    num("raft_catalog_group_lifecycle_queued", lifecycle.queued);
    num("raft_catalog_group_lifecycle_capacity", lifecycle.queue_capacity);
    num("raft_catalog_group_lifecycle_capacity_rejections", lifecycle.capacity_refusals);
    num("raft_catalog_group_lifecycle_residency_point_reads", lifecycle.residency_point_reads);
    const auto leader = activation->PreferredLeaderConvergenceMetrics();
    num("raft_preferred_leader_tracked", leader.groups_tracked);
    num("raft_preferred_leader_checks", leader.checks);
    num("raft_preferred_leader_attempts", leader.attempts);
    num("raft_preferred_leader_accepted", leader.accepted);
    num("raft_preferred_leader_refused", leader.refused);
    num("raft_preferred_leader_fence_changed", leader.fence_changed);
    num("raft_preferred_leader_target_unavailable", leader.target_unavailable);
    num("raft_preferred_leader_converged", leader.converged);
    num("raft_preferred_leader_held", leader.held);
    num("raft_preferred_leader_rate_limited", leader.rate_limited);
    return true;
}

}  // namespace

void MurreInstallClusterNodeServices() {
    MurreInstallSharedRuntimeClusterRaftService();
    MurreInstallActivationClusterRuntime();
    MurreInstallClusterStartGuardReaders();
    MurreSetRaftResponderStampSource(&MurreFollowerReadLeaseResponderStamp);
    MurreSetRevocationAckDropSource(&MurreFollowerReadLeaseRevocationAckDropForTesting);
    MurreSetActivationStatusRows(AppendActivationRows);
    MurreClusterWriteSeams seams;
    seams.submit_forwarded_proposal = SubmitForwardedProposal;
    // Without a physical lease the connection is left as it is.
    seams.bind_internal_connection = [](const MurreClusterCatalogLease& lease, Connection& connection) {
        if (auto physical = Physical(lease)) physical->BindInternalConnection(connection);
    };
    // With no physical lease there is nothing to rebind, which counts as success; otherwise the
    // result is the lease's own.
    seams.bind_connection_to_default = [](const MurreClusterCatalogLease& lease, Connection& connection) {
        auto physical = Physical(lease);
        return physical ? physical->BindConnectionToDefault(connection) : true;
    };
    // The first argument is ignored; the response depends on the payload type, payload, outcome
    // and detail.
    seams.format_apply_response = [](const std::string&, std::uint32_t payload_type, const std::string& payload,
                                     const std::string& outcome, const std::string& detail) {
        return MurreFormatTypedMutationApplyResponse(payload_type, payload, outcome, detail);
    };
    MurreInstallClusterWriteSeams(seams);
    MurreServeActivation serve;
    serve.activate = [](DatabaseInstance& db, FileSystem& fs, const MurreMultiGroupRuntimeParams& params) {
        auto activation = MurreMultiGroupRuntimeActivation::Activate(db, fs, params);
        // A failed activation returns before the record or the current activation is touched, so
        // whatever was serving stays in place.
        if (!activation) return false;
        {
            // The record is filled before the move below, which would leave nothing to copy. The
            // inner scope ends the lock before the setter is called.
            std::lock_guard guard(g_hand_activation_lock);
            g_hand_activation = {&db, activation};
        }
        MurreSetCurrentMultiGroupRuntimeActivation(std::move(activation));
        return true;
    };
    // The record above is left alone. A later release then finds an expired pointer or one that no
    // longer matches the current activation, and clears nothing.
    serve.deactivate = [] { MurreSetCurrentMultiGroupRuntimeActivation(nullptr); };
    serve.release_for_database = [](DatabaseInstance& db) {
        // Declared outside the locked scope so that, if this turns out to be the last reference,
        // the activation is destroyed after the mutex is released.
        std::shared_ptr<MurreMultiGroupRuntimeActivation> made;
        {
            std::lock_guard guard(g_hand_activation_lock);
            // If database A was activated and then B, the record names B: releasing A returns
            // here, and B keeps serving.
            if (g_hand_activation.first != &db) return;
            made = g_hand_activation.second.lock();
            g_hand_activation = {};
        }
        // The current activation is cleared only if it is still the recorded one; one installed
        // since then stays.
        if (made && MurreCurrentMultiGroupRuntimeActivation() == made)
            MurreSetCurrentMultiGroupRuntimeActivation(nullptr);
    };
    MurreSetServeActivation(std::move(serve));

    // The server-owned snapshot DR schedule: an export-and-upload schedule over the base group's
    // catalog, multiplexed over every group the node keeps.
    MurreSnapshotDRSchedule dr;
    dr.schedule = [](DatabaseInstance& db, MurreSnapshotDRScheduleRequest r) {
        auto physical = [](const MurreClusterCatalogLease& lease) { return lease ? lease->PhysicalLease() : nullptr; };
        MurreSnapshotDRLeaseProvider leases;
        // Without a provider in the request, the schedule receives an empty function, not one that
        // would call an empty provider.
        if (r.lease_provider) {
            // The provider and the helper are captured by copy because the request is a by-value
            // parameter that ends with this call, while the schedule may call the function later.
            leases = [provider = r.lease_provider, physical](const std::string& group) {
                return physical(provider(group));
            };
        }
        return MurreScheduleDuckDBSnapshotObjectExportUpload(
            db, r.work_dir, r.object_prefix, r.base_group_id, r.catalog_id, r.tenant_id, r.log_encryption_key,
            r.upload_interval_ms, r.retention_count, physical(r.lease), r.group_provider, leases);
    };
    dr.stop = MurreStopDuckDBSnapshotObjectUploadSchedule;
    dr.stop_all_for_database = [](DatabaseInstance& db, std::uint64_t timeout_ms) {
        MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(db, timeout_ms);
    };
    dr.reap_for_database = [](DatabaseInstance& db, std::uint64_t timeout_ms) {
        MurreReapDuckDBSnapshotObjectUploadsForDatabase(db, timeout_ms);
    };
    MurreSetSnapshotDRSchedule(std::move(dr));
}

}  // namespace duckdb
