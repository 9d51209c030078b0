/*
 * Turns the SQL pieces of replicated mutations into statements and runs them, keeping out
 * expressions that could give different values on different replicas. DEFAULT and CHECK fragments
 * pass two filters, one on the parse tree and one on the tree the engine binds, and come back
 * re-rendered from the parse tree; the value of a default can also be measured against a size
 * limit. Statements get the current catalog written into their target name before execution, and
 * engine errors become outcomes with a type and detail code. The last two functions note which
 * objects a create will add and later verify that a rollback removed them.
 */
#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"

#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/scalar_function_catalog_entry.hpp"
#include "duckdb/catalog/entry_lookup_info.hpp"
#include "duckdb/common/type_visitor.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/parser/constraints/check_constraint.hpp"
#include "duckdb/parser/expression/cast_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/create_statement.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/expression/bound_cast_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/expression_binder/check_binder.hpp"
#include "duckdb/planner/expression_binder/constant_binder.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "engine/confinement/resource_shares.hpp"
#include "extensions/murre/apply/replicated/apply_sql_helpers.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"

namespace duckdb {
namespace {

// Gives refused fragments the engine's parser error type in the outcome slot where
// MurreExecuteTypedMutationStatement puts the type of a real engine error.
constexpr uint8_t kFragmentRefusal = static_cast<uint8_t>(ExceptionType::PARSER);

// The text is the second parameter but comes last in the message: "default", "(SELECT 1)" and
// "holds a subquery" give "typed mutation default holds a subquery: (SELECT 1)".
[[noreturn]] void RefuseFragment(const std::string& what, const std::string& text, const std::string& why) {
    throw MurreDeterministicApplyException({1, 2, 0, kFragmentRefusal, kMurreRefusalEngine},
                                           StringUtil::Format("typed mutation %s %s: %s", what, why, text));
}

// Contains also looks inside nested types, so a list or struct with a TIMESTAMPTZ element counts
// as well.
bool DependsOnTimeZone(const LogicalType& type) {
    return TypeVisitor::Contains(type, LogicalTypeId::TIMESTAMP_TZ) ||
           TypeVisitor::Contains(type, LogicalTypeId::TIME_TZ);
}

// A built-in of the engine, named as the system catalog names it, whose value depends on its
// arguments alone. The parser names the functions of the standard's own syntax (TRIM, SUBSTRING
// … FROM, POSITION … IN, OVERLAY, EXTRACT) in schema "main"; what the name binds to is checked
// again on the bound expression.
bool ReplicaStableFunction(ClientContext& context, const FunctionExpression& function) {
    const bool unqualified = function.schema.empty() || function.schema == DEFAULT_SCHEMA;
    // An explicit catalog or a foreign schema could lead to a user's own function of the same
    // name. DISTINCT, FILTER and ORDER BY belong to aggregate calls, which have no place in a
    // scalar default or check.
    if (!function.catalog.empty() || !unqualified || function.distinct || function.filter ||
        (function.order_bys && !function.order_bys->orders.empty()) ||
        !IsReplicaStableFunction(function.function_name)) {
        return false;
    }
    bool built_in = false;
    // Catalog lookups need an active transaction, which this call provides.
    context.RunFunctionInTransaction([&] {
        auto entry = Catalog::GetEntry(context, SYSTEM_CATALOG, DEFAULT_SCHEMA,
                                       EntryLookupInfo(CatalogType::SCALAR_FUNCTION_ENTRY, function.function_name),
                                       OnEntryNotFound::RETURN_NULL);
        // Scalar functions, aggregates and macros share one set of names in a schema, so the entry
        // found under the name can be of another kind and its type must be tested.
        built_in = entry && entry->type == CatalogType::SCALAR_FUNCTION_ENTRY;
    });
    return built_in;
}

// Shared by both filters, so a fragment gets the same wording whichever of them stops it.
constexpr const char* kMayDiffer = "calls a function whose result may differ between replicas";
constexpr const char* kTimeZone = "holds a value whose meaning depends on the node's time zone";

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
        // Judges the call itself; its arguments are reached by the recursion below, so a stable
        // function around an unstable one is still refused.
        case ExpressionClass::FUNCTION:
            if (!ReplicaStableFunction(context, expression.Cast<FunctionExpression>())) return kMayDiffer;
            break;
        case ExpressionClass::CAST:
            // Only the target type is known before binding. Casts away from a time-zone type, and
            // implicit ones, are left to BoundNonDeterminism.
            if (DependsOnTimeZone(expression.Cast<CastExpression>().cast_type)) return kTimeZone;
            break;
        // Constants, column references, operators and the like are harmless in themselves, so only
        // their children matter.
        default:
            break;
    }
    std::string why;
    // The enumeration cannot be stopped early, so the guard keeps the first reason found and skips
    // later siblings. For COALESCE(NULL, (SELECT 1)) the operator passes, the constant adds
    // nothing and the second child yields "holds a subquery".
    ParsedExpressionIterator::EnumerateChildren(expression, [&](const ParsedExpression& child) {
        if (why.empty()) why = NonDeterminism(context, child);
    });
    return why;
}

