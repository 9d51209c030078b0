/*
 * Runs Raft operations on background threads and reports their outcome, and reads row counts from
 * a group's catalog. The Start methods pass a closure to StartTargetGroupAsyncProbeForTesting,
 * which returns without waiting for it; the closure's result appears later in the status text,
 * where each finished probe overwrites the previous one. The thread list, counters and last result
 * share target_group_probes_lock. Probe threads use this node, so they must be drained before it
 * is destroyed. The ledger probe is separate and runs on the caller's thread.
 */
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

// The overload message in StartTargetGroupAsyncProbeForTesting spells out 8 as well, so the two
// have to change together.
constexpr size_t kMaxProbeThreads = 8;
constexpr uint64_t kProbeAppendMs = 30000;

// The six columns are read by position, so their order must match the format string in
// PhysicalCatalogLedgerProbeForTesting. If there are six watermark rows and the request_epoch
// filter keeps three for one group and one for another, the watermark and epoch columns give 6, 4,
// 2 and 3. The coalesce turns a max over no rows from NULL into 0.
constexpr const char* kLedgerQuery =
    "SELECT (SELECT count(*)::UBIGINT FROM murre_internal.result_cache), "
    "(SELECT count(*)::UBIGINT FROM murre_internal.dedup_watermark), "
    "(SELECT coalesce(max(applied_index), 0)::UBIGINT FROM murre_internal.raft_applied_state), "
    "(SELECT count(*)::UBIGINT FROM murre_internal.dedup_watermark WHERE request_epoch <> ''), "
    "(SELECT count(DISTINCT group_id)::UBIGINT FROM murre_internal.dedup_watermark WHERE request_epoch <> ''), "
    "(SELECT coalesce(max(epoch_rows), 0)::UBIGINT FROM (SELECT count(*)::UBIGINT AS epoch_rows "
    "FROM murre_internal.dedup_watermark WHERE request_epoch <> '' GROUP BY group_id))";

}  // namespace

std::string MurreClusterNode::StartTargetGroupAsyncProbeForTesting(const std::string& group,
                                                                   const std::string& operation,
                                                                   std::function<std::string()> action) {
    if (!raft_service || !raft_service->IsStarted()) return "raft_not_started";
    if (group.empty()) return "target_group_required";
    std::lock_guard guard(target_group_probes_lock);
    // Finished threads stay listed until a drain joins them.
    if (target_group_probe_threads.size() >= kMaxProbeThreads) return "probe_overloaded,max=8";
    // The lock is held until this method returns and the new thread needs it to finish, so a probe
    // is not counted as completed before it is counted as started.
    const auto count = ++probes_started;
    target_group_probe_threads.emplace_back([this, group, operation, action = std::move(action)] {
        std::string result;
        // An exception escaping a thread function would terminate the process, so it is turned
        // into result text.
        try {
            result = action();
        } catch (std::exception& e) {
            result = std::string("exception,") + e.what();
        } catch (...) {
            result = "exception,unknown";
        }
        // Taken only after the action has ended, so a slow probe does not block status calls or
        // further starts.
        std::lock_guard done(target_group_probes_lock);
        ++probes_completed;
        probe_last_group = group;
        probe_last_operation = operation;
        probe_last_result = result.empty() ? "ok" : result;
    });
    return StringUtil::Format("started,group=%s,operation=%s,count=%llu", group, operation, count);
}

std::string MurreClusterNode::StartTargetGroupReadBarrierForTesting(const std::string& group) {
    return StartTargetGroupAsyncProbeForTesting(group, "read_barrier",
                                                [this, group] { return raft_service->LinearizableReadBarrier(group); });
}

std::string MurreClusterNode::StartTargetGroupSnapshotForTesting(const std::string& group) {
    return StartTargetGroupAsyncProbeForTesting(group, "create_snapshot", [this, group] {
        // Looked up on the probe thread; a service without the probe interface gives the same text
        // as one that has not started.
        auto probes = ProbeService();
        return probes ? probes->CreateRaftSnapshotProbe(group) : std::string("raft_not_started");
    });
}

std::string MurreClusterNode::StartTargetGroupDirectEntryForTesting(const std::string& encoded_entry) {
    if (!raft_service || !raft_service->IsStarted()) return "raft_not_started";
    // An undecodable entry fails the call before any thread starts.
    auto entry = MurreDecodeReplicatedEntry(encoded_entry);
    if (entry.group_id.empty()) return "target_group_required";
    const char* operation = nullptr;
    if (entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::APPEND_CHUNK)) {
        operation = "direct_append_chunk";
    } else if (entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::REPLACE_ROWS)) {
        operation = "direct_replace_rows";
    } else {
        return "direct_probe_requires_replace_rows_or_append_chunk";
    }
    return StartTargetGroupAsyncProbeForTesting(entry.group_id, operation, [this, encoded_entry] {
        // Checked again because the service may have stopped between the call and the moment this
        // thread runs.
        if (!raft_service->IsStarted()) return std::string("raft_not_started");
        return raft_service->AppendReplicatedEntry(encoded_entry, kProbeAppendMs);
    });
}

