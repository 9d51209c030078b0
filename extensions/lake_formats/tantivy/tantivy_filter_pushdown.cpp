/*
 * Turns a scan's filters into an index query that may match more documents than the filters keep,
 * and reapplies the scan's own filters to the rows. TranslateTantivyFilters gives each expression
 * to a Translator, which recurses through it and answers with a Part: a query, or null where it
 * cannot narrow, and whether that query is exact. TantivyResidualFilter works apart from this, on
 * the pushed-down TableFilterSet: it builds one expression at the first chunk with rows and runs
 * it over the chunks given to Apply.
 */
#include "extensions/lake_formats/tantivy/tantivy_filter_pushdown.hpp"

#include "duckdb/planner/expression/bound_between_expression.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/expression/bound_operator_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "tantivy-client/fts/varint.hpp"
#include "tantivy-client/src/query/query_parser.hpp"
#include "tantivy-client/src/reader/doc_values.hpp"

namespace duckdb {

namespace {

namespace q = tantivy_client::query;
namespace fts = tantivy_client::fts;

// The empty Part returned throughout Translator has a null query and exact false; callers read it
// as "cannot narrow", not as "matches nothing".
struct Part {
    q::QueryPtr query;  // null: no narrowing
    bool exact = false;
};

// Holds references only, so the get and the schema must outlive it. No query is ever negated here:
// the negation of a superset would lose rows, so NOT and <> give no narrowing.
struct Translator {
    const LogicalGet& get;
    const fts::Schema& schema;

    // The field of a plain column reference; casts and other expressions change values, so they
    // are not looked through.
    optional_idx FieldOf(const Expression& e) const {
        if (e.GetExpressionClass() != ExpressionClass::BOUND_COLUMN_REF) return optional_idx();
        auto& ref = e.Cast<BoundColumnRefExpression>();
        if (ref.binding.table_index != get.table_index) return optional_idx();
        auto& ids = get.GetColumnIds();
        if (ref.binding.column_index >= ids.size()) return optional_idx();
        // The binding's column index is a position in the scan's column ids, and the id found
        // there serves as the field number: with ids [4, 1], position 0 means field 4. Ids past
        // the last field, such as virtual columns, have no field.
        auto id = ids[ref.binding.column_index].GetPrimaryIndex();
        if (id >= schema.fields.size()) return optional_idx();
        return id;
    }

    // The sortable bytes of a constant of the column's own type, for fields whose fast column or
    // terms hold the value exactly.
    bool ValueBytes(const fts::FieldEntry& f, const Value& v, string& out) const {
        if (v.IsNull()) return false;
        auto& t = v.type();
        switch (f.type) {
            case fts::FieldType::U64:
                // The types must match outright, as GetValue would cast: an INTEGER 5 is refused
                // here, not widened.
                if (t.id() != LogicalTypeId::UBIGINT) return false;
                out = q::be64(v.GetValue<uint64_t>());
                return true;
            case fts::FieldType::I64:
                if (t.id() != LogicalTypeId::BIGINT) return false;
                // Plain two's-complement bytes would put -1 after 1; the sortable form makes byte
                // order agree with numeric order, which ranges rely on.
                out = q::be64(fts::i64_to_sortable(v.GetValue<int64_t>()));
                return true;
            case fts::FieldType::Bool:
                if (t.id() != LogicalTypeId::BOOLEAN) return false;
                out = q::be64(v.GetValue<bool>() ? 1 : 0);
                return true;
            case fts::FieldType::Date:
                if (t.id() != LogicalTypeId::TIMESTAMP_NS) return false;
                out = q::be64(fts::i64_to_sortable(v.GetValue<timestamp_ns_t>().value));
                return true;
            case fts::FieldType::Text:
                if (t.id() != LogicalTypeId::VARCHAR) return false;
                out = StringValue::Get(v);
                return true;
            default:
                return false;  // floats (NaN, -0) and JSON stay with the engine
        }
    }

    // Untokenized text and fast numbers compare exactly; tokenized text only through its terms.
    bool Exactly(const fts::FieldEntry& f) const {
        if (f.type == fts::FieldType::Text) return f.text_indexing && f.text_indexing->tokenizer == "raw";
        return f.fast && tantivy_client::reader::read_from_fast(f);
    }

