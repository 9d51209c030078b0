/*
 * Derives identity keys, a byte estimate and batching flags from a proposal, and describes and
 * retires its append result. Preparing a proposal caches its decoded entry, and the flags are
 * computed from that. The keys are plain text built from length-prefixed parts. Shared by the
 * whole process are a decode counter, the current batch plan under its own mutex, and a locked
 * queue that keeps append results alive for a while.
 */
#include "extensions/murre/runtime/proposal.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "common/fnv1a.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

std::atomic<std::uint64_t> g_leader_decode_count{0};

std::mutex g_plan_mutex;
std::shared_ptr<MurreAutomaticTransactionBatchPlan> g_plan;

// Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. The test subtracts because
// the sum itself could overflow.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct RetiredResult {
    std::int64_t at_nanos;
    nuraft::ptr<MurreNuRaftAppendResult> handle;
};

// Allocated once and never freed, so threads or destructors that still run at process exit do not
// meet a destroyed mutex.
std::mutex& RetiredLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
// Never freed either. The caller holds RetiredLock() for as long as it uses the reference.
std::deque<RetiredResult>& RetiredResults() {
    static auto* queue = new std::deque<RetiredResult>;
    return *queue;
}

}  // namespace

const char* MurreMultiRaftProposalCodeName(MurreMultiRaftProposalCode code) {
    switch (code) {
        case MurreMultiRaftProposalCode::accepted:
            return "accepted";
        case MurreMultiRaftProposalCode::duplicate_request:
            return "duplicate_request";
        case MurreMultiRaftProposalCode::group_not_found:
            return "group_not_found";
        case MurreMultiRaftProposalCode::group_stopped:
            return "group_stopped";
        case MurreMultiRaftProposalCode::invalid_command:
            return "invalid_command";
        case MurreMultiRaftProposalCode::plan_rejected:
            return "plan_rejected";
        case MurreMultiRaftProposalCode::admission_rejected:
            return "admission_rejected";
    }
    return "unknown";
}

// The length keeps joined parts distinct even if they contain separators: "ab" and "c" give
// 2:ab|1:c|, while "a" and "bc" give 1:a|2:bc|.
void MurreAppendLengthPrefixedKeyPart(std::string& key, const std::string& part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
    key += '|';
}

// Both sizes appear in clear text as well as in the hash. A 5-byte type with a 10-byte payload
// gives 5:10: followed by the hash in decimal.
std::string MurreProposalPayloadIdentity(const std::string& payload_type, const std::string& payload) {
    qm::Fnv1a64 h;
    h.add_u64(payload_type.size());
    h.add(payload_type);
    h.add_u64(payload.size());
    h.add(payload);
    return std::to_string(payload_type.size()) + ":" + std::to_string(payload.size()) + ":" + std::to_string(h.value());
}

// A supplied identity is used as it stands, and the payload is then not hashed.
std::string MurreProposalPayloadIdentityOf(const MurreMultiRaftProposalInput& input) {
    return input.payload_identity.empty() ? MurreProposalPayloadIdentity(input.payload_type, input.payload)
                                          : input.payload_identity;
}

std::string MurreProposalRequestKey(const MurreMultiRaftProposalInput& input) {
    return MurreProposalRequestKey(input, MurreProposalPayloadIdentityOf(input));
}

// The payload identity is part of the key, so one request id with two different payload identities
// yields two keys.
std::string MurreProposalRequestKey(const MurreMultiRaftProposalInput& input, const std::string& payload_identity) {
    std::string key;
    key.reserve(64 + input.raft_group_id.size() + input.catalog_id.size() + input.tenant_id.size() +
                input.request_id.size());
    MurreAppendLengthPrefixedKeyPart(key, input.raft_group_id);
    MurreAppendLengthPrefixedKeyPart(key, input.catalog_id);
    MurreAppendLengthPrefixedKeyPart(key, input.tenant_id);
    MurreAppendLengthPrefixedKeyPart(key, input.request_id);
    MurreAppendLengthPrefixedKeyPart(key, payload_identity);
    return key;
}

