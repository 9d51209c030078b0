/*
 * Turns a list of encoded entries into the list to propose, folding neighbouring appends of one
 * scope into a batch. The plan builder goes through the inputs from left to right, takes the
 * longest run that the two predicates accept, and names the batch by hashing its children. Order
 * is kept throughout: an entry that cannot join a run goes out as its own bytes between its
 * neighbours. No state outlives a call, so the batch id depends on the children alone.
 */
#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"

#include "common/s3/hash.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {

bool MurreReplicatedEntryCanUseAutomaticTransactionBatch(const MurreReplicatedEntry& entry) {
    return entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::APPEND_CHUNK) &&
           !entry.group_id.empty() && !entry.catalog_id.empty() && !entry.tenant_id.empty() &&
           !entry.request_id.empty() && entry.required_cluster_abi_version == MurreReplicatedEntryClusterAbiVersion();
}

bool MurreEntriesShareAutomaticTransactionBatchIdentity(const MurreReplicatedEntry& a, const MurreReplicatedEntry& b) {
    return a.group_id == b.group_id && a.catalog_group == b.catalog_group && a.catalog_id == b.catalog_id &&
           a.tenant_id == b.tenant_id;
}

std::string MurreAutomaticTransactionBatchRequestId(const std::vector<std::string>& children) {
    if (children.empty()) {
        throw InvalidInputException("automatic TransactionBatch request id requires at least one child entry");
    }
    // Length prefixes keep ["ab", "c"] and ["a", "bc"] apart.
    std::string framed;
    // Each size is written as eight bytes, highest first, so a child "ab" is framed as seven zero
    // bytes, a 2, then its text.
    for (auto& child : children) {
        uint64_t size = child.size();
        for (int shift = 56; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((size >> shift) & 0xFF));
        framed += child;
    }
    // Sixteen hex digits are 64 bits, the most the number can hold; a longer piece could make
    // stoull throw out_of_range.
    auto hash = std::stoull(qm::s3::sha256_hex(framed).substr(0, 16), nullptr, 16);
    return std::string(MURRE_AUTO_TXN_BATCH_PREFIX) + std::to_string(hash) + ":" + std::to_string(children.size());
}

MurreAutomaticTransactionBatchProposalPlan MurreBuildAutomaticTransactionBatchPlan(
    const std::vector<MurreAutomaticTransactionBatchInput>& inputs, uint64_t limit) {
    MurreAutomaticTransactionBatchProposalPlan plan;
    auto batchable = [](const MurreAutomaticTransactionBatchInput& input) {
        return input.decoded && MurreReplicatedEntryCanUseAutomaticTransactionBatch(input.entry);
    };
    size_t i = 0;
    while (i < inputs.size()) {
        if (!batchable(inputs[i])) {
            plan.entries.push_back(inputs[i].encoded);
            i++;
            continue;
        }
        auto& first = inputs[i].entry;
        size_t k = i + 1;
        // Comparing with the first entry is enough, since the identity test is plain equality.
        while (k < inputs.size() && batchable(inputs[k]) &&
               MurreEntriesShareAutomaticTransactionBatchIdentity(first, inputs[k].entry)) {
            k++;
        }
        // A lone append goes out unwrapped and is not counted in the batch figures.
        if (k == i + 1) {
            plan.entries.push_back(inputs[i].encoded);
            i++;
            continue;
        }
        std::vector<std::string> children;
        for (size_t j = i; j < k; j++) children.push_back(inputs[j].encoded);
        auto batch = MurreEncodeReplicatedMutation(
            first.group_id, first.catalog_id, first.tenant_id, "__murre_auto_txn_batch",
            MurreReplicatedPayloadType::TRANSACTION_BATCH, MurreAutomaticTransactionBatchRequestId(children),
            MurreEncodeTransactionBatchPayload(children), first.catalog_group);
        if (batch.size() <= limit) {
            plan.entries.push_back(std::move(batch));
            plan.batch_count++;
            plan.batched_entry_count += k - i;
        } else {
            // An oversized run is split fully, not into smaller batches, and the counters stay as
            // they were.
            for (auto& child : children) plan.entries.push_back(std::move(child));
        }
        i = k;
    }
    return plan;
}

}  // namespace duckdb
