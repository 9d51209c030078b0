/*
 * Does the duplicate checks, ledger rows, watermarks and appends of a batch of typed mutations
 * with a few statements over many rows. MurreBatchChildDecisions reads the ledger and watermarks
 * once at construction and answers for each child from memory, unless the batch cannot be grouped.
 * The other three classes gather rows through Add and write them at Flush, so nothing added is in
 * the tables before then. A child's watermark found by the first class is the input of
 * MurreBatchOrderedWatermarks::Add. Transactions are left to the caller.
 */
#include "extensions/murre/apply/replicated/transaction_batch_apply.hpp"

#include <map>

#include "common/decimal_digits.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/row_apply.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// The ledger read and the outcome insert both build the key here, so a row written by one is found
// by the other.
std::string LookupKey(const MurreReplicatedEntry& entry) {
    return MurreRequestLookupKey(entry.group_id, entry.catalog_id, entry.tenant_id, entry.request_id);
}

Value TextList(vector<Value> values) {
    return Value::LIST(LogicalType::VARCHAR, std::move(values));
}

// The ledger rows of `count` lookup keys, each key its own index lookup (a kept plan reads a
// key list by scanning the whole ledger), tagged with the key's position.
constexpr size_t kLookupKeysPerStatement = 16;

// Positions count from 0 and parameters from 1: a count of 2 gives a branch tagged 0 on $1 and a
// branch tagged 1 on $2. The text depends on the count alone, so all full groups of keys share one
// statement text.
std::string LedgerRowsOfKeysSql(size_t count) {
    std::string sql;
    for (size_t i = 0; i < count; i++) {
        if (i) sql += " UNION ALL ";
        sql += "SELECT " + std::to_string(i) +
               "::UBIGINT, group_id, request_id, entry_hash, applied_index, outcome_code, catalog_id, tenant_id, "
               "payload_identity, result_metadata FROM murre_internal.result_cache WHERE request_lookup_key = $" +
               std::to_string(i + 1);
    }
    return sql;
}

}  // namespace

