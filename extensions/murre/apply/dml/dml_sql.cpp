/*
 * Builds the SQL text that applies a DML payload to a table, and checks the SQL fragments a
 * payload carries before they are placed in a statement. MurreDmlSqlForPayload and
 * MurreFullRowReplaceSql decode the payload, run the tuple and column-list checks on full-row
 * data, and then join the pieces. Full-row tuples and column lists go into the statement as they
 * are, which is why they are parsed first; plain ids, keys and values are quoted as literals
 * instead. Refusals raised here are std::invalid_argument. No state is kept between calls, so the
 * same input gives the same text.
 */
#include <set>
#include <stdexcept>

#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/expressionlistref.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace duckdb {
namespace {

// Looks only at the first and last characters. "(1), (2)" passes although it is two rows; the row
// count in MurreCheckDmlRowTuples is what refuses it.
bool Parenthesized(const std::string& text) {
    return !text.empty() && text.front() == '(' && text.back() == ')';
}

// Functions the engine's literal rendering of a value uses; nothing volatile, nothing that reads.
bool LiteralFunction(const std::string& name) {
    // The parser turns operators into function calls, so "||", "-" and "+" have to be listed by
    // name next to the real functions.
    static const std::set<std::string> allowed = {
        "list_value", "struct_pack", "row", "map", "array_value", "union_value", "||", "concat", "chr", "-", "+"};
    return allowed.count(name) > 0;
}

// Accepts an expression only if its own class is listed and its children pass too. CAST('7' AS
// INTEGER) passes as a cast over a constant, while now() fails on its function name. Column
// references and subqueries end in the default case.
bool LiteralExpression(const ParsedExpression& expr) {
    switch (expr.GetExpressionClass()) {
        case ExpressionClass::CONSTANT:
        case ExpressionClass::CAST:
        case ExpressionClass::OPERATOR:
        case ExpressionClass::COMPARISON:
        case ExpressionClass::CONJUNCTION:
        case ExpressionClass::CASE:
        case ExpressionClass::COLLATE:
            break;
        case ExpressionClass::FUNCTION:
            if (!LiteralFunction(expr.Cast<FunctionExpression>().function_name)) return false;
            break;
        default:
            return false;
    }
    bool ok = true;
    ParsedExpressionIterator::EnumerateChildren(expr, [&](const ParsedExpression& child) {
        // The enumeration has no early exit, so the flag spares the remaining children a walk once
        // one has failed.
        if (ok && !LiteralExpression(child)) ok = false;
    });
    return ok;
}

// The parser reads C strings: a raw NUL would hide the rest of the text from it.
bool HasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Empty text gives one empty part, so the result has at least one element and callers may read
// parts[0].
std::vector<std::string> SplitDots(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::string JoinTexts(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// The primary-key column list of a full-row payload: the precondition value's, or the value itself.
std::string PkColumnList(const std::string& update_value) {
    std::string columns;
    std::vector<std::string> old_rows;
    // A failed decode is not an error here: it selects the plain form, where the update value is
    // the column list itself. Callers pass the result to MurreCheckDmlColumnList, which refuses it
    // if it is neither.
    if (MurreDecodeFullRowPreconditionUpdateValue(update_value, columns, old_rows)) return columns;
    return update_value;
}

MurreDmlPayload DecodeOrThrow(const std::string& payload, const char* refusal) {
    MurreDmlPayload decoded;
    if (!MurreDecodeDmlPayloadV1(payload, decoded)) throw std::invalid_argument(refusal);
    return decoded;
}

}  // namespace

// Joins the tuples with ", " behind VALUES and checks the parse tree. The callers join the same
// tuples with the same separator, so the text that was parsed is the text that ends up in the
// statement; keep the two joins alike.
void MurreCheckDmlRowTuples(const std::vector<std::string>& tuples, const char* refusal) {
    if (tuples.empty()) throw std::invalid_argument(refusal);
    std::string text = "VALUES ";
    for (size_t i = 0; i < tuples.size(); i++) {
        if (!Parenthesized(tuples[i]) || HasNul(tuples[i])) throw std::invalid_argument(refusal);
        if (i) text += ", ";
        text += tuples[i];
    }
    // One parse for the whole list: it must be one statement of exactly one literal row per tuple.
    Parser parser;
    try {
        parser.ParseQuery(text);
    } catch (const std::exception&) {
        throw std::invalid_argument(refusal);
    }
    // A semicolon between two commands would give more than one statement, which is refused here.
    if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::SELECT_STATEMENT) {
        throw std::invalid_argument(refusal);
    }
    auto& select = parser.statements[0]->Cast<SelectStatement>();
    // A plain VALUES list parses as a select node over an expression list. A set operation such as
    // UNION has another node type and stops here.
    if (!select.node || select.node->type != QueryNodeType::SELECT_NODE) throw std::invalid_argument(refusal);
    auto& node = select.node->Cast<SelectNode>();
    if (!node.from_table || node.from_table->type != TableReferenceType::EXPRESSION_LIST) {
        throw std::invalid_argument(refusal);
    }
    auto& list = node.from_table->Cast<ExpressionListRef>();
    // One tuple "(1), (2)" would give two rows against a tuple count of one.
    if (list.values.size() != tuples.size()) throw std::invalid_argument(refusal);
    for (auto& row : list.values) {
        if (row.empty()) throw std::invalid_argument(refusal);
        for (auto& expr : row) {
            if (!LiteralExpression(*expr)) throw std::invalid_argument(refusal);
        }
    }
}

void MurreCheckDmlRowTuple(const std::string& tuple, const char* refusal) {
    MurreCheckDmlRowTuples({tuple}, refusal);
}

void MurreCheckDmlColumnList(const std::string& list, const char* refusal) {
    if (!Parenthesized(list) || HasNul(list)) throw std::invalid_argument(refusal);
    vector<unique_ptr<ParsedExpression>> columns;
    try {
        // Both parentheses were found and they are different characters, so the size is at least 2
        // and the subtraction cannot wrap. "(id, k)" is parsed as "id, k".
        columns = Parser::ParseExpressionList(list.substr(1, list.size() - 2));
    } catch (const std::exception&) {
        throw std::invalid_argument(refusal);
    }
    if (columns.empty()) throw std::invalid_argument(refusal);
    for (auto& column : columns) {
        // Only bare column names pass: "t.id" has two name parts and "id AS x" carries an alias,
        // so both are refused.
        if (column->GetExpressionClass() != ExpressionClass::COLUMN_REF ||
            column->Cast<ColumnRefExpression>().column_names.size() != 1 || !column->alias.empty()) {
            throw std::invalid_argument(refusal);
        }
    }
}

// Replaces the schema part of the table id with the physical schema name for the command's catalog
// and tenant. With catalog "c", "c.s.t" loses its first part, then "s" is mapped and "t" is kept.
// Without a catalog, or with a name of one part, the id is returned unchanged.
std::string MurreDmlPhysicalTableName(const MurreMultiRaftAppliedCommand& command) {
    if (command.catalog_id.empty()) return command.table_id;
    auto parts = SplitDots(command.table_id);
    if (parts.size() == 1) return command.table_id;
    // Three parts are required before the catalog is dropped, so in "c.t" the "c" is still taken
    // as the schema even when the catalog has the same name.
    if (parts.size() >= 3 && parts[0] == command.catalog_id) parts.erase(parts.begin());
    parts[0] = MurreReplicatedPhysicalSchemaNameForScope(command.catalog_id, command.tenant_id, parts[0]);
    return JoinTexts(parts, ".");
}

// An empty list gives empty text, and "IN ()" would not parse, so the predicate branch that uses
// this refuses payloads without rows first.
std::string MurreShardKeyListSql(const std::vector<std::string>& keys) {
    std::string out;
    for (size_t i = 0; i < keys.size(); i++) {
        if (i) out += ", ";
        out += MurreSqlQuoteLiteral(keys[i]);
    }
    return out;
}

std::string MurreOldRowPreconditionMessage(uint64_t count) {
    return "old-row precondition failed: " + std::to_string(count) + " row(s) were not present";
}

// The separator keeps pairs apart that plain joining would merge: "a" with "bc" and "ab" with "c"
// would both give "abc". This relies on group ids without a newline.
std::string MurreBatchRequestKey(const std::string& group_id, const std::string& request_id) {
    return group_id + "\n" + request_id;
}

std::string MurreDmlCommandScopeKey(const MurreMultiRaftAppliedCommand& command) {
    return MurreDmlRequestScopeKey(command.group_id, command.catalog_id, command.tenant_id, command.request_epoch);
}

// The payload type picks the statement's shape: whole-row tuples for a full-row insert, a key list
// for a full-row delete, and otherwise the fixed id, shard_key and value columns. Full-row updates
// need two statements and are built by MurreFullRowReplaceSql.
std::string MurreDmlSqlForPayload(const std::string& table, const std::string& payload_type,
                                  const std::string& payload) {
    if (payload_type != MURRE_DML_COMMAND_V1 && payload_type != MURRE_DML_FULLROW_V1 &&
        payload_type != MURRE_DML_FULLROW_DELETE_V1) {
        throw std::invalid_argument("DML apply target runner received unexpected payload type");
    }
    auto decoded = DecodeOrThrow(payload, "DML apply target runner could not decode payload");
    auto t = MurreQuoteDmlTableIdentifier(table);
    std::vector<std::string> values;
    if (payload_type == MURRE_DML_FULLROW_V1) {
        if (decoded.operation != MurreDmlOperation::INSERT) {
            throw std::invalid_argument("full-row DML payload only supports INSERT");
        }
        if (decoded.rows.empty()) throw std::invalid_argument("full-row INSERT payload has no rows");
        for (auto& row : decoded.rows) {
            if (row.row_id.empty() || row.request_id.empty()) {
                throw std::invalid_argument("full-row INSERT payload row_id and request_id are required");
            }
            values.push_back(row.value);
        }
        MurreCheckDmlRowTuples(values, "full-row INSERT payload value must be a parenthesized SQL tuple");
        // There is no column list, so each tuple must follow the table's own column order.
        return "INSERT INTO " + t + " VALUES " + JoinTexts(values, ", ");
    }
    if (payload_type == MURRE_DML_FULLROW_DELETE_V1) {
        if (decoded.rows.empty()) throw std::invalid_argument("full-row DELETE payload has no rows");
        // In this payload the update value holds the key columns, not a new value. Columns "(a,
        // b)" with rows "(1, 2)" and "(3, 4)" give WHERE (a, b) IN ((1, 2), (3, 4)).
        auto columns = PkColumnList(decoded.update_value);
        MurreCheckDmlColumnList(columns, "full-row DELETE payload requires a parenthesized PK column list");
        for (auto& row : decoded.rows) values.push_back(row.value);
        MurreCheckDmlRowTuples(values, "full-row DELETE payload value must be a parenthesized PK tuple");
        return "DELETE FROM " + t + " WHERE " + columns + " IN (" + JoinTexts(values, ", ") + ")";
    }
    std::vector<std::string> keys;
    switch (decoded.operation) {
        case MurreDmlOperation::INSERT: {
            if (decoded.rows.empty()) throw std::invalid_argument("INSERT DML payload has no rows");
            std::string sql = "INSERT INTO " + t + "(id, shard_key, value) VALUES ";
            for (size_t i = 0; i < decoded.rows.size(); i++) {
                auto& row = decoded.rows[i];
                if (row.row_id.empty() || row.request_id.empty()) {
                    throw std::invalid_argument("INSERT DML payload row_id and request_id are required");
                }
                if (i) sql += ", ";
                // These fields are data rather than SQL, so they are quoted and need no tuple
                // check.
                sql += "(" + MurreSqlQuoteLiteral(row.row_id) + ", " + MurreSqlQuoteLiteral(row.shard_key) + ", " +
                       MurreSqlQuoteLiteral(row.value) + ")";
            }
            return sql;
        }
        case MurreDmlOperation::UPDATE:
        case MurreDmlOperation::DELETE: {
            if (decoded.rows.empty()) throw std::invalid_argument("DML apply predicate payload has no shard keys");
            // Rows are matched by shard key alone: every table row with a listed key is changed,
            // and the payload's row_id plays no part. A repeated key does no harm inside IN.
            for (auto& row : decoded.rows) keys.push_back(row.shard_key);
            auto where = " WHERE shard_key IN (" + MurreShardKeyListSql(keys) + ")";
            if (decoded.operation == MurreDmlOperation::UPDATE) {
                return "UPDATE " + t + " SET value = " + MurreSqlQuoteLiteral(decoded.update_value) + where;
            }
            return "DELETE FROM " + t + where;
        }
    }
    // Each case above returns or throws, so this is reached only by an operation value outside the
    // three enumerators.
    throw std::invalid_argument("unknown DML operation");
}

// Replaces rows by deleting the old keys and inserting the new rows. Here row_id holds the old key
// tuple and value the complete new row, so a row whose key changes from 1 to 5 is deleted as (1)
// and inserted with 5.
std::vector<std::string> MurreFullRowReplaceSql(const std::string& table, const std::string& payload) {
    auto decoded = DecodeOrThrow(payload, "DML apply target runner could not decode full-row UPDATE payload");
    if (decoded.rows.empty()) throw std::invalid_argument("full-row UPDATE payload has no rows");
    auto columns = PkColumnList(decoded.update_value);
    MurreCheckDmlColumnList(columns, "full-row UPDATE payload requires a parenthesized PK column list");
    std::vector<std::string> old_keys, new_rows;
    for (auto& row : decoded.rows) {
        old_keys.push_back(row.row_id);
        new_rows.push_back(row.value);
    }
    MurreCheckDmlRowTuples(old_keys, "full-row UPDATE payload row_id must be the OLD parenthesized PK tuple");
    MurreCheckDmlRowTuples(new_rows, "full-row UPDATE payload value must be the NEW parenthesized row tuple");
    auto t = MurreQuoteDmlTableIdentifier(table);
    // All deletes come before the insert, so new rows may reuse old keys, as when keys 1 and 2 are
    // swapped. The two statements belong in one transaction in this order, since a stop between
    // them would leave the old rows gone with no replacement.
    return {"DELETE FROM " + t + " WHERE " + columns + " IN (" + JoinTexts(old_keys, ", ") + ")",
            "INSERT INTO " + t + " VALUES " + JoinTexts(new_rows, ", ")};
}

}  // namespace duckdb