// Lets a plain NULL become a value of a time-zone type: NULL converts to NULL in any zone, so
// DEFAULT NULL stays possible for a TIMESTAMPTZ column.
bool IsNullConstant(const Expression& expression) {
    return expression.GetExpressionClass() == ExpressionClass::BOUND_CONSTANT &&
           expression.Cast<BoundConstantExpression>().value.IsNull();
}

// As NonDeterminism, on the expression as the engine bound it: every function it calls (those
// of macros and implicit ones among them) and every conversion to or from a time-zone type.
std::string BoundNonDeterminism(const Expression& expression) {
    switch (expression.GetExpressionClass()) {
        case ExpressionClass::BOUND_FUNCTION: {
            auto& function = expression.Cast<BoundFunctionExpression>();
            // Tests the name of the function that was actually bound, which can differ from the
            // one written when a macro was expanded or an implicit call added.
            if (!IsReplicaStableFunction(function.function.name)) return kMayDiffer;
            // A time-zone type on either side of the call is enough to refuse it, even when the
            // function's name is on the stable list.
            for (auto& child : function.children) {
                if (DependsOnTimeZone(child->return_type)) return kTimeZone;
            }
            if (DependsOnTimeZone(function.return_type)) return kTimeZone;
            break;
        }
        case ExpressionClass::BOUND_CAST: {
            auto& cast = expression.Cast<BoundCastExpression>();
            // The inequality is true when exactly one side depends on the zone. VARCHAR to
            // TIMESTAMPTZ is false against true and is refused; VARCHAR to DATE is false on both
            // sides and passes, as does a cast between two time-zone types.
            if (DependsOnTimeZone(cast.child->return_type) != DependsOnTimeZone(cast.return_type) &&
                !IsNullConstant(*cast.child)) {
                return kTimeZone;
            }
            break;
        }
        case ExpressionClass::BOUND_AGGREGATE:
        case ExpressionClass::BOUND_WINDOW:
        case ExpressionClass::BOUND_SUBQUERY:
        case ExpressionClass::BOUND_PARAMETER:
            return "holds an expression that is not allowed";
        default:
            break;
    }
    std::string why;
    ExpressionIterator::EnumerateChildren(expression, [&](const Expression& child) {
        if (why.empty()) why = BoundNonDeterminism(child);
    });
    return why;
}

