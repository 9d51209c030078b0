/*
 * Decides whether a committed entry's request is new, already answered or refused, and keeps the
 * rows that decision rests on. Outcomes live in result_cache, the highest sequence of an epoch or
 * last request of a session in dedup_watermark, and a group's progress in raft_applied_state. A
 * request is claimed by an insert that succeeds just when it is new, or else judged by the lookup.
 * Once the mutation is applied, the caller advances the watermark and then the applied state,
 * which also prunes old rows. The writes run on the caller's connection, so its transaction keeps
 * or drops them together with the mutation.
 */
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"

#include "common/decimal_digits.hpp"
#include "common/s3/hash.hpp"
#include "duckdb.hpp"
#include "duckdb/execution/index/art/art.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"

namespace duckdb {
namespace {

// A distance in applied indexes, not a row count. It holds when neither the override nor the
// setting gives a non-zero value.
constexpr uint64_t kDefaultRetentionEntries = 100000;

// Callers test for a null result and an error in one condition, so the text has to come from
// either case without touching a null pointer.
std::string DedupQueryError(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

// Both parts are needed: an entry with an epoch but sequence 0 is unordered, and its watermark is
// kept per session. IsOrdered in the entry step makes the same test to choose which batch children
// share a watermark write, so the two must stay alike.
bool IsOrderedRequest(const MurreReplicatedEntry& entry) {
    return !entry.request_epoch.empty() && entry.request_sequence != 0;
}

// Passing `entry_hash` saves encoding and hashing the entry a second time. It must be the hash of
// this same entry, because a later replay is compared with what is stored here.
MurreDurableRequestOutcomeRow DedupOutcomeRow(const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
                                              const std::string& outcome, const std::string& message,
                                              std::optional<uint64_t> entry_hash = std::nullopt) {
    MurreDurableRequestOutcomeRow row;
    row.group_id = entry.group_id;
    row.catalog_id = entry.catalog_id;
    row.tenant_id = entry.tenant_id;
    row.request_id = entry.request_id;
    row.entry_hash = entry_hash ? *entry_hash : MurreReplicatedEntryDedupHash(entry);
    row.applied_index = index;
    row.applied_term = term;
    row.outcome_code = outcome;
    row.result_metadata = message;
    return row;
}

// For statements whose changed-row count does not matter. A failure becomes an exception, so the
// caller cannot go on to commit half of a request's rows.
void RunPrepared(Connection& connection, const std::string& sql, vector<Value> values) {
    auto result = MurreRunPreparedApplyStatement(connection, sql, std::move(values));
    if (result->HasError()) throw InvalidInputException("typed mutation apply failed: %s", result->GetError());
}

// The statement of MurreDurableRequestOutcomeInsertSql with its values bound.
void InsertOutcome(Connection& connection, const MurreDurableRequestOutcomeRow& row, bool guard) {
    // The column order here is the order of $1 to $11 in both forms below, and of the first eleven
    // bound values.
    std::string sql =
        "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
        "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) ";
    // The plain form adds a row unconditionally, so its caller must already know that the request
    // has no stored answer.
    if (!guard) {
        // The values typed by their columns: a plan with no projection to run.
        sql += "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
    } else {
        // The guard compares identity, hash and outcome but not term or message, so recording the
        // same outcome again adds nothing. The last test keeps rows at index 0 apart from rows of
        // applied entries: a refusal stored at index 0 does not stop the same outcome from being
        // stored at index 42.
        sql +=
            "SELECT $1::VARCHAR, $2::VARCHAR, $3::VARCHAR, $4::VARCHAR, $5::UBIGINT, $6::UBIGINT, $7::UBIGINT, "
            "$8::VARCHAR, $9::VARCHAR, $10::VARCHAR, $11::VARCHAR WHERE NOT EXISTS (SELECT 1 FROM "
            "murre_internal.result_cache WHERE request_lookup_key = $12 AND "
            "group_id = $13 AND catalog_id = $14 AND tenant_id = $15 AND request_id = $16 AND entry_hash = $17 AND "
            "outcome_code = $18 AND payload_identity = $19 AND (applied_index = 0) = ($20::UBIGINT = 0))";
    }
    // Each placeholder appears once and has a type without its value: the engine binds any other
    // statement a second time when it runs.
    auto key = MurreRequestLookupKey(row.group_id, row.catalog_id, row.tenant_id, row.request_id);
    vector<Value> values{Value(row.group_id),
                         Value(row.catalog_id),
                         Value(row.tenant_id),
                         Value(row.request_id),
                         Value::UBIGINT(row.entry_hash),
                         Value::UBIGINT(row.applied_index),
                         Value::UBIGINT(row.applied_term),
                         Value(row.outcome_code),
                         Value(row.result_metadata),
                         Value(row.payload_identity),
                         Value(key)};
    if (guard) {
        // These nine values fill $12 to $20 in the order the guard names them, ending with the
        // applied index. The braced list holds copies, so growing `values` inside the loop does
        // not disturb what is being iterated.
        for (auto& v :
             {Value(key), values[0], values[1], values[2], values[3], values[4], values[7], values[9], values[5]}) {
            values.push_back(v);
        }
    }
    RunPrepared(connection, sql, std::move(values));
}

// The statements of MurreDedupWatermarkAdvanceSql with their values bound, and two of them at
// most: the scope's row is counted and read once (or taken from the entry's own lookup), then
// inserted, moved forward, or left where it is. The postcondition holds by construction
// inside the transaction; the forward move checks that it changed the one row it read.
MurreDedupWatermarkSeen ReadOrderedWatermark(Connection& connection, const MurreReplicatedEntry& entry) {
    // An aggregate without GROUP BY gives one row even for an empty scope, which therefore reads
    // as 0 rows and high-water 0. Two or more rows in the scope raise the error inside the query.
    auto read = MurreRunPreparedApplyStatement(
        connection,
        "SELECT CASE WHEN count(*) <= 1 THEN 1 ELSE error('dedup watermark scope cardinality violation') END, "
        "count(*)::UBIGINT, coalesce(max(request_sequence), 0)::UBIGINT FROM murre_internal.dedup_watermark WHERE "
        "group_id = $1 AND catalog_id = $2 AND tenant_id = $3 AND request_epoch = $4",
        {Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id), Value(entry.request_epoch)});
    if (read->HasError()) throw InvalidInputException("typed mutation apply failed: %s", read->GetError());
    auto chunk = read->Fetch();
    if (!chunk || chunk->size() != 1) throw InvalidInputException("typed mutation apply failed: watermark read");
    return {chunk->GetValue(1, 0).GetValue<uint64_t>(), chunk->GetValue(2, 0).GetValue<uint64_t>()};
}

// The rows of the entry's ordered scope behind its sequence moved up to it; their count.
uint64_t MoveOrderedWatermarkForward(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                     uint64_t term) {
    // The strict comparison leaves a row alone that is already at or past the entry: with 7
    // stored, sequence 7 changes 0 rows and sequence 9 changes 1. The sequence is bound twice, as
    // the new value and as the bound. The session moves too, since an epoch's row belongs to the
    // epoch and not to one session.
    auto moved = MurreRunPreparedApplyStatement(
        connection,
        "UPDATE murre_internal.dedup_watermark SET session_id = $1, request_sequence = $2, applied_index = $3, "
        "applied_term = $4, last_request_id = $5 WHERE group_id = $6 AND catalog_id = $7 AND tenant_id = $8 AND "
        "request_epoch = $9 AND request_sequence < $10",
        {Value(entry.session_id), Value::UBIGINT(entry.request_sequence), Value::UBIGINT(index), Value::UBIGINT(term),
         Value(entry.request_id), Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id),
         Value(entry.request_epoch), Value::UBIGINT(entry.request_sequence)});
    if (moved->HasError()) throw InvalidInputException("typed mutation apply failed: %s", moved->GetError());
    return MurreChangedRowCount(*moved);
}

// The scope's row moved forward, as AdvanceOrderedWatermark leaves it, when this transaction found
// no row at or past the entry's sequence; false when there is no row to move (or one that
// AdvanceOrderedWatermark must judge).
bool MoveOrderedWatermarkOfNewRequest(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                      uint64_t term) {
    // Zero changed rows is not an error here. It means either an epoch without a row or a row that
    // is not behind, and the caller's full path tells the two apart.
    auto changed = MoveOrderedWatermarkForward(connection, entry, index, term);
    if (changed > 1) {
        throw InvalidInputException(
            "typed mutation apply failed: Invalid Input Error: dedup watermark scope cardinality violation");
    }
    return changed == 1;
}

// `seen` spares the read, but it must still describe the table: the entry step passes null after a
// batch, because the children may have written this scope since the lookup.
void AdvanceOrderedWatermark(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index, uint64_t term,
                             const MurreDedupWatermarkSeen* seen) {
    const auto found = seen ? *seen : ReadOrderedWatermark(connection, entry);
    if (found.rows > 1) {
        throw InvalidInputException(
            "typed mutation apply failed: Invalid Input Error: dedup watermark scope cardinality violation");
    }
    const auto rows = found.rows;
    const auto sequence = found.high_water;
    if (rows == 0) {
        RunPrepared(connection,
                    "INSERT INTO murre_internal.dedup_watermark(group_id, catalog_id, tenant_id, session_id, "
                    "request_epoch, request_sequence, applied_index, applied_term, last_request_id) VALUES ($1, $2, "
                    "$3, $4, $5, $6, $7, $8, $9)",
                    {Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id), Value(entry.session_id),
                     Value(entry.request_epoch), Value::UBIGINT(entry.request_sequence), Value::UBIGINT(index),
                     Value::UBIGINT(term), Value(entry.request_id)});
        return;
    }
    // An older sequence must not pull the high-water back, or requests between the two would look
    // new once their outcomes are pruned. With 12 stored, an entry at 9 leaves the row as it is.
    if (sequence >= entry.request_sequence) return;
    // The row was found behind the entry, so exactly one row has to move. Any other count means
    // that the scope no longer matches what was read, and throwing keeps the caller from
    // committing on it.
    if (MoveOrderedWatermarkForward(connection, entry, index, term) != 1) {
        throw InvalidInputException(
            "typed mutation apply failed: Invalid Input Error: dedup watermark advancement postcondition failed");
    }
}

}  // namespace

