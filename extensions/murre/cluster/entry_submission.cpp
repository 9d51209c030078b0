/*
 * Turns an encoded replicated entry into a proposal and routes it until it succeeds, a final
 * refusal arrives, or the time, the attempts or the leaderless window run out. The two public
 * submit methods meet in one internal method, which copies the group's record under mutex_,
 * obtains and checks the entry, builds the proposal and starts routing. Routing submits to the
 * local registry first and forwards only when the rejection class is 0 and a leader target is
 * known. The retry test then decides between waiting for another round and returning the result.
 */
#include "extensions/murre/cluster/entry_submission.hpp"

#include <algorithm>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

// The proposal takes its Raft group from the entry, not from a parameter, so the caller must first
// check that the entry belongs to the group it means to reach.
MurreMultiRaftProposalInput MurreBuildReplicatedEntryProposal(const MurreReplicatedEntry& entry,
                                                              const std::string& payload, const std::string& shard_id,
                                                              bool classified) {
    MurreMultiRaftProposalInput p;
    // Version 2 needs both an epoch and a non-zero sequence. Epoch "e1" with sequence 0 gives
    // version 1, and neither value is copied into the proposal.
    const bool ordered = !entry.request_epoch.empty() && entry.request_sequence != 0;
    p.command_version = ordered ? 2 : 1;
    p.tenant_id = entry.tenant_id;
    p.catalog_id = entry.catalog_id;
    p.table_id = entry.catalog_id.empty() ? std::string("__murre_replicated_entry")
                                          : entry.catalog_id + ".__murre_replicated_entry";
    p.shard_epoch = 1;
    p.bucket_id = 0;
    p.shard_id = shard_id;
    p.raft_group_id = entry.group_id;
    p.request_id = entry.request_id;
    if (ordered) {
        p.request_epoch = entry.request_epoch;
        p.request_sequence = entry.request_sequence;
    }
    p.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE;
    p.payload = payload;
    // An entry that did not decode completely skips this block, so it is neither marked prepared
    // nor cached on the proposal.
    if (classified) {
        const bool barrier = entry.payload_type == MURRE_ENTRY_READ_BARRIER;
        p.carries_data = !barrier;
        p.coalescible = !barrier;
        p.auto_batchable = MurreEntryCanUseAutomaticTransactionBatch(entry);
        p.prepared = true;
        // The proposal owns a copy, so it stays valid after the caller's entry is gone.
        p.cached_entry = std::make_shared<const MurreReplicatedEntry>(entry);
    }
    return p;
}

bool MurreProposalRoutingRetryable(const MurreMultiRaftProposalResult& result) {
    const MurreRejection rejection = MurreExtractRejection(result.reason);
    // A rejection found in the reason decides by its class alone, and the text search below is not
    // reached. A class 5 rejection that also says "raft is not initialized" is therefore final.
    if (rejection.present)
        return rejection.rejection_class == 0 || rejection.rejection_class == 9 || rejection.rejection_class == 12;
    std::string lowered = result.reason;
    // Folds ASCII capitals without regard to locale, because the phrases searched for below are in
    // lower case.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return lowered.find("listener is not registered") != std::string::npos ||
           lowered.find("raft_group_id is not registered") != std::string::npos ||
           lowered.find("raft is not initialized") != std::string::npos;
}