// Binds the expression as the engine will, under a remote session's confinement and with only
// replica-stable functions allowed: why it may differ between replicas, or empty. Other binding
// failures are left to the statement, which reports them as the engine does.
template <class Bind>
std::string BoundRefusal(ClientContext& context, Bind&& bind) {
    std::string why;
    context.RunFunctionInTransaction([&] {
        // Both guards work by scope, so they are declared before the try and stay in force for the
        // whole binding, including the check of the bound tree.
        RemoteSessionBinding remote(context);
        ExpressionRuleScope rule(context, ExpressionRule::REPLICA_STABLE, "a replicated DEFAULT or CHECK");
        try {
            auto binder = Binder::CreateBinder(context);
            auto bound = bind(*binder);
            if (bound) why = BoundNonDeterminism(*bound);
        } catch (const std::exception& e) {
            ErrorData error(e);
            // A PERMISSION error is read as the rule or the confinement objecting, and its text is
            // added in parentheses. Other errors leave `why` empty, which callers take as no
            // objection, so an unknown column, for example, surfaces only when the statement runs.
            if (error.Type() == ExceptionType::PERMISSION)
                why = std::string(kMayDiffer) + " (" + error.RawMessage() + ")";
        }
    });
    return why;
}

// The bytes a value holds: its text or blob bytes, its elements', or its fixed size.
idx_t ValueBytes(const Value& value) {
    // A NULL counts as 0 at any depth. The list ['ab', 'cde', NULL] holds 2 + 3 + 0 = 5 bytes, and
    // a struct of the INTEGER 1 and 'xy' holds 4 + 2 = 6; the containers' own bookkeeping is not
    // counted.
    if (value.IsNull()) return 0;
    auto children = [](const vector<Value>& values) {
        idx_t bytes = 0;
        for (auto& child : values) bytes += ValueBytes(child);
        return bytes;
    };
    // Switching on the physical type covers logical types that share a layout: a BLOB is measured
    // as VARCHAR and a MAP as LIST.
    switch (value.type().InternalType()) {
        case PhysicalType::VARCHAR:
            return StringValue::Get(value).size();
        case PhysicalType::LIST:
            return children(ListValue::GetChildren(value));
        case PhysicalType::ARRAY:
            return children(ArrayValue::GetChildren(value));
        case PhysicalType::STRUCT:
            return children(StructValue::GetChildren(value));
        default:
            return GetTypeIdSize(value.type().InternalType());
    }
}

// Evaluating a default may take this much more memory than its value holds (its vectors).
constexpr int64_t kDefaultEvaluationHeadroom = int64_t(16) << 20;

// Refuses a default whose value is past the leader's bound, evaluating it once here with
// little more memory than the bound: a short statement must not make every node write more.
void CheckReplicatedDefaultSize(Connection& connection, const std::string& text, const LogicalType& type) {
    auto& context = *connection.context;
    const auto limit = ConfinedByteSetting(context, kMurreReplicatedDefaultLimitSetting);
    // A limit of zero or less turns the size check off.
    if (limit <= 0) return;
    // Meant to run after MurreCheckReplicatedDefaultSql has accepted the same text, which is why
    // anything but one expression is simply passed over here.
    auto parsed = Parser::ParseExpressionList(text);
    if (parsed.size() != 1) return;
    // Stays unset when binding or evaluation fails, so such a default is not mistaken for one of
    // zero bytes.
    optional_idx bytes;
    bool too_large = false;
    context.RunFunctionInTransaction([&] {
        RemoteSessionBinding remote(context);
        ExpressionRuleScope rule(context, ExpressionRule::REPLICA_STABLE, "a replicated DEFAULT or CHECK");
        try {
            auto binder = Binder::CreateBinder(context);
            ConstantBinder bind(*binder, context, "DEFAULT value");
            // INVALID is how a caller says it does not know the column's type. The value is then
            // measured in the expression's own type, without the cast to the column.
            if (type.id() != LogicalTypeId::INVALID) bind.target_type = type;
            auto bound = bind.Bind(parsed[0]);
            // Starts after binding, so it limits the evaluation alone. With a limit of 1 MiB the
            // thread may take 17 MiB, so a short text such as a huge repeat() fails early instead
            // of filling the node's memory.
            ThreadMemoryBound memory(limit + kDefaultEvaluationHeadroom, kMurreReplicatedDefaultLimitSetting);
            // The last argument allows expressions the engine does not count as foldable; without
            // it their evaluation would be rejected.
            bytes = ValueBytes(ExpressionExecutor::EvaluateScalar(context, *bound, true));
        } catch (const std::exception& e) {
            // Any other failure is the statement's, reported as the engine reports it.
            too_large = ErrorData(e).Type() == ExceptionType::OUT_OF_MEMORY;
        }
    });
    auto bound = StringUtil::BytesToHumanReadableString(static_cast<idx_t>(limit));
    if (too_large) {
        RefuseFragment("default", text,
                       StringUtil::Format("produces more than the %s a replicated DEFAULT may hold (%s)", bound,
                                          kMurreReplicatedDefaultLimitSetting));
    }
    // Catches values that fit into the headroom but exceed the limit. The limit itself is allowed:
    // at 1024, a value of 1024 bytes passes and one of 1025 is refused.
    if (bytes.IsValid() && bytes.GetIndex() > static_cast<idx_t>(limit)) {
        RefuseFragment("default", text,
                       StringUtil::Format("produces %s, more than the %s a replicated DEFAULT may hold (%s)",
                                          StringUtil::BytesToHumanReadableString(bytes.GetIndex()), bound,
                                          kMurreReplicatedDefaultLimitSetting));
    }
}