// Zero means no override. A non-zero value wins over the connection's setting, and it is atomic
// because it is shared by the whole process.
std::atomic<uint64_t> MurreDurableDedupRetentionOverride{0};

// The session is blanked from envelope version 2 on, so the same request sent again from another
// session still matches its stored outcome. Below version 2 the session counts, and such a resend
// differs. Sixteen hex digits are 64 bits, which just fit the result. Changing what is hashed
// would make replays of stored requests look like conflicts.
uint64_t MurreReplicatedEntryDedupHash(const MurreReplicatedEntry& entry) {
    auto copy = entry;
    if (copy.envelope_version >= 2) copy.session_id.clear();
    // The first 8 bytes of SHA-256: a tenant cannot make another's entry hash like its own.
    return std::stoull(qm::s3::sha256_hex(MurreEncodeReplicatedEntry(copy)).substr(0, 16), nullptr, 16);
}

// A group without a row reads as index 0. Several rows throw instead of letting the maximum hide
// them.
uint64_t MurreLookupReplicatedApplyWatermark(Connection& connection, const std::string& group_id) {
    auto result = MurreRunPreparedApplyStatement(
        connection,
        "SELECT count(*)::UBIGINT, coalesce(max(applied_index), 0)::UBIGINT FROM murre_internal.raft_applied_state "
        "WHERE group_id = $1",
        {Value(group_id)});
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

// The override comes first, then the setting, then the default. Zero counts as unset in both
// places, so retention cannot be 0 and the entry just applied is not pruned by its own advance.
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
    // The group's one row moves forward in place and never back (a newer stored index stays, with
    // its term); no row or several rows take the lookup with its checks.
    auto updated = MurreRunPreparedApplyStatement(
        connection,
        "UPDATE murre_internal.raft_applied_state SET applied_index = CASE WHEN applied_index <= $1 THEN $2 ELSE "
        "applied_index END, applied_term = CASE WHEN applied_index <= $3 THEN $4 ELSE applied_term END WHERE "
        "group_id = $5",
        {Value::UBIGINT(index), Value::UBIGINT(index), Value::UBIGINT(index), Value::UBIGINT(term), Value(group_id)});
    if (updated->HasError()) {
        throw InvalidInputException("replicated apply watermark update failed: %s", updated->GetError());
    }
    // The update matches the group's row even when the stored index is newer and stays, so one
    // changed row covers both cases: with index 10 stored, applying 8 still counts 1. Several rows
    // make the lookup throw. A missing row reads as 0, and the insert below creates it.
    if (MurreChangedRowCount(*updated) != 1) {
        if (index < MurreLookupReplicatedApplyWatermark(connection, group_id)) return;
        auto removed = MurreRunPreparedApplyStatement(
            connection, "DELETE FROM murre_internal.raft_applied_state WHERE group_id = $1", {Value(group_id)});
        if (!removed || removed->HasError()) {
            throw InvalidInputException("replicated apply watermark delete failed: %s", DedupQueryError(removed.get()));
        }
        RunPrepared(connection, "INSERT INTO murre_internal.raft_applied_state VALUES ($1, $2, $3)",
                    {Value(group_id), Value::UBIGINT(index), Value::UBIGINT(term)});
    }
    // The statements of the ledger prune, with the group and the bounds bound.
    auto retention = MurreReplicatedApplyRetentionEntries(connection);
    // Nothing is old enough yet. The return also keeps the unsigned subtraction below from
    // wrapping around.
    if (index <= retention) return;
    // With retention 100000 and index 100250, outcomes applied at indexes 1 to 250 go. Rows at
    // index 0 have no place in the log to age by, so the first bound spares them.
    RunPrepared(
        connection,
        "DELETE FROM murre_internal.result_cache WHERE group_id = $1 AND applied_index > 0 AND applied_index <= "
        "$2",
        {Value(group_id), Value::UBIGINT(index - retention)});
    // Watermarks outlive outcomes sixteenfold, so an ordered request whose outcome is pruned is
    // still refused as expired rather than applied again. From 2^60 on, the product would overflow
    // 64 bits, and the window becomes unlimited instead. The default gives 1600000: at index
    // 1600010, watermarks last written at indexes 1 to 10 are removed.
    uint64_t window = retention >= (uint64_t(1) << 60) ? UINT64_MAX : retention * 16;
    // As with the outcomes, this return keeps the subtraction below from wrapping.
    if (window >= index) return;
    RunPrepared(
        connection,
        "DELETE FROM murre_internal.dedup_watermark WHERE group_id = $1 AND applied_index > 0 AND applied_index "
        "<= $2",
        {Value(group_id), Value::UBIGINT(index - window)});
}