    // A null lo or hi leaves that side open, and its inclusive flag is then ignored. The answer is
    // exact or nothing: a bound that ValueBytes refuses gives up the whole range, not just that
    // side.
    Part Range(idx_t field, optional_ptr<const Value> lo, bool lo_inc, optional_ptr<const Value> hi,
               bool hi_inc) const {
        const auto& f = schema.fields[field];
        if (!Exactly(f)) return {};
        q::RangeQuery r{static_cast<uint32_t>(field), {}, {}};
        string b;
        if (lo) {
            if (!ValueBytes(f, *lo, b)) return {};
            r.lower = q::RangeQuery::Bound{b, lo_inc};
        }
        if (hi) {
            if (!ValueBytes(f, *hi, b)) return {};
            r.upper = q::RangeQuery::Bound{b, hi_inc};
        }
        return {q::make(std::move(r)), true};
    }

    // Tokenized text is asked for the value's tokens, untokenized text for one term, and other
    // fields for a range closed at both ends, so x = 5 becomes 5 <= x <= 5. A NULL value gives no
    // narrowing on each of these ways.
    Part Equal(idx_t field, const Value& v) const {
        const auto& f = schema.fields[field];
        if (f.type == fts::FieldType::Text && f.text_indexing && f.text_indexing->tokenizer != "raw") {
            // Every token of the value must be among the document's: a superset of equality.
            if (v.IsNull() || v.type().id() != LogicalTypeId::VARCHAR) return {};
            auto sub = q::value_query(schema, static_cast<uint32_t>(field), StringValue::Get(v));
            if (!sub) return {};
            auto& query = **sub;
            // A value without tokens, perhaps only punctuation, would otherwise narrow to no
            // document, though rows equal to it may exist.
            if (std::holds_alternative<q::EmptyQuery>(query.q)) return {};
            // The phrase's terms are each required but their positions dropped: for "red fox" a
            // document "fox and red" matches as well, hence exact is false.
            if (auto* p = std::get_if<q::PhraseQuery>(&query.q)) {
                q::BooleanQuery all;
                for (auto& t : p->terms) all.clauses.emplace_back(q::Occur::Must, q::make(q::TermQuery{t}));
                return {q::make(std::move(all)), false};
            }
            return {*sub, false};
        }
        if (f.type == fts::FieldType::Text && f.text_indexing && !v.IsNull() && v.type().id() == LogicalTypeId::VARCHAR)
            return {q::make(q::TermQuery{tantivy_client::reader::field_prefix(static_cast<uint32_t>(field)) +
                                         StringValue::Get(v)}),
                    true};
        return Range(field, &v, true, &v, true);
    }

    Part Comparison(const BoundComparisonExpression& c) const {
        auto type = c.GetExpressionType();
        const Expression* col = c.left.get();
        const Expression* con = c.right.get();
        // With the constant on the left, the sides and the operator are turned round: 5 < x
        // becomes x > 5, an exclusive lower bound of 5.
        if (col->GetExpressionClass() == ExpressionClass::BOUND_CONSTANT) {
            std::swap(col, con);
            type = FlipComparisonExpression(type);
        }
        auto field = FieldOf(*col);
        if (!field.IsValid() || con->GetExpressionClass() != ExpressionClass::BOUND_CONSTANT) return {};
        const auto& v = con->Cast<BoundConstantExpression>().value;
        auto fi = field.GetIndex();
        switch (type) {
            case ExpressionType::COMPARE_EQUAL:
                return Equal(fi, v);
            case ExpressionType::COMPARE_GREATERTHAN:
                return Range(fi, &v, false, nullptr, false);
            case ExpressionType::COMPARE_GREATERTHANOREQUALTO:
                return Range(fi, &v, true, nullptr, false);
            case ExpressionType::COMPARE_LESSTHAN:
                return Range(fi, nullptr, false, &v, false);
            case ExpressionType::COMPARE_LESSTHANOREQUALTO:
                return Range(fi, nullptr, false, &v, true);
            default:
                return {};
        }
    }

