#include "extensions/murre/apply/replicated/replicated_entry_step.hpp"

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/applied_index_memo.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_dispatcher.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

using Crash = MurreApplyCrashPoint;

// Identity, outcome and watermark of one applied request.
void StoreApplied(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
                  const char* outcome, const std::string& message) {
    MurreRecordCatalogGroupIdentity(connection, entry, index);
    if (std::string(outcome) == "ok") {
        MurreStoreReplicatedOkOutcome(connection, entry, index, term);
    } else {
        MurreStoreReplicatedRequestOutcome(connection, entry, index, term, outcome, message);
    }
    MurreApplyCrashPointPassage(Crash::outcome);
    MurreAdvanceReplicatedDedupWatermark(connection, entry, index, term);
    MurreApplyCrashPointPassage(Crash::watermark);
}

void AdvanceApplied(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index, uint64_t term) {
    MurreRequireOpenApplyTransaction(connection);
    MurreAdvanceReplicatedAppliedState(connection, entry.group_id, index, term);
    MurreApplyCrashPointPassage(Crash::applied_state);
}

}  // namespace

void MurreRequireOpenApplyTransaction(Connection& connection) {
    if (connection.IsAutoCommit() || !connection.HasActiveTransaction()) {
        throw InvalidInputException("replicated apply transaction ended before its commit");
    }
}

MurreReplicatedApplyResult MurreApplyReplicatedEntryWithDedup(Connection& connection, const MurreReplicatedEntry& entry,
                                                              uint64_t index, uint64_t term, bool write_applied_state,
                                                              MurreReplicatedUndoList* undo) {
    if (entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::READ_BARRIER)) {
        if (!entry.payload.empty()) throw InvalidInputException("READ_BARRIER payload must be empty");
        if (write_applied_state) AdvanceApplied(connection, entry, index, term);
        return {};
    }
    auto decision = MurreDurableReplicatedDedupDecision(connection, entry);
    MurreApplyCrashPointPassage(Crash::dedup);
    if (decision.found) {
        if (write_applied_state) AdvanceApplied(connection, entry, index, term);
        return {decision.outcome, decision.message};
    }
    if (entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::TRANSACTION_BATCH)) {
        auto children = MurreDecodeTransactionBatchChildren(entry);
        bool automatic = MurreIsAutomaticTransactionBatchRequestId(entry.request_id);
        for (auto& child : children) {
            if (MurreDurableReplicatedDedupDecision(connection, child).found) continue;
            MurreApplyCrashPointPassage(Crash::dispatch);
            try {
                if (undo) MurreCollectCreateUndoStatements(connection, child, *undo);
                MurreApplyTypedMutation(connection, child, index, undo);
            } catch (const MurreDeterministicApplyException& refusal) {
                MurreMultiRaftApplyOutcome outcome;
                if (!automatic ||
                    !MurreClassifyApplyFailureOutcome(child.required_cluster_abi_version, refusal.record, outcome) ||
                    outcome != MurreMultiRaftApplyOutcome::bootstrap_duplicate) {
                    throw;
                }
                MurreRequireOpenApplyTransaction(connection);
                StoreApplied(connection, child, index, term, "bootstrap_duplicate", ErrorData(refusal).RawMessage());
                continue;
            }
            MurreRequireOpenApplyTransaction(connection);
            StoreApplied(connection, child, index, term, "ok", "");
        }
    } else {
        MurreApplyCrashPointPassage(Crash::dispatch);
        MurreApplyTypedMutation(connection, entry, index, undo);
    }
    MurreRequireOpenApplyTransaction(connection);
    StoreApplied(connection, entry, index, term, "ok", "");
    if (write_applied_state) AdvanceApplied(connection, entry, index, term);
    return {};
}

void MurreRecordDeterministicApplyOutcome(Connection& connection, MurreReplicatedApplyTransactionMetrics* metrics,
                                          const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
                                          const MurreReplicatedApplyResult& result, bool write_applied_state) {
    MurreExecuteReplicatedApplySql(connection, "BEGIN TRANSACTION");
    bool before_commit_ran = false;
    try {
        MurreRecordCatalogGroupIdentity(connection, entry, index);
        MurreStoreReplicatedRequestOutcome(connection, entry, index, term,
                                           MurreMultiRaftApplyOutcomeName(result.outcome), result.message);
        if (result.outcome != MurreMultiRaftApplyOutcome::request_identity_conflict) {
            MurreAdvanceReplicatedDedupWatermark(connection, entry, index, term);
        }
        if (write_applied_state) MurreAdvanceReplicatedAppliedState(connection, entry.group_id, index, term);
        MurrePassReplicatedApplyCommitDelay();
        if (metrics && metrics->before_commit) {
            before_commit_ran = true;
            metrics->before_commit();
        }
        MurreApplyCrashPointPassage(Crash::refusal_commit);
        MurreAppliedIndexCommitWitness witness(connection);
        MurreExecuteReplicatedApplySql(connection, "COMMIT");
        if (write_applied_state && index != 0) witness.Committed(connection, entry.group_id, index);
        if (metrics) metrics->committed_transactions++;
        MurreApplyCrashPointPassage(Crash::committed);
    } catch (...) {
        MurreRollbackReplicatedApplyTransaction(connection);
        if (metrics) {
            metrics->rolled_back_transactions++;
            if (before_commit_ran && metrics->after_failed_commit) metrics->after_failed_commit();
        }
        throw;
    }
}

}  // namespace duckdb
