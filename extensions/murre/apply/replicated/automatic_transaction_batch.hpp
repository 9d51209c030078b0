#pragma once
// Automatic transaction batches: runs of appends into one catalog scope proposed as one
// TRANSACTION_BATCH entry, with a request id derived from the children's bytes alone.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

struct MurreAutomaticTransactionBatchInput {
    std::string encoded;
    bool decoded = false;  // `entry` holds the decoded form of `encoded`
    MurreReplicatedEntry entry;
};

// The entries to propose, in proposal order, and how many batches and children were formed.
struct MurreAutomaticTransactionBatchProposalPlan {
    std::vector<std::string> entries;
    uint64_t batch_count = 0;
    uint64_t batched_entry_count = 0;
};

// An APPEND_CHUNK with every identity field set, at this build's cluster ABI.
bool MurreReplicatedEntryCanUseAutomaticTransactionBatch(const MurreReplicatedEntry& entry);
// Group, catalog group, catalog and tenant byte-equal.
bool MurreEntriesShareAutomaticTransactionBatchIdentity(const MurreReplicatedEntry& a, const MurreReplicatedEntry& b);
// The prefix, the first 8 bytes of SHA-256 over the length-prefixed children in decimal, ":",
// the child count.
std::string MurreAutomaticTransactionBatchRequestId(const std::vector<std::string>& children);

// A run over `limit` bytes goes out child by child; the largest value disables the limit.
MurreAutomaticTransactionBatchProposalPlan MurreBuildAutomaticTransactionBatchPlan(
    const std::vector<MurreAutomaticTransactionBatchInput>& inputs, uint64_t limit);

}  // namespace duckdb