    // Serves two spellings of a prefix test. The argument of prefix() is literal, so % and _ are
    // ordinary characters there; a LIKE pattern qualifies only when its one wildcard is a closing
    // %.
    Part Like(const BoundFunctionExpression& fn) const {
        if (fn.children.size() != 2) return {};
        auto field = FieldOf(*fn.children[0]);
        if (!field.IsValid() || fn.children[1]->GetExpressionClass() != ExpressionClass::BOUND_CONSTANT) return {};
        const auto& v = fn.children[1]->Cast<BoundConstantExpression>().value;
        if (v.IsNull() || v.type().id() != LogicalTypeId::VARCHAR) return {};
        const auto& f = schema.fields[field.GetIndex()];
        // Only untokenized text keeps whole values, so only there is a prefix pattern a prefix of
        // a term; substrings of tokenized text cross token edges.
        if (!(f.type == fts::FieldType::Text && f.text_indexing && f.text_indexing->tokenizer == "raw")) return {};
        string p = StringValue::Get(v);
        bool prefix_form = fn.function.name == "prefix";
        if (!prefix_form) {
            // The pattern ab% leaves the prefix ab; a_b% and a%b% still hold a wildcard after the
            // pop and are refused, as is a lone %.
            if (p.size() < 2 || p.back() != '%') return {};
            p.pop_back();
            if (p.find_first_of("%_") != string::npos) return {};
        }
        return {q::make(q::PrefixQuery{static_cast<uint32_t>(field.GetIndex()), p}), true};
    }

