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

std::string LookupKey(const MurreReplicatedEntry& entry) {
    return MurreRequestLookupKey(entry.group_id, entry.catalog_id, entry.tenant_id, entry.request_id);
}

Value TextList(vector<Value> values) {
    return Value::LIST(LogicalType::VARCHAR, std::move(values));
}

}  // namespace

MurreBatchChildDecisions::MurreBatchChildDecisions(Connection& connection,
                                                   const std::vector<MurreReplicatedEntry>& children)
    : connection_(connection), children_(children) {
    if (children.empty()) return;
    for (auto& child : children) {
        if (child.request_sequence != 0) return;
    }
    grouped_ = true;
    stored_.resize(children.size());
    std::map<std::pair<std::string, std::string>, size_t> by_key;
    vector<Value> keys;
    for (size_t i = 0; i < children.size(); i++) {
        auto key = LookupKey(children[i]);
        by_key[{key, children[i].request_id}] = i;
        keys.push_back(Value(key));
    }
    // The request half of the per-entry lookup; children share group, catalog and tenant.
    auto& first = children.front();
    auto result = MurreRunPreparedApplyStatement(
        connection,
        "SELECT request_lookup_key, request_id, entry_hash::VARCHAR, outcome_code, result_metadata FROM "
        "murre_internal.result_cache WHERE request_lookup_key IN (SELECT unnest($1::VARCHAR[])) AND NOT "
        "(applied_index = 0 AND outcome_code = 'precondition_failed') AND group_id = $2 AND catalog_id = $3 AND "
        "tenant_id = $4 AND payload_identity = '' AND outcome_code <> 'request_identity_conflict'",
        {TextList(std::move(keys)), Value(first.group_id), Value(first.catalog_id), Value(first.tenant_id)});
    if (result->HasError()) {
        throw InvalidInputException("typed mutation request-id lookup failed: %s", result->GetError());
    }
    std::vector<uint64_t> hashes(children.size(), 0);
    std::vector<bool> hashed(children.size(), false);
    while (auto chunk = result->Fetch()) {
        for (idx_t r = 0; r < chunk->size(); r++) {
            auto found = by_key.find({chunk->GetValue(0, r).ToString(), StringValue::Get(chunk->GetValue(1, r))});
            if (found == by_key.end()) continue;
            auto i = found->second;
            auto& stored = stored_[i];
            if (!hashed[i]) {
                hashes[i] = MurreReplicatedEntryDedupHash(children[i]);
                hashed[i] = true;
            }
            stored.any = true;
            uint64_t hash = 0;
            if (!qm::ParseDecimalDigits(chunk->GetValue(2, r).ToString(), hash) || hash != hashes[i])
                stored.all_match = false;
            auto code = chunk->GetValue(3, r);
            stored.code = code.IsNull() ? std::string() : code.ToString();
            auto message = chunk->GetValue(4, r);
            stored.message = message.IsNull() ? std::string() : StringValue::Get(message);
        }
    }
}

MurreReplicatedDedupDecision MurreBatchChildDecisions::Decide(size_t i) const {
    if (!grouped_) return MurreDurableReplicatedDedupDecision(connection_, children_[i]);
    MurreReplicatedDedupDecision decision;
    auto& stored = stored_[i];
    if (!stored.any) return decision;
    if (!stored.all_match) {
        throw MurreDeterministicApplyException(
            {1, 1, 3, 0, 0},
            StringUtil::Format("typed mutation request_id %s was replayed with different mutation bytes",
                               children_[i].request_id));
    }
    MurreMultiRaftApplyOutcome outcome;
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
    columns_[4].push_back(Value::UBIGINT(MurreReplicatedEntryDedupHash(child)));
    columns_[5].push_back(Value::UBIGINT(index));
    columns_[6].push_back(Value::UBIGINT(term));
    columns_[7].push_back(texts[4]);
    columns_[8].push_back(texts[5]);
    columns_[9].push_back(texts[6]);
    columns_[10].push_back(texts[7]);
}

void MurreBatchOutcomeRows::Flush(Connection& connection) {
    if (columns_[0].empty()) return;
    vector<Value> lists;
    for (size_t c = 0; c < columns_.size(); c++) {
        bool number = c >= 4 && c <= 6;
        lists.push_back(Value::LIST(number ? LogicalType::UBIGINT : LogicalType::VARCHAR, std::move(columns_[c])));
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
        first_ = std::move(request);
        children_ = 1;
        return;
    }
    if (!rows_) {
        rows_ = make_uniq<ColumnDataCollection>(Allocator::Get(*connection.context), types_);
        rows_->Append(first_->append_chunk->chunk);
        first_.reset();
    }
    rows_->Append(rows);
    children_++;
}

void MurreBatchAppendRun::Flush(Connection& connection) {
    if (children_ == 0) return;
    auto first = std::move(first_);
    auto rows = std::move(rows_);
    auto count = children_;
    children_ = 0;
    if (count == 1) {
        MurreApplyAppendChunk(connection, *first, schema_, false);
        return;
    }
    try {
        MurreInsertAppendRows(connection, schema_, table_, *rows);
    } catch (const std::exception&) {
        throw MurreBatchAppendsNeedChildByChild();
    }
}

}  // namespace duckdb
