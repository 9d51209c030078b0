#pragma once
// The exactly-once step of one committed entry inside the apply transaction, and the recording of
// a refusal every replica reached alike in a transaction of its own.
#include <cstdint>

#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;

// A duplicate request answers its stored outcome; a new one is applied and its outcome, identity
// and watermark stored. `write_applied_state` also moves the group's applied state to (index, term).
// A batch inserts runs of its children's appends into one table together unless
// `merge_child_appends` is false; such a run that fails throws MurreBatchAppendsNeedChildByChild
// (the caller rolls back and applies again without merging).
MurreReplicatedApplyResult MurreApplyReplicatedEntryWithDedup(Connection& connection, const MurreReplicatedEntry& entry,
                                                              uint64_t index, uint64_t term, bool write_applied_state,
                                                              MurreReplicatedUndoList* undo = nullptr,
                                                              bool merge_child_appends = true);

void MurreRecordDeterministicApplyOutcome(Connection& connection, MurreReplicatedApplyTransactionMetrics* metrics,
                                          const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
                                          const MurreReplicatedApplyResult& result, bool write_applied_state);

// Fails when a step ended the apply transaction that the spine still has to commit.
void MurreRequireOpenApplyTransaction(Connection& connection);

}  // namespace duckdb