// Settles first whether the batch can be answered from one read. An early return before grouped_
// is set sends each Decide call to the per-entry lookup.
MurreBatchChildDecisions::MurreBatchChildDecisions(Connection& connection,
                                                   const std::vector<MurreReplicatedEntry>& children)
    : connection_(connection), children_(children) {
    if (children.empty()) return;
    // Maps each ordered child's epoch to its position in the batch, so that a watermark row can be
    // brought back to its child.
    std::map<std::string, size_t> ordered;
    for (size_t i = 0; i < children.size(); i++) {
        auto& child = children[i];
        // Sequence 0 marks a child without ordering, which needs no watermark and may come with
        // any epoch.
        if (child.request_sequence == 0) continue;
        // One missing or repeated epoch ends grouping for the whole batch. With sequences 5 and 6
        // of the same epoch, the second child must be judged after the first has moved the
        // watermark, which a single read up front cannot show.
        if (child.request_epoch.empty() || !ordered.emplace(child.request_epoch, i).second) return;
    }
    grouped_ = true;
    stored_.resize(children.size());
    watermarks_.resize(children.size());
    std::vector<uint64_t> hashes(children.size(), 0);
    std::vector<bool> hashed(children.size(), false);
    auto& first = children.front();
    // The request half of the per-entry lookup: the ledger rows of each child's key, read by the
    // key's index, and the per-entry lookup's other conditions checked here (a row holding a NULL
    // in a compared column never matches, as in SQL). Children share group, catalog and tenant.
    auto text = [](const Value& v) { return v.IsNull() ? std::string() : StringValue::Get(v); };
    auto equals = [](const Value& v, const std::string& expected) {
        return !v.IsNull() && StringValue::Get(v) == expected;
    };
    for (size_t from = 0; from < children.size(); from += kLookupKeysPerStatement) {
        // The last group may be smaller: 40 children are read as 16, 16 and 8.
        const size_t count = std::min(kLookupKeysPerStatement, children.size() - from);
        auto result = MurreRunPreparedApplyStatement(connection, LedgerRowsOfKeysSql(count), [&] {
            vector<Value> keys;
            for (size_t i = from; i < from + count; i++) keys.push_back(Value(LookupKey(children[i])));
            return keys;
        }());
        if (result->HasError()) {
            throw InvalidInputException("typed mutation request-id lookup failed: %s", result->GetError());
        }
        while (auto chunk = result->Fetch()) {
            for (idx_t r = 0; r < chunk->size(); r++) {
                // The tag is relative to its group, so tag 3 in the group starting at 16 belongs
                // to child 19.
                const auto i = from + chunk->GetValue(0, r).GetValue<uint64_t>();
                auto& child = children[i];
                auto applied = chunk->GetValue(4, r);
                auto code = chunk->GetValue(5, r);
                // NOT (applied_index = 0 AND outcome_code = 'precondition_failed') holds only where
                // one side is known to be false.
                const bool not_refused_before_proposal =
                    (!applied.IsNull() && applied.GetValue<uint64_t>() != 0) ||
                    (!code.IsNull() && StringValue::Get(code) != "precondition_failed");
                // A request refused at index 0 was not applied, so its row must not count as an
                // earlier result; without another row the child is decided as new.
                if (!not_refused_before_proposal) continue;
                // The identity columns are compared as well as the key, so a row that shares only
                // the key is passed over. The empty payload identity is the one
                // MurreBatchOutcomeRows::Add writes.
                if (!equals(chunk->GetValue(1, r), child.group_id) ||
                    !equals(chunk->GetValue(2, r), child.request_id) ||
                    !equals(chunk->GetValue(6, r), child.catalog_id) ||
                    !equals(chunk->GetValue(7, r), child.tenant_id) || !equals(chunk->GetValue(8, r), "") ||
                    code.IsNull() || equals(code, "request_identity_conflict")) {
                    continue;
                }
                auto& stored = stored_[i];
                // The hash is computed at the first matching row and kept for further rows of the
                // same child, so new requests cost no hashing here.
                if (!hashed[i]) {
                    hashes[i] = MurreReplicatedEntryDedupHash(child);
                    hashed[i] = true;
                }
                stored.any = true;
                auto hash_cell = chunk->GetValue(3, r);
                // The flag is only ever lowered: one row with a different or NULL hash makes
                // Decide refuse, whatever the other rows hold.
                if (hash_cell.IsNull() || hash_cell.GetValue<uint64_t>() != hashes[i]) stored.all_match = false;
                // With several matching rows, the last one read supplies both code and message.
                stored.code = StringValue::Get(code);
                stored.message = text(chunk->GetValue(9, r));
            }
        }
    }
    if (ordered.empty()) return;
    // The watermark half of the per-entry lookup, for every ordered child's scope at once: its
    // rows counted and their highest sequence taken here.
    vector<Value> epochs;
    // The epochs travel as one list parameter, so the statement text stays the same for any number
    // of ordered children.
    for (auto& [epoch, i] : ordered) epochs.push_back(Value(epoch));
    auto marks = MurreRunPreparedApplyStatement(
        connection,
        "SELECT request_epoch, request_sequence FROM murre_internal.dedup_watermark WHERE group_id = $1 AND "
        "catalog_id = $2 AND tenant_id = $3 AND list_contains($4::VARCHAR[], request_epoch)",
        {Value(first.group_id), Value(first.catalog_id), Value(first.tenant_id), TextList(std::move(epochs))});
    if (marks->HasError()) {
        throw InvalidInputException("typed mutation request-id lookup failed: %s", marks->GetError());
    }
    while (auto chunk = marks->Fetch()) {
        for (idx_t r = 0; r < chunk->size(); r++) {
            auto found = ordered.find(StringValue::Get(chunk->GetValue(0, r)));
            if (found == ordered.end()) continue;
            auto& mark = watermarks_[found->second];
            // Counted even when the sequence is NULL, so that the check for more than one row in
            // MurreBatchOrderedWatermarks::Add sees every stored row.
            mark.rows++;
            auto sequence = chunk->GetValue(1, r);
            if (!sequence.IsNull()) mark.high_water = std::max(mark.high_water, sequence.GetValue<uint64_t>());
        }
    }
}