// What kind of name follows the statement's leading keywords; `none` means the text is to be run
// unchanged.
enum class TargetKind { none, schema, table };

// On a match the cursor is left behind the keywords and any IF [NOT] EXISTS, at the start of the
// target name, where Qualify goes on. The match is on the literal word sequence, so CREATE OR
// REPLACE TABLE fits no pattern and gives `none`.
TargetKind Classify(const std::string& text, size_t& cursor) {
    static const char* const if_not_exists[] = {"IF", "NOT", "EXISTS"};
    static const char* const if_exists[] = {"IF", "EXISTS"};
    auto attempt = [&](std::initializer_list<const char*> words, const char* const* optional, size_t optional_count) {
        // Each attempt starts from the beginning, because a failed one may have moved past its
        // first words: CREATE matches for a table before SCHEMA fails.
        cursor = 0;
        for (auto* word : words) {
            if (!MurreSqlMatchKeyword(text, cursor, word)) return false;
        }
        // The result is ignored, as the clause may be absent.
        if (optional) MurreSqlMatchKeywords(text, cursor, optional, optional_count);
        return true;
    };
    if (attempt({"CREATE", "SCHEMA"}, if_not_exists, 3)) return TargetKind::schema;
    if (attempt({"CREATE", "TABLE"}, if_not_exists, 3)) return TargetKind::table;
    if (attempt({"DROP", "SCHEMA"}, if_exists, 2)) return TargetKind::schema;
    if (attempt({"DROP", "TABLE"}, if_exists, 2)) return TargetKind::table;
    if (attempt({"ALTER", "TABLE"}, if_exists, 2)) return TargetKind::table;
    // INSERT is matched by hand because its optional part sits between the verb and INTO: both
    // INSERT INTO and INSERT OR REPLACE INTO are accepted, while OR followed by another word gives
    // `none`.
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
        // A schema name that already has a catalog gets it replaced by the current one, so the
        // statement cannot act on another attached database.
        auto tail = MurreSqlNameTail(text, name);
        return tail.empty() ? text : replace_name(prefix + tail);
    }
    // A bare table name gets both catalog and schema. Only the target is changed; other names in
    // the statement stay as written.
    if (name.parts == 1) {
        auto schema = MurreCurrentApplySchema(connection);
        return text.substr(0, name.start) + prefix + MurreSqlOptionalQuote(schema) + "." + text.substr(name.start);
    }
    // With schema and table given, references to that schema throughout the text get the catalog
    // prefix, the target among them, so a statement that mentions the schema twice stays within
    // one catalog.
    if (name.parts == 2) {
        if (name.first_start == kMurreSqlNone) return text;
        auto schema = text.substr(name.first_start, name.first_end - name.first_start);
        return MurreQualifySchemaReferences(text, schema, prefix);
    }
    auto tail = MurreSqlNameTail(text, name);
    if (tail.empty()) return text;
    auto schema = text.substr(name.second_start, name.second_end - name.second_start);
    // As above, a catalog in the text gives way to the current one: other.s.t becomes db.s.t.
    auto rewritten = replace_name(prefix + tail);
    // The target now starts with the prefix; qualify the other references to its schema (past the
    // target, which already names its catalog).
    auto head = rewritten.substr(0, name.start + prefix.size() + tail.size());
    return head + MurreQualifySchemaReferences(rewritten.substr(head.size()), schema, prefix);
}

}  // namespace