// One query fetches the request's stored rows and its epoch's watermark together, told apart by
// `kind`. A stored row is judged first, so a known request gets its own answer even when its
// sequence lies below the high-water. The hash and the watermark are returned in every result so
// that the caller need not compute or read them again.
MurreReplicatedRequestDedupLookup MurreLookupReplicatedRequestDedup(Connection& connection,
                                                                    const MurreReplicatedEntry& entry) {
    auto hash = MurreReplicatedEntryDedupHash(entry);
    // A refusal recorded before proposal is the proposer's alone: the committed entry is judged
    // without it, alike on every replica.
    // The lookup of the ledger for an entry without a payload identity, its values bound.
    auto result = MurreRunPreparedApplyStatement(
        connection,
        "WITH request_candidate AS MATERIALIZED (SELECT group_id, catalog_id, tenant_id, request_id, entry_hash, "
        "payload_identity, outcome_code, result_metadata FROM murre_internal.result_cache WHERE request_lookup_key = "
        "$1 AND NOT (applied_index = 0 AND outcome_code = 'precondition_failed')) SELECT 'request' AS kind, "
        "entry_hash::VARCHAR, payload_identity, outcome_code, result_metadata, "
        "0::VARCHAR AS high_water FROM request_candidate WHERE group_id = $2 AND request_id = $3 AND catalog_id = $4 "
        "AND tenant_id = $5 AND payload_identity = '' AND outcome_code <> 'request_identity_conflict' UNION ALL "
        "SELECT 'watermark' AS kind, '0', '', '', '', request_sequence::VARCHAR FROM murre_internal.dedup_watermark "
        "WHERE group_id = $6 AND catalog_id = $7 AND tenant_id = $8 AND request_epoch = $9",
        {Value(MurreRequestLookupKey(entry.group_id, entry.catalog_id, entry.tenant_id, entry.request_id)),
         Value(entry.group_id), Value(entry.request_id), Value(entry.catalog_id), Value(entry.tenant_id),
         Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id), Value(entry.request_epoch)});
    if (!result || result->HasError()) {
        throw InvalidInputException("typed mutation request-id lookup failed: %s", DedupQueryError(result.get()));
    }
    uint64_t high_water = 0;
    uint64_t watermark_rows = 0;
    bool any_request = false;
    bool all_match = true;
    std::string code;
    std::string message;
    while (auto chunk = result->Fetch()) {
        // Cells are read by position, so both halves of the UNION must keep the same six columns
        // in the same order.
        if (chunk->ColumnCount() != 6) throw InvalidInputException("typed mutation request-id lookup failed: shape");
        for (idx_t r = 0; r < chunk->size(); r++) {
            auto kind = chunk->GetValue(0, r).ToString();
            if (kind == "watermark") {
                // The halves share text columns, so numbers travel as decimal strings and are
                // parsed back here. The row counts even if its text does not parse, since the
                // count tells whether there is a row to update.
                uint64_t water = 0;
                if (qm::ParseDecimalDigits(chunk->GetValue(5, r).ToString(), water) && water > high_water)
                    high_water = water;
                watermark_rows++;
                continue;
            }
            any_request = true;
            uint64_t stored_hash = 0;
            // A single row with another hash, or with one that cannot be parsed, is enough for a
            // conflict. Stored conflict refusals are filtered out by the query: they carry the
            // hash of the refused bytes, and would otherwise turn a later retry of the first
            // request into a conflict too.
            if (!qm::ParseDecimalDigits(chunk->GetValue(1, r).ToString(), stored_hash) || stored_hash != hash) {
                all_match = false;
            }
            auto outcome_cell = chunk->GetValue(3, r);
            code = outcome_cell.IsNull() ? std::string() : outcome_cell.ToString();
            auto message_cell = chunk->GetValue(4, r);
            message = message_cell.IsNull() ? std::string() : StringValue::Get(message_cell);
        }
    }
    MurreReplicatedRequestDedupLookup lookup;
    lookup.watermark = {watermark_rows, high_water};
    lookup.entry_hash = hash;
    // No outcome is stored, so the watermark decides. With high-water 12, sequence 9 was passed
    // long ago and is refused, because whether it was applied can no longer be told; sequence 13
    // is new. Sequence 0 skips the test, and `kind` then keeps its default.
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
    // An outcome that cannot be read or is unknown must not be taken for a new request, as the
    // mutation could then be applied twice. It fails with an ordinary exception, not as a
    // deterministic refusal.
    if (!MurreParseDurableRequestOutcomeCode(code, outcome) ||
        outcome == MurreMultiRaftApplyOutcome::apply_outcome_unknown) {
        throw InvalidInputException("typed mutation request-id lookup returned unsupported outcome code: %s", code);
    }
    lookup.kind = MurreReplicatedRequestDedupKind::STORED;
    lookup.outcome = outcome;
    lookup.message = message;
    return lookup;
}

