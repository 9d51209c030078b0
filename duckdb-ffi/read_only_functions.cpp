// The functions a read-only query may call: every function named in the statement is checked
// before anything binds (a function's bind can already open files or sockets), and every
// function of the bound plan after (views and macros expanded).
#include "duckdb-ffi/read_only_functions.hpp"

#include <atomic>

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
#include "duckdb/planner/expression/bound_aggregate_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/expression/bound_window_expression.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "duckdb/planner/logical_operator_visitor.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/planner.hpp"

namespace cpp_bridge {

namespace {

std::atomic<CppFunctionFilter> g_filter{nullptr};

constexpr const char* kFiles = "Reading files is not allowed in this query.";
constexpr const char* kRemote = "Remote paths are not allowed in this query.";

// "s3://", "http://", "gcs://": a scheme and "://" at the start.
bool names_remote_path(const std::string& text) {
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

int allow_all(const char*) {
    return 1;
}

struct Refusal {
    std::string text;
};

void check_name(CppFunctionFilter filter, const std::string& name) {
    auto lower = duckdb::StringUtil::Lower(name);
    if (!filter(lower.c_str())) throw Refusal{"Function not allowed in this query: " + lower + "."};
}

// Any text constant below `expr` that names a remote location.
void check_remote_constants(duckdb::ParsedExpression& expr) {
    if (expr.GetExpressionClass() == duckdb::ExpressionClass::CONSTANT) {
        auto& value = expr.Cast<duckdb::ConstantExpression>().value;
        if (!value.IsNull() && value.type().id() == duckdb::LogicalTypeId::VARCHAR &&
            names_remote_path(duckdb::StringValue::Get(value)))
            throw Refusal{kRemote};
    }
    duckdb::ParsedExpressionIterator::EnumerateChildren(
        expr, [&](duckdb::ParsedExpression& child) { check_remote_constants(child); });
}

struct ParsedWalk {
    CppFunctionFilter filter;

    void node(duckdb::QueryNode& n) {
        duckdb::ParsedExpressionIterator::EnumerateQueryNodeChildren(
            n, [&](duckdb::unique_ptr<duckdb::ParsedExpression>& e) { expr(*e); },
            [&](duckdb::TableRef& r) { ref(r); });
    }
    void expr(duckdb::ParsedExpression& e) {
        switch (e.GetExpressionClass()) {
            case duckdb::ExpressionClass::FUNCTION:
                check_name(filter, e.Cast<duckdb::FunctionExpression>().function_name);
                break;
            case duckdb::ExpressionClass::WINDOW:
                // row_number(), lag() and the like are built into the engine; aggregates are functions.
                if (e.GetExpressionType() == duckdb::ExpressionType::WINDOW_AGGREGATE)
                    check_name(filter, e.Cast<duckdb::WindowExpression>().function_name);
                break;
            case duckdb::ExpressionClass::SUBQUERY:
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
                check_remote_constants(*function);
                break;
            }
            case duckdb::TableReferenceType::BASE_TABLE: {
                // A quoted name that looks like a path is read as a file by a replacement scan.
                const auto& name = r.Cast<duckdb::BaseTableRef>().table_name;
                if (names_remote_path(name)) throw Refusal{kRemote};
                if (name.find_first_of("/\\.:*?~") != std::string::npos) throw Refusal{kFiles};
                break;
            }
            case duckdb::TableReferenceType::SHOW_REF: {
                auto& show = r.Cast<duckdb::ShowRef>();
                if (show.query) node(*show.query);
                break;
            }
            default:
                break;
        }
    }
};

void bound_expr(CppFunctionFilter filter, duckdb::Expression& e) {
    switch (e.GetExpressionClass()) {
        case duckdb::ExpressionClass::BOUND_FUNCTION:
            check_name(filter, e.Cast<duckdb::BoundFunctionExpression>().function.name);
            break;
        case duckdb::ExpressionClass::BOUND_AGGREGATE:
            check_name(filter, e.Cast<duckdb::BoundAggregateExpression>().function.name);
            break;
        case duckdb::ExpressionClass::BOUND_WINDOW: {
            auto& w = e.Cast<duckdb::BoundWindowExpression>();
            if (w.aggregate) check_name(filter, w.aggregate->name);
            break;
        }
        default:
            break;
    }
    duckdb::ExpressionIterator::EnumerateChildren(e, [&](duckdb::Expression& child) { bound_expr(filter, child); });
}

void bound_plan(CppFunctionFilter filter, duckdb::LogicalOperator& op) {
    if (op.type == duckdb::LogicalOperatorType::LOGICAL_GET)
        check_name(filter, op.Cast<duckdb::LogicalGet>().function.name);
    duckdb::LogicalOperatorVisitor::EnumerateExpressions(
        op, [&](duckdb::unique_ptr<duckdb::Expression>* e) { bound_expr(filter, **e); });
    for (auto& child : op.children) bound_plan(filter, *child);
}

duckdb::QueryNode* select_node(duckdb::SQLStatement& statement) {
    if (statement.type == duckdb::StatementType::EXPLAIN_STATEMENT)
        return select_node(*statement.Cast<duckdb::ExplainStatement>().stmt);
    if (statement.type == duckdb::StatementType::SELECT_STATEMENT)
        return statement.Cast<duckdb::SelectStatement>().node.get();
    return nullptr;
}

}  // namespace

void set_read_only_function_filter(CppFunctionFilter filter) {
    g_filter.store(filter);
}

std::string read_only_function_refusal(duckdb::SQLStatement& statement) {
    CppFunctionFilter filter = g_filter.load();
    try {
        auto* node = select_node(statement);
        if (!node) return {};
        ParsedWalk walk{filter ? filter : allow_all};
        walk.node(*node);
        return {};
    } catch (const Refusal& r) {
        return r.text;
    }
}

std::string bound_function_refusal(duckdb::ClientContext& context, const duckdb::SQLStatement& statement) {
    CppFunctionFilter filter = g_filter.load();
    if (!filter) return {};
    std::string why;
    context.RunFunctionInTransaction([&] {
        duckdb::Planner planner(context);
        planner.CreatePlan(statement.Copy());
        try {
            if (planner.plan) bound_plan(filter, *planner.plan);
        } catch (const Refusal& r) {
            why = r.text;
        }
    });
    return why;
}

}  // namespace cpp_bridge
