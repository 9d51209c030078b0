/*
 * Applies decoded replicated entries to the group's database, with one DuckDB transaction per
 * attempt, and reports how each entry ended. An indexed apply keeps a fixed order: ensure the
 * internal tables, compare the stored applied index, begin, run the entries through the dedup
 * step, commit. A failure rolls back, runs the collected undo statements, and then starts over,
 * becomes a stored refusal or propagates. Little outlives an attempt: whether child appends may be
 * merged, how many conflicts were met and, for a batch, which entries are refused.
 */
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/applied_index_memo.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_step.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_apply.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

using Crash = MurreApplyCrashPoint;

// Checked before the counter is consumed, so an entry of these four types neither fails nor uses
// up an injected failure.
bool ExemptFromInjectedFailures(uint32_t payload_type) {
    return payload_type == 14 || payload_type == 19 || payload_type == 20 || payload_type == 21;
}

void InjectedApplyFailure(const MurreReplicatedEntry& entry) {
    if (ExemptFromInjectedFailures(entry.payload_type)) return;
    if (MurreConsumeReplicatedApplyFailure()) {
        throw std::runtime_error("injected committed replicated-entry apply transaction failure");
    }
}

// A refusal carries its error type in its record, so that field is compared; for other exceptions
// the type is recovered through DuckDB's ErrorData.
bool IsTransactionConflict(const std::exception& error) {
    if (auto* refusal = dynamic_cast<const MurreDeterministicApplyException*>(&error)) {
        return refusal->record.error_type == static_cast<uint8_t>(ExceptionType::TRANSACTION);
    }
    return ErrorData(error).Type() == ExceptionType::TRANSACTION;
}

// A batch's merged appends failed: the next attempt applies its children one by one, which
// raises the refusal or failure of the child at fault.
bool MergedAppendsFailed(const std::exception& error, bool& merge_child_appends) {
    // Clearing the flag makes this true at most once per apply call, so the extra attempt it
    // grants cannot repeat without end.
    if (!merge_child_appends || !dynamic_cast<const MurreBatchAppendsNeedChildByChild*>(&error)) return false;
    merge_child_appends = false;
    return true;
}

void EnsureTables(Connection& connection) {
    MurreApplyCrashPointPassage(Crash::ensure);
    MurreEnsureReplicatedInternalTables(connection);
}

bool IsAutomaticBatch(const MurreReplicatedEntry& entry) {
    return entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::TRANSACTION_BATCH) &&
           MurreIsAutomaticTransactionBatchRequestId(entry.request_id);
}

void Begin(Connection& connection) {
    MurreExecuteReplicatedApplySql(connection, "BEGIN TRANSACTION");
    MurreApplyCrashPointPassage(Crash::begin);
}

// The stored applied index, from memory when this connection's last commit left it and nothing
// wrote to the database since.
uint64_t GateIndex(Connection& connection, const std::string& group_id) {
    uint64_t index = 0;
    if (MurreRecallAppliedIndex(connection, group_id, index)) return index;
    // Made before the lookup, so that it already stands when the value is read.
    MurreAppliedIndexReadWitness witness(connection);
    index = MurreLookupReplicatedApplyWatermark(connection, group_id);
    // Inside an open transaction the value may rest on changes that later roll back, so it is
    // remembered only when read in autocommit mode with no transaction open.
    if (connection.IsAutoCommit() && !connection.HasActiveTransaction()) witness.Read(connection, group_id, index);
    return index;
}

// `applied_group` names the group whose applied index the transaction set to `applied_index`.
void Commit(Connection& connection, MurreReplicatedApplyTransactionMetrics* metrics, bool& before_commit_ran,
            const std::string* applied_group = nullptr, uint64_t applied_index = 0) {
    MurreRequireOpenApplyTransaction(connection);
    MurrePassReplicatedApplyCommitDelay();
    // The flag is set ahead of the callback, so a callback that throws halfway is still paired
    // with after_failed_commit in RolledBack.
    if (metrics && metrics->before_commit) {
        before_commit_ran = true;
        metrics->before_commit();
    }
    MurreApplyCrashPointPassage(Crash::pre_commit);
    MurreAppliedIndexCommitWitness witness(connection);
    MurreExecuteReplicatedApplySql(connection, "COMMIT");
    // Reached only when COMMIT did not raise, so the index of a rolled-back transaction is not
    // remembered.
    if (applied_group) witness.Committed(connection, *applied_group, applied_index);
    if (metrics) metrics->committed_transactions++;
    MurreApplyCrashPointPassage(Crash::committed);
}

