/*
 * Turns the filters offered for an attached table's scan into SQL conditions stored in the scan's
 * bind record. MurrePushdownFilters gives each filter to a FilterText, which walks the bound
 * expression recursively and joins the text of its parts. An empty string at any level means "no
 * exact form" and empties everything above it, so a filter moves to the server whole or stays with
 * the engine whole. Constants go through MurreSqlConstant, which follows the same convention.
 */
#include "extensions/murre/catalog/murre_scan_filters.hpp"

#include "duckdb/parser/keyword_helper.hpp"
#include "duckdb/planner/expression/bound_between_expression.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_operator_expression.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "extensions/murre/catalog/murre_scan.hpp"

namespace duckdb {
namespace {

bool HasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Types whose value text casts back to the very same value.
bool CastsBackFromText(const LogicalType& type) {
    // VARCHAR and BLOB are absent because MurreSqlConstant deals with them before it asks. Any
    // other type not listed, such as a LIST, STRUCT or ENUM, keeps its filter in the engine.
    switch (type.id()) {
        case LogicalTypeId::BOOLEAN:
        case LogicalTypeId::TINYINT:
        case LogicalTypeId::SMALLINT:
        case LogicalTypeId::INTEGER:
        case LogicalTypeId::BIGINT:
        case LogicalTypeId::HUGEINT:
        case LogicalTypeId::UTINYINT:
        case LogicalTypeId::USMALLINT:
        case LogicalTypeId::UINTEGER:
        case LogicalTypeId::UBIGINT:
        case LogicalTypeId::UHUGEINT:
        case LogicalTypeId::FLOAT:
        case LogicalTypeId::DOUBLE:
        case LogicalTypeId::DECIMAL:
        case LogicalTypeId::DATE:
        case LogicalTypeId::TIME:
        case LogicalTypeId::TIMESTAMP:
        case LogicalTypeId::TIMESTAMP_MS:
        case LogicalTypeId::TIMESTAMP_NS:
        case LogicalTypeId::TIMESTAMP_SEC:
        case LogicalTypeId::TIMESTAMP_TZ:
        case LogicalTypeId::INTERVAL:
        case LogicalTypeId::UUID:
            return true;
        default:
            return false;
    }
}

// Renders a bound filter of one scan as SQL over the server's table, naming columns by position.
class FilterText {
   public:
    explicit FilterText(LogicalGet& get) : get(get) {}

    // Empty when any part of the expression has no exact SQL form.
    std::string Of(const Expression& expr) {
        // Only NOT, AND and OR recurse back into this method. The other forms take a bare column
        // and constants, so a cast or function call around a column ends in the empty text.
        switch (expr.GetExpressionClass()) {
            case ExpressionClass::BOUND_COMPARISON:
                return Comparison(expr.Cast<BoundComparisonExpression>());
            case ExpressionClass::BOUND_OPERATOR:
                return Operator(expr.Cast<BoundOperatorExpression>());
            case ExpressionClass::BOUND_CONJUNCTION:
                return Conjunction(expr.Cast<BoundConjunctionExpression>());
            case ExpressionClass::BOUND_BETWEEN:
                return Between(expr.Cast<BoundBetweenExpression>());
            default:
                return "";
        }
    }

   private:
    // A plain column of this scan's table. Text columns compare bytewise, as they do here, whatever
    // default collation the server runs with.
    std::string Column(const Expression& expr) {
        if (expr.GetExpressionClass() != ExpressionClass::BOUND_COLUMN_REF) return "";
        auto& ref = expr.Cast<BoundColumnRefExpression>();
        // A nonzero depth refers to a column of an outer query, and another table index to another
        // relation; neither can be named inside this table's read.
        if (ref.depth != 0 || ref.binding.table_index != get.table_index) return "";
        auto& ids = get.GetColumnIds();
        if (ref.binding.column_index >= ids.size()) return "";
        // The binding counts within the columns this scan reads, not within the table. If the scan
        // reads table columns 4 and 2, counted from zero, binding 1 is table column 2 and becomes
        // #3, since SQL positions start at one.
        auto& id = ids[ref.binding.column_index];
        // A virtual column has no position in the table, and an id with children stands for nested
        // fields that a position alone cannot name.
        if (id.IsVirtualColumn() || id.HasChildren()) return "";
        auto text = "#" + std::to_string(id.GetPrimaryIndex() + 1);
        if (ref.return_type.id() == LogicalTypeId::VARCHAR) return "(" + text + " COLLATE \"binary\")";
        return text;
    }

