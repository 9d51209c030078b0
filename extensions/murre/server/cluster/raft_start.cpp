/*
 * Starts and stops the node's Raft service and the snapshot schedule configured for it, with
 * switches that let tests inject failures, trace the teardown or pause a read. The schedule is
 * reached through a table of functions that may be unset. Its id is kept under schedule_lock: a
 * nonempty id means the schedule still has to be stopped, and teardown repeats the stop until the
 * id is cleared. Since the schedule calls back into the node for groups and leases, it has to end
 * before the Raft service is shut down.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "duckdb/common/string_util.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"

namespace duckdb {
namespace {

// How many of the coming schedule starts are to fail; each failed start uses up one.
std::atomic<uint64_t> dr_start_failures{0};
std::atomic<bool> teardown_trace_armed{false};
std::atomic<uint64_t> read_post_snapshot_hold_ms{0};
std::atomic<bool> read_post_snapshot_hold_active{false};
// Changes with each setting of the hold, which is how a paused read learns that it should go on.
std::atomic<uint64_t> read_post_snapshot_hold_generation{0};

constexpr uint64_t kScheduleStopMs = 30000;
constexpr uint64_t kDatabaseUploadStopMs = 5000;

// One filled field is enough, so a partly filled configuration reaches the scheduler instead of
// being passed over.
bool HasDRParameters(const MurreClusterOptions& o) {
    return !o.snapshot_object_prefix.empty() || !o.snapshot_work_dir.empty() || !o.snapshot_catalog_id.empty() ||
           !o.snapshot_tenant_id.empty() || o.snapshot_upload_interval_ms != 0 || o.snapshot_retention_count != 0;
}

}  // namespace

uint64_t MurreSetSnapshotDRScheduleStartFailuresForTesting(uint64_t count) {
    return dr_start_failures.exchange(count);
}

// The flag stays set from the first call on, so a later call gets "already_armed".
std::string MurreArmSnapshotDRTeardownTraceForTesting() {
    return teardown_trace_armed.exchange(true) ? "already_armed" : "armed";
}

void MurreSnapshotDRTeardownTrace(const char* event) {
    if (!teardown_trace_armed.load()) return;
    // One write per line, so lines of concurrent threads never mix.
    auto line = StringUtil::Format("MURRE_SNAPSHOT_DR_TEARDOWN_TRACE %s\n", event);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

uint64_t MurreSetReadPostSnapshotHoldForTesting(uint64_t ms) {
    // Setting it again, to 0 too, ends a read's pause.
    read_post_snapshot_hold_generation.fetch_add(1, std::memory_order_acq_rel);
    // Caps the pause at one second, so 5000 is stored as 1000, and returns the previous value. The
    // generation is raised before this store: the other way round, a read could take the new hold
    // with the old generation and be released at once.
    return read_post_snapshot_hold_ms.exchange(std::min<uint64_t>(ms, 1000));
}

bool MurreReadPostSnapshotHoldActiveForTesting() {
    return read_post_snapshot_hold_active.load(std::memory_order_acquire);
}

// The exchange with 0 makes the hold good for one read: the first to arrive takes it, and others
// pass without a pause.
void MurreTakeReadPostSnapshotHold() {
    auto hold = read_post_snapshot_hold_ms.exchange(0);
    if (hold == 0) return;
    const auto generation = read_post_snapshot_hold_generation.load(std::memory_order_acquire);
    // Lets a test wait until the read has really reached its pause.
    read_post_snapshot_hold_active.store(true, std::memory_order_release);
    runtime_test_hooks::PauseHold(
        hold, [&] { return read_post_snapshot_hold_generation.load(std::memory_order_acquire) != generation; });
    read_post_snapshot_hold_active.store(false, std::memory_order_release);
}

void MurreClusterNode::StartRaft() {
    if (raft_service) raft_service->Start();
}

// Does nothing if the cluster is off, no snapshot parameter is set or a schedule id is already
// stored.
void MurreClusterNode::StartConfiguredSnapshotDRSchedule() {
    if (!cluster_options.enabled || !HasDRParameters(cluster_options)) return;
    auto pending = dr_start_failures.load();
    while (pending != 0) {
        // A failed exchange reloads pending, so the loop ends with a throw or at zero. After a
        // count of 2, two starts throw and the third goes ahead.
        if (dr_start_failures.compare_exchange_weak(pending, pending - 1)) {
            throw IOException("injected snapshot DR schedule startup failure after Raft activation");
        }
    }
    {
        std::lock_guard guard(schedule_lock);
        if (!configured_snapshot_dr_schedule_id.empty()) return;
    }
    auto db = database.lock();
    if (!db) throw IOException("Database was closed");
    auto& dr = MurreCurrentSnapshotDRSchedule();
    if (!dr.schedule) throw IOException("murre_cluster_serve: snapshot DR scheduling is not available in this build");
    MurreSnapshotDRScheduleRequest request;
    request.work_dir = cluster_options.snapshot_work_dir;
    request.object_prefix = cluster_options.snapshot_object_prefix;
    request.base_group_id = raft_service ? raft_service->ClusterGroupId() : std::string();
    request.catalog_id = cluster_options.snapshot_catalog_id;
    request.tenant_id = cluster_options.snapshot_tenant_id;
    request.log_encryption_key = cluster_options.raft_log_encryption_key;
    request.upload_interval_ms = cluster_options.snapshot_upload_interval_ms;
    request.retention_count = cluster_options.snapshot_retention_count;
    // The base group's lease is taken before the schedule exists and handed over with the request;
    // lease_provider takes one by group name when it is called.
    request.lease = AcquirePhysicalCatalogReadLease(request.base_group_id);
    // The schedule is stopped before this node goes, so it may refer to it.
    request.group_provider = [this] {
        return raft_service ? raft_service->RegisteredGroupIds() : std::vector<std::string>();
    };
    request.lease_provider = [this](const std::string& group) { return AcquirePhysicalCatalogReadLease(group); };
    auto result = dr.schedule(*db, std::move(request));
    if (!StringUtil::StartsWith(result, "scheduled,")) {
        throw IOException("server-owned snapshot DR schedule returned unexpected result: %s", result);
    }
    std::lock_guard guard(schedule_lock);
    // "scheduled," is 10 characters long, so "scheduled,abc" leaves the id "abc".
    configured_snapshot_dr_schedule_id = result.substr(10);
}

std::string MurreClusterNode::ConfiguredSnapshotDRScheduleId() const {
    std::lock_guard guard(schedule_lock);
    return configured_snapshot_dr_schedule_id;
}

// The stop call runs without schedule_lock, so readers of the id need not wait for it. An unknown
// schedule, or a missing stop function, counts as stopped; otherwise the teardown loop could not
// end. Any other result keeps the id for another try.
void MurreClusterNode::StopConfiguredSnapshotDRSchedule(uint64_t timeout_ms) {
    auto id = ConfiguredSnapshotDRScheduleId();
    if (id.empty()) return;
    MurreSnapshotDRTeardownTrace("configured_schedule_stop_begin");
    auto& dr = MurreCurrentSnapshotDRSchedule();
    auto result = dr.stop ? dr.stop(id, timeout_ms) : std::string("not_found");
    if (StringUtil::StartsWith(result, "stopped,") || result == "not_found") {
        {
            std::lock_guard guard(schedule_lock);
            configured_snapshot_dr_schedule_id.clear();
        }
        MurreSnapshotDRTeardownTrace("configured_schedule_stop_end");
        return;
    }
    MurreSnapshotDRTeardownTrace("configured_schedule_stop_pending");
}

// Stops the configured schedule in rounds of up to 30 s, then the uploads still running for the
// database, if it is still open.
void MurreClusterNode::TeardownBeforeRaftShutdown() {
    while (!ConfiguredSnapshotDRScheduleId().empty()) StopConfiguredSnapshotDRSchedule(kScheduleStopMs);
    if (auto db = database.lock()) {
        auto& dr = MurreCurrentSnapshotDRSchedule();
        // An exception here must not keep the node from going on to shut down Raft. If the stop
        // throws, the reap is skipped too.
        try {
            if (dr.stop_all_for_database) dr.stop_all_for_database(*db, kDatabaseUploadStopMs);
            if (dr.reap_for_database) dr.reap_for_database(*db, kDatabaseUploadStopMs);
        } catch (...) {
        }
    }
}

void MurreClusterNode::StopRaftListener() {
    MurreSnapshotDRTeardownTrace("raft_listener_stop_begin");
    DrainTargetGroupAsyncProbesForTesting();
    if (raft_service) raft_service->StopRaftListener();
}

// Stops the service but keeps the object, so later null checks still find it.
void MurreClusterNode::ShutdownRaft() {
    if (!raft_service) return;
    MurreSnapshotDRTeardownTrace("raft_shutdown_begin");
    DrainTargetGroupAsyncProbesForTesting();
    raft_service->Stop();
}

}  // namespace duckdb