// In an ungrouped batch the default value says nothing about the table, which was not read. A
// child of sequence 0 in a grouped batch also gets a default, since no epoch was looked up for it.
MurreBatchChildDecisions::Watermark MurreBatchChildDecisions::WatermarkOf(size_t i) const {
    return grouped_ ? watermarks_[i] : Watermark{};
}

MurreReplicatedDedupDecision MurreBatchChildDecisions::Decide(size_t i) const {
    if (!grouped_) return MurreDurableReplicatedDedupDecision(connection_, children_[i]);
    MurreReplicatedDedupDecision decision;
    auto& stored = stored_[i];
    // The ledger is asked before the watermark. A replay of an applied request is usually at or
    // below the high-water, and this order gives it the stored outcome instead of an expired retry
    // window.
    if (!stored.any) {
        auto& child = children_[i];
        auto high_water = watermarks_[i].high_water;
        // With a high-water of 7, sequence 7 is refused and 8 passes. Sequence 0 is exempt, as it
        // takes no part in ordering.
        if (child.request_sequence != 0 && child.request_sequence <= high_water) {
            throw MurreDeterministicApplyException(
                {1, 1, 2, 0, 0},
                StringUtil::Format(
                    "retry_window_expired: request sequence %llu is at or below durable high-water %llu for epoch %s",
                    static_cast<unsigned long long>(child.request_sequence),
                    static_cast<unsigned long long>(high_water), child.request_epoch));
        }
        return decision;
    }
    // Checked before the code is parsed: the stored outcome belongs to other bytes, so it must not
    // be returned as this child's answer.
    if (!stored.all_match) {
        throw MurreDeterministicApplyException(
            {1, 1, 3, 0, 0},
            StringUtil::Format("typed mutation request_id %s was replayed with different mutation bytes",
                               children_[i].request_id));
    }
    MurreMultiRaftApplyOutcome outcome;
    // A code that does not parse, or that stands for an unknown outcome, cannot be replayed as a
    // result. It is raised as a plain failure and not as a deterministic refusal.
    if (!MurreParseDurableRequestOutcomeCode(stored.code, outcome) ||
        outcome == MurreMultiRaftApplyOutcome::apply_outcome_unknown) {
        throw InvalidInputException("typed mutation request-id lookup returned unsupported outcome code: %s",
                                    stored.code);
    }
    decision.found = true;
    decision.outcome = outcome;
    decision.message = stored.message;
    return decision;
}

// Meant for children that succeeded, since the outcome code is fixed to ok with empty metadata.
// Columns follow the order of the insert list in Flush, and each call must add one value to all
// eleven, or the rows would no longer line up.
void MurreBatchOutcomeRows::Add(const MurreReplicatedEntry& child, uint64_t index, uint64_t term) {
    Value texts[] = {Value(child.group_id),
                     Value(child.catalog_id),
                     Value(child.tenant_id),
                     Value(child.request_id),
                     Value("ok"),
                     Value(""),
                     Value(""),
                     Value(LookupKey(child))};
    columns_[0].push_back(texts[0]);
    columns_[1].push_back(texts[1]);
    columns_[2].push_back(texts[2]);
    columns_[3].push_back(texts[3]);
    // This is the hash the constructor of MurreBatchChildDecisions compares with, so a later
    // replay of the same bytes matches.
    columns_[4].push_back(Value::UBIGINT(MurreReplicatedEntryDedupHash(child)));
    columns_[5].push_back(Value::UBIGINT(index));
    columns_[6].push_back(Value::UBIGINT(term));
    // The three number columns sit in between, so from here on column c takes texts[c - 3].
    columns_[7].push_back(texts[4]);
    columns_[8].push_back(texts[5]);
    columns_[9].push_back(texts[6]);
    columns_[10].push_back(texts[7]);
}

