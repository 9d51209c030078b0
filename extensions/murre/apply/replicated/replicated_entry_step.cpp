#include "extensions/murre/apply/replicated/replicated_entry_step.hpp"

#include <map>
#include <optional>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/applied_index_memo.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/replicated/row_apply.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_apply.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_dispatcher.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

using Crash = MurreApplyCrashPoint;

// Identity, outcome and watermark of one applied request; `outcome` null when its "ok" row is
// stored already.
void StoreApplied(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
                  const char* outcome, const std::string& message, const MurreDedupWatermarkSeen* seen = nullptr,
                  std::optional<uint64_t> entry_hash = std::nullopt) {
    MurreRecordCatalogGroupIdentity(connection, entry, index);
    if (!outcome) {
        // Stored by the request's first statement.
    } else if (std::string(outcome) == "ok") {
        MurreStoreReplicatedOkOutcome(connection, entry, index, term, entry_hash);
    } else {
        MurreStoreReplicatedRequestOutcome(connection, entry, index, term, outcome, message);
    }
    MurreApplyCrashPointPassage(Crash::outcome);
    if (outcome) {
        MurreAdvanceReplicatedDedupWatermark(connection, entry, index, term, seen);
    } else {
        MurreAdvanceReplicatedDedupWatermarkOfNewRequest(connection, entry, index, term);
    }
    MurreApplyCrashPointPassage(Crash::watermark);
}

void AdvanceApplied(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index, uint64_t term) {
    MurreRequireOpenApplyTransaction(connection);
    MurreAdvanceReplicatedAppliedState(connection, entry.group_id, index, term);
    MurreApplyCrashPointPassage(Crash::applied_state);
}

bool IsOrdered(const MurreReplicatedEntry& entry) {
    return !entry.request_epoch.empty() && entry.request_sequence != 0;
}

// A child refused as a bootstrap duplicate in an automatic batch is stored as such; any other
// refusal refuses the batch.
bool StoredAsBootstrapDuplicate(const MurreReplicatedEntry& child, bool automatic,
                                const MurreDeterministicApplyException& refusal) {
    MurreMultiRaftApplyOutcome outcome;
    return automatic && MurreClassifyApplyFailureOutcome(child.required_cluster_abi_version, refusal.record, outcome) &&
           outcome == MurreMultiRaftApplyOutcome::bootstrap_duplicate;
}

// Applies one child, its undo collected first. Returns the refusal's text when the child is to be
// stored as a bootstrap duplicate; throws any other refusal.
std::optional<std::string> ApplyChild(Connection& connection, const MurreReplicatedEntry& child, bool automatic,
                                      uint64_t index, MurreReplicatedUndoList* undo) {
    try {
        if (undo) MurreCollectCreateUndoStatements(connection, child, *undo);
        MurreApplyTypedMutation(connection, child, index, undo);
    } catch (const MurreDeterministicApplyException& refusal) {
        if (!StoredAsBootstrapDuplicate(child, automatic, refusal)) throw;
        return ErrorData(refusal).RawMessage();
    }
    return std::nullopt;
}

void ApplyChildrenOneByOne(Connection& connection, const std::vector<MurreReplicatedEntry>& children, bool automatic,
                           uint64_t index, uint64_t term, MurreReplicatedUndoList* undo) {
    for (auto& child : children) {
        if (MurreDurableReplicatedDedupDecision(connection, child).found) continue;
        MurreApplyCrashPointPassage(Crash::dispatch);
        auto duplicate = ApplyChild(connection, child, automatic, index, undo);
        MurreRequireOpenApplyTransaction(connection);
        if (duplicate) {
            StoreApplied(connection, child, index, term, "bootstrap_duplicate", *duplicate);
        } else {
            StoreApplied(connection, child, index, term, "ok", "");
        }
    }
}

