/*
 * Turns the rows of a DataChunk into SQL-text payloads, each with its shard key text, has the
 * shard router plan them, and submits the plan to the live executor. The entry points share their
 * stages: Prelude decides whether the call goes on, column indexes are checked, one input per row
 * is built, and the plan is submitted. An append may cover several raft groups, while delete and
 * replace pass through SubmitSingleShardRows, which refuses more than one. Refusals found here
 * come back as result values, but a value without a faithful literal throws out of the entry
 * point.
 */
#include "extensions/murre/cluster/live/routed_rows.hpp"

#include <set>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/value.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace duckdb {

namespace {

// Selects the wording and the operation a result reports; it does not choose the operation that is
// submitted.
enum class RoutedCall { append, del, replace };

// Word used inside Prelude's messages. The default branch serves replace, so an enumerator added
// later would read as "update" until it gets its own case.
const char* CallWord(RoutedCall call) {
    switch (call) {
        case RoutedCall::append:
            return "append";
        case RoutedCall::del:
            return "delete";
        default:
            return "update";
    }
}

// Operation reported on results built in this file. Submission is different: all three calls hand
// MurreDmlOperation::INSERT to SubmitLivePlan and are told apart by their apply kind.
MurreDmlOperation RefusalOperation(RoutedCall call) {
    switch (call) {
        case RoutedCall::append:
            return MurreDmlOperation::INSERT;
        case RoutedCall::del:
            return MurreDmlOperation::DELETE;
        default:
            return MurreDmlOperation::UPDATE;
    }
}

// Base of the answers given without submitting. Setting enabled and handled separates them from
// the default-constructed result that Prelude returns when routing is off. The ok flag is left at
// its default; Empty is the one that sets it.
MurreMultiRaftDmlExecutionResult Result(RoutedCall call, uint8_t code, const std::string& table,
                                        const std::string& reason) {
    MurreMultiRaftDmlExecutionResult result;
    result.enabled = true;
    result.handled = true;
    result.operation = RefusalOperation(call);
    result.code = code;
    result.table = table;
    result.reason = reason;
    return result;
}

// A call with no rows succeeds with code 0 and proposes nothing.
MurreMultiRaftDmlExecutionResult Empty(RoutedCall call, const std::string& table) {
    auto result = Result(call, 0, table, "");
    result.ok = true;
    return result;
}

// The common prelude; true with `config` copied when the call may go on, else `out` is the answer.
bool Prelude(RoutedCall call, const std::string& table, const std::string& request_id,
             MurreMultiRaftDmlLiveConfig& config, MurreMultiRaftDmlExecutionResult& out) {
    // With routing off the answer carries neither enabled nor handled from here, and no table or
    // reason.
    if (!dml_live_state::Enabled()) {
        out = MurreMultiRaftDmlExecutionResult();
        return false;
    }
    bool active = false;
    // The copy gives the whole call one view of the configuration. Complete() alone decides below;
    // the active flag is only filled because the copy function takes it.
    config = MurreMultiRaftDmlLiveConfigCopy(active);
    if (!config.Complete()) {
        // The bare table name is reported here, since the entry points build the qualified name
        // only after Prelude has passed.
        out = Result(call, 4, table,
                     std::string("multi-raft ") + CallWord(call) +
                         " routing is enabled but the live executor is not configured");
        return false;
    }
    // Row ids are derived from the request id, so an empty one would give rows of unrelated calls
    // the same ids, such as "/row/0".
    if (request_id.empty()) {
        out = Result(call, 5, table,
                     std::string("multi-raft ") + CallWord(call) + " routing requires an ingress request_id");
        return false;
    }
    return true;
}

// Schema "s" and table "t" give "s.t"; an empty schema gives just "t".
std::string Qualified(const std::string& schema, const std::string& table) {
    return schema.empty() ? table : schema + "." + table;
}

// Text the router gets as the shard key. A table without a shard key column (negative index) and a
// NULL key both yield the empty string. The upper bound is not tested here, so callers check the
// index against the column count first.
std::string ShardKeyText(const DataChunk& rows, int64_t index, idx_t row) {
    if (index < 0) return std::string();
    auto value = rows.GetValue(static_cast<idx_t>(index), row);
    return value.IsNull() ? std::string() : value.ToString();
}

// Renders a whole row in chunk column order. An INTEGER 7, a VARCHAR a and a NULL become
// ('7'::INTEGER, 'a', NULL).
std::string Tuple(const DataChunk& rows, idx_t row) {
    std::string out = "(";
    for (idx_t c = 0; c < rows.ColumnCount(); ++c) {
        if (c) out += ", ";
        out += MurreRoutedValueLiteral(rows.GetValue(c, row));
    }
    return out + ")";
}

// Renders only the key columns, in the order of `indexes` rather than chunk order: {2, 0} puts
// column 2 first. Callers must have checked each index against the column count.
std::string KeyTuple(const DataChunk& rows, const std::vector<uint64_t>& indexes, idx_t row) {
    std::string out = "(";
    for (size_t i = 0; i < indexes.size(); ++i) {
        if (i) out += ", ";
        out += MurreRoutedValueLiteral(rows.GetValue(indexes[i], row));
    }
    return out + ")";
}

// Counts distinct group ids, not chunks, so a plan with several chunks for one group still passes.
// A plan without chunks gives false.
bool SpansGroups(const MurreDmlPlan& plan) {
    std::set<std::string> groups;
    for (auto& chunk : plan.chunks) groups.insert(chunk.envelope.raft_group_id);
    return groups.size() > 1;
}

// Empty tenant or catalog ids fall back to those of the live configuration. The catalog cache is
// dereferenced here, so call this only with a configuration that Prelude let through.
MurreDmlPlan RouteRows(const MurreMultiRaftDmlLiveConfig& config, const std::string& tenant_id,
                       const std::string& catalog_id, const std::string& table,
                       const std::vector<MurreInsertInputRow>& rows, const std::string& request_id) {
    MurreShardRouter router(*config.shard_catalog_cache);
    return router.RouteInsert(tenant_id.empty() ? config.tenant_id : tenant_id,
                              catalog_id.empty() ? config.catalog_id : catalog_id, table, rows, request_id, 0);
}

// Routes rows that must all land in one shard and proposes them there with their full-row
// preconditions; a plan over several groups is refused with `spans_message`.
MurreMultiRaftDmlExecutionResult SubmitSingleShardRows(RoutedCall call, const MurreMultiRaftDmlLiveConfig& config,
                                                       const std::string& tenant_id, const std::string& catalog_id,
                                                       const std::string& qualified,
                                                       const std::vector<MurreInsertInputRow>& inputs,
                                                       const std::string& request_id, const char* spans_message,
                                                       const std::string& preconditions, const char* apply_kind) {
    // Answered before routing, so the router is not asked to plan zero rows.
    if (inputs.empty()) return Empty(call, qualified);
    auto plan = RouteRows(config, tenant_id, catalog_id, qualified, inputs, request_id);
    // The router's own code and message are passed on unchanged, so a caller sees why planning
    // failed.
    if (plan.code != MurreDmlPlanCode::ok)
        return Result(call, static_cast<uint8_t>(plan.code), qualified, plan.message);
    // Checked before anything is submitted, so a refused call leaves no group with part of the
    // rows. Code 3 is also what a replace returns when it changes the shard key.
    if (SpansGroups(plan)) return Result(call, 3, qualified, spans_message);
    // INSERT is passed for delete and replace as well; apply_kind and the preconditions carry what
    // the rows mean.
    return SubmitLivePlan(config, plan, MurreDmlOperation::INSERT, qualified, request_id, preconditions, apply_kind);
}

}  // namespace