void MurreBatchOutcomeRows::Flush(Connection& connection) {
    if (columns_[0].empty()) return;
    vector<Value> lists;
    for (size_t c = 0; c < columns_.size(); c++) {
        // Columns 4 to 6 are entry hash, index and term; their list type must agree with the
        // UBIGINT[] casts in the statement.
        bool number = c >= 4 && c <= 6;
        lists.push_back(Value::LIST(number ? LogicalType::UBIGINT : LogicalType::VARCHAR, std::move(columns_[c])));
        // Resetting the moved-from vector makes the object ready for the next batch. It happens
        // before the insert, so a failed insert does not leave rows queued.
        columns_[c] = {};
    }
    // The rows of the one-row outcome insert, in child order.
    auto result = MurreRunPreparedApplyStatement(
        connection,
        "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
        "applied_index, applied_term, outcome_code, result_metadata, payload_identity, request_lookup_key) SELECT "
        "unnest($1::VARCHAR[]), unnest($2::VARCHAR[]), unnest($3::VARCHAR[]), unnest($4::VARCHAR[]), "
        "unnest($5::UBIGINT[]), unnest($6::UBIGINT[]), unnest($7::UBIGINT[]), unnest($8::VARCHAR[]), "
        "unnest($9::VARCHAR[]), unnest($10::VARCHAR[]), unnest($11::VARCHAR[])",
        std::move(lists));
    if (result->HasError()) throw InvalidInputException("typed mutation apply failed: %s", result->GetError());
}

// Sorts an ordered child by what was stored: no row queues an insert, a lower sequence queues a
// move, an equal or higher one queues nothing. Stored 7 moves for a child at 9 and stays for one
// at 7. Sequence 0 is not filtered out here, so unordered children are the caller's to hold back.
void MurreBatchOrderedWatermarks::Add(const MurreReplicatedEntry& child, MurreBatchChildDecisions::Watermark found) {
    if (found.rows > 1) {
        throw InvalidInputException(
            "typed mutation apply failed: Invalid Input Error: dedup watermark scope cardinality violation");
    }
    if (found.rows == 0) {
        // Only the address is kept, so the entry must stay alive and in place until Flush.
        inserts_.push_back(&child);
    } else if (found.high_water < child.request_sequence) {
        moves_.push_back(&child);
    }
}

void MurreBatchOrderedWatermarks::Flush(Connection& connection, uint64_t index, uint64_t term) {
    // Builds one parameter list from one field of the queued children. All lists come from the
    // same vector in the same order, which keeps the fields of a child together after unnest.
    auto column = [](const std::vector<const MurreReplicatedEntry*>& children, auto field) {
        vector<Value> values;
        for (auto* child : children) values.push_back(field(*child));
        return values;
    };
    auto epochs = [](const MurreReplicatedEntry& c) { return Value(c.request_epoch); };
    auto sessions = [](const MurreReplicatedEntry& c) { return Value(c.session_id); };
    auto sequences = [](const MurreReplicatedEntry& c) { return Value::UBIGINT(c.request_sequence); };
    auto requests = [](const MurreReplicatedEntry& c) { return Value(c.request_id); };
    if (!moves_.empty()) {
        // Group, catalog and tenant are taken from the first child for the whole statement, so all
        // queued children must share them.
        auto& first = *moves_.front();
        auto moved = MurreRunPreparedApplyStatement(
            connection,
            "UPDATE murre_internal.dedup_watermark AS w SET session_id = v.session_id, request_sequence = "
            "v.request_sequence, applied_index = $1, applied_term = $2, last_request_id = v.last_request_id FROM "
            "(SELECT unnest($3::VARCHAR[]) AS request_epoch, unnest($4::VARCHAR[]) AS session_id, "
            "unnest($5::UBIGINT[]) AS request_sequence, unnest($6::VARCHAR[]) AS last_request_id) AS v WHERE "
            "w.group_id = $7 AND w.catalog_id = $8 AND w.tenant_id = $9 AND w.request_epoch = v.request_epoch AND "
            "w.request_sequence < v.request_sequence",
            {Value::UBIGINT(index), Value::UBIGINT(term), TextList(column(moves_, epochs)),
             TextList(column(moves_, sessions)), Value::LIST(LogicalType::UBIGINT, column(moves_, sequences)),
             TextList(column(moves_, requests)), Value(first.group_id), Value(first.catalog_id),
             Value(first.tenant_id)});
        if (moved->HasError()) throw InvalidInputException("typed mutation apply failed: %s", moved->GetError());
        // The WHERE clause repeats the lower-than test of Add against the live row. If three moves
        // are queued and one row has gone or caught up since it was read, two rows change and the
        // apply fails instead of losing a move silently.
        if (MurreChangedRowCount(*moved) != moves_.size()) {
            throw InvalidInputException(
                "typed mutation apply failed: Invalid Input Error: dedup watermark advancement postcondition failed");
        }
        moves_.clear();
    }
    if (!inserts_.empty()) {
        auto& first = *inserts_.front();
        // The scalar parameters repeat for every unnested row, so all new watermarks get the same
        // scope, index and term.
        auto inserted = MurreRunPreparedApplyStatement(
            connection,
            "INSERT INTO murre_internal.dedup_watermark(group_id, catalog_id, tenant_id, session_id, request_epoch, "
            "request_sequence, applied_index, applied_term, last_request_id) SELECT $1::VARCHAR, $2::VARCHAR, "
            "$3::VARCHAR, unnest($4::VARCHAR[]), unnest($5::VARCHAR[]), unnest($6::UBIGINT[]), $7::UBIGINT, "
            "$8::UBIGINT, unnest($9::VARCHAR[])",
            {Value(first.group_id), Value(first.catalog_id), Value(first.tenant_id),
             TextList(column(inserts_, sessions)), TextList(column(inserts_, epochs)),
             Value::LIST(LogicalType::UBIGINT, column(inserts_, sequences)), Value::UBIGINT(index),
             Value::UBIGINT(term), TextList(column(inserts_, requests))});
        if (inserted->HasError()) throw InvalidInputException("typed mutation apply failed: %s", inserted->GetError());
        inserts_.clear();
    }
}