// Children as ApplyChildrenOneByOne leaves them, in fewer statements, while no two ordered
// children share a request epoch:
// - one ledger lookup for all, and one read of the ordered children's watermarks;
// - no identity row per child: the batch records the same one after its children;
// - one watermark write per session of the unordered children, where the first child of the
//   session would have written it, with the values its last child leaves; none when the batch's
//   own write overwrites it;
// - the ordered children's watermarks inserted or moved forward in at most two statements;
// - the "ok" outcome rows in one insert, in child order;
// - consecutive appends into one table in one insert (`merge_appends`).
void ApplyChildren(Connection& connection, const MurreReplicatedEntry& entry,
                   const std::vector<MurreReplicatedEntry>& children, uint64_t index, uint64_t term,
                   MurreReplicatedUndoList* undo, bool merge_appends) {
    bool automatic = MurreIsAutomaticTransactionBatchRequestId(entry.request_id);
    MurreBatchChildDecisions decisions(connection, children);
    if (!decisions.Grouped()) return ApplyChildrenOneByOne(connection, children, automatic, index, term, undo);
    // Children of an explicit batch share its session, so its own unordered write covers theirs.
    bool batch_covers_watermarks = !automatic && !IsOrdered(entry);
    std::vector<bool> skipped(children.size(), false);
    std::map<std::string, size_t> last_of_session;
    for (size_t i = 0; i < children.size(); i++) {
        try {
            skipped[i] = decisions.Decide(i).found;
        } catch (const std::exception&) {
            // Refused at its turn below.
        }
        if (!skipped[i] && !IsOrdered(children[i])) last_of_session[children[i].session_id] = i;
    }
    MurreBatchOutcomeRows outcomes;
    MurreBatchOrderedWatermarks ordered;
    MurreBatchAppendRun run;
    bool scope_checked = false;
    // A session's watermark is written once, at its first child, carrying its last child's values.
    auto advance_watermark = [&](const MurreReplicatedEntry& child) {
        if (IsOrdered(child)) {
            ordered.Add(child, decisions.WatermarkOf(static_cast<size_t>(&child - children.data())));
        } else if (!batch_covers_watermarks) {
            auto last = last_of_session.find(child.session_id);
            if (last != last_of_session.end()) {
                MurreAdvanceReplicatedDedupWatermark(connection, children[last->second], index, term);
                last_of_session.erase(last);
            }
        }
        MurreApplyCrashPointPassage(Crash::watermark);
    };
    auto stored_ok = [&](const MurreReplicatedEntry& child) {
        MurreRequireOpenApplyTransaction(connection);
        outcomes.Add(child, index, term);
        MurreApplyCrashPointPassage(Crash::outcome);
        advance_watermark(child);
    };
    for (size_t i = 0; i < children.size(); i++) {
        auto& child = children[i];
        try {
            if (decisions.Decide(i).found) continue;
        } catch (const std::exception&) {
            run.Flush(connection);
            throw;
        }
        MurreApplyCrashPointPassage(Crash::dispatch);
        if (merge_appends && child.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::APPEND_CHUNK) &&
            !MurreIsDuckLakeMetadataCatalog(child.catalog_id)) {
            MurreCheckedAppend append;
            try {
                append = MurreCheckTypedMutationAppend(connection, child, scope_checked);
                scope_checked = true;
                if (!append.request->append_chunk) {
                    run.Flush(connection);
                    MurreApplyAppendChunk(connection, *append.request, append.schema, false);
                }
            } catch (const std::exception&) {
                run.Flush(connection);
                throw;
            }
            auto& rows = append.request->append_chunk->chunk;
            if (!run.Accepts(append.schema, append.request->table_name, rows.GetTypes())) run.Flush(connection);
            run.Add(connection, append.schema, std::move(append.request));
            stored_ok(child);
            continue;
        }
        run.Flush(connection);
        auto duplicate = ApplyChild(connection, child, automatic, index, undo);
        if (!duplicate) {
            stored_ok(child);
            continue;
        }
        MurreRequireOpenApplyTransaction(connection);
        outcomes.Flush(connection);
        MurreStoreReplicatedRequestOutcome(connection, child, index, term, "bootstrap_duplicate", *duplicate);
        MurreApplyCrashPointPassage(Crash::outcome);
        advance_watermark(child);
    }
    run.Flush(connection);
    ordered.Flush(connection, index, term);
    outcomes.Flush(connection);
}

}  // namespace

void MurreRequireOpenApplyTransaction(Connection& connection) {
    if (connection.IsAutoCommit() || !connection.HasActiveTransaction()) {
        throw InvalidInputException("replicated apply transaction ended before its commit");
    }
}

MurreReplicatedApplyResult MurreApplyReplicatedEntryWithDedup(Connection& connection, const MurreReplicatedEntry& entry,
                                                              uint64_t index, uint64_t term, bool write_applied_state,
                                                              MurreReplicatedUndoList* undo, bool merge_child_appends) {
    if (entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::READ_BARRIER)) {
        if (!entry.payload.empty()) throw InvalidInputException("READ_BARRIER payload must be empty");
        if (write_applied_state) AdvanceApplied(connection, entry, index, term);
        return {};
    }
    // A single request's answer is stored first, by the statement that finds it new: the lookup
    // runs only for a request seen before or refused. The transaction stores the answer with what
    // it applies, or neither.
    bool batch = entry.payload_type == static_cast<uint32_t>(MurreReplicatedPayloadType::TRANSACTION_BATCH);
    if (!batch && MurreStoreReplicatedOkOutcomeIfNew(connection, entry, index, term)) {
        MurreApplyCrashPointPassage(Crash::dedup);
        MurreApplyCrashPointPassage(Crash::dispatch);
        MurreApplyTypedMutation(connection, entry, index, undo);
        MurreRequireOpenApplyTransaction(connection);
        StoreApplied(connection, entry, index, term, nullptr, "");
        if (write_applied_state) AdvanceApplied(connection, entry, index, term);
        return {};
    }
    auto decision = MurreDurableReplicatedDedupDecision(connection, entry);
    MurreApplyCrashPointPassage(Crash::dedup);
    if (decision.found) {
        if (write_applied_state) AdvanceApplied(connection, entry, index, term);
        return {decision.outcome, decision.message};
    }
    // Only a batch's children write watermarks before the entry's own: otherwise the scope is as
    // the lookup read it.
    const MurreDedupWatermarkSeen* seen = &decision.watermark;
    if (batch) {
        ApplyChildren(connection, entry, MurreDecodeTransactionBatchChildren(entry), index, term, undo,
                      merge_child_appends);
        seen = nullptr;
    } else {
        MurreApplyCrashPointPassage(Crash::dispatch);
        MurreApplyTypedMutation(connection, entry, index, undo);
    }
    MurreRequireOpenApplyTransaction(connection);
    StoreApplied(connection, entry, index, term, "ok", "", seen, decision.entry_hash);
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