std::string MurreRoutedValueLiteral(const Value& value) {
    if (value.IsNull()) return "NULL";
    auto& type = value.type();
    // A string is its own text, so it needs no round trip and no type suffix.
    if (type.id() == LogicalTypeId::VARCHAR) return MurreSqlQuoteLiteral(StringValue::Get(value));
    const auto text = value.ToString();
    Value back;
    std::string error;
    bool equal = false;
    try {
        // Round-trip test: the text is cast back to the value's type and compared. INTEGER 42
        // prints as "42", casts back to 42 and passes. A type whose printed form drops detail
        // fails the comparison instead of being routed as a changed value.
        equal = Value(text).DefaultTryCastAs(type, back, &error) && Value::NotDistinctFrom(back, value);
    } catch (std::exception&) {
        // A cast that throws counts as not equal, so both kinds of failure end in the same error
        // below.
        equal = false;
    }
    if (!equal) {
        throw InvalidInputException("multi-raft routing cannot carry this %s value", type.ToString());
    }
    // The cast restores the type that the quoted text alone would lose, as in '42'::INTEGER.
    return MurreSqlQuoteLiteral(text) + "::" + type.ToString();
}

// Builds one full-row input per chunk row and submits the plan directly. There is no single-group
// test here, because an append has no old rows to match and may be split by shard key.
MurreMultiRaftDmlExecutionResult MurreTryRouteMultiRaftAppendChunk(const std::string& tenant_id,
                                                                   const std::string& catalog_id,
                                                                   const std::string& schema, const std::string& table,
                                                                   const DataChunk& rows, int64_t shard_key_index,
                                                                   const std::string& request_id) {
    const auto call = RoutedCall::append;
    MurreMultiRaftDmlLiveConfig config;
    MurreMultiRaftDmlExecutionResult out;
    if (!Prelude(call, table, request_id, config, out)) return out;
    const auto qualified = Qualified(schema, table);
    if (rows.ColumnCount() == 0)
        return Result(call, 6, qualified, "multi-raft append routing requires at least one column");
    // The sign is tested first, so the unsigned cast sees no negative number. With 3 columns,
    // index 2 passes and 3 is refused; a negative index goes on as "no shard key column".
    if (shard_key_index >= 0 && static_cast<uint64_t>(shard_key_index) >= rows.ColumnCount()) {
        return Result(call, 1, qualified, "multi-raft append routing could not resolve the shard key column");
    }
    std::vector<MurreInsertInputRow> inputs;
    for (idx_t i = 0; i < rows.size(); ++i) {
        // The id depends only on the request id and the row position: the second row of request
        // "r1" is "r1/row/1". The same request with rows in the same order therefore yields the
        // same ids.
        const auto id = request_id + "/row/" + std::to_string(i);
        inputs.push_back({id, ShardKeyText(rows, shard_key_index, i), id, true, Tuple(rows, i)});
    }
    if (inputs.empty()) return Empty(call, qualified);
    auto plan = RouteRows(config, tenant_id, catalog_id, qualified, inputs, request_id);
    // The precondition text is empty because an append replaces no existing row.
    return SubmitLivePlan(config, plan, MurreDmlOperation::INSERT, qualified, request_id, "", MURRE_DML_FULLROW_V1);
}