    Part Translate(const Expression& e, int depth = 0) const {
        // Bounds the recursion. Giving up costs narrowing but no rows, as the parent treats this
        // like any untranslatable child.
        if (depth > 128) return {};
        switch (e.GetExpressionClass()) {
            case ExpressionClass::BOUND_COMPARISON:
                return Comparison(e.Cast<BoundComparisonExpression>());
            case ExpressionClass::BOUND_BETWEEN: {
                auto& b = e.Cast<BoundBetweenExpression>();
                auto field = FieldOf(*b.input);
                if (!field.IsValid() || b.lower->GetExpressionClass() != ExpressionClass::BOUND_CONSTANT ||
                    b.upper->GetExpressionClass() != ExpressionClass::BOUND_CONSTANT)
                    return {};
                return Range(field.GetIndex(), &b.lower->Cast<BoundConstantExpression>().value, b.lower_inclusive,
                             &b.upper->Cast<BoundConstantExpression>().value, b.upper_inclusive);
            }
            case ExpressionClass::BOUND_CONJUNCTION: {
                auto& c = e.Cast<BoundConjunctionExpression>();
                bool is_and = e.GetExpressionType() == ExpressionType::CONJUNCTION_AND;
                q::BooleanQuery b;
                bool exact = true;
                for (auto& child : c.children) {
                    auto p = Translate(*child, depth + 1);
                    // An OR narrows only when every alternative does; an AND by any of its parts.
                    if (!p.query) {
                        // In a = 1 AND f(b) the untranslatable half is skipped, leaving a = 1 with
                        // exact false. In a = 1 OR f(b) everything is given up, since rows where
                        // only f(b) holds would be missed.
                        if (!is_and) return {};
                        exact = false;
                        continue;
                    }
                    exact &= p.exact;
                    b.clauses.emplace_back(is_and ? q::Occur::Must : q::Occur::Should, p.query);
                }
                if (b.clauses.empty()) return {};
                return {q::make(std::move(b)), exact};
            }
            case ExpressionClass::BOUND_OPERATOR: {
                auto& o = e.Cast<BoundOperatorExpression>();
                if (o.children.empty()) return {};
                auto field = FieldOf(*o.children[0]);
                if (!field.IsValid()) return {};
                const auto& f = schema.fields[field.GetIndex()];
                if (e.GetExpressionType() == ExpressionType::OPERATOR_IS_NOT_NULL) {
                    if (!f.fast || f.type == fts::FieldType::Json) return {};
                    return {q::make(q::ExistsQuery{static_cast<uint32_t>(field.GetIndex())}), Exactly(f)};
                }
                if (e.GetExpressionType() == ExpressionType::COMPARE_IN) {
                    q::BooleanQuery any;
                    bool exact = true;
                    // Child 0 is the tested column, so the list starts at 1. One value that cannot
                    // be translated gives up the whole list, or rows holding it would be missed.
                    for (idx_t i = 1; i < o.children.size(); ++i) {
                        if (o.children[i]->GetExpressionClass() != ExpressionClass::BOUND_CONSTANT) return {};
                        auto p = Equal(field.GetIndex(), o.children[i]->Cast<BoundConstantExpression>().value);
                        if (!p.query) return {};
                        exact &= p.exact;
                        any.clauses.emplace_back(q::Occur::Should, p.query);
                    }
                    return {q::make(std::move(any)), exact};
                }
                return {};
            }
            case ExpressionClass::BOUND_FUNCTION: {
                auto& fn = e.Cast<BoundFunctionExpression>();
                if (fn.function.name == "~~" || fn.function.name == "prefix") return Like(fn);
                return {};
            }
            default:
                return {};
        }
    }
};

}  // namespace

// The filters are joined by AND, so one that does not translate is left out and merely clears
// exact: x > 5 beside such a filter gives the query x > 5, not exact. Without filters the query
// stays null and exact stays true.
TantivyNarrowing TranslateTantivyFilters(const LogicalGet& get, const fts::Schema& schema,
                                         const vector<unique_ptr<Expression>>& filters) {
    Translator t{get, schema};
    q::BooleanQuery all;
    TantivyNarrowing out;
    for (auto& f : filters) {
        auto p = t.Translate(*f);
        if (!p.query) {
            out.exact = false;
            continue;
        }
        out.exact &= p.exact;
        all.clauses.emplace_back(q::Occur::Must, p.query);
    }
    if (!all.clauses.empty()) out.query = all.clauses.size() == 1 ? all.clauses[0].second : q::make(std::move(all));
    return out;
}

namespace {

// Whether the scan must apply some of a filter: not an optional one, which the engine's plan
// keeps as well.
bool Required(const TableFilter& filter) {
    if (filter.filter_type == TableFilterType::OPTIONAL_FILTER) return false;
    if (filter.filter_type != TableFilterType::CONJUNCTION_AND) return true;
    for (auto& child : filter.Cast<ConjunctionAndFilter>().child_filters)
        if (Required(*child)) return true;
    return false;
}

// The part of a filter the scan must apply itself, or null.
unique_ptr<Expression> RequiredPart(const TableFilter& filter, const Expression& column) {
    if (!Required(filter)) return nullptr;
    if (filter.filter_type != TableFilterType::CONJUNCTION_AND) return filter.ToExpression(column);
    // Of an AND of x > 5 and an optional IN list only x > 5 is kept, and being alone it is
    // returned without the conjunction. The Required test above ensures that at least one child
    // remains.
    auto all = make_uniq<BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
    for (auto& child : filter.Cast<ConjunctionAndFilter>().child_filters)
        if (auto part = RequiredPart(*child, column)) all->children.push_back(std::move(part));
    if (all->children.size() == 1) return std::move(all->children[0]);
    return all;
}

}  // namespace

// Settles once whether Apply has any work. The filter set is held by pointer and read again at the
// first chunk with rows, so it must live until then.
TantivyResidualFilter::TantivyResidualFilter(ClientContext& context, optional_ptr<TableFilterSet> filters)
    : context_(context), filters_(filters) {
    if (!filters_) return;
    for (auto& entry : filters_->filters) required_ |= Required(*entry.second);
}

// Calls reuse the executor and sel_, so one instance must not serve several threads at once, and
// later chunks need the column types of the first.
void TantivyResidualFilter::Apply(DataChunk& chunk) {
    if (Empty() || chunk.size() == 0) return;
    if (!executor_) {
        auto all = make_uniq<BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
        for (auto& [column, filter] : filters_->filters) {
            // The filter's key is used as a position in the chunk, so it is checked before
            // chunk.data is indexed with it.
            if (column >= chunk.ColumnCount())
                throw InternalException("tantivy scan: filter on column %llu of %llu", (unsigned long long)column,
                                        (unsigned long long)chunk.ColumnCount());
            BoundReferenceExpression ref(chunk.data[column].GetType(), column);
            if (auto part = RequiredPart(*filter, ref)) all->children.push_back(std::move(part));
        }
        unique_ptr<Expression> expr = std::move(all);
        if (expr->Cast<BoundConjunctionExpression>().children.size() == 1)
            expr = std::move(expr->Cast<BoundConjunctionExpression>().children[0]);
        // The executor refers to the expression without owning it. Moving the pointer into
        // expression_ leaves the object in place, so that reference stays valid.
        executor_ = make_uniq<ExpressionExecutor>(context_, *expr);
        expression_ = std::move(expr);
    }
    // Here sel_ receives the positions of the passing rows: if rows 1 and 3 of five pass, it
    // starts 1, 3 and kept is 2. A NULL result does not pass. When all rows pass, the slice is
    // skipped.
    auto kept = executor_->SelectExpression(chunk, sel_);
    if (kept < chunk.size()) chunk.Slice(sel_, kept);
}

}  // namespace duckdb