    // A constant of the column's own type.
    static std::string Constant(const Expression& expr, const LogicalType& column_type) {
        if (expr.GetExpressionClass() != ExpressionClass::BOUND_CONSTANT) return "";
        // With a constant of another type the server would pick the common type for the comparison
        // itself, and might not pick the one bound here.
        if (expr.return_type != column_type) return "";
        return MurreSqlConstant(expr.Cast<BoundConstantExpression>().value);
    }

    std::string Comparison(const BoundComparisonExpression& comparison) {
        auto type = comparison.GetExpressionType();
        const Expression* column = comparison.left.get();
        const Expression* constant = comparison.right.get();
        // 5 < x arrives with the constant on the left; swapping the sides and flipping the
        // operator gives x > 5. Two constants or two columns also pass through here, and are then
        // refused by Column or Constant.
        if (column->GetExpressionClass() == ExpressionClass::BOUND_CONSTANT) {
            std::swap(column, constant);
            type = FlipComparisonExpression(type);
        }
        const char* op = nullptr;
        switch (type) {
            case ExpressionType::COMPARE_EQUAL:
                op = " = ";
                break;
            case ExpressionType::COMPARE_NOTEQUAL:
                op = " <> ";
                break;
            case ExpressionType::COMPARE_LESSTHAN:
                op = " < ";
                break;
            case ExpressionType::COMPARE_GREATERTHAN:
                op = " > ";
                break;
            case ExpressionType::COMPARE_LESSTHANOREQUALTO:
                op = " <= ";
                break;
            case ExpressionType::COMPARE_GREATERTHANOREQUALTO:
                op = " >= ";
                break;
            case ExpressionType::COMPARE_DISTINCT_FROM:
                op = " IS DISTINCT FROM ";
                break;
            case ExpressionType::COMPARE_NOT_DISTINCT_FROM:
                op = " IS NOT DISTINCT FROM ";
                break;
            default:
                return "";
        }
        auto left = Column(*column);
        auto right = left.empty() ? "" : Constant(*constant, column->return_type);
        // The right side is left empty when the column failed, so this one test covers both sides.
        if (right.empty()) return "";
        return "(" + left + op + right + ")";
    }

    // Handles null tests, IN lists and NOT. For an INTEGER column in position 2, x IN (1, 2)
    // becomes (#2 IN (CAST('1' AS INTEGER), CAST('2' AS INTEGER))).
    std::string Operator(const BoundOperatorExpression& op) {
        auto& children = op.children;
        switch (op.GetExpressionType()) {
            case ExpressionType::OPERATOR_IS_NULL:
            case ExpressionType::OPERATOR_IS_NOT_NULL: {
                if (children.size() != 1) return "";
                auto column = Column(*children[0]);
                if (column.empty()) return "";
                bool is_null = op.GetExpressionType() == ExpressionType::OPERATOR_IS_NULL;
                return "(" + column + (is_null ? " IS NULL)" : " IS NOT NULL)");
            }
            case ExpressionType::COMPARE_IN:
            case ExpressionType::COMPARE_NOT_IN: {
                if (children.size() < 2) return "";
                auto column = Column(*children[0]);
                if (column.empty()) return "";
                std::string list;
                for (idx_t i = 1; i < children.size(); ++i) {
                    auto constant = Constant(*children[i], children[0]->return_type);
                    // Leaving one value out of the list would change which rows match, so a single
                    // constant without a text gives up the whole list. A NULL does have a text, a
                    // typed cast, and so keeps its effect on NOT IN.
                    if (constant.empty()) return "";
                    list += (i == 1 ? "" : ", ") + constant;
                }
                bool in = op.GetExpressionType() == ExpressionType::COMPARE_IN;
                return "(" + column + (in ? " IN (" : " NOT IN (") + list + "))";
            }
            case ExpressionType::OPERATOR_NOT: {
                if (children.size() != 1) return "";
                auto inner = Of(*children[0]);
                return inner.empty() ? "" : "(NOT " + inner + ")";
            }
            default:
                return "";
        }
    }