// Each input carries just the key tuple of its row, while the complete old rows travel separately
// as the precondition.
MurreMultiRaftDmlExecutionResult MurreTryRouteMultiRaftDeleteRows(
    const std::string& tenant_id, const std::string& catalog_id, const std::string& schema, const std::string& table,
    const DataChunk& rows, int64_t shard_key_index, const std::string& pk_column_list,
    const std::vector<uint64_t>& pk_column_indexes, const std::string& request_id) {
    const auto call = RoutedCall::del;
    MurreMultiRaftDmlLiveConfig config;
    MurreMultiRaftDmlExecutionResult out;
    if (!Prelude(call, table, request_id, config, out)) return out;
    const auto qualified = Qualified(schema, table);
    // Both the key names and their indexes are needed: the indexes build the key tuples and the
    // names go into the precondition.
    if (pk_column_indexes.empty() || pk_column_list.empty()) {
        return Result(call, 6, qualified,
                      "DELETE on a grouped table requires a primary key for row-precise single-shard routing");
    }
    if (shard_key_index >= 0 && static_cast<uint64_t>(shard_key_index) >= rows.ColumnCount()) {
        return Result(call, 1, qualified, "multi-raft delete routing could not resolve the shard key column");
    }
    std::vector<MurreInsertInputRow> inputs;
    std::vector<std::string> old_rows;
    for (idx_t i = 0; i < rows.size(); ++i) {
        // Must run before KeyTuple, which reads the columns without a bounds check.
        for (auto index : pk_column_indexes) {
            if (index >= rows.ColumnCount()) {
                return Result(call, 6, qualified, "DELETE primary-key column index out of range");
            }
        }
        const auto id = request_id + "/row/" + std::to_string(i);
        inputs.push_back({id, ShardKeyText(rows, shard_key_index, i), id, true, KeyTuple(rows, pk_column_indexes, i)});
        // Pushed once per input, so old_rows and inputs stay in the same row order.
        old_rows.push_back(Tuple(rows, i));
    }
    return SubmitSingleShardRows(call, config, tenant_id, catalog_id, qualified, inputs, request_id,
                                 "DELETE spans more than one shard; only provably single-shard DELETE is routed",
                                 MurreEncodeFullRowPreconditionUpdateValue(pk_column_list, old_rows),
                                 MURRE_DML_FULLROW_DELETE_V1);
}