// An empty key means the proposal has no serial epoch. The sequence must be nonzero but is left
// out of the key, so all requests of one epoch share it.
std::string MurreProposalSerialKey(const MurreMultiRaftProposalInput& input) {
    if (input.command_version != 2 || input.request_epoch.empty() || input.request_sequence == 0) return {};
    std::string key;
    MurreAppendLengthPrefixedKeyPart(key, input.raft_group_id);
    MurreAppendLengthPrefixedKeyPart(key, input.catalog_id);
    MurreAppendLengthPrefixedKeyPart(key, input.tenant_id);
    MurreAppendLengthPrefixedKeyPart(key, input.request_epoch);
    return key;
}

// Starts from a fixed 64 and adds eight string sizes. A 4-byte tenant and a 100-byte payload with
// the rest empty give 168.
std::uint64_t MurreProposalByteEstimate(const MurreMultiRaftProposalInput& input) {
    std::uint64_t total = 64;
    for (const std::string* s : {&input.tenant_id, &input.catalog_id, &input.table_id, &input.shard_id,
                                 &input.raft_group_id, &input.request_id, &input.payload_type, &input.payload})
        total = SaturatingAdd(total, s->size());
    return total;
}

namespace {

// The proposal's replicated entry, decoded once; null for another payload or one that does not decode.
std::shared_ptr<const MurreReplicatedEntry> EntryOf(const MurreMultiRaftProposalInput& p) {
    if (p.cached_entry || p.payload_type != MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE) return p.cached_entry;
    // A decoding failure becomes null instead of an exception, and CarriesData then treats the
    // proposal as data.
    try {
        return std::make_shared<const MurreReplicatedEntry>(MurreDecodeReplicatedEntry(p.payload));
    } catch (...) {
        return nullptr;
    }
}

// Everything but a read barrier carries data, an entry that does not decode included.
bool CarriesData(const MurreReplicatedEntry* entry) {
    return !entry || entry->payload_type != MURRE_ENTRY_READ_BARRIER;
}

}  // namespace

// Fills the cached entry and the flags derived from it. It may be called again, for instance first
// without and later with leader accounting; the second pass reuses the cached entry.
void MurrePrepareProposal(MurreMultiRaftProposalInput& p, bool leader_accounting) {
    // The shortcut needs a cached entry, so a proposal without one goes through the steps again.
    if (p.prepared && p.cached_entry && (!leader_accounting || p.leader_accounted)) return;
    p.cached_entry = EntryOf(p);
    p.carries_data = CarriesData(p.cached_entry.get());
    if (p.cached_entry) {
        const bool barrier = !p.carries_data;
        p.coalescible = !barrier;
        // Depends on the plan in use at this moment. Once the shortcut above applies, a later
        // change of plan does not alter the flag.
        p.auto_batchable = MurreEntryCanUseAutomaticTransactionBatch(*p.cached_entry);
        // The mark limits a proposal to one count however often it is prepared. A read barrier is
        // marked too but adds nothing.
        if (leader_accounting && !p.leader_accounted) {
            if (!barrier) g_leader_decode_count.fetch_add(1, std::memory_order_relaxed);
            p.leader_accounted = true;
        }
    } else {
        p.coalescible = false;
        p.auto_batchable = false;
    }
    p.prepared = true;
}

bool MurreProposalCarriesData(const MurreMultiRaftProposalInput& p) {
    // Leaves the proposal unchanged, so without a cached entry each call decodes the payload anew.
    return CarriesData(EntryOf(p).get());
}

std::uint64_t MurreLeaderReplicatedEntryDecodeCount() {
    return g_leader_decode_count.load(std::memory_order_relaxed);
}