// after_failed_commit runs only when before_commit was started in the same attempt; a failure
// earlier in the transaction just adds to the rollback count.
void RolledBack(Connection& connection, MurreReplicatedApplyTransactionMetrics* metrics, bool before_commit_ran) {
    MurreRollbackReplicatedApplyTransaction(connection);
    if (!metrics) return;
    metrics->rolled_back_transactions++;
    if (before_commit_ran && metrics->after_failed_commit) metrics->after_failed_commit();
}

}  // namespace

// Loops until an attempt commits, a refusal is recorded or an error propagates. With the gate off
// or index 0, the stored index is not compared and the commit remembers none.
MurreReplicatedApplyResult MurreApplyReplicatedEntryInTransaction(Connection& connection,
                                                                  const MurreReplicatedEntry& entry, uint64_t index,
                                                                  uint64_t term, bool index_gated,
                                                                  MurreReplicatedApplyTransactionMetrics* metrics) {
    if (entry.request_id.empty()) throw InvalidInputException("typed mutation request_id must not be empty");
    // An ungated barrier has nothing to write and returns before any table is created; a gated one
    // goes through the transaction so that its index is stored.
    if (!index_gated && entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::READ_BARRIER)) {
        if (!entry.payload.empty()) throw InvalidInputException("READ_BARRIER payload must be empty");
        return {};
    }
    EnsureTables(connection);
    // Entries delivered again end here: with 12 stored, those at 11 and 12 return a default result
    // and 13 is applied.
    if (index_gated && index != 0 && GateIndex(connection, entry.group_id) >= index) return {};
    bool merge_child_appends = true;
    for (int attempt = 1;; attempt++) {
        bool before_commit_ran = false;
        // New for each attempt: the statements a failed attempt collected run right after its
        // rollback and must not run again for the next one.
        MurreReplicatedUndoList undo;
        // Stands outside the try because a failed BEGIN leaves no transaction to roll back.
        Begin(connection);
        try {
            InjectedApplyFailure(entry);
            auto result = MurreApplyReplicatedEntryWithDedup(connection, entry, index, term, index_gated, &undo,
                                                             merge_child_appends);
            // Appends the proposal coalescer merged are a batch as much as appends at one index.
            if (IsAutomaticBatch(entry)) MurrePassReplicatedApplyCommitHold();
            // Past the gate, the applied state this transaction wrote is the entry's index.
            bool sets_index = index_gated && index != 0;
            Commit(connection, metrics, before_commit_ran, sets_index ? &entry.group_id : nullptr, index);
            return result;
        } catch (const std::exception& error) {
            RolledBack(connection, metrics, before_commit_ran);
            MurreRunReplicatedUndoStatements(connection, undo);
            if (MergedAppendsFailed(error, merge_child_appends)) {
                // Cancels the loop's increment: a failed merge on attempt 3 is followed by attempt
                // 3 again, so it uses up no conflict retry.
                attempt--;
                continue;
            }
            // Conflicts on attempts 1 to 9 start over. The tenth goes on to the refusal check and
            // is rethrown unless it is a refusal that can be classified.
            if (IsTransactionConflict(error) && attempt < kMurreReplicatedApplyConflictAttempts) continue;
            auto* refusal = dynamic_cast<const MurreDeterministicApplyException*>(&error);
            MurreMultiRaftApplyOutcome outcome;
            // Only a refusal that maps to an outcome under the cluster ABI version the entry
            // requires may become a stored result. Everything else propagates, with the applied
            // index left where it was.
            if (!refusal ||
                !MurreClassifyApplyFailureOutcome(entry.required_cluster_abi_version, refusal->record, outcome)) {
                throw;
            }
            MurreApplyCrashPointPassage(Crash::refusal_rollback);
            MurreReplicatedApplyResult result{outcome, ErrorData(*refusal).RawMessage()};
            // The rollback discarded what the attempt wrote, so the refusal is recorded
            // separately, after it.
            MurreRecordDeterministicApplyOutcome(connection, metrics, entry, index, term, result, index_gated);
            return result;
        }
    }
}

