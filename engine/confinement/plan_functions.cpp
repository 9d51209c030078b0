#include "engine/confinement/plan_functions.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/planner/expression/bound_aggregate_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/expression/bound_window_expression.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "duckdb/planner/logical_operator_visitor.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_pragma.hpp"

namespace duckdb {
namespace {

using Visit = std::function<void(const std::string&)>;

void VisitName(const Visit& visit, const std::string& name) {
    // The lowered string is a temporary, so a callback that keeps the name must copy it.
    visit(StringUtil::Lower(name));
}

void VisitExpression(const Visit& visit, Expression& expression) {
    switch (expression.GetExpressionClass()) {
        case ExpressionClass::BOUND_FUNCTION:
            VisitName(visit, expression.Cast<BoundFunctionExpression>().function.name);
            break;
        case ExpressionClass::BOUND_AGGREGATE:
            VisitName(visit, expression.Cast<BoundAggregateExpression>().function.name);
            break;
        case ExpressionClass::BOUND_WINDOW: {
            // row_number(), lag() and the like are built into the engine; aggregates are functions.
            auto& window = expression.Cast<BoundWindowExpression>();
            // The pointer is null for those built-ins: sum(x) OVER () reports "sum", lag(x) OVER
            // () only what its arguments call.
            if (window.aggregate) VisitName(visit, window.aggregate->name);
            break;
        }
        default:
            break;
    }
    // Runs for every expression class, so a call nested under a cast or comparison is still found;
    // lower(upper(x)) reports "lower", then "upper".
    ExpressionIterator::EnumerateChildren(expression, [&](Expression& child) { VisitExpression(visit, child); });
}

}  // namespace

void ForEachPlanFunction(LogicalOperator& plan, const Visit& visit) {
    if (plan.type == LogicalOperatorType::LOGICAL_GET) VisitName(visit, plan.Cast<LogicalGet>().function.name);
    if (plan.type == LogicalOperatorType::LOGICAL_PRAGMA)
        VisitName(visit, plan.Cast<LogicalPragma>().info->function.name);
    LogicalOperatorVisitor::EnumerateExpressions(plan, [&](unique_ptr<Expression>* e) { VisitExpression(visit, **e); });
    for (auto& child : plan.children) ForEachPlanFunction(*child, visit);
}

}  // namespace duckdb
