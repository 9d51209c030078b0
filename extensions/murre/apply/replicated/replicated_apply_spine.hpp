#pragma once
// Applying committed replicated entries at a Raft log index: one DuckDB transaction per index
// holds the change, the request outcomes, the dedup watermarks and the group's applied index
// and term. An index at or below the stored one is skipped; a refusal every replica reaches alike
// is stored as the entry's outcome.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

void MurreApplyReplicatedEntry(Connection& connection, const std::string& encoded_entry);
void MurreApplyReplicatedEntryAtIndex(Connection& connection, const std::string& encoded_entry, uint64_t index,
                                      uint64_t term);
MurreReplicatedApplyResult MurreApplyReplicatedEntryAtIndexWithOutcome(Connection& connection,
                                                                       const MurreReplicatedEntry& entry,
                                                                       uint64_t index, uint64_t term,
                                                                       MurreReplicatedApplyTransactionMetrics* metrics);
// False when the bytes do not decode; errors of the apply itself propagate.
bool MurreTryApplyReplicatedEntry(Connection& connection, const std::string& encoded_entry);
MurreReplicatedApplyResult MurreApplyReplicatedEntryInTransaction(Connection& connection,
                                                                  const MurreReplicatedEntry& entry, uint64_t index,
                                                                  uint64_t term, bool index_gated,
                                                                  MurreReplicatedApplyTransactionMetrics* metrics);
// Entries of one log entry, in one transaction; a child refused alike is retried without it.
std::vector<MurreReplicatedApplyResult> MurreApplyReplicatedEntriesAtIndexWithOutcomes(
    Connection& connection, const std::vector<MurreReplicatedEntry>& entries, uint64_t index, uint64_t term,
    MurreReplicatedApplyTransactionMetrics* metrics);

uint64_t MurreReadReplicatedAppliedIndex(Connection& connection, const std::string& group_id);
bool MurreTryReadReplicatedAppliedIndex(Connection& connection, const std::string& group_id, uint64_t& index);
bool MurreTryReadReplicatedAppliedTerm(Connection& connection, const std::string& group_id, uint64_t& term);
void MurreRecordReplicatedAppliedIndex(Connection& connection, const std::string& group_id, uint64_t index,
                                       uint64_t term);

// Attempts of one apply that end in a transaction conflict before the conflict propagates.
constexpr int kMurreReplicatedApplyConflictAttempts = 10;

}  // namespace duckdb
