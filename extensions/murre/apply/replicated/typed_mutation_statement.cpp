#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/scalar_function_catalog_entry.hpp"
#include "duckdb/catalog/entry_lookup_info.hpp"
#include "duckdb/parser/constraints/check_constraint.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "extensions/murre/apply/replicated/apply_sql_helpers.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"

namespace duckdb {
namespace {

constexpr uint8_t kFragmentRefusal = static_cast<uint8_t>(ExceptionType::PARSER);

[[noreturn]] void RefuseFragment(const std::string& what, const std::string& text, const std::string& why) {
    throw MurreDeterministicApplyException({1, 2, 0, kFragmentRefusal, kMurreRefusalEngine},
                                           StringUtil::Format("typed mutation %s %s: %s", what, why, text));
}

bool ConsistentFunction(ClientContext& context, const FunctionExpression& function) {
    if (!function.catalog.empty() || !function.schema.empty() || function.distinct || function.filter ||
        (function.order_bys && !function.order_bys->orders.empty())) {
        return false;
    }
    bool consistent = false;
    context.RunFunctionInTransaction([&] {
        auto entry = Catalog::GetEntry(context, SYSTEM_CATALOG, DEFAULT_SCHEMA,
                                       EntryLookupInfo(CatalogType::SCALAR_FUNCTION_ENTRY, function.function_name),
                                       OnEntryNotFound::RETURN_NULL);
        if (!entry || entry->type != CatalogType::SCALAR_FUNCTION_ENTRY) return;
        auto& set = entry->Cast<ScalarFunctionCatalogEntry>().functions;
        consistent = set.Size() > 0;
        for (auto& overload : set.functions) {
            if (overload.stability != FunctionStability::CONSISTENT) consistent = false;
        }
    });
    return consistent;
}

// Empty when the expression is the same on every replica, else why not.
std::string NonDeterminism(ClientContext& context, const ParsedExpression& expression) {
    switch (expression.GetExpressionClass()) {
        case ExpressionClass::SUBQUERY:
            return "holds a subquery";
        case ExpressionClass::WINDOW:
        case ExpressionClass::STAR:
        case ExpressionClass::PARAMETER:
        case ExpressionClass::LAMBDA:
        case ExpressionClass::LAMBDA_REF:
        case ExpressionClass::DEFAULT:
            return "holds an expression that is not allowed";
        case ExpressionClass::FUNCTION:
            if (!ConsistentFunction(context, expression.Cast<FunctionExpression>())) {
                return "calls a function whose result may differ between replicas";
            }
            break;
        default:
            break;
    }
    std::string why;
    ParsedExpressionIterator::EnumerateChildren(expression, [&](const ParsedExpression& child) {
        if (why.empty()) why = NonDeterminism(context, child);
    });
    return why;
}

enum class TargetKind { none, schema, table };

TargetKind Classify(const std::string& text, size_t& cursor) {
    static const char* const if_not_exists[] = {"IF", "NOT", "EXISTS"};
    static const char* const if_exists[] = {"IF", "EXISTS"};
    auto attempt = [&](std::initializer_list<const char*> words, const char* const* optional, size_t optional_count) {
        cursor = 0;
        for (auto* word : words) {
            if (!MurreSqlMatchKeyword(text, cursor, word)) return false;
        }
        if (optional) MurreSqlMatchKeywords(text, cursor, optional, optional_count);
        return true;
    };
    if (attempt({"CREATE", "SCHEMA"}, if_not_exists, 3)) return TargetKind::schema;
    if (attempt({"CREATE", "TABLE"}, if_not_exists, 3)) return TargetKind::table;
    if (attempt({"DROP", "SCHEMA"}, if_exists, 2)) return TargetKind::schema;
    if (attempt({"DROP", "TABLE"}, if_exists, 2)) return TargetKind::table;
    if (attempt({"ALTER", "TABLE"}, if_exists, 2)) return TargetKind::table;
    cursor = 0;
    if (MurreSqlMatchKeyword(text, cursor, "INSERT")) {
        auto before_or = cursor;
        if (MurreSqlMatchKeyword(text, cursor, "OR")) {
            if (!MurreSqlMatchKeyword(text, cursor, "REPLACE") && !MurreSqlMatchKeyword(text, cursor, "IGNORE")) {
                return TargetKind::none;
            }
        } else {
            cursor = before_or;
        }
        return MurreSqlMatchKeyword(text, cursor, "INTO") ? TargetKind::table : TargetKind::none;
    }
    if (attempt({"UPDATE"}, nullptr, 0)) return TargetKind::table;
    if (attempt({"DELETE", "FROM"}, nullptr, 0)) return TargetKind::table;
    return TargetKind::none;
}

std::string Qualify(Connection& connection, const std::string& text) {
    size_t cursor = 0;
    auto kind = Classify(text, cursor);
    if (kind == TargetKind::none) return text;
    auto name = MurreSqlParseDottedName(text, cursor);
    if (name.parts == 0) return text;
    auto catalog = MurreCurrentApplyCatalog(connection);
    auto prefix = MurreSqlOptionalQuote(catalog) + ".";
    auto replace_name = [&](const std::string& with) {
        return text.substr(0, name.start) + with + text.substr(name.end);
    };
    if (kind == TargetKind::schema) {
        if (name.parts == 1) return text.substr(0, name.start) + prefix + text.substr(name.start);
        auto tail = MurreSqlNameTail(text, name);
        return tail.empty() ? text : replace_name(prefix + tail);
    }
    if (name.parts == 1) {
        auto schema = MurreCurrentApplySchema(connection);
        return text.substr(0, name.start) + prefix + MurreSqlOptionalQuote(schema) + "." + text.substr(name.start);
    }
    if (name.parts == 2) {
        if (name.first_start == kMurreSqlNone) return text;
        auto schema = text.substr(name.first_start, name.first_end - name.first_start);
        return MurreQualifySchemaReferences(text, schema, prefix);
    }
    auto tail = MurreSqlNameTail(text, name);
    if (tail.empty()) return text;
    auto schema = text.substr(name.second_start, name.second_end - name.second_start);
    auto rewritten = replace_name(prefix + tail);
    // The target now starts with the prefix; qualify the other references to its schema (past the
    // target, which already names its catalog).
    auto head = rewritten.substr(0, name.start + prefix.size() + tail.size());
    return head + MurreQualifySchemaReferences(rewritten.substr(head.size()), schema, prefix);
}

}  // namespace

void MurreExecuteTypedMutationStatement(Connection& connection, const std::string& statement) {
    if (statement.find('\0') != std::string::npos) {
        throw InvalidInputException("typed mutation statement must not hold a NUL byte");
    }
    try {
        Parser parser;
        parser.ParseQuery(statement);
        if (parser.statements.size() > 1) {
            throw InvalidInputException("typed mutation statement must be exactly one SQL statement");
        }
    } catch (const ParserException&) {
        // The engine reports the syntax error when the text runs.
    }
    auto result = connection.Query(Qualify(connection, statement));
    if (result && !result->HasError()) return;
    if (!result) throw InvalidInputException("typed mutation apply failed: no result");
    auto& error = result->GetErrorObject();
    auto message = "typed mutation apply failed: " + error.Message();
    auto type = static_cast<uint8_t>(error.Type());
    uint8_t detail = kMurreRefusalEngine;
    if (error.Type() == ExceptionType::CATALOG) {
        auto subtype = error.ExtraInfo().find("error_subtype");
        if (subtype != error.ExtraInfo().end() && subtype->second == "MISSING_ENTRY")
            detail = kMurreRefusalMissingEntry;
        if (subtype != error.ExtraInfo().end() && subtype->second == "ENTRY_ALREADY_EXISTS") {
            detail = kMurreRefusalEntryExists;
        }
    }
    throw MurreDeterministicApplyException({1, 2, 0, type, detail}, message);
}

std::string MurreCheckReplicatedDefaultSql(Connection& connection, const std::string& text) {
    if (text.find('\0') != std::string::npos) RefuseFragment("default", "", "holds a NUL byte");
    vector<unique_ptr<ParsedExpression>> parsed;
    try {
        parsed = Parser::ParseExpressionList(text);
    } catch (const std::exception&) {
        RefuseFragment("default", text, "is not one SQL expression");
    }
    if (parsed.size() != 1) RefuseFragment("default", text, "is not one SQL expression");
    auto why = NonDeterminism(*connection.context, *parsed[0]);
    if (!why.empty()) RefuseFragment("default", text, why);
    return parsed[0]->ToString();
}

std::string MurreCheckReplicatedConstraintSql(Connection& connection, const std::string& text) {
    if (text.find('\0') != std::string::npos) RefuseFragment("constraint", "", "holds a NUL byte");
    Parser parser;
    try {
        parser.ParseQuery("CREATE TABLE __murre_fragment(__murre_column INTEGER, " + text + ")");
    } catch (const std::exception&) {
        RefuseFragment("constraint", text, "is not one table constraint");
    }
    if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::CREATE_STATEMENT) {
        RefuseFragment("constraint", text, "is not one table constraint");
    }
    auto& create = parser.statements[0]->Cast<CreateStatement>();
    if (create.info->type != CatalogType::TABLE_ENTRY)
        RefuseFragment("constraint", text, "is not one table constraint");
    auto& table = create.info->Cast<CreateTableInfo>();
    if (table.query || table.columns.LogicalColumnCount() != 1 || table.constraints.size() != 1) {
        RefuseFragment("constraint", text, "is not one table constraint");
    }
    auto& constraint = *table.constraints[0];
    if (constraint.type == ConstraintType::CHECK) {
        auto why = NonDeterminism(*connection.context, *constraint.Cast<CheckConstraint>().expression);
        if (!why.empty()) RefuseFragment("constraint", text, why);
    }
    return constraint.ToString();
}

