#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"

#include "extensions/murre/client/murre_tls_material.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"

namespace duckdb {
namespace {

constexpr uint64_t kDefaultRetentionEntries = 100000;

std::string DedupQueryError(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

bool IsOrderedRequest(const MurreReplicatedEntry& entry) {
    return !entry.request_epoch.empty() && entry.request_sequence != 0;
}

MurreDurableRequestOutcomeRow DedupOutcomeRow(const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
                                              const std::string& outcome, const std::string& message) {
    MurreDurableRequestOutcomeRow row;
    row.group_id = entry.group_id;
    row.catalog_id = entry.catalog_id;
    row.tenant_id = entry.tenant_id;
    row.request_id = entry.request_id;
    row.entry_hash = MurreReplicatedEntryDedupHash(entry);
    row.applied_index = index;
    row.applied_term = term;
    row.outcome_code = outcome;
    row.result_metadata = message;
    return row;
}

bool ParseDecimalCell(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

std::atomic<uint64_t> MurreDurableDedupRetentionOverride{0};

uint64_t MurreReplicatedEntryDedupHash(const MurreReplicatedEntry& entry) {
    auto copy = entry;
    if (copy.envelope_version >= 2) copy.session_id.clear();
    // The first 8 bytes of SHA-256: a tenant cannot make another's entry hash like its own.
    return std::stoull(MurreSha256Hex(MurreEncodeReplicatedEntry(copy)).substr(0, 16), nullptr, 16);
}

uint64_t MurreLookupReplicatedApplyWatermark(Connection& connection, const std::string& group_id) {
    auto result = connection.Query(
        "SELECT count(*)::UBIGINT, coalesce(max(applied_index), 0)::UBIGINT FROM murre_internal.raft_applied_state "
        "WHERE group_id = " +
        MurreSqlQuoteLiteral(group_id));
    if (!result || result->HasError()) {
        throw InvalidInputException("replicated apply watermark lookup failed: %s", DedupQueryError(result.get()));
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1) throw InvalidInputException("replicated apply watermark lookup returned no row");
    if (chunk->GetValue(0, 0).GetValue<uint64_t>() > 1) {
        throw InvalidInputException("replicated apply watermark for group %s has duplicate rows", group_id);
    }
    return chunk->GetValue(1, 0).GetValue<uint64_t>();
}

uint64_t MurreReplicatedApplyRetentionEntries(Connection& connection) {
    auto forced = MurreDurableDedupRetentionOverride.load();
    if (forced) return forced;
    Value setting;
    if (connection.context->TryGetCurrentSetting("murre_replicated_apply_retention_entries", setting) &&
        !setting.IsNull()) {
        auto value = setting.GetValue<uint64_t>();
        if (value) return value;
    }
    return kDefaultRetentionEntries;
}

void MurreAdvanceReplicatedAppliedState(Connection& connection, const std::string& group_id, uint64_t index,
                                        uint64_t term) {
    if (index < MurreLookupReplicatedApplyWatermark(connection, group_id)) return;
    auto group = MurreSqlQuoteLiteral(group_id);
    auto removed = connection.Query("DELETE FROM murre_internal.raft_applied_state WHERE group_id = " + group);
    if (!removed || removed->HasError()) {
        throw InvalidInputException("replicated apply watermark delete failed: %s", DedupQueryError(removed.get()));
    }
    MurreExecuteReplicatedApplySql(connection, "INSERT INTO murre_internal.raft_applied_state VALUES (" + group + ", " +
                                                   std::to_string(index) + ", " + std::to_string(term) + ")");
    auto retention = MurreReplicatedApplyRetentionEntries(connection);
    for (auto& sql : MurreDurableRequestLedgerPruneSql(group_id, index, retention)) {
        MurreExecuteReplicatedApplySql(connection, sql);
    }
}

MurreReplicatedRequestDedupLookup MurreLookupReplicatedRequestDedup(Connection& connection,
                                                                    const MurreReplicatedEntry& entry) {
    auto hash = MurreReplicatedEntryDedupHash(entry);
    MurreDurableRequestKey key{entry.group_id, entry.catalog_id, entry.tenant_id, entry.request_id,
                               entry.request_epoch};
    auto result = connection.Query(MurreDurableRequestLookupSql(key, ""));
    if (!result || result->HasError()) {
        throw InvalidInputException("typed mutation request-id lookup failed: %s", DedupQueryError(result.get()));
    }
    uint64_t high_water = 0;
    bool any_request = false;
    bool all_match = true;
    std::string code;
    std::string message;
    while (auto chunk = result->Fetch()) {
        if (chunk->ColumnCount() != 6) throw InvalidInputException("typed mutation request-id lookup failed: shape");
        for (idx_t r = 0; r < chunk->size(); r++) {
            auto kind = chunk->GetValue(0, r).ToString();
            if (kind == "watermark") {
                uint64_t water = 0;
                if (ParseDecimalCell(chunk->GetValue(5, r).ToString(), water) && water > high_water) high_water = water;
                continue;
            }
            any_request = true;
            uint64_t stored_hash = 0;
            if (!ParseDecimalCell(chunk->GetValue(1, r).ToString(), stored_hash) || stored_hash != hash) {
                all_match = false;
            }
            auto outcome_cell = chunk->GetValue(3, r);
            code = outcome_cell.IsNull() ? std::string() : outcome_cell.ToString();
            auto message_cell = chunk->GetValue(4, r);
            message = message_cell.IsNull() ? std::string() : StringValue::Get(message_cell);
        }
    }
    MurreReplicatedRequestDedupLookup lookup;
    if (!any_request) {
        auto sequence = entry.request_sequence;
        if (sequence != 0 && sequence <= high_water) {
            lookup.kind = MurreReplicatedRequestDedupKind::RETRY_WINDOW_EXPIRED;
            lookup.outcome = MurreMultiRaftApplyOutcome::retry_window_expired;
            lookup.message = StringUtil::Format(
                "retry_window_expired: request sequence %llu is at or below durable high-water %llu for epoch %s",
                static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(high_water),
                entry.request_epoch);
        }
        return lookup;
    }
    if (!all_match) {
        lookup.kind = MurreReplicatedRequestDedupKind::IDENTITY_CONFLICT;
        lookup.outcome = MurreMultiRaftApplyOutcome::request_identity_conflict;
        lookup.message = StringUtil::Format("typed mutation request_id %s was replayed with different mutation bytes",
                                            entry.request_id);
        return lookup;
    }
    MurreMultiRaftApplyOutcome outcome;
    if (!MurreParseDurableRequestOutcomeCode(code, outcome) ||
        outcome == MurreMultiRaftApplyOutcome::apply_outcome_unknown) {
        throw InvalidInputException("typed mutation request-id lookup returned unsupported outcome code: %s", code);
    }
    lookup.kind = MurreReplicatedRequestDedupKind::STORED;
    lookup.outcome = outcome;
    lookup.message = message;
    return lookup;
}

MurreReplicatedDedupDecision MurreDurableReplicatedDedupDecision(Connection& connection,
                                                                 const MurreReplicatedEntry& entry) {
    auto lookup = MurreLookupReplicatedRequestDedup(connection, entry);
    MurreReplicatedDedupDecision decision;
    switch (lookup.kind) {
        case MurreReplicatedRequestDedupKind::NEW:
            return decision;
        case MurreReplicatedRequestDedupKind::STORED:
            decision.found = true;
            decision.outcome = lookup.outcome;
            decision.message = lookup.message;
            return decision;
        case MurreReplicatedRequestDedupKind::RETRY_WINDOW_EXPIRED:
            throw MurreDeterministicApplyException({1, 1, 2, 0, 0}, lookup.message);
        case MurreReplicatedRequestDedupKind::IDENTITY_CONFLICT:
            throw MurreDeterministicApplyException({1, 1, 3, 0, 0}, lookup.message);
    }
    throw InvalidInputException("unreachable durable dedup decision");
}

void MurreStoreReplicatedOkOutcome(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                   uint64_t term) {
    MurreExecuteReplicatedApplySql(
        connection, MurreDurableRequestOutcomeInsertSql(DedupOutcomeRow(entry, index, term, "ok", ""), false));
}

void MurreStoreReplicatedRequestOutcome(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                        uint64_t term, const std::string& outcome, const std::string& message) {
    if (entry.request_id.empty()) throw InvalidInputException("typed mutation request_id must not be empty");
    MurreExecuteReplicatedApplySql(
        connection, MurreDurableRequestOutcomeInsertSql(DedupOutcomeRow(entry, index, term, outcome, message), true));
}

void MurreAdvanceReplicatedDedupWatermark(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                          uint64_t term) {
    if (MurreIsAutomaticTransactionBatchRequestId(entry.request_id)) return;
    if (IsOrderedRequest(entry)) {
        MurreDedupWatermarkAdvance advance{entry.group_id,
                                           entry.catalog_id,
                                           entry.tenant_id,
                                           entry.request_epoch,
                                           entry.session_id,
                                           entry.request_id,
                                           entry.request_sequence,
                                           index,
                                           term};
        for (auto& sql : MurreDedupWatermarkAdvanceSql(advance)) MurreExecuteReplicatedApplySql(connection, sql);
        return;
    }
    auto lit = MurreSqlQuoteLiteral;
    auto scope = "group_id = " + lit(entry.group_id) + " AND catalog_id = " + lit(entry.catalog_id) +
                 " AND tenant_id = " + lit(entry.tenant_id) + " AND session_id = " + lit(entry.session_id) +
                 " AND request_epoch = ''";
    auto i = std::to_string(index);
    auto t = std::to_string(term);
    MurreExecuteReplicatedApplySql(connection, "UPDATE murre_internal.dedup_watermark SET applied_index = " + i +
                                                   ", applied_term = " + t +
                                                   ", last_request_id = " + lit(entry.request_id) + " WHERE " + scope);
    MurreExecuteReplicatedApplySql(
        connection,
        "INSERT INTO murre_internal.dedup_watermark(group_id, catalog_id, tenant_id, session_id, request_epoch, "
        "request_sequence, applied_index, applied_term, last_request_id) SELECT " +
            lit(entry.group_id) + ", " + lit(entry.catalog_id) + ", " + lit(entry.tenant_id) + ", " +
            lit(entry.session_id) + ", '', 0, " + i + ", " + t + ", " + lit(entry.request_id) +
            " WHERE NOT EXISTS (SELECT 1 FROM murre_internal.dedup_watermark WHERE " + scope + ")");
}

void MurreRollbackReplicatedApplyTransaction(Connection& connection) noexcept {
    try {
        connection.Query("ROLLBACK");
    } catch (...) {
    }
}

}  // namespace duckdb