    std::string Conjunction(const BoundConjunctionExpression& conjunction) {
        auto type = conjunction.GetExpressionType();
        if (type != ExpressionType::CONJUNCTION_AND && type != ExpressionType::CONJUNCTION_OR) return "";
        if (conjunction.children.empty()) return "";
        std::string text;
        for (auto& child : conjunction.children) {
            auto part = Of(*child);
            // An OR sent without one of its children would lose rows that the engine never gets to
            // see, so one failing child gives up the whole conjunction. An AND is treated alike
            // and is not split here.
            if (part.empty()) return "";
            if (!text.empty()) text += type == ExpressionType::CONJUNCTION_AND ? " AND " : " OR ";
            text += part;
        }
        return "(" + text + ")";
    }

    // Written as two comparisons because each bound has its own inclusiveness, which SQL's BETWEEN
    // cannot express: a lower bound of 1 included and an upper bound of 5 excluded give #1 >=
    // CAST('1' AS INTEGER) AND #1 < CAST('5' AS INTEGER).
    std::string Between(const BoundBetweenExpression& between) {
        auto column = Column(*between.input);
        if (column.empty()) return "";
        auto lower = Constant(*between.lower, between.input->return_type);
        auto upper = Constant(*between.upper, between.input->return_type);
        if (lower.empty() || upper.empty()) return "";
        return "(" + column + (between.lower_inclusive ? " >= " : " > ") + lower + " AND " + column +
               (between.upper_inclusive ? " <= " : " < ") + upper + ")";
    }

    // Borrowed, so it must outlive this object. It supplies the table index a column has to match
    // and the ids that turn a binding into a table position.
    LogicalGet& get;
};

}  // namespace

std::string MurreSqlConstant(const Value& value) {
    auto& type = value.type();
    // A user type's name may mean nothing, or something else, on the server.
    if (type.HasAlias()) return "";
    if (type.id() == LogicalTypeId::VARCHAR) {
        if (value.IsNull()) return "CAST(NULL AS VARCHAR)";
        auto& text = StringValue::Get(value);
        // The parser ends a statement's text at a NUL byte.
        if (HasNul(text)) return "";
        // Quotes inside the text are doubled: it's becomes 'it''s'.
        return KeywordHelper::WriteQuoted(text, '\'');
    }
    if (type.id() == LogicalTypeId::BLOB) {
        if (value.IsNull()) return "CAST(NULL AS BLOB)";
        static const char* digits = "0123456789ABCDEF";
        std::string text = "CAST('";
        // Every byte is escaped, printable or not, so NULs and quotes need no check here: byte
        // 0xAF takes digits 10 and 15 and gives \xAF. The bytes are read as unsigned because a
        // negative char would index before the digits.
        for (unsigned char c : StringValue::Get(value)) {
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
        return text + "' AS BLOB)";
    }
    if (!CastsBackFromText(type)) return "";
    // The type's text carries its parameters, so 1.50 as a DECIMAL(4,2) becomes CAST('1.50' AS
    // DECIMAL(4,2)) and keeps its width and scale.
    auto type_text = type.ToString();
    if (value.IsNull()) return "CAST(NULL AS " + type_text + ")";
    auto text = value.ToString();
    if (HasNul(text)) return "";
    return "CAST(" + KeywordHelper::WriteQuoted(text, '\'') + " AS " + type_text + ")";
}

void MurrePushdownFilters(ClientContext&, LogicalGet& get, FunctionData* bind_data,
                          vector<unique_ptr<Expression>>& filters) {
    if (!bind_data) return;
    auto& bind = bind_data->Cast<MurreScanBindData>();
    // Only an attached table's read is built here; a query's text is the caller's own.
    if (bind.table_name.empty() || !bind.query_text.empty()) return;
    FilterText render(get);
    // The index advances only past a filter that stays; erasing one shifts the next into the same
    // slot.
    for (idx_t i = 0; i < filters.size();) {
        auto& filter = *filters[i];
        auto text = filter.IsVolatile() ? std::string() : render.Of(filter);
        if (text.empty()) {
            ++i;
            continue;
        }
        // From here on the engine no longer checks this condition, so the text has to be exact. It
        // is appended, which keeps conditions already in the record.
        bind.pushed_filters.push_back(std::move(text));
        filters.erase_at(i);
    }
}

}  // namespace duckdb