std::string MurreBuildCreateTableStatement(Connection& connection, const MurreCreateTablePayload& payload) {
    auto sql = StringUtil::Format("CREATE TABLE IF NOT EXISTS %s.%s(", SQLIdentifier(payload.schema),
                                  SQLIdentifier(payload.table));
    for (size_t i = 0; i < payload.column_names.size(); i++) {
        if (i) sql += ", ";
        sql += StringUtil::Format("%s %s", SQLIdentifier(payload.column_names[i]), payload.column_types[i].ToString());
        if (i < payload.column_default_sql.size() && !payload.column_default_sql[i].empty()) {
            sql += " DEFAULT(" + MurreCheckReplicatedDefaultSql(connection, payload.column_default_sql[i]) + ")";
        }
        if (i < payload.column_not_null.size() && payload.column_not_null[i]) sql += " NOT NULL";
    }
    for (auto& constraint : payload.table_constraint_sql) {
        sql += ", " + MurreCheckReplicatedConstraintSql(connection, constraint);
    }
    return sql + ")";
}

void MurreCollectCreateUndoStatements(Connection& connection, const MurreReplicatedEntry& entry,
                                      MurreReplicatedUndoList& undo) {
    auto type = static_cast<MurreReplicatedPayloadType>(entry.payload_type);
    if (type != MurreReplicatedPayloadType::CREATE_TABLE && type != MurreReplicatedPayloadType::CREATE_SCHEMA) return;
    std::string logical;
    std::string table;
    if (type == MurreReplicatedPayloadType::CREATE_TABLE) {
        auto payload = MurreDecodeCreateTablePayload(entry.payload);
        logical = payload.schema;
        table = payload.table;
    } else {
        logical = MurreDecodeCreateSchemaPayload(entry.payload).schema;
    }
    auto schema = MurreReplicatedPhysicalSchemaNameForScope(entry.catalog_id, entry.tenant_id, logical);
    auto catalog = MurreCurrentApplyCatalog(connection);
    auto qualified = MurreSqlOptionalQuote(catalog) + "." + MurreSqlOptionalQuote(schema);
    if (!table.empty()) {
        if (ReplicatedApplyTable(connection, schema, table, false).exists) return;
        undo.push_back(
            {"DROP TABLE IF EXISTS " + qualified + "." + MurreSqlOptionalQuote(table), catalog, schema, table});
        return;
    }
    if (ReplicatedApplySchemaExists(connection, schema)) return;
    undo.push_back({"DROP SCHEMA IF EXISTS " + qualified + " CASCADE", catalog, schema, ""});
}

void MurreRunReplicatedUndoStatements(Connection& connection, MurreReplicatedUndoList& undo) {
    auto pending = std::move(undo);
    undo.clear();
    auto& context = *connection.context;
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        bool present = false;
        context.RunFunctionInTransaction([&] {
            auto catalog = Catalog::GetCatalogEntry(context, it->catalog);
            if (!catalog) return;
            auto schema = catalog->GetSchema(context, it->schema, OnEntryNotFound::RETURN_NULL);
            if (!schema || it->table.empty()) {
                present = schema != nullptr;
                return;
            }
            present = catalog->GetEntry(context, CatalogType::TABLE_ENTRY, it->schema, it->table,
                                        OnEntryNotFound::RETURN_NULL) != nullptr;
        });
        if (present) {
            auto name = it->catalog + "." + it->schema + (it->table.empty() ? "" : "." + it->table);
            throw InvalidInputException("replicated apply rollback left %s behind", name);
        }
    }
}

}  // namespace duckdb