// Runs one statement and turns an engine error into a MurreDeterministicApplyException. Guard
// failures and a missing result use InvalidInputException instead, which carries no outcome
// fields.
void MurreExecuteTypedMutationStatement(Connection& connection, const std::string& statement) {
    if (statement.find('\0') != std::string::npos) {
        throw InvalidInputException("typed mutation statement must not hold a NUL byte");
    }
    try {
        // Parsed only to count the statements, since Query would run every one of "a; b". The
        // exception thrown for more than one is not a ParserException and so gets past the handler
        // below.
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
    // For catalog errors the subtype in the extra info tells a missing entry from an existing one.
    // Any other error, or a catalog error without a known subtype, keeps the general engine
    // detail.
    if (error.Type() == ExceptionType::CATALOG) {
        auto subtype = error.ExtraInfo().find("error_subtype");
        if (subtype != error.ExtraInfo().end() && subtype->second == "MISSING_ENTRY")
            detail = kMurreRefusalMissingEntry;
        if (subtype != error.ExtraInfo().end() && subtype->second == "ENTRY_ALREADY_EXISTS") {
            detail = kMurreRefusalEntryExists;
        }
    }
    // The engine's exception type and the detail travel as numbers, so callers need not read the
    // message to tell refusals apart.
    throw MurreDeterministicApplyException({1, 2, 0, type, detail}, message);
}

// Returns the expression printed from its parse tree, not the caller's text, so what is put into a
// statement is exactly the one expression that was checked; comments and odd spacing do not
// survive. An INVALID type means the column's type is unknown.
std::string MurreCheckReplicatedDefaultSql(Connection& connection, const std::string& text, const LogicalType& type) {
    // The text is left out of this message, so the NUL byte does not travel into it.
    if (text.find('\0') != std::string::npos) RefuseFragment("default", "", "holds a NUL byte");
    vector<unique_ptr<ParsedExpression>> parsed;
    try {
        parsed = Parser::ParseExpressionList(text);
    } catch (const std::exception&) {
        RefuseFragment("default", text, "is not one SQL expression");
    }
    // A list such as "1, 2" parses without error but gives two expressions.
    if (parsed.size() != 1) RefuseFragment("default", text, "is not one SQL expression");
    auto& context = *connection.context;
    auto why = NonDeterminism(context, *parsed[0]);
    // The parse-tree filter goes first, because binding expands macros and would hide what the
    // author wrote. Binding is tried only when that filter has no objection.
    if (why.empty()) {
        why = BoundRefusal(context, [&](Binder& binder) {
            ConstantBinder bind(binder, context, "DEFAULT value");
            if (type.id() != LogicalTypeId::INVALID) bind.target_type = type;
            // Binding may rewrite or take over the tree it is given, and the original is still
            // needed for ToString below.
            auto copy = parsed[0]->Copy();
            return bind.Bind(copy);
        });
    }
    if (!why.empty()) RefuseFragment("default", text, why);
    return parsed[0]->ToString();
}

// Parses the fragment inside a throwaway CREATE TABLE that is never run, then demands that the
// result differs from the bare table by one constraint and nothing else. As with defaults, the
// text returned is printed from the parse tree.
std::string MurreCheckReplicatedConstraintSql(Connection& connection, const std::string& text,
                                              const ColumnList& columns) {
    if (text.find('\0') != std::string::npos) RefuseFragment("constraint", "", "holds a NUL byte");
    Parser parser;
    try {
        parser.ParseQuery("CREATE TABLE __murre_fragment(__murre_column INTEGER, " + text + ")");
    } catch (const std::exception&) {
        RefuseFragment("constraint", text, "is not one table constraint");
    }
    // A fragment that closes the parenthesis itself can still parse, yet add a second statement;
    // the count shows that.
    if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::CREATE_STATEMENT) {
        RefuseFragment("constraint", text, "is not one table constraint");
    }
    auto& create = parser.statements[0]->Cast<CreateStatement>();
    if (create.info->type != CatalogType::TABLE_ENTRY)
        RefuseFragment("constraint", text, "is not one table constraint");
    auto& table = create.info->Cast<CreateTableInfo>();
    // Each test rules out a different extra: a query means CREATE TABLE AS, a second column means
    // the text held a column definition, and "CHECK (a > 0), CHECK (b > 0)" gives two constraints
    // where one is expected.
    if (table.query || table.columns.LogicalColumnCount() != 1 || table.constraints.size() != 1) {
        RefuseFragment("constraint", text, "is not one table constraint");
    }
    auto& constraint = *table.constraints[0];
    // Only a CHECK holds an expression to evaluate. Keys and other constraints name columns and
    // need no comparison between replicas.
    if (constraint.type == ConstraintType::CHECK) {
        auto& context = *connection.context;
        auto& expression = *constraint.Cast<CheckConstraint>().expression;
        auto why = NonDeterminism(context, expression);
        if (why.empty()) {
            why = BoundRefusal(context, [&](Binder& binder) {
                physical_index_set_t bound_columns;
                // Binds against the real table's columns, not the placeholder's single one, so the
                // types seen here are those the constraint will work on.
                CheckBinder bind(binder, context, "__murre_fragment", columns, bound_columns);
                auto copy = expression.Copy();
                return bind.Bind(copy);
            });
        }
        if (!why.empty()) RefuseFragment("constraint", text, why);
    }
    return constraint.ToString();
}

