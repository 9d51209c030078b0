#include "duckdb/common/string_util.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

constexpr size_t kMaxProbeThreads = 8;
constexpr uint64_t kProbeAppendMs = 30000;

}  // namespace

std::string MurreClusterNode::StartTargetGroupAsyncProbeForTesting(const std::string& group,
                                                                   const std::string& operation,
                                                                   std::function<std::string()> action) {
    if (!raft_service || !raft_service->IsStarted()) return "raft_not_started";
    if (group.empty()) return "target_group_required";
    std::lock_guard guard(target_group_probes_lock);
    // Finished threads stay listed until a drain joins them.
    if (target_group_probe_threads.size() >= kMaxProbeThreads) return "probe_overloaded,max=8";
    const auto count = ++probes_started;
    target_group_probe_threads.emplace_back([this, group, operation, action = std::move(action)] {
        std::string result;
        try {
            result = action();
        } catch (std::exception& e) {
            result = std::string("exception,") + e.what();
        } catch (...) {
            result = "exception,unknown";
        }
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
            std::unique_lock lock(state->proposal_lock);
            auto fence = WaitForLeaderExclusiveProposalFence(payload_type, group, kProbeAppendMs);
            if (!fence.empty()) return fence;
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
        threads.swap(target_group_probe_threads);
    }
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace duckdb
