#pragma once
// The texts of the write side: a proposal's result as the cluster's answer, the forward
// budget, and the durable lookup of an evicted duplicate's outcome.
#include <cstdint>
#include <string>

#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

std::string MurreFormatProposalResultText(const MurreMultiRaftProposalResult& result, const std::string& entry);
// Read barriers, transaction batches, group map records, residency, scope bindings and topic
// frontiers report the index they applied at.
bool MurreIsAppliedIndexKind(std::uint32_t payload_type);
// The "timeout_ms" a forwarded request carries: 250 ms below the caller's, at least 1.
std::uint64_t MurreForwardMessageTimeoutMs(std::uint64_t timeout_ms);
// The next `count` durable lookups give their fallback without querying.
void MurreSetEvictedDuplicateLookupFailuresForTesting(std::uint64_t count);
bool MurreTakeEvictedDuplicateLookupFailure();
// The stored outcome of the entry in the connection's result cache as an answer text;
// `fallback` when nothing is found or the query fails.
std::string MurreLookupDurableOutcomeText(Connection& connection, const MurreReplicatedEntry& entry,
                                          const std::string& fallback);

}  // namespace duckdb
