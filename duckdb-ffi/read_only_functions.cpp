// The functions a read-only query may call: every function named in the statement is checked
// before anything binds (a function's bind can already open files or sockets). The functions
// of the bound plan are checked where it is planned (engine/confinement/connection_confinement.hpp).
#include "duckdb-ffi/read_only_functions.hpp"

#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/expression/subquery_expression.hpp"
#include "duckdb/parser/expression/window_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/query_node.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/parser/tableref/showref.hpp"
#include "duckdb/parser/tableref/table_function_ref.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "engine/confinement/function_classes.hpp"

namespace cpp_bridge {

namespace {

constexpr const char* kFiles = "Reading files is not allowed in this query.";
constexpr const char* kRemote = "Remote paths are not allowed in this query.";

// "s3://", "http://", "gcs://": a scheme and "://" at the start.
bool names_remote_path(const std::string& text) {
    // A scheme must come before "://". With none found, or with the separator at position 0 as in
    // "://x", the text counts as no remote path.
    auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    for (size_t i = 0; i < sep; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
    }
    return true;
}

// Thrown from any depth of the walk and caught in read_only_function_refusal(), so the first
// refusal met ends the walk and gives the text.
struct Refusal {
    std::string text;
};

// Both 0 (refused) and -1 (unclassified) end in a refusal, so a function nobody has classified yet
// cannot be called. The name is lowered first, and the refusal text gets the lowered form too.
void check_name(const std::string& name) {
    auto lower = duckdb::StringUtil::Lower(name);
    if (read_only_function_use(lower) != 1)
        throw Refusal{duckdb::FunctionRefusal(duckdb::Confinement::READ_ONLY_QUERY, lower)};
}

// Any text constant below `expr` that names a remote location.
void check_remote_constants(duckdb::ParsedExpression& expr) {
    if (expr.GetExpressionClass() == duckdb::ExpressionClass::CONSTANT) {
        // The NULL and type tests must come before StringValue::Get, which needs a non-null string
        // value.
        auto& value = expr.Cast<duckdb::ConstantExpression>().value;
        if (!value.IsNull() && value.type().id() == duckdb::LogicalTypeId::VARCHAR &&
            names_remote_path(duckdb::StringValue::Get(value)))
            throw Refusal{kRemote};
    }
    duckdb::ParsedExpressionIterator::EnumerateChildren(
        expr, [&](duckdb::ParsedExpression& child) { check_remote_constants(child); });
}

// node(), expr() and ref() call each other until the whole statement has been visited. A refusal
// leaves by exception, so none of them returns a result.
struct ParsedWalk {
    void node(duckdb::QueryNode& n) {
        duckdb::ParsedExpressionIterator::EnumerateQueryNodeChildren(
            n, [&](duckdb::unique_ptr<duckdb::ParsedExpression>& e) { expr(*e); },
            [&](duckdb::TableRef& r) { ref(r); });
    }
    void expr(duckdb::ParsedExpression& e) {
        switch (e.GetExpressionClass()) {
            case duckdb::ExpressionClass::FUNCTION:
                check_name(e.Cast<duckdb::FunctionExpression>().function_name);
                break;
            case duckdb::ExpressionClass::WINDOW:
                // row_number(), lag() and the like are built into the engine; aggregates are functions.
                if (e.GetExpressionType() == duckdb::ExpressionType::WINDOW_AGGREGATE)
                    check_name(e.Cast<duckdb::WindowExpression>().function_name);
                break;
            case duckdb::ExpressionClass::SUBQUERY:
                // The query inside a subquery expression is a QueryNode and not a child
                // expression, so it needs its own walk. The EnumerateChildren call below reaches
                // only expressions, such as the left side of an IN.
                node(*e.Cast<duckdb::SubqueryExpression>().subquery->node);
                break;
            default:
                break;
        }
        duckdb::ParsedExpressionIterator::EnumerateChildren(e, [&](duckdb::ParsedExpression& child) { expr(child); });
    }
    void ref(duckdb::TableRef& r) {
        switch (r.type) {
            case duckdb::TableReferenceType::TABLE_FUNCTION: {
                auto& function = r.Cast<duckdb::TableFunctionRef>().function;
                // Only the constants in the call are looked at here; function names are checked in
                // expr().
                check_remote_constants(*function);
                break;
            }
            case duckdb::TableReferenceType::BASE_TABLE: {
                // A quoted name that looks like a path is read as a file by a replacement scan.
                const auto& name = r.Cast<duckdb::BaseTableRef>().table_name;
                if (names_remote_path(name)) throw Refusal{kRemote};
                // "data.csv" is refused for its '.', while a plain orders passes. In main.orders
                // the schema is held in a field of its own, so that dot never appears in
                // table_name.
                if (name.find_first_of("/\\.:*?~") != std::string::npos) throw Refusal{kFiles};
                break;
            }
            case duckdb::TableReferenceType::SHOW_REF: {
                auto& show = r.Cast<duckdb::ShowRef>();
                // The query is null when the SHOW form carries no SELECT of its own.
                if (show.query) node(*show.query);
                break;
            }
            default:
                break;
        }
    }
};

// EXPLAIN is unwrapped by recursion, so the explained SELECT is checked like a plain one. The
// returned pointer is still owned by the statement.
duckdb::QueryNode* select_node(duckdb::SQLStatement& statement) {
    if (statement.type == duckdb::StatementType::EXPLAIN_STATEMENT)
        return select_node(*statement.Cast<duckdb::ExplainStatement>().stmt);
    if (statement.type == duckdb::StatementType::SELECT_STATEMENT)
        return statement.Cast<duckdb::SelectStatement>().node.get();
    return nullptr;
}

}  // namespace

int read_only_function_use(const std::string& name) {
    auto use = duckdb::ClassifyFunction(name);
    // Having no class is kept apart from being refused, and the empty result must be handled
    // before it is dereferenced below.
    if (!use) return -1;
    return duckdb::ConfinementAllows(duckdb::Confinement::READ_ONLY_QUERY, *use) ? 1 : 0;
}

std::string read_only_function_refusal(duckdb::SQLStatement& statement) {
    // Only Refusal is turned into text here; any other exception goes on to the caller.
    try {
        auto* node = select_node(statement);
        if (!node) return {};
        ParsedWalk walk;
        walk.node(*node);
        return {};
    } catch (const Refusal& r) {
        return r.text;
    }
}

}  // namespace cpp_bridge