std::string MurreClusterNode::StartTargetGroupLockedEntryForTesting(const std::string& encoded_entry) {
    if (!raft_service || !raft_service->IsStarted()) return "raft_not_started";
    auto entry = MurreDecodeReplicatedEntry(encoded_entry);
    if (entry.group_id.empty()) return "target_group_required";
    if (entry.payload_type != static_cast<uint32_t>(MurreReplicatedPayloadType::REPLACE_ROWS)) {
        return "locked_probe_requires_replace_rows";
    }
    const auto group = entry.group_id;
    const auto payload_type = entry.payload_type;
    return StartTargetGroupAsyncProbeForTesting(
        group, "locked_replace_rows", [this, group, payload_type, encoded_entry] {
            auto state = ProposalGroupState(group);
            // Held through both the fence wait and the append, so anything else that needs this
            // group's proposal_lock waits for the two together.
            std::unique_lock lock(state->proposal_lock);
            auto fence = WaitForLeaderExclusiveProposalFence(payload_type, group, kProbeAppendMs);
            // A non-empty fence text is a refusal: it becomes the probe's result, and the epoch
            // stays where it was.
            if (!fence.empty()) return fence;
            // The epoch moves once before the append and once after it returns, for example 4, 5,
            // 6, so a reader that sees it change knows an exclusive append started or ended
            // meanwhile.
            state->exclusive_epoch.fetch_add(1, std::memory_order_acq_rel);
            auto result = raft_service->IsStarted() ? raft_service->AppendReplicatedEntry(encoded_entry, kProbeAppendMs)
                                                    : std::string("raft_not_started");
            state->exclusive_epoch.fetch_add(1, std::memory_order_acq_rel);
            return result;
        });
}

std::string MurreClusterNode::TargetGroupAsyncProbeStatusForTesting() const {
    std::lock_guard guard(target_group_probes_lock);
    return StringUtil::Format("started=%llu,completed=%llu,last_group=%s,last_operation=%s,last=%s", probes_started,
                              probes_completed, probe_last_group, probe_last_operation, probe_last_result);
}

void MurreClusterNode::DrainTargetGroupAsyncProbesForTesting() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(target_group_probes_lock);
        // Swapped out so that the joins run without the lock, which each thread needs to record
        // its result; joining under it could deadlock. The swap also frees the places that
        // finished threads still held.
        threads.swap(target_group_probe_threads);
    }
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

std::string MurreClusterNode::PhysicalCatalogLedgerProbeForTesting(const std::string& group) const {
    if (!raft_service) throw InvalidInputException("physical catalog ledger probe requires an active Raft service");
    auto lease = AcquirePhysicalCatalogReadLease(group);
    // In the error text "__base__" is replaced by the cluster group id; the lease call gets the
    // name unchanged.
    if (!lease) {
        throw InvalidInputException("physical catalog ledger probe cannot acquire group %s",
                                    group == "__base__" ? raft_service->ClusterGroupId() : group);
    }
    auto db = database.lock();
    if (!db) throw InvalidInputException("physical catalog ledger probe database is no longer available");
    std::vector<uint64_t> counts;
    {
        // Declared after the lease and the database reference, and in an inner scope, so the
        // connection closes while both are still held.
        Connection connection(*db);
        MurreBindLeaseInternalConnection(lease, connection);
        MurreRestrictConnectionCatalogScan(connection);
        auto result = connection.Query(kLedgerQuery);
        if (!result) throw InvalidInputException("physical catalog ledger probe failed: %s", "no result");
        if (result->HasError())
            throw InvalidInputException("physical catalog ledger probe failed: %s", result->GetError());
        if (result->RowCount() != 1) throw InvalidInputException("physical catalog ledger probe returned no row");
        for (idx_t i = 0; i < 6; ++i) counts.push_back(result->GetValue(i, 0).GetValue<uint64_t>());
    }
    return StringUtil::Format(
        "result_rows=%llu,watermark_rows=%llu,applied_index=%llu,epoch_rows=%llu,epoch_groups=%llu,max_epoch_rows=%llu",
        counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
}

}  // namespace duckdb
