#pragma once
// The children of a TRANSACTION_BATCH entry and the small rules built on them: whether an entry
// carries a REPLACE_ROWS compare-and-swap, a payload's row count, and the rules by which a failed
// retry of an already committed mutation counts as done.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

// Decoded and checked children in payload order; every refusal is InvalidInputException.
std::vector<MurreReplicatedEntry> MurreDecodeTransactionBatchChildren(const MurreReplicatedEntry& entry);
bool MurreReplicatedEntryContainsReplaceRowsCAS(const MurreReplicatedEntry& entry);
uint64_t MurreTypedMutationRowPayloadCount(uint32_t payload_type, const std::string& payload);
bool MurreTypedMutationIsCompleteRowPreconditionNoop(uint32_t payload_type, const std::string& payload,
                                                     const std::string& message);
bool MurreTypedMutationIsCommittedNoop(uint32_t payload_type, const std::string& payload, const std::string& status,
                                       const std::string& message);

}  // namespace duckdb