MurreMultiRaftProposalInput MurreMakeReplicatedEntryRequestIdentity(const MurreReplicatedEntry& entry,
                                                                    const std::string& table_id,
                                                                    const std::string& shard_id) {
    MurreMultiRaftProposalInput p;
    p.command_version = 1;
    p.tenant_id = entry.tenant_id;
    p.catalog_id = entry.catalog_id;
    p.table_id = table_id;
    p.shard_epoch = 1;
    p.bucket_id = 0;
    p.shard_id = shard_id;
    p.raft_group_id = entry.group_id;
    p.request_id = entry.request_id;
    // Both epoch and sequence are needed for version 2, the version MurreProposalSerialKey asks
    // for. With only one of them the proposal stays at version 1 and neither is copied.
    if (!entry.request_epoch.empty() && entry.request_sequence != 0) {
        p.command_version = 2;
        p.request_epoch = entry.request_epoch;
        p.request_sequence = entry.request_sequence;
    }
    return p;
}

// An empty string means success. A missing result and a pending one both yield a text, and nothing
// here waits.
std::string MurreDescribeRaftAppendResult(const nuraft::ptr<MurreNuRaftAppendResult>& result, bool require_accepted) {
    if (!result) return "append_failed";
    // get_result_code answers "not there yet" while pending.
    const auto code = result->get_result_code();
    if (code != nuraft::OK) return nuraft::cmd_result_code_text(code);
    // An OK code does not by itself mean acceptance. The fallback text keeps this case from
    // returning an empty string, which would read as success.
    if (require_accepted && !result->get_accepted()) {
        std::string text = nuraft::cmd_result_code_text(code);
        return text.empty() ? "not_accepted" : text;
    }
    return {};
}

// Takes over the handle and delays its release. No timer runs: old handles are dropped only when
// another one is retired.
void MurreRetireNuRaftAppendResult(nuraft::ptr<MurreNuRaftAppendResult> result) {
    if (!result) return;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Declared ahead of the locked block so that it outlives the guard; destroying a handle then
    // cannot hold up or re-enter the queue's lock.
    std::deque<RetiredResult> dropped;
    {
        std::lock_guard lock(RetiredLock());
        auto& queue = RetiredResults();
        queue.push_back({now, std::move(result)});
        // Pushing a 1025th handle drops the oldest. By age, a handle of exactly 2000000000 ns
        // stays and one nanosecond more removes it.
        while (!queue.empty() && (queue.size() > 1024 || now - queue.front().at_nanos >= 2000000001)) {
            dropped.push_back(std::move(queue.front()));
            queue.pop_front();
        }
    }
    // Released outside the queue's lock.
}

std::size_t MurreRetiredNuRaftAppendResultCountForTesting() {
    std::lock_guard lock(RetiredLock());
    return RetiredResults().size();
}

const std::string& MurreSerialEpochRetryReason() {
    // Formatted once on the first call and kept in a static, which is why a reference can be
    // returned.
    static const std::string text = [] {
        std::vector<MurreRejectionDetail> details = {{"admission_lane", "serial_epoch"},
                                                     {"reason", "serial_epoch_out_of_order"},
                                                     {"contract", "one_in_flight_per_epoch"}};
        return MurreFormatRejection(2, details);
    }();
    return text;
}

void MurreSetAutomaticTransactionBatchPlan(std::shared_ptr<MurreAutomaticTransactionBatchPlan> plan) {
    std::lock_guard lock(g_plan_mutex);
    g_plan = std::move(plan);
}

// Returns a shared copy, so a plan stays alive for its user even if it is replaced meanwhile.
std::shared_ptr<MurreAutomaticTransactionBatchPlan> MurreAutomaticTransactionBatchPlanInUse() {
    std::lock_guard lock(g_plan_mutex);
    return g_plan;
}

bool MurreEntryCanUseAutomaticTransactionBatch(const MurreReplicatedEntry& entry) {
    auto plan = MurreAutomaticTransactionBatchPlanInUse();
    // Without a plan nothing is batchable. CanUse runs after the plan mutex has been released, so
    // it does not block a replacement.
    return plan && plan->CanUse(entry);
}

}  // namespace duckdb