// Turns the lookup into something to act on: a stored outcome comes back with `found` set, a new
// request comes back without it, and both refusals are thrown as MurreDeterministicApplyException.
// The entry step uses the carried watermark and hash when it stores the request after applying it.
MurreReplicatedDedupDecision MurreDurableReplicatedDedupDecision(Connection& connection,
                                                                 const MurreReplicatedEntry& entry) {
    auto lookup = MurreLookupReplicatedRequestDedup(connection, entry);
    MurreReplicatedDedupDecision decision;
    decision.watermark = lookup.watermark;
    decision.entry_hash = lookup.entry_hash;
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

// Inserts without an existence check. The entry step gets here after its lookup found nothing, and
// passes on the hash from that lookup.
void MurreStoreReplicatedOkOutcome(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                   uint64_t term, std::optional<uint64_t> entry_hash) {
    InsertOutcome(connection, DedupOutcomeRow(entry, index, term, "ok", "", entry_hash), false);
}

// Claims the request and stores its answer in one statement, before the mutation runs; if the
// mutation then fails, the caller's rollback must remove the row. False does not say why: the
// request may be answered, conflicting or expired, and the caller has to run the full lookup to
// find out. The guard must block whatever that lookup would answer or refuse, so change the two
// together.
bool MurreStoreReplicatedOkOutcomeIfNew(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                        uint64_t term) {
    auto row = DedupOutcomeRow(entry, index, term, "ok", "");
    auto key = MurreRequestLookupKey(row.group_id, row.catalog_id, row.tenant_id, row.request_id);
    // A key past what every request-id index holds goes the lookup's way, which refuses the
    // longest before anything is written; here it would fail only at commit.
    if (key.size() >= ART::MAX_KEY_LEN) return false;
    // The guard holds the rows the lookup answers a request with and, for an ordered request, the
    // watermark at or past its sequence that refuses it; each placeholder appears once.
    std::string sql =
        "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
        "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) SELECT "
        "$1::VARCHAR, $2::VARCHAR, $3::VARCHAR, $4::VARCHAR, $5::UBIGINT, $6::UBIGINT, $7::UBIGINT, 'ok', '', '', "
        "$8::VARCHAR WHERE NOT EXISTS (SELECT 1 FROM murre_internal.result_cache WHERE request_lookup_key = $9 AND "
        "NOT (applied_index = 0 AND outcome_code = 'precondition_failed') AND group_id = $10 AND request_id = $11 AND "
        "catalog_id = $12 AND tenant_id = $13 AND payload_identity = '' AND outcome_code <> "
        "'request_identity_conflict')";
    // Thirteen values for $1 to $13. The key appears twice, once to be stored and once to be
    // searched for, and the identity columns repeat in the order of the guard: group, request,
    // catalog, tenant.
    vector<Value> values{Value(row.group_id),
                         Value(row.catalog_id),
                         Value(row.tenant_id),
                         Value(row.request_id),
                         Value::UBIGINT(row.entry_hash),
                         Value::UBIGINT(index),
                         Value::UBIGINT(term),
                         Value(key),
                         Value(key),
                         Value(row.group_id),
                         Value(row.request_id),
                         Value(row.catalog_id),
                         Value(row.tenant_id)};
    // Only the sequence is tested, not the epoch, just as the lookup does when it judges a request
    // expired. With 12 stored, sequence 12 inserts nothing and sequence 13 passes.
    if (entry.request_sequence != 0) {
        sql +=
            " AND NOT EXISTS (SELECT 1 FROM murre_internal.dedup_watermark WHERE group_id = $14 AND catalog_id = $15 "
            "AND tenant_id = $16 AND request_epoch = $17 AND request_sequence >= $18)";
        for (auto& v : {Value(entry.group_id), Value(entry.catalog_id), Value(entry.tenant_id),
                        Value(entry.request_epoch), Value::UBIGINT(entry.request_sequence)}) {
            values.push_back(v);
        }
    }
    auto inserted = MurreRunPreparedApplyStatement(connection, sql, std::move(values));
    if (inserted->HasError()) throw InvalidInputException("typed mutation apply failed: %s", inserted->GetError());
    return MurreChangedRowCount(*inserted) == 1;
}

// Used for refusals and other outcomes that may be recorded more than once, hence the guarded
// insert. An empty request id is rejected because the row could not be tied to one request.
void MurreStoreReplicatedRequestOutcome(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                        uint64_t term, const std::string& outcome, const std::string& message) {
    if (entry.request_id.empty()) throw InvalidInputException("typed mutation request_id must not be empty");
    InsertOutcome(connection, DedupOutcomeRow(entry, index, term, outcome, message), true);
}

void MurreAdvanceReplicatedDedupWatermark(Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                                          uint64_t term, const MurreDedupWatermarkSeen* seen) {
    // Automatic batches leave no watermark of their own; their children write theirs.
    if (MurreIsAutomaticTransactionBatchRequestId(entry.request_id)) return;
    if (IsOrderedRequest(entry)) {
        AdvanceOrderedWatermark(connection, entry, index, term, seen);
        return;
    }
    // $1 to $4 name the session's scope and $5 to $7 the new position. Nothing compares indexes
    // here, so the last write wins, and ApplyChildren relies on this when it writes just the
    // values of a session's last child. The vector is passed by copy because the insert below
    // needs it again.
    vector<Value> values{Value(entry.group_id),   Value(entry.catalog_id), Value(entry.tenant_id),
                         Value(entry.session_id), Value::UBIGINT(index),   Value::UBIGINT(term),
                         Value(entry.request_id)};
    const char* scope =
        "group_id = $1 AND catalog_id = $2 AND tenant_id = $3 AND session_id = $4 AND request_epoch = ''";
    auto updated = MurreRunPreparedApplyStatement(
        connection,
        std::string("UPDATE murre_internal.dedup_watermark SET applied_index = $5, applied_term = $6, "
                    "last_request_id = $7 WHERE ") +
            scope,
        values);
    if (updated->HasError()) throw InvalidInputException("typed mutation apply failed: %s", updated->GetError());
    // The insert below adds a row only where the update found none.
    if (MurreChangedRowCount(*updated) > 0) return;
    // The row gets an empty epoch and sequence 0 whatever the entry carries, which is what the
    // update's scope searches for. The four scope values are bound a second time for the guard.
    RunPrepared(
        connection,
        std::string(
            "INSERT INTO murre_internal.dedup_watermark(group_id, catalog_id, tenant_id, session_id, "
            "request_epoch, request_sequence, applied_index, applied_term, last_request_id) SELECT $1::VARCHAR, "
            "$2::VARCHAR, $3::VARCHAR, $4::VARCHAR, '', 0, $5::UBIGINT, $6::UBIGINT, $7::VARCHAR WHERE NOT "
            "EXISTS (SELECT 1 FROM murre_internal.dedup_watermark WHERE group_id = $8 AND catalog_id = $9 "
            "AND tenant_id = $10 AND session_id = $11 AND request_epoch = '')"),
        {values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[0], values[1], values[2],
         values[3]});
}

// Meant for a request that MurreStoreReplicatedOkOutcomeIfNew has just claimed in this
// transaction, which already ruled out a watermark at or past its sequence. So the move is tried
// without reading first: with 7 stored, sequence 8 takes one update. The first request of an epoch
// moves nothing and falls through to the read and the insert.
void MurreAdvanceReplicatedDedupWatermarkOfNewRequest(Connection& connection, const MurreReplicatedEntry& entry,
                                                      uint64_t index, uint64_t term) {
    if (IsOrderedRequest(entry) && !MurreIsAutomaticTransactionBatchRequestId(entry.request_id) &&
        MoveOrderedWatermarkOfNewRequest(connection, entry, index, term)) {
        return;
    }
    MurreAdvanceReplicatedDedupWatermark(connection, entry, index, term);
}

// Called while another exception is being handled, so a failing rollback is swallowed and the
// caller can still rethrow the first error.
void MurreRollbackReplicatedApplyTransaction(Connection& connection) noexcept {
    try {
        connection.Query("ROLLBACK");
    } catch (...) {
    }
}

}  // namespace duckdb
