/*
 * Applies typed row changes (append, delete, replace) to one table of the connection's current
 * catalog, with the target schema given by the caller as physical_schema. An append goes through a
 * prepared single-row INSERT or the engine's appender. Deletes and replaces load their rows into a
 * temp table named after the entry's dedup hash, check that the old rows are present, then change
 * the target with one set-based statement joined on full row equality and a duplicate rank. A row
 * change the target cannot take leaves as MurreDeterministicApplyException, while malformed
 * payloads mostly raise InvalidInputException. No transaction is opened or committed here.
 */
#include "extensions/murre/apply/replicated/row_apply.hpp"

#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/main/table_description.hpp"
#include "extensions/murre/apply/replicated/apply_sql_helpers.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// The engine's exception types narrowed to one byte, the form in which the refusals below carry
// them.
constexpr uint8_t kCatalogType = static_cast<uint8_t>(ExceptionType::CATALOG);
constexpr uint8_t kConstraintType = static_cast<uint8_t>(ExceptionType::CONSTRAINT);

// A null result still yields a text, so callers can format the error without testing the pointer
// again.
std::string RowApplyErrorText(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

// Turns an engine error into a refusal and never returns. A constraint violation keeps the
// engine's message as it is under its own refusal code; any other type keeps its type byte and
// gets `what` in front of the message.
[[noreturn]] void RefuseRowChange(const ErrorData& error, const char* what) {
    auto type = static_cast<uint8_t>(error.Type());
    if (type == kConstraintType) {
        throw MurreDeterministicApplyException({1, 3, 0, kConstraintType, kMurreRefusalConstraint}, error.Message());
    }
    throw MurreDeterministicApplyException({1, 3, 0, type, kMurreRefusalEngine},
                                           StringUtil::Format("%s: %s", what, error.Message()));
}

// Reports a missing table under the catalog error type, built by hand because TableInfo returns
// null here and leaves no engine error to pass on.
[[noreturn]] void RefuseMissingTarget(const char* label, const std::string& schema, const std::string& table) {
    throw MurreDeterministicApplyException({1, 3, 0, kCatalogType, kMurreRefusalEngine},
                                           StringUtil::Format("%s target does not exist: %s.%s", label, schema, table));
}

// The reference points into the request, so the request has to outlive its use. A chunk with zero
// rows is accepted here; only an absent chunk raises.
DataChunk& Rows(AppendRequestMessage& request) {
    if (!request.append_chunk) throw InvalidInputException("AppendChunk payload carries no rows");
    return request.append_chunk->chunk;
}

std::string CurrentCatalog(Connection& connection) {
    return MurreCurrentApplyCatalog(connection);
}

// Fully qualified, so that a table of the same name in the current catalog cannot be picked up
// instead. The name is quoted here, so callers pass it bare.
std::string Temp(const std::string& name) {
    return "temp.main." + MurreSqlOptionalQuote(name);
}

// Loads the rows through the appender rather than SQL text, so values need no literal form. The
// temp table must already have been created on this same connection, because the lookup goes
// through its context.
void AppendToTemp(Connection& connection, const std::string& name, DataChunk& rows, const char* label) {
    auto description = connection.context->TableInfo("temp", "main", name);
    if (!description) {
        throw InvalidInputException("%s temp table was not visible to appender", label);
    }
    ColumnDataCollection collection(Allocator::Get(*connection.context), rows.GetTypes());
    collection.Append(rows);
    connection.Append(*description, collection);
}

// Shared end of both insert routes. The raw message is used because RefuseRowChange reads
// Message(), which adds the error type's own prefix; the appender's lead-in is cut off as well, so
// "Failed to append: duplicate key" is passed on as "duplicate key".
[[noreturn]] void RefuseAppend(const ErrorData& error) {
    auto message = error.RawMessage();
    const std::string prefix = "Failed to append: ";
    if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
    RefuseRowChange(ErrorData(error.Type(), message), "typed mutation append failed");
}

// Any exception the append raises becomes a refusal, not only constraint violations.
void InsertRows(Connection& connection, TableDescription& description, ColumnDataCollection& rows) {
    try {
        connection.context->Append(description, rows);
    } catch (const std::exception& e) {
        RefuseAppend(ErrorData(e));
    }
}

// One row into a table of exactly its column types, none generated: a kept INSERT of bound values,
// which the engine does not bind again for the next row. False when the row takes the appender.
bool InsertOneRowKept(Connection& connection, const TableDescription& description, const std::string& schema,
                      const std::string& table, DataChunk& rows) {
    // Checked before anything runs, so returning false has no side effects and the caller can
    // still append the same rows. Generated columns count in description.columns, so a table that
    // has one fails here or in the loop below.
    if (rows.size() != 1 || rows.ColumnCount() == 0 || description.columns.size() != rows.ColumnCount()) return false;
    for (idx_t c = 0; c < rows.ColumnCount(); c++) {
        auto& column = description.columns[c];
        if (column.Generated() || column.Type() != rows.data[c].GetType()) return false;
    }
    // The text depends only on the table and its column count, never on the values: three columns
    // give "VALUES ($1, $2, $3)" for each such row, which lets the prepared statement be reused.
    std::string sql = "INSERT INTO " + MurreQualifiedTableNameInCurrentCatalog(connection, schema, table) + " VALUES (";
    vector<Value> values;
    for (idx_t c = 0; c < rows.ColumnCount(); c++) {
        sql += (c ? ", $" : "$") + std::to_string(c + 1);
        values.push_back(rows.GetValue(c, 0));
    }
    sql += ")";
    auto result = MurreRunPreparedApplyStatement(connection, sql, std::move(values));
    // A failed INSERT raises instead of returning false, so the caller does not try the same row a
    // second time through the appender.
    if (result->HasError()) RefuseAppend(result->GetErrorObject());
    return true;
}

// Compared without regard to case, as the engine resolves table names.
bool IsBootstrapTable(const std::string& table) {
    return StringUtil::CIEquals(table, "ducklake_snapshot") || StringUtil::CIEquals(table, "ducklake_snapshot_changes");
}

// True when every row of the chunk already has its own equal row in the table.
bool BootstrapRowsPresent(Connection& connection, const TableDescription& description, const std::string& schema,
                          const std::string& table, DataChunk& rows) {
    // Payload columns are matched to the non-generated columns by position. If the counts differ
    // the rows cannot be compared, and the answer is "not present". The caller passes at least one
    // column, so names[0] below exists once the counts agree.
    std::vector<std::string> names;
    for (auto& column : description.columns) {
        if (!column.Generated()) names.push_back(column.Name());
    }
    if (names.size() != rows.ColumnCount()) return false;
    std::string select = "SELECT ";
    for (size_t i = 0; i < names.size(); i++) select += (i ? ", " : "") + MurreSqlOptionalQuote(names[i]);
    // Only rows whose first column is 0 are read, which is enough because the caller asks only
    // about chunks whose first column is 0 throughout.
    select += StringUtil::Format(" FROM %s.%s WHERE %s = 0", SQLIdentifier(schema), SQLIdentifier(table),
                                 SQLIdentifier(names[0]));
    auto result = connection.Query(select);
    if (!result || result->HasError()) {
        throw InvalidInputException("DuckLake bootstrap duplicate precheck failed: %s",
                                    RowApplyErrorText(result.get()));
    }
    std::vector<std::vector<Value>> existing;
    while (auto chunk = result->Fetch()) {
        for (idx_t r = 0; r < chunk->size(); r++) {
            std::vector<Value> row;
            for (idx_t c = 0; c < chunk->ColumnCount(); c++) row.push_back(chunk->GetValue(c, r));
            existing.push_back(std::move(row));
        }
    }
    // Each stored row can answer for one payload row only. Two identical rows in the chunk
    // therefore need two equal rows in the table; with just one stored, the second finds it
    // already taken and the result is false.
    std::vector<bool> matched(existing.size(), false);
    for (idx_t r = 0; r < rows.size(); r++) {
        bool found = false;
        for (size_t e = 0; e < existing.size() && !found; e++) {
            if (matched[e]) continue;
            bool equal = true;
            for (idx_t c = 0; c < rows.ColumnCount() && equal; c++) {
                // NULL equals NULL here; a plain equality would never match a row holding one.
                equal = Value::NotDistinctFrom(rows.GetValue(c, r), existing[e][c]);
            }
            if (equal) matched[e] = found = true;
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

// The target is physical_schema plus the request's table name; the request's own schema name is
// not consulted. Both identifiers are validated before they reach a lookup or SQL text.
void MurreApplyAppendChunk(Connection& connection, AppendRequestMessage& request, const std::string& physical_schema,
                           bool ducklake_metadata_catalog) {
    MurreValidateTypedMutationIdentifier(physical_schema);
    MurreValidateTypedMutationIdentifier(request.table_name);
    auto& rows = Rows(request);
    auto catalog = CurrentCatalog(connection);
    auto description = connection.context->TableInfo(catalog, physical_schema, request.table_name);
    if (!description) RefuseMissingTarget("typed mutation append", physical_schema, request.table_name);
    // The duplicate check runs only if the first column is 0 in every row: a chunk with first
    // values 0, 0 is checked, one with 0, 1 goes straight to the insert. When only some of the
    // rows are present, the insert is attempted as well.
    if (ducklake_metadata_catalog && IsBootstrapTable(request.table_name) && rows.size() > 0 &&
        rows.ColumnCount() > 0) {
        bool bootstrap = true;
        for (idx_t r = 0; r < rows.size() && bootstrap; r++) {
            bootstrap = Value::NotDistinctFrom(rows.GetValue(0, r), Value::BIGINT(0));
        }
        if (bootstrap && BootstrapRowsPresent(connection, *description, physical_schema, request.table_name, rows)) {
            throw MurreDeterministicApplyException({1, 1, 4, 0, 0}, "DuckLake bootstrap rows are already present");
        }
    }
    // One-row chunks take the prepared INSERT when their types match exactly; all others, empty
    // chunks included, go on to the appender.
    if (InsertOneRowKept(connection, *description, physical_schema, request.table_name, rows)) return;
    ColumnDataCollection collection(Allocator::Get(*connection.context), rows.GetTypes());
    collection.Append(rows);
    InsertRows(connection, *description, collection);
}

// Appends a collection the caller has already gathered. Unlike MurreApplyAppendChunk it makes no
// bootstrap check and uses the appender even for a single row.
void MurreInsertAppendRows(Connection& connection, const std::string& physical_schema, const std::string& table,
                           ColumnDataCollection& rows) {
    MurreValidateTypedMutationIdentifier(physical_schema);
    MurreValidateTypedMutationIdentifier(table);
    auto description = connection.context->TableInfo(CurrentCatalog(connection), physical_schema, table);
    if (!description) RefuseMissingTarget("typed mutation append", physical_schema, table);
    InsertRows(connection, *description, rows);
}

// Deletes exactly one stored row for each payload row, comparing all columns, so no key is needed.
void MurreApplyDeleteRows(Connection& connection, AppendRequestMessage& request, const MurreReplicatedEntry& entry,
                          const std::string& physical_schema) {
    MurreValidateTypedMutationIdentifier(physical_schema);
    MurreValidateTypedMutationIdentifier(request.table_name);
    auto& rows = Rows(request);
    // Returns before the target is looked up, so an empty delete succeeds even if the table does
    // not exist.
    if (rows.size() == 0) return;
    const char* label = "typed mutation DELETE_ROWS";
    auto catalog = CurrentCatalog(connection);
    auto description = connection.context->TableInfo(catalog, physical_schema, request.table_name);
    if (!description) RefuseMissingTarget(label, physical_schema, request.table_name);
    if (description->columns.empty()) {
        throw InvalidInputException("typed mutation DELETE_ROWS target has no columns: %s.%s", physical_schema,
                                    request.table_name);
    }
    // The name follows from the entry's content, so applying the same entry again gives the same
    // name. The DROP before the CREATE clears a leftover, since a refusal thrown further down
    // skips the final DROP.
    auto name = "__murre_delete_rows_" + std::to_string(MurreReplicatedEntryDedupHash(entry));
    auto target = MurreQualifiedTableNameInCurrentCatalog(connection, physical_schema, request.table_name);
    auto temp = Temp(name);
    MurreExecuteReplicatedApplySql(connection, "DROP TABLE IF EXISTS " + temp);
    // LIMIT 0 copies the target's column names and types without its rows, so a payload value that
    // does not fit fails while it is loaded, before the target is touched.
    MurreExecuteReplicatedApplySql(connection, StringUtil::Format("CREATE TEMP TABLE %s AS SELECT * FROM %s LIMIT 0",
                                                                  SQLIdentifier(name), target));
    try {
        AppendToTemp(connection, name, rows, label);
    } catch (const MurreDeterministicApplyException&) {
        throw;
    } catch (const std::exception& e) {
        RefuseRowChange(ErrorData(e), "typed mutation DELETE_ROWS rows do not fit the target");
    }
    // Has to come before the DELETE, which silently passes over an old row without a match and
    // whose row count is not read here.
    MurreCheckOldRowsPresent(connection, target, temp, label);
    std::string target_list;
    std::string payload_list;
    std::string predicates;
    // The three lists grow together, so testing predicates alone decides the separators for all of
    // them. IS NOT DISTINCT FROM lets a NULL in the payload match a NULL in the table.
    for (auto& column : description->columns) {
        auto c = MurreSqlOptionalQuote(column.Name());
        if (!predicates.empty()) {
            target_list += ", ";
            payload_list += ", ";
            predicates += " AND ";
        }
        target_list += "q_target." + c;
        payload_list += "q_old." + c;
        predicates += "q_target." + c + " IS NOT DISTINCT FROM q_old." + c;
    }
    // Equal rows are numbered by rowid on both sides and joined on that number too. If the table
    // holds row A at rowids 3, 7 and 9 and the payload lists A twice, ranks 1 and 2 match, so 3
    // and 7 go and 9 stays; without the rank all three would be deleted. The ranked sets reuse the
    // aliases q_target and q_old so that the predicates, written for the base tables, also fit the
    // join.
    MurreExecuteReplicatedApplySql(
        connection,
        StringUtil::Format(
            "DELETE FROM %s WHERE rowid IN (WITH q_target_ranked AS (SELECT q_target.rowid AS __murre_rowid, "
            "row_number() OVER (PARTITION BY %s ORDER BY q_target.rowid) AS __murre_rn, %s FROM %s AS q_target), "
            "q_old_ranked AS (SELECT row_number() OVER (PARTITION BY %s ORDER BY q_old.rowid) AS __murre_rn, %s FROM "
            "%s AS q_old) SELECT q_target.__murre_rowid FROM q_target_ranked AS q_target JOIN q_old_ranked AS q_old ON "
            "q_target.__murre_rn = q_old.__murre_rn AND %s)",
            target, target_list, target_list, target, payload_list, payload_list, temp, predicates));
    MurreExecuteReplicatedApplySql(connection, "DROP TABLE IF EXISTS " + temp);
}

// Old row r becomes new row r: the two chunks are paired by position, so they must agree in
// target, types and row count. Only the old request's table name is validated, because the new one
// has to equal it.
void MurreApplyReplaceRows(Connection& connection, AppendRequestMessage& old_request, AppendRequestMessage& new_request,
                           const MurreReplicatedEntry& entry, const std::string& physical_schema) {
    MurreValidateTypedMutationIdentifier(physical_schema);
    MurreValidateTypedMutationIdentifier(old_request.table_name);
    if (old_request.schema_name != new_request.schema_name || old_request.table_name != new_request.table_name) {
        throw InvalidInputException("ReplaceRows old/new payload targets do not match");
    }
    auto& old_rows = Rows(old_request);
    auto& new_rows = Rows(new_request);
    if (old_rows.GetTypes() != new_rows.GetTypes()) {
        throw InvalidInputException("ReplaceRows old/new payload schemas do not match");
    }
    if (old_rows.size() != new_rows.size()) {
        throw InvalidInputException("ReplaceRows old/new payload cardinalities do not match");
    }
    if (old_rows.size() == 0) return;
    const char* label = "typed mutation REPLACE_ROWS";
    auto catalog = CurrentCatalog(connection);
    auto description = connection.context->TableInfo(catalog, physical_schema, old_request.table_name);
    if (!description) RefuseMissingTarget(label, physical_schema, old_request.table_name);
    // The loop below indexes the payload by the target's column position, so the counts must be
    // equal first. Generated columns are part of description->columns and count here.
    if (description->columns.size() != old_rows.ColumnCount()) {
        throw MurreDeterministicApplyException(
            {1, 3, 0, static_cast<uint8_t>(ExceptionType::BINDER), kMurreRefusalEngine},
            "typed mutation REPLACE_ROWS target column count does not match payload");
    }
    auto name = "__murre_update_rows_" + std::to_string(MurreReplicatedEntryDedupHash(entry));
    auto target = MurreQualifiedTableNameInCurrentCatalog(connection, physical_schema, old_request.table_name);
    auto temp = Temp(name);
    // The temp table holds old and new values side by side. For columns a and b its layout is
    // __murre_old_0, __murre_new_0, __murre_old_1, __murre_new_1, so old values sit at 2 * i and
    // new ones at 2 * i + 1. Positional aliases also keep the temp names independent of the
    // target's column names.
    std::vector<std::string> select_list, old_aliases, new_aliases, column_names, target_list, change_list, predicates,
        assignments;
    vector<LogicalType> temp_types;
    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
        return out;
    };
    for (idx_t i = 0; i < description->columns.size(); i++) {
        auto c = MurreSqlOptionalQuote(description->columns[i].Name());
        auto o = MurreSqlOptionalQuote("__murre_old_" + std::to_string(i));
        auto n = MurreSqlOptionalQuote("__murre_new_" + std::to_string(i));
        select_list.push_back(c + " AS " + o);
        select_list.push_back(c + " AS " + n);
        temp_types.push_back(old_rows.data[i].GetType());
        temp_types.push_back(new_rows.data[i].GetType());
        old_aliases.push_back(o);
        new_aliases.push_back(n);
        column_names.push_back(c);
        target_list.push_back("q_target." + c);
        change_list.push_back("q_change." + o);
        change_list.push_back("q_change." + n);
        predicates.push_back("q_target." + c + " IS NOT DISTINCT FROM q_change." + o);
        // A column is assigned only if at least one row changes it. Replacing (1, 'x') by (1, 'y')
        // sets just the second column and leaves the first out of the UPDATE.
        bool changed = false;
        for (idx_t r = 0; r < old_rows.size() && !changed; r++) {
            changed = !Value::NotDistinctFrom(old_rows.GetValue(i, r), new_rows.GetValue(i, r));
        }
        if (changed) assignments.push_back(c + " = q_change." + n);
    }
    std::string predicate_text;
    for (auto& p : predicates) predicate_text += p + " AND ";
    // Always the last term, so the " AND " left behind by the loop is never dangling.
    predicate_text += "q_target.__murre_duplicate_rank = q_change.__murre_duplicate_rank";
    MurreExecuteReplicatedApplySql(connection, "DROP TABLE IF EXISTS " + temp);
    MurreExecuteReplicatedApplySql(connection, StringUtil::Format("CREATE TEMP TABLE %s AS SELECT %s FROM %s LIMIT 0",
                                                                  SQLIdentifier(name), join(select_list), target));
    DataChunk pairs;
    // The chunk owns no column storage; its vectors reference those of the two requests,
    // interleaved in the order of the temp table's columns. No row is copied until the append
    // below.
    pairs.InitializeEmpty(temp_types);
    for (idx_t i = 0; i < old_rows.ColumnCount(); i++) {
        pairs.data[2 * i].Reference(old_rows.data[i]);
        pairs.data[2 * i + 1].Reference(new_rows.data[i]);
    }
    pairs.SetCardinality(old_rows.size());
    try {
        AppendToTemp(connection, name, pairs, label);
    } catch (const MurreDeterministicApplyException&) {
        throw;
    } catch (const std::exception& e) {
        RefuseRowChange(ErrorData(e), "typed mutation REPLACE_ROWS rows do not fit the target");
    }
    // EXCEPT ALL compares with multiplicity and treats NULLs as equal. Two old rows A against a
    // table holding one A leave a count of 1, where a plain EXCEPT would report 0. Columns pair up
    // by position, so the aliases and the target's names must stay in the same order.
    auto check = connection.Query(
        StringUtil::Format("SELECT count(*)::UBIGINT FROM (SELECT %s FROM %s EXCEPT ALL SELECT %s FROM %s)",
                           join(old_aliases), temp, join(column_names), target));
    if (!check || check->HasError()) {
        throw InvalidInputException("typed mutation REPLACE_ROWS precondition check failed: %s",
                                    RowApplyErrorText(check.get()));
    }
    auto counted = check->Fetch();
    if (!counted || counted->size() != 1) {
        throw InvalidInputException("typed mutation REPLACE_ROWS precondition check returned no row");
    }
    auto missing = counted->GetValue(0, 0).GetValue<uint64_t>();
    if (missing > 0) {
        throw MurreDeterministicApplyException(
            {1, 1, 1, 0, 0},
            StringUtil::Format("typed mutation REPLACE_ROWS old-row precondition failed: %llu row(s) were not present",
                               static_cast<unsigned long long>(missing)));
    }
    // Reached when old and new rows are equal throughout. It comes after the presence check, so
    // even a replace that changes nothing requires its old rows to exist; an UPDATE with an empty
    // SET list would not parse.
    if (assignments.empty()) {
        MurreExecuteReplicatedApplySql(connection, "DROP TABLE IF EXISTS " + temp);
        return;
    }
    // Changes are ranked among equal old rows in temp rowid order, target rows by their own rowid.
    // With A stored at rowids 2 and 5 and the changes A to B and A to C, loaded in that order,
    // rowid 2 becomes B and 5 becomes C. The rank gives each target row at most one change;
    // without it both changes would join to both rows and the result would be ambiguous.
    auto update = connection.Query(StringUtil::Format(
        "UPDATE %s AS q_apply_target SET %s FROM (WITH q_target_ranked AS (SELECT q_target.rowid AS "
        "__murre_target_rowid, row_number() OVER (PARTITION BY %s ORDER BY q_target.rowid) AS __murre_duplicate_rank, "
        "%s FROM %s AS q_target), q_change_ranked AS (SELECT row_number() OVER (PARTITION BY %s ORDER BY "
        "q_change.rowid) AS __murre_duplicate_rank, %s FROM %s AS q_change) SELECT q_target.__murre_target_rowid, %s "
        "FROM q_target_ranked AS q_target JOIN q_change_ranked AS q_change ON %s) AS q_change WHERE "
        "q_apply_target.rowid = q_change.__murre_target_rowid",
        target, join(assignments), join(target_list), join(target_list), target, join(old_aliases), join(change_list),
        temp, join(new_aliases), predicate_text));
    if (!update || update->HasError()) {
        // Only a constraint violation counts as a refusal of the rows; any other failure of the
        // statement, or a missing result, raises InvalidInputException.
        if (update && update->GetErrorObject().Type() == ExceptionType::CONSTRAINT) {
            RefuseRowChange(update->GetErrorObject(), "typed mutation REPLACE_ROWS update failed");
        }
        throw InvalidInputException("typed mutation REPLACE_ROWS update failed: %s", RowApplyErrorText(update.get()));
    }
    auto affected = update->Fetch();
    // The UPDATE returns its row count as a single value, which must equal the payload's: three
    // old rows have to report exactly 3. A smaller or larger number raises, leaving it to the
    // caller to discard the change.
    if (!affected || affected->size() != 1 || affected->GetValue(0, 0).GetValue<uint64_t>() != old_rows.size()) {
        throw InvalidInputException("typed mutation REPLACE_ROWS update did not affect the exact old-row cardinality");
    }
    MurreExecuteReplicatedApplySql(connection, "DROP TABLE IF EXISTS " + temp);
}

}  // namespace duckdb