// An empty run takes anything; after that schema, table and column types in order must be equal,
// as the rows share one collection and one insert. Add does not check this, so ask here first.
bool MurreBatchAppendRun::Accepts(const std::string& schema, const std::string& table,
                                  const vector<LogicalType>& types) const {
    return children_ == 0 || (schema == schema_ && table == table_ && types == types_);
}

void MurreBatchAppendRun::Add(Connection& connection, const std::string& schema,
                              std::unique_ptr<AppendRequestMessage> request) {
    auto& rows = request->append_chunk->chunk;
    if (children_ == 0) {
        schema_ = schema;
        table_ = request->table_name;
        types_ = rows.GetTypes();
        // The first request is kept whole because a run that ends with one child is applied from
        // the message itself.
        first_ = std::move(request);
        children_ = 1;
        return;
    }
    // The collection is made when a second child arrives. With three children, the second call
    // copies in the first child's rows and then its own, and the third only appends, so child
    // order is kept.
    if (!rows_) {
        rows_ = make_uniq<ColumnDataCollection>(Allocator::Get(*connection.context), types_);
        rows_->Append(first_->append_chunk->chunk);
        // Append has copied the rows, so the first message can be freed.
        first_.reset();
    }
    rows_->Append(rows);
    children_++;
}

void MurreBatchAppendRun::Flush(Connection& connection) {
    if (children_ == 0) return;
    // The run is emptied before anything is written, so it can be filled again even when the write
    // throws.
    auto first = std::move(first_);
    auto rows = std::move(rows_);
    auto count = children_;
    children_ = 0;
    if (count == 1) {
        // A lone child's exception passes through unchanged, as it can only concern that child.
        MurreApplyAppendChunk(connection, *first, schema_, false);
        return;
    }
    try {
        MurreInsertAppendRows(connection, schema_, table_, *rows);
    } catch (const std::exception&) {
        // A failed joined insert does not show which child caused it, so the error is replaced by
        // a signal to apply the children singly. The gathered rows are released on the way out, so
        // the caller needs the requests from its own source.
        throw MurreBatchAppendsNeedChildByChild();
    }
}

}  // namespace duckdb