// Stops at the shorter list: 3 names with 2 types give 2 columns.
ColumnList MurrePayloadColumns(const MurreCreateTablePayload& payload) {
    ColumnList columns;
    for (size_t i = 0; i < payload.column_names.size() && i < payload.column_types.size(); i++) {
        columns.AddColumn(ColumnDefinition(payload.column_names[i], payload.column_types[i]));
    }
    return columns;
}

// Checks while it builds, so a refused default or constraint throws and no partial SQL gets out.
// For s.t with id INTEGER NOT NULL and a note VARCHAR defaulting to 'x' the result is CREATE TABLE
// IF NOT EXISTS s.t(id INTEGER NOT NULL, note VARCHAR DEFAULT('x')).
std::string MurreBuildCreateTableStatement(Connection& connection, const MurreCreateTablePayload& payload) {
    auto sql = StringUtil::Format("CREATE TABLE IF NOT EXISTS %s.%s(", SQLIdentifier(payload.schema),
                                  SQLIdentifier(payload.table));
    for (size_t i = 0; i < payload.column_names.size(); i++) {
        if (i) sql += ", ";
        sql += StringUtil::Format("%s %s", SQLIdentifier(payload.column_names[i]), payload.column_types[i].ToString());
        // The list of defaults may be shorter than the list of columns, and an empty entry means
        // no DEFAULT clause; NOT NULL flags are bounded in the same way.
        if (i < payload.column_default_sql.size() && !payload.column_default_sql[i].empty()) {
            sql += " DEFAULT(" +
                   MurreCheckReplicatedDefaultSql(connection, payload.column_default_sql[i], payload.column_types[i]) +
                   ")";
        }
        if (i < payload.column_not_null.size() && payload.column_not_null[i]) sql += " NOT NULL";
    }
    auto columns = MurrePayloadColumns(payload);
    // Constraints are checked against the full column list, so a CHECK may refer to any column
    // whatever its position.
    for (auto& constraint : payload.table_constraint_sql) {
        sql += ", " + MurreCheckReplicatedConstraintSql(connection, constraint, columns);
    }
    return sql + ")";
}