void MurreApplyReplicatedEntry(Connection& connection, const std::string& encoded_entry) {
    MurreApplyReplicatedEntryInTransaction(connection, MurreDecodeReplicatedEntry(encoded_entry), 0, 0, false, nullptr);
}

void MurreApplyReplicatedEntryAtIndex(Connection& connection, const std::string& encoded_entry, uint64_t index,
                                      uint64_t term) {
    MurreApplyReplicatedEntryInTransaction(connection, MurreDecodeReplicatedEntry(encoded_entry), index, term, true,
                                           nullptr);
}

MurreReplicatedApplyResult MurreApplyReplicatedEntryAtIndexWithOutcome(
    Connection& connection, const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
    MurreReplicatedApplyTransactionMetrics* metrics) {
    return MurreApplyReplicatedEntryInTransaction(connection, entry, index, term, true, metrics);
}

// Only the decode sits in the try, so false means the database was not touched, and a DuckDB
// exception from the apply cannot pass for undecodable bytes.
bool MurreTryApplyReplicatedEntry(Connection& connection, const std::string& encoded_entry) {
    MurreReplicatedEntry entry;
    try {
        entry = MurreDecodeReplicatedEntry(encoded_entry);
    } catch (const Exception&) {
        return false;
    }
    MurreApplyReplicatedEntryInTransaction(connection, entry, 0, 0, false, nullptr);
    return true;
}

// Refused children are remembered across attempts and the whole transaction is replayed without
// them. With entries A, B and C and B refused, the second attempt applies A, stores B's outcome,
// applies C and commits once.
std::vector<MurreReplicatedApplyResult> MurreApplyReplicatedEntriesAtIndexWithOutcomes(
    Connection& connection, const std::vector<MurreReplicatedEntry>& entries, uint64_t index, uint64_t term,
    MurreReplicatedApplyTransactionMetrics* metrics) {
    if (entries.empty()) return {};
    if (index == 0) throw InvalidInputException("replicated apply batch requires a non-zero log index");
    const auto& group = entries[0].group_id;
    if (group.empty()) throw InvalidInputException("replicated apply batch group_id must not be empty");
    // Every entry is checked before a table is touched, since the gate and the applied state are
    // handled once, under the first entry's group.
    for (auto& entry : entries) {
        if (entry.group_id != group) {
            throw InvalidInputException("replicated apply batch entries must share one group_id");
        }
        if (entry.request_id.empty()) throw InvalidInputException("typed mutation request_id must not be empty");
    }
    EnsureTables(connection);
    std::vector<MurreReplicatedApplyResult> results(entries.size());
    // An index applied earlier gives default results, one per entry, not the outcomes stored at
    // that time.
    if (GateIndex(connection, group) >= index) return results;
    std::vector<bool> refused(entries.size(), false);
    // Counted over the whole call and not reset when a child is refused, so at most nine conflicts
    // are retried.
    int conflicts = 0;
    bool merge_child_appends = true;
    while (true) {
        bool before_commit_ran = false;
        MurreReplicatedUndoList undo;
        // Position of the entry being applied, or entries.size() while a failure cannot be blamed
        // on a single entry.
        size_t applying = entries.size();
        Begin(connection);
        try {
            for (size_t i = 0; i < entries.size(); i++) {
                auto& entry = entries[i];
                if (refused[i]) {
                    applying = entries.size();
                    // A rollback discards these rows too, so each later attempt writes the
                    // identity and outcome of a refused entry again.
                    MurreRecordCatalogGroupIdentity(connection, entry, index);
                    MurreStoreReplicatedRequestOutcome(connection, entry, index, term,
                                                       MurreMultiRaftApplyOutcomeName(results[i].outcome),
                                                       results[i].message);
                    // An identity conflict leaves the dedup watermark untouched; the other
                    // refusals advance it.
                    if (results[i].outcome != MurreMultiRaftApplyOutcome::request_identity_conflict) {
                        MurreAdvanceReplicatedDedupWatermark(connection, entry, index, term);
                    }
                    continue;
                }
                applying = i;
                // Collected before the entry runs, so that the statements are at hand if it fails
                // halfway.
                MurreCollectCreateUndoStatements(connection, entry, undo);
                if (entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::APPEND_CHUNK) &&
                    MurreConsumeReplicatedBatchChildRejection()) {
                    throw MurreDeterministicApplyException(
                        {1, 1, 1, 0, 0}, "injected deterministic batch-child precondition failure (T1.31 test probe)");
                }
                InjectedApplyFailure(entry);
                // The gate was passed once for the whole batch, so children go ungated; the
                // applied state moves once, after the last child.
                results[i] = MurreApplyReplicatedEntryWithDedup(connection, entry, index, term, false, &undo,
                                                                merge_child_appends);
            }
            // From here on a failure concerns the transaction as a whole and must not mark the
            // last child as refused.
            applying = entries.size();
            MurreRequireOpenApplyTransaction(connection);
            MurreAdvanceReplicatedAppliedState(connection, group, index, term);
            MurreApplyCrashPointPassage(Crash::applied_state);
            MurrePassReplicatedApplyCommitHold();
            Commit(connection, metrics, before_commit_ran, &group, index);
            return results;
        } catch (const std::exception& error) {
            RolledBack(connection, metrics, before_commit_ran);
            MurreRunReplicatedUndoStatements(connection, undo);
            if (MergedAppendsFailed(error, merge_child_appends)) continue;
            if (IsTransactionConflict(error) && ++conflicts < kMurreReplicatedApplyConflictAttempts) continue;
            auto* refusal = dynamic_cast<const MurreDeterministicApplyException*>(&error);
            MurreMultiRaftApplyOutcome outcome;
            // Each accepted refusal marks one more entry, which bounds these restarts by the
            // number of entries. A refusal with no entry to blame is rethrown.
            if (!refusal || applying >= entries.size() || refused[applying] ||
                !MurreClassifyApplyFailureOutcome(entries[applying].required_cluster_abi_version, refusal->record,
                                                  outcome)) {
                throw;
            }
            results[applying] = {outcome, ErrorData(*refusal).RawMessage()};
            refused[applying] = true;
            MurreApplyCrashPointPassage(Crash::batch_retry);
            // Results of entries that succeeded belong to the rolled-back attempt and are cleared;
            // those of refused entries stay, because the next attempt stores them.
            for (size_t i = 0; i < entries.size(); i++) {
                if (!refused[i]) results[i] = {};
            }
        }
    }
}

