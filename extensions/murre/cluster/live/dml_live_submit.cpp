#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/cross_group_txn.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_live.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/cluster/live/routed_rows.hpp"
#include "extensions/murre/runtime/status_sources.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

namespace {

using Code = MurreMultiRaftProposalCode;
constexpr uint8_t kNotLeader = 0;
constexpr uint8_t kForwardTransportFailed = 9;

void SleepMs(uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool Succeeded(const MurreMultiRaftProposalResult& result) {
    return result.code == Code::accepted || result.code == Code::duplicate_request;
}

void Unregister(const MurreMultiRaftDmlLiveConfig& config) {
    if (!config.runtime_registry) return;
    for (auto& status : config.runtime_registry->Statuses()) {
        MurreUnregisterMultiRaftRuntimeRegistry(config.runtime_registry.get(), status.raft_group_id);
    }
}

void CopyEnvelope(const MurreShardCommandEnvelope& envelope, MurreMultiRaftProposalInput& input) {
    input.command_version = envelope.command_version;
    input.tenant_id = envelope.tenant_id;
    input.catalog_id = envelope.catalog_id;
    input.table_id = envelope.table_id;
    input.shard_epoch = envelope.shard_epoch;
    input.bucket_id = envelope.bucket_id;
    input.shard_id = envelope.shard_id;
    input.raft_group_id = envelope.raft_group_id;
    input.request_id = envelope.request_id;
    input.request_epoch = envelope.request_epoch;
    input.request_sequence = envelope.request_sequence;
}

MurreMultiRaftDmlExecutionResult Handled(uint8_t code, const std::string& reason) {
    MurreMultiRaftDmlExecutionResult result;
    result.enabled = true;
    result.handled = true;
    result.code = code;
    result.reason = reason;
    return result;
}

// True when `reason` reports, first of all, exactly `rows` missing old rows.
bool AllOldRowsMissing(const std::string& reason, uint64_t rows) {
    static const std::string marker = "old-row precondition failed: ";
    auto at = reason.find(marker);
    if (at == std::string::npos) return false;
    at += marker.size();
    uint64_t value = 0;
    size_t digits = 0;
    for (; at < reason.size() && reason[at] >= '0' && reason[at] <= '9'; ++at, ++digits) {
        const auto digit = static_cast<uint64_t>(reason[at] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return digits > 0 && value == rows;
}

// The live groups' status rows, a page at a time.
MurreRuntimeStatusCursor OpenLiveRuntimeStatus() {
    auto none = [](size_t, std::vector<MurreMultiRaftRuntimeStatusRow>&) {};
    if (!dml_live_state::Enabled()) return none;
    bool active = false;
    auto config = MurreMultiRaftDmlLiveConfigCopy(active);
    if (!active) return none;
    auto pages = std::make_shared<MurreMultiRaftRuntimeStatusPages>(*config.runtime_registry);
    return [pages](size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out) { pages->Next(max, out); };
}

// The server's write path reaches routed appends and the publish fence through its seams, and
// "murre_multiraft_runtime_status" shows the live groups ahead of the activation's.
void InstallServerSeams() {
    static std::once_flag once;
    std::call_once(once, [] {
        MurreSetDmlReadFence([] { return MurreMultiRaftDmlLiveReadFenceReason(); });
        MurreSetLiveRuntimeStatusCursor(OpenLiveRuntimeStatus, [] {
            if (!dml_live_state::Enabled()) return size_t(0);
            bool active = false;
            auto config = MurreMultiRaftDmlLiveConfigCopy(active);
            return active ? config.runtime_registry->Statuses().size() : size_t(0);
        });
        MurreClusterWriteSeams seams;
        seams.route_append_chunk = [](const std::string& tenant, const std::string& catalog, const std::string& schema,
                                      const std::string& table, DataChunk& chunk, uint64_t shard_key_index,
                                      const std::string& request_id, std::string& message) {
            const auto index = shard_key_index > static_cast<uint64_t>(INT64_MAX)
                                   ? int64_t(-1)
                                   : static_cast<int64_t>(shard_key_index);
            auto result = MurreTryRouteMultiRaftAppendChunk(tenant, catalog, schema, table, chunk, index, request_id);
            if (!result.enabled) {
                message = "multi-raft DML live execution is not enabled";
                return false;
            }
            message = result.reason;
            return result.handled && result.ok;
        };
        MurreInstallClusterWriteSeams(seams);
    });
}

}  // namespace

void MurreSetMultiRaftDmlLiveConfig(bool enable, MurreMultiRaftDmlLiveConfig config) {
    InstallServerSeams();
    std::lock_guard<std::mutex> whole(dml_live_state::SetClearMutex());
    const auto column = config.shard_key_column;
    const auto registry = config.runtime_registry;
    auto old = dml_live_state::Swap(std::move(config));
    Unregister(old);
    if (enable && registry) {
        for (auto& status : registry->Statuses()) MurreRegisterMultiRaftRuntimeRegistry(registry, status.raft_group_id);
    }
    MurreSetMultiRaftDmlRouting(enable, column);
    dml_live_state::StoreEnabled(enable);
}

void MurreClearMultiRaftDmlLiveConfig() {
    std::lock_guard<std::mutex> whole(dml_live_state::SetClearMutex());
    auto old = dml_live_state::Swap(MurreMultiRaftDmlLiveConfig());
    Unregister(old);
    dml_live_state::StoreEnabled(false);
    MurreSetMultiRaftDmlRouting(false, "");
}

std::vector<MurreMultiRaftRuntimeStatusRow> MurreMultiRaftDmlLiveRuntimeStatus() {
    if (!dml_live_state::Enabled()) return {};
    bool active = false;
    auto config = MurreMultiRaftDmlLiveConfigCopy(active);
    if (!active) return {};
    return MurreBuildMultiRaftRuntimeStatusRows(config.runtime_registry->Statuses());
}

MurreMultiRaftProposalResult SubmitLiveProposal(const MurreMultiRaftDmlLiveConfig& config,
                                                const MurreMultiRaftProposalInput& input) {
    const auto timings = MurreLiveSubmitTimingsInUse();
    MurreMultiRaftProposalResult result;
    result.code = Code::group_not_found;
    result.raft_group_id = input.raft_group_id;
    result.request_id = input.request_id;
    result.reason = "multi-raft live executor has no runtime registry";
    if (!config.runtime_registry) return result;
    for (uint64_t attempt = 0; attempt < std::max<uint64_t>(timings.max_attempts, 1); ++attempt) {
        result = config.runtime_registry->SubmitShardCommandToLocalLeader(input, timings.local_wait_ms);
        if (Succeeded(result)) return result;
        auto rejection = MurreExtractRejection(result.reason);
        if (!rejection.present || rejection.rejection_class != kNotLeader) return result;
        auto target = MurreMultiRaftResolveProposalLeaderTarget(*config.runtime_registry, input.raft_group_id);
        if (!target.forward) {
            if (!target.reason.empty()) result.reason = target.reason;
            SleepMs(timings.retry_sleep_ms);
            continue;
        }
        if (!config.forward_to_leader) {
            result.code = Code::admission_rejected;
            result.reason = "Multi-Raft leader forwarding is not configured";
            return result;
        }
        result = config.forward_to_leader(target.leader, input, timings.forward_wait_ms);
        if (Succeeded(result)) return result;
        rejection = MurreExtractRejection(result.reason);
        if (rejection.present &&
            (rejection.rejection_class == kNotLeader || rejection.rejection_class == kForwardTransportFailed)) {
            SleepMs(timings.retry_sleep_ms);
            continue;
        }
        return result;
    }
    return result;
}

MurreMultiRaftDmlExecutionResult SubmitLivePlan(const MurreMultiRaftDmlLiveConfig& config, const MurreDmlPlan& plan,
                                                MurreDmlOperation operation, const std::string& table,
                                                const std::string& request_id, const std::string& update_value,
                                                const std::string& payload_type) {
    if (plan.code == MurreDmlPlanCode::multi_group) {
        if (MurreMultiRaftSqlMultiShardEnabled()) {
            return Handled(4,
                           "M7-8 multi-shard SQL transaction execution is enabled, but live SQL participant planning "
                           "is not available for this DML shape");
        }
        return Handled(3, plan.message + ": " + MurreMultiRaftMultiShardBlockedReason());
    }
    if (plan.code != MurreDmlPlanCode::ok) return Handled(static_cast<uint8_t>(plan.code), plan.message);
    std::set<std::string> groups;
    for (auto& chunk : plan.chunks) groups.insert(chunk.envelope.raft_group_id);
    if (groups.size() > 1) {
        if (!MurreMultiRaftSqlMultiShardEnabled()) {
            return Handled(
                3, std::string("DML plan spans more than one raft group: ") + MurreMultiRaftMultiShardBlockedReason());
        }
        return SubmitTransactionalLivePlan(config, plan, operation, table, request_id, update_value, payload_type);
    }
    const auto skew = dml_live_state::EpochSkew();
    uint64_t rows = 0;
    uint64_t applied = 0;
    bool failed = false;
    MurreMultiRaftProposalResult failure;
    for (auto& chunk : plan.chunks) {
        MurreMultiRaftProposalInput input;
        CopyEnvelope(chunk.envelope, input);
        if (skew != 0) input.shard_epoch = chunk.envelope.shard_epoch > skew ? chunk.envelope.shard_epoch - skew : 0;
        input.payload_type = payload_type;
        input.payload = MurreBuildDmlChunkPayloadV1(chunk, operation, update_value);
        auto result = SubmitLiveProposal(config, input);
        if (Succeeded(result)) {
            rows += chunk.row_ids.size();
            applied++;
            continue;
        }
        if (AllOldRowsMissing(result.reason, chunk.row_ids.size())) {
            applied++;
            continue;
        }
        if (!failed) {
            failed = true;
            failure = std::move(result);
        }
    }
    if (failed) {
        auto reason = std::string(MurreMultiRaftProposalCodeName(failure.code)) + ": " + failure.reason;
        if (applied > 0) {
            reason += StringUtil::Format(
                " after %llu of %llu commands applied; a retry with the same request id completes it",
                static_cast<unsigned long long>(applied), static_cast<unsigned long long>(plan.chunks.size()));
        }
        auto result = Handled(4, reason);
        result.table = table;
        return result;
    }
    auto result = Handled(0, "");
    result.ok = true;
    result.operation = operation;
    result.table = table;
    result.commands = plan.chunks.size();
    result.rows = rows;
    return result;
}

MurreMultiRaftDmlExecutionResult SubmitTransactionalLivePlan(const MurreMultiRaftDmlLiveConfig& config,
                                                             const MurreDmlPlan& plan, MurreDmlOperation operation,
                                                             const std::string& table, const std::string& request_id,
                                                             const std::string& update_value,
                                                             const std::string& payload_type) {
    std::map<std::string, MurreDmlCommandChunk> merged;
    uint64_t total_rows = 0;
    for (auto& chunk : plan.chunks) {
        auto& group = merged[chunk.envelope.raft_group_id];
        if (group.envelope.request_id.empty()) group.envelope = chunk.envelope;
        group.row_ids.insert(group.row_ids.end(), chunk.row_ids.begin(), chunk.row_ids.end());
        group.shard_keys.insert(group.shard_keys.end(), chunk.shard_keys.begin(), chunk.shard_keys.end());
        group.request_ids.insert(group.request_ids.end(), chunk.request_ids.begin(), chunk.request_ids.end());
        group.values.insert(group.values.end(), chunk.values.begin(), chunk.values.end());
        total_rows += chunk.row_ids.size();
    }
    std::vector<MurreMultiRaftTxnParticipant> participants;
    for (auto& group : merged) {
        participants.push_back(
            {group.first, payload_type, MurreBuildDmlChunkPayloadV1(group.second, operation, update_value)});
    }
    const auto txn_id = request_id + "/m7-8";
    const auto coordinator = merged.empty() ? std::string() : merged.begin()->first;
    const auto timings = MurreLiveSubmitTimingsInUse();
    bool fence_raised = false;
    bool decided = false;

    auto attempt = [&](const MurreMultiRaftTxnEntry& entry) -> MurreMultiRaftTxnApplyResult {
        if (config.before_txn_step) {
            auto before = config.before_txn_step(entry);
            if (!before.ok) return before;
        }
        auto found = merged.find(entry.participant_group_id);
        if (found == merged.end()) return {false, false, "transaction participant has no DML plan"};
        MurreMultiRaftProposalInput input;
        CopyEnvelope(found->second.envelope, input);
        input.request_id =
            txn_id + "/" + MurreMultiRaftTxnOperationName(entry.operation) + "/" + entry.participant_group_id;
        input.payload_type = MURRE_MULTIRAFT_TXN_V1;
        input.payload = MurreEncodeMultiRaftTxnEntryV1(entry);
        auto proposal = SubmitLiveProposal(config, input);
        if (!Succeeded(proposal)) {
            return {false, false, std::string(MurreMultiRaftProposalCodeName(proposal.code)) + ": " + proposal.reason};
        }
        if (config.after_txn_step) {
            auto after = config.after_txn_step(entry, proposal);
            if (!after.ok) return after;
        }
        return {true, proposal.code == Code::duplicate_request, ""};
    };

    // An abort refused because the transaction already committed (an earlier run with this request
    // id got past its decision) means the decision is commit: the run is repeated, not reported as
    // not committed.
    bool committed_earlier = false;
    // Once the decision is durable the remaining steps are idempotent: retry them rather than
    // leave some participants published and others not. Before it, a step whose refusal may
    // follow an applied write (an append that timed out under load) is proposed again with its
    // request id, which answers the first outcome, rather than ending a transaction whose
    // prepare or decision may well have applied.
    auto worth_retrying = [&](const MurreMultiRaftTxnApplyResult& result) {
        if (result.ok) return false;
        if (decided) return true;
        // A refused proposal reads as `attempt` words it: its code, ": " and the proposal's reason.
        const auto colon = result.error.find(": ");
        return colon != std::string::npos &&
               MurreRejectionMayFollowAppliedWrite(MurreExtractRejection(result.error.substr(colon + 2)));
    };
    auto step = [&](const MurreMultiRaftTxnEntry& entry) -> MurreMultiRaftTxnApplyResult {
        if (entry.operation == static_cast<uint8_t>(MurreMultiRaftTxnOperation::publish) && !fence_raised) {
            dml_live_state::RaisePublishFence();
            fence_raised = true;
        }
        auto result = attempt(entry);
        if (worth_retrying(result)) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.publish_retry_budget_ms);
            uint64_t backoff_ms = 5;
            while (worth_retrying(result) && std::chrono::steady_clock::now() < deadline) {
                SleepMs(backoff_ms);
                backoff_ms = std::min<uint64_t>(backoff_ms * 2, 500);
                result = attempt(entry);
            }
        }
        if (entry.operation == static_cast<uint8_t>(MurreMultiRaftTxnOperation::abort) && !result.ok &&
            result.error.find("cannot abort a committed/applied transaction") != std::string::npos) {
            committed_earlier = true;
        }
        if (entry.operation == static_cast<uint8_t>(MurreMultiRaftTxnOperation::commit) &&
            entry.participant_group_id == coordinator && result.ok) {
            decided = true;
        }
        return result;
    };

    MurreMultiRaftTxnCoordinator txn_coordinator;
    MurreMultiRaftTxnExecutionResult outcome;
    try {
        outcome = txn_coordinator.ExecuteWithParticipants(txn_id, participants, step);
        // Every step of a committed transaction is idempotent: run them again, within the same
        // budget as the retries after a decision.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.publish_retry_budget_ms);
        uint64_t backoff_ms = 5;
        while (outcome.status != 1 && committed_earlier && !decided && std::chrono::steady_clock::now() < deadline) {
            SleepMs(backoff_ms);
            backoff_ms = std::min<uint64_t>(backoff_ms * 2, 500);
            outcome = txn_coordinator.ExecuteWithParticipants(txn_id, participants, step);
        }
    } catch (...) {
        if (fence_raised) dml_live_state::LowerPublishFence();
        throw;
    }
    if (fence_raised) dml_live_state::LowerPublishFence();
    if (outcome.status == 1) {
        auto result = Handled(0, "");
        result.ok = true;
        result.operation = operation;
        result.table = table;
        result.commands = merged.size();
        result.rows = total_rows;
        return result;
    }
    auto result = Handled(4, (decided || committed_earlier ? "M7-8 transaction committed but publish is incomplete: "
                                                           : "M7-8 transaction did not commit: ") +
                                 outcome.error);
    result.table = table;
    return result;
}

}  // namespace duckdb