// Applies the fragment rules before a proposal and adds the size limit on defaults, which building
// the statement does not enforce. Types that carry no expression pass untouched.
void MurreCheckTypedMutationExpressions(Connection& connection, uint32_t payload_type, const std::string& payload) {
    auto check_default = [&](const std::string& text, const LogicalType& type) {
        MurreCheckReplicatedDefaultSql(connection, text, type);
        CheckReplicatedDefaultSize(connection, text, type);
    };
    switch (static_cast<MurreReplicatedPayloadType>(payload_type)) {
        case MurreReplicatedPayloadType::CREATE_TABLE:
        case MurreReplicatedPayloadType::CREATE_OR_REPLACE_TABLE: {
            auto create = MurreDecodeCreateTablePayload(payload);
            // The SQL is thrown away; building it is what runs the checks on every default and
            // constraint. The sizes are measured only after that, so no refused expression is
            // evaluated.
            MurreBuildCreateTableStatement(connection, create);
            for (size_t i = 0; i < create.column_default_sql.size() && i < create.column_types.size(); i++) {
                if (!create.column_default_sql[i].empty())
                    CheckReplicatedDefaultSize(connection, create.column_default_sql[i], create.column_types[i]);
            }
            return;
        }
        case MurreReplicatedPayloadType::ADD_COLUMN: {
            auto add = MurreDecodeAddColumnPayload(payload);
            if (!add.default_sql.empty()) check_default(add.default_sql, add.column_type);
            return;
        }
        case MurreReplicatedPayloadType::SET_DEFAULT: {
            auto set = MurreDecodeSetDefaultPayload(payload);
            // The payload gives no column type, so the default is checked and measured without a
            // cast to it. Removing a default needs no check.
            if (set.has_default) check_default(set.default_sql, LogicalType());
            return;
        }
        default:
            return;
    }
}

// Must run before the entry is applied, as it records an object only if it is absent now. Types
// other than the two plain creates add nothing to the list.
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
        // A table that is already there will not be created by this entry, so listing it would
        // later make a healthy table look like a leftover.
        if (ReplicatedApplyTable(connection, schema, table, false).exists) return;
        undo.push_back(
            {"DROP TABLE IF EXISTS " + qualified + "." + MurreSqlOptionalQuote(table), catalog, schema, table});
        return;
    }
    if (ReplicatedApplySchemaExists(connection, schema)) return;
    // An empty table name marks the record as a schema for the check below. CASCADE is needed
    // because a schema holding tables cannot be dropped without it.
    undo.push_back({"DROP SCHEMA IF EXISTS " + qualified + " CASCADE", catalog, schema, ""});
}

// Executes none of the recorded statements: it looks each object up and throws if one is still
// present, so the rollback itself must have happened before the call.
void MurreRunReplicatedUndoStatements(Connection& connection, MurreReplicatedUndoList& undo) {
    // A moved-from list has no guaranteed content, hence the clear. The caller's list is empty
    // from here on, even if the check throws, and no record is examined twice.
    auto pending = std::move(undo);
    undo.clear();
    auto& context = *connection.context;
    // Newest first, so a table is looked at before the schema created ahead of it, and the error
    // names the innermost object left behind.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        bool present = false;
        context.RunFunctionInTransaction([&] {
            auto catalog = Catalog::GetCatalogEntry(context, it->catalog);
            if (!catalog) return;
            auto schema = catalog->GetSchema(context, it->schema, OnEntryNotFound::RETURN_NULL);
            // Without the schema a table cannot exist either, so both cases end here; for a schema
            // record its own presence is the answer.
            if (!schema || it->table.empty()) {
                present = schema != nullptr;
                return;
            }
            present = catalog->GetEntry(context, CatalogType::TABLE_ENTRY, it->schema, it->table,
                                        OnEntryNotFound::RETURN_NULL) != nullptr;
        });
        // Stops at the first leftover; older records are not examined after that.
        if (present) {
            auto name = it->catalog + "." + it->schema + (it->table.empty() ? "" : "." + it->table);
            throw InvalidInputException("replicated apply rollback left %s behind", name);
        }
    }
}

}  // namespace duckdb