std::chrono::steady_clock::time_point MurreRoutingDeadline(std::chrono::steady_clock::time_point now,
                                                           std::uint64_t timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto headroom = clock::time_point::max() - now;
    const auto headroom_ms = std::chrono::duration_cast<std::chrono::milliseconds>(headroom).count();
    // The comparison comes before the signed cast: a timeout of 2^64-1 would turn negative there
    // and put the deadline in the past. With 5000 ms of headroom a timeout of 5000 saturates,
    // while 4999 is added normally.
    if (headroom_ms < 0 || timeout_ms >= static_cast<std::uint64_t>(headroom_ms)) return clock::time_point::max();
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

MurreMultiRaftProposalResult MurreSubmissionRefusal(MurreMultiRaftProposalCode code, std::string raft_group_id,
                                                    std::string request_id, std::string reason) {
    MurreMultiRaftProposalResult r;
    r.code = code;
    r.raft_group_id = std::move(raft_group_id);
    r.request_id = std::move(request_id);
    r.reason = std::move(reason);
    return r;
}

MurreMultiRaftProposalResult MurreMultiGroupRuntimeActivation::SubmitReplicatedEntryToGroup(
    const std::string& raft_group_id, const std::string& payload, std::uint64_t timeout_ms) {
    return SubmitReplicatedEntryToGroupInternal(raft_group_id, payload, nullptr, timeout_ms);
}

MurreMultiRaftProposalResult MurreMultiGroupRuntimeActivation::SubmitDecodedReplicatedEntryToGroup(
    const std::string& raft_group_id, const std::string& payload, const MurreReplicatedEntry& entry,
    std::uint64_t timeout_ms) {
    // The entry must be the decoded form of this payload: the checks and the classification use
    // the entry, while the payload bytes are proposed as given.
    return SubmitReplicatedEntryToGroupInternal(raft_group_id, payload, &entry, timeout_ms);
}

MurreMultiRaftProposalResult MurreMultiGroupRuntimeActivation::SubmitReplicatedEntryToGroupInternal(
    const std::string& raft_group_id, const std::string& payload, const MurreReplicatedEntry* decoded,
    std::uint64_t timeout_ms) {
    using Code = MurreMultiRaftProposalCode;
    GroupRecord record;
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    {
        // The record is copied and the registry shared under the lock, so decoding and the long
        // routing loop run without mutex_, and the registry stays alive meanwhile even if the
        // activation drops it.
        std::lock_guard lock(mutex_);
        if (!replicated_entry_apply_)
            return MurreSubmissionRefusal(Code::invalid_command, {}, {},
                                          "runtime activation is not configured for ReplicatedEntry apply");
        if (!registry_)
            return MurreSubmissionRefusal(Code::group_not_found, raft_group_id, {}, "runtime activation is not active");
        auto it = groups_by_raft_id_.find(raft_group_id);
        if (it == groups_by_raft_id_.end())
            return MurreSubmissionRefusal(Code::group_not_found, raft_group_id, {}, "raft_group_id is not registered");
        record = it->second;
        registry = registry_;
    }
    const auto params = published_params_.load();
    immutable_config_loads_.fetch_add(2, std::memory_order_relaxed);

    MurreReplicatedEntry entry;
    bool complete = true;
    if (decoded) {
        entry = *decoded;
    } else {
        try {
            entry = MurreDecodeReplicatedEntry(payload);
        } catch (const std::exception& e) {
            std::string ignored_reason;
            MurreReplicatedEntry extracted;
            // A payload that fails to decode is still proposed when this extraction succeeds. It
            // then passes the same group and request_id checks, but goes out unclassified.
            if (!MurreTryExtractDeterministicRejectedReplicatedEntry(payload, extracted, ignored_reason))
                return MurreSubmissionRefusal(Code::invalid_command, record.raft_group_id, {},
                                              std::string("failed to decode ReplicatedEntry: ") + e.what());
            entry = std::move(extracted);
            complete = false;
        }
    }
    // The proposal is addressed by entry.group_id, so a mismatch let through here would be routed
    // to a group other than the one looked up.
    if (entry.group_id != record.raft_group_id)
        return MurreSubmissionRefusal(Code::invalid_command, record.raft_group_id, entry.request_id,
                                      "ReplicatedEntry targets a different raft group");
    if (entry.request_id.empty())
        return MurreSubmissionRefusal(Code::invalid_command, record.raft_group_id, {},
                                      "ReplicatedEntry request_id is required");
    const auto proposal = MurreBuildReplicatedEntryProposal(entry, payload, record.shard_id, complete);
    if (!params)
        return MurreSubmissionRefusal(Code::invalid_command, raft_group_id, {},
                                      "runtime activation parameters are unavailable");
    return RouteProposalToGroupLeader(registry, params, proposal, timeout_ms);
}

MurreMultiRaftProposalResult MurreMultiGroupRuntimeActivation::RouteProposalToGroupLeader(
    const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& registry,
    const std::shared_ptr<const MurreMultiGroupRuntimeParams>& params, const MurreMultiRaftProposalInput& proposal,
    std::uint64_t timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = MurreRoutingDeadline(clock::now(), timeout_ms);
    // A timeout of 0 returns here without a single submission.
    if (clock::now() >= deadline)
        return MurreSubmissionRefusal(MurreMultiRaftProposalCode::admission_rejected, proposal.raft_group_id,
                                      proposal.request_id, MURRE_ROUTING_TIMED_OUT_REASON);
    // The same request_id goes out on every attempt, so duplicate_request can mean that an earlier
    // attempt landed and its answer was lost. It counts as success.
    auto succeeded = [](const MurreMultiRaftProposalResult& r) {
        return r.code == MurreMultiRaftProposalCode::accepted ||
               r.code == MurreMultiRaftProposalCode::duplicate_request;
    };
    MurreMultiRaftProposalResult result;
    // The last time the group knew a leader.
    auto led = clock::now();
    for (std::uint64_t attempt = 0;;) {
        const auto now = clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // What the group adds to its own clock must not wrap either.
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now -
                                                                                std::chrono::hours(1))
                              .count();
        // With under 2 ms left the attempt still gets 1 ms; a negative value cast to unsigned
        // would become a huge timeout. With a saturated deadline, room is an hour less than left
        // and wins.
        const std::uint64_t remaining = left < 2 ? 1 : static_cast<std::uint64_t>(std::min(left, room));
        result = registry->SubmitShardCommandToLocalLeader(proposal, remaining);
        if (succeeded(result)) return result;
        const MurreRejection rejection = MurreExtractRejection(result.reason);
        if (rejection.present && rejection.rejection_class == 0) {
            const auto target = MurreMultiRaftResolveProposalLeaderTarget(*registry, proposal.raft_group_id);
            if (target.forward) {
                // Set before the forward, so the time the forward takes counts towards the
                // leaderless window.
                led = clock::now();
                // With 5000 ms remaining the forward is given 750, with 200 remaining it is given
                // 200, so one target is not offered the whole timeout.
                result = factories_.forward_proposal(target.leader, params->local_node_id, params->cert_file,
                                                     params->key_file, params->client_ca_file, proposal,
                                                     std::min<std::uint64_t>(remaining, MURRE_ROUTING_FORWARD_CAP_MS));
                if (succeeded(result) || !MurreProposalRoutingRetryable(result)) return result;
            } else {
                // Only the text is replaced; the code stays that of the local submission.
                if (!target.reason.empty()) result.reason = target.reason;
                // Only a group that knows no leader at all answers with a refusal here.
                const bool leaderless = MurreExtractRejection(target.reason).present;
                // The window first opens when routing starts and reopens whenever a leader is
                // known. A group leaderless from the start is given up at the first check made
                // 1000 ms or more in.
                if (!leaderless) {
                    led = clock::now();
                } else if (clock::now() - led >= std::chrono::milliseconds(MURRE_ROUTING_LEADERLESS_MS)) {
                    return result;
                }
            }
        } else if (!MurreProposalRoutingRetryable(result)) {
            return result;
        }
        const auto wake = std::min(clock::now() + std::chrono::milliseconds(MURRE_ROUTING_RETRY_SPACING_MS), deadline);
        std::this_thread::sleep_until(wake);
        ++attempt;
        // Sixty attempts with pauses of 100 ms end the loop after about 6 s plus the time of the
        // calls, even with a saturated deadline. The caller gets the last failed result.
        if (attempt >= MURRE_ROUTING_MAX_ATTEMPTS || clock::now() >= deadline) return result;
    }
}

}  // namespace duckdb