// Old and new rows are paired by position: row i of old_rows is replaced by row i of new_rows, so
// the two chunks must have equal row counts and order.
MurreMultiRaftDmlExecutionResult MurreTryRouteMultiRaftReplaceRows(
    const std::string& tenant_id, const std::string& catalog_id, const std::string& schema, const std::string& table,
    const DataChunk& old_rows, const DataChunk& new_rows, int64_t shard_key_index, const std::string& pk_column_list,
    const std::vector<uint64_t>& pk_column_indexes, const std::string& request_id) {
    const auto call = RoutedCall::replace;
    MurreMultiRaftDmlLiveConfig config;
    MurreMultiRaftDmlExecutionResult out;
    if (!Prelude(call, table, request_id, config, out)) return out;
    const auto qualified = Qualified(schema, table);
    if (pk_column_indexes.empty() || pk_column_list.empty()) {
        return Result(call, 6, qualified,
                      "UPDATE on a grouped table requires a primary key for row-precise single-shard routing");
    }
    // Unequal row counts share this answer with a bad index, since rows could not be paired.
    if ((shard_key_index >= 0 && static_cast<uint64_t>(shard_key_index) >= new_rows.ColumnCount()) ||
        old_rows.size() != new_rows.size()) {
        return Result(call, 1, qualified, "multi-raft update routing could not resolve the shard key column");
    }
    // The old rows are read at the same indexes as the new ones.
    if (shard_key_index >= 0 && static_cast<uint64_t>(shard_key_index) >= old_rows.ColumnCount()) {
        return Result(call, 1, qualified, "multi-raft update routing could not resolve the shard key column");
    }
    std::vector<MurreInsertInputRow> inputs;
    std::vector<std::string> olds;
    for (idx_t i = 0; i < new_rows.size(); ++i) {
        const auto old_key = ShardKeyText(old_rows, shard_key_index, i);
        // Keys are compared as text. Equal keys mean old_key can route both versions of the row;
        // without a shard key column both texts are empty and the test passes.
        if (old_key != ShardKeyText(new_rows, shard_key_index, i)) {
            return Result(call, 3, qualified,
                          "UPDATE changes the shard key (moves the row across shards); only a shard-stable, "
                          "single-shard UPDATE is routed");
        }
        for (auto index : pk_column_indexes) {
            if (index >= new_rows.ColumnCount() || index >= old_rows.ColumnCount()) {
                return Result(call, 6, qualified, "UPDATE primary-key column index out of range");
            }
        }
        // Unlike append and delete, the first field is the old key tuple and not the request-based
        // id, which appears only in the third. The payload is the whole new row, while the key
        // comes from the old one.
        inputs.push_back({KeyTuple(old_rows, pk_column_indexes, i), old_key, request_id + "/row/" + std::to_string(i),
                          true, Tuple(new_rows, i)});
        olds.push_back(Tuple(old_rows, i));
    }
    return SubmitSingleShardRows(call, config, tenant_id, catalog_id, qualified, inputs, request_id,
                                 "UPDATE spans more than one shard; only provably single-shard UPDATE is routed",
                                 MurreEncodeFullRowPreconditionUpdateValue(pk_column_list, olds),
                                 MURRE_DML_FULLROW_REPLACE_V1);
}

}  // namespace duckdb