// Creates nothing: false means the table does not exist yet, and index is then 0.
bool MurreTryReadReplicatedAppliedIndex(Connection& connection, const std::string& group_id, uint64_t& index) {
    index = 0;
    if (!ReplicatedApplyTable(connection, "murre_internal", "raft_applied_state", false).exists) return false;
    index = MurreLookupReplicatedApplyWatermark(connection, group_id);
    return true;
}

bool MurreTryReadReplicatedAppliedTerm(Connection& connection, const std::string& group_id, uint64_t& term) {
    term = 0;
    if (!ReplicatedApplyTable(connection, "murre_internal", "raft_applied_state", false).exists) return false;
    // The aggregate yields one row even when the group has none, so a group without stored state
    // reads as term 0 with a true return.
    auto result = connection.Query(
        "SELECT coalesce(max(applied_term), 0)::UBIGINT FROM murre_internal.raft_applied_state WHERE group_id = $1",
        group_id);
    if (!result || result->HasError()) {
        throw InvalidInputException("replicated apply term lookup failed: %s",
                                    result ? result->GetError() : std::string("no result"));
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1) throw InvalidInputException("replicated apply term lookup returned no row");
    term = chunk->GetValue(0, 0).GetValue<uint64_t>();
    return true;
}

// Creates the tables first, unlike the Try variant, so the lookup's return value needs no check.
uint64_t MurreReadReplicatedAppliedIndex(Connection& connection, const std::string& group_id) {
    MurreEnsureReplicatedInternalTables(connection);
    uint64_t index = 0;
    MurreTryReadReplicatedAppliedIndex(connection, group_id, index);
    return index;
}

// Stores an index without applying an entry. It begins its own transaction, so the connection must
// not already be in one.
void MurreRecordReplicatedAppliedIndex(Connection& connection, const std::string& group_id, uint64_t index,
                                       uint64_t term) {
    MurreEnsureReplicatedInternalTables(connection);
    MurreExecuteReplicatedApplySql(connection, "BEGIN TRANSACTION");
    try {
        MurreAdvanceReplicatedAppliedState(connection, group_id, index, term);
        MurreExecuteReplicatedApplySql(connection, "COMMIT");
    } catch (...) {
        MurreRollbackReplicatedApplyTransaction(connection);
        throw;
    }
}

}  // namespace duckdb
