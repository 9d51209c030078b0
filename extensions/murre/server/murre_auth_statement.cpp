/*
 * Resolves a database setting to a function name, calls that function with text arguments and
 * hands back its first value. The setting's text is read, checked and quoted first, and only then
 * reaches a connection opened for that one call, so the callback runs outside the caller's
 * transaction. The call is first tried as a bound expression and falls back to a prepared SELECT
 * when it cannot be bound. Failures become BOOLEAN false rather than exceptions, while nullopt
 * means there was no suitable function to call.
 */
#include "extensions/murre/server/murre_auth_statement.hpp"

#include <algorithm>
#include <cstdio>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/macro_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/scalar_function_catalog_entry.hpp"
#include "duckdb/catalog/entry_lookup_info.hpp"
#include "duckdb/common/exception_format_value.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/expression_binder/constant_binder.hpp"

namespace duckdb {
namespace {

// Accepts a letter or underscore followed by letters, digits and underscores: _check1 passes,
// while 1check, a-b and an empty part fail. Quotes, blanks, brackets and semicolons therefore
// cannot reach the SQL text built from a name.
bool PlainIdentifier(const std::string& part) {
    if (part.empty() || !(StringUtil::CharacterIsAlpha(part[0]) || part[0] == '_')) return false;
    for (char c : part) {
        if (!(StringUtil::CharacterIsAlpha(c) || StringUtil::CharacterIsDigit(c) || c == '_')) return false;
    }
    return true;
}

// The call bound as one expression over constant arguments and evaluated at once: planning a
// statement and running its tasks cost many times the call itself. Empty when the expression
// binder refuses the call (a macro with a subquery, say): then it runs as a statement.
std::optional<Value> EvaluateCall(Connection& con, const std::string& quoted, const vector<Value>& values) {
    // Only the name is parsed, with empty brackets. The arguments join the parsed call below as
    // constants, so their text is never read as SQL.
    auto parsed = Parser::ParseExpressionList(quoted + "()");
    if (parsed.size() != 1 || parsed[0]->GetExpressionClass() != ExpressionClass::FUNCTION) return std::nullopt;
    auto& call = parsed[0]->Cast<FunctionExpression>();
    for (auto& value : values) call.children.push_back(make_uniq<ConstantExpression>(value));
    std::optional<Value> outcome;
    auto& context = *con.context;
    context.RunFunctionInTransaction([&] {
        // The two handlers below must stay apart: a failed bind leaves the outcome empty and the
        // statement is tried, while a failed evaluation is already an answer.
        unique_ptr<Expression> bound;
        try {
            auto binder = Binder::CreateBinder(context);
            ConstantBinder constant_binder(*binder, context, "Murre callback");
            bound = constant_binder.Bind(parsed[0]);
        } catch (std::exception&) {
            return;
        }
        try {
            // The last argument lets functions that are not foldable, such as volatile ones, be
            // evaluated too.
            outcome = ExpressionExecutor::EvaluateScalar(context, *bound, true);
        } catch (std::exception&) {
            // As the statement's error would: the call failed.
            outcome = Value::BOOLEAN(false);
        }
    });
    return outcome;
}

// Whether the function `name` (plain identifiers, as MurreQuotedFunctionName takes them) resolves,
// on the connection's search path, to one with an overload or a macro of `count` arguments.
bool TakesArguments(ClientContext& context, const std::string& name, idx_t count) {
    // With three parts the first is the catalog and the second the schema; with two the first is
    // the schema. Whatever is absent stays empty, which leaves the lookup to the search path.
    auto parts = StringUtil::Split(name, '.');
    const std::string catalog = parts.size() == 3 ? parts[0] : std::string();
    const std::string schema = parts.size() >= 2 ? parts[parts.size() - 2] : std::string();
    bool takes = false;
    context.RunFunctionInTransaction([&] {
        auto entry = Catalog::GetEntry(context, catalog, schema,
                                       EntryLookupInfo(CatalogType::SCALAR_FUNCTION_ENTRY, parts.back()),
                                       OnEntryNotFound::RETURN_NULL);
        if (!entry) return;
        // Macros share the lookup with scalar functions, so the entry found may be either kind.
        if (entry->type == CatalogType::SCALAR_FUNCTION_ENTRY) {
            for (auto& function : entry->Cast<ScalarFunctionCatalogEntry>().functions.functions) {
                const auto fixed = function.arguments.size();
                // A function with one fixed argument and varargs takes a count of 1, 2 or more;
                // without varargs it takes exactly 1.
                takes = takes || fixed == count || (function.varargs.id() != LogicalTypeId::INVALID && count >= fixed);
            }
        } else if (entry->type == CatalogType::MACRO_ENTRY) {
            for (auto& macro : entry->Cast<MacroCatalogEntry>().macros)
                takes = takes || macro->parameters.size() == count;
        }
    });
    return takes;
}

Value RunCall(Connection& con, const std::string& quoted, const std::vector<std::string>& args) {
    // Three arguments give "?, ?, ?", and their values are bound as VARCHAR in the same order.
    std::string placeholders;
    vector<Value> values;
    for (auto& arg : args) {
        placeholders += placeholders.empty() ? "?" : ", ?";
        values.emplace_back(arg);
    }
    // A false from a failed evaluation counts as an outcome too, so a function that threw is not
    // run a second time as a statement.
    if (auto outcome = EvaluateCall(con, quoted, values)) return *outcome;
    auto prepared = con.Prepare("SELECT " + quoted + "(" + placeholders + ")");
    if (prepared->HasError()) return Value::BOOLEAN(false);
    // Passing false turns streaming off, which is what makes the cast to MaterializedQueryResult
    // below valid.
    auto result = prepared->Execute(values, false);
    if (result->HasError()) return Value::BOOLEAN(false);
    auto& materialized = result->Cast<MaterializedQueryResult>();
    if (materialized.RowCount() == 0 || materialized.ColumnCount() == 0) return Value::BOOLEAN(false);
    return materialized.GetValue(0, 0);
}

}  // namespace

std::optional<std::string> MurreQuotedFunctionName(const std::string& name) {
    // For "main.check" one dot plus one equals the two parts; for "a..b" two dots plus one is 3
    // against two parts, so it is refused.
    auto parts = StringUtil::Split(name, '.');
    // Split drops empty pieces, so "a..b" or ".a" must be caught by the count of dots.
    if (parts.empty() || parts.size() > 3 || std::count(name.begin(), name.end(), '.') + 1 != (long)parts.size()) {
        return std::nullopt;
    }
    std::string quoted;
    for (auto& part : parts) {
        if (!PlainIdentifier(part)) return std::nullopt;
        if (!quoted.empty()) quoted += ".";
        // A reserved word such as select passes PlainIdentifier; the quoting keeps it a name in
        // the SQL.
        quoted += StringUtil::Format("%s", SQLIdentifier(part));
    }
    return quoted;
}

std::string MurreGlobalSettingText(DatabaseInstance& db, const std::string& setting) {
    Value value;
    // An unset setting yields an empty name, which MurreQuotedFunctionName refuses, so nothing is
    // called.
    if (!db.TryGetCurrentSetting(setting, value) || value.IsNull()) return {};
    return value.ToString();
}

Value MurreRunSettingFunction(DatabaseInstance& db, const std::string& setting, const std::vector<std::string>& args) {
    auto name = MurreGlobalSettingText(db, setting);
    auto quoted = MurreQuotedFunctionName(name);
    if (!quoted) {
        std::fprintf(stderr, "Murre: %s is not a plain function name; the request is refused\n", setting.c_str());
        return Value::BOOLEAN(false);
    }
    // Covers what EvaluateCall leaves uncaught, such as a parse error, as well as a connection
    // that cannot be opened.
    try {
        Connection con(db);
        return RunCall(con, *quoted, args);
    } catch (...) {
        return Value::BOOLEAN(false);
    }
}

std::optional<Value> MurreRunSettingFunctionOfArity(DatabaseInstance& db, const std::string& setting,
                                                    const std::vector<std::string>& args) {
    auto name = MurreGlobalSettingText(db, setting);
    auto quoted = MurreQuotedFunctionName(name);
    if (!quoted) return std::nullopt;
    try {
        Connection con(db);
        // Checked before the call because a wrong argument count would otherwise come back as
        // false, which the caller could not tell from the function's own refusal. The same
        // connection serves both steps, so both use one search path.
        if (!TakesArguments(*con.context, name, args.size())) return std::nullopt;
        return RunCall(con, *quoted, args);
    } catch (...) {
        return Value::BOOLEAN(false);
    }
}

}  // namespace duckdb
