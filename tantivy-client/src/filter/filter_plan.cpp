// Translating the filter request against one index's schema. Each entry becomes a query the
// index answers and, where that query is not exact, a test on the document's values; a
// disjunction with an inexact member is tested whole.
#include <algorithm>
#include <map>
#include <memory>

#include "tantivy-client/fts/varint.hpp"
#include "tantivy-client/src/filter/filter.hpp"
#include "tantivy-client/src/query/query_parser.hpp"
#include "tantivy-client/src/reader/doc_values.hpp"

namespace tantivy_client::filter {

namespace {

using nlohmann::json;
namespace q = query;
using fts::FieldType;
using fts::LibResult;

using Pred = std::function<LibResult<bool>(const fts::SegmentReader&, std::uint32_t)>;

struct Compiled {
    q::QueryPtr query;  // null: no narrowing
    bool exact = false;
    Pred test;  // the entry's exact answer for one document
};

// A filter value in the field's own terms.
using Key = std::variant<std::string, std::uint64_t, std::int64_t, double, bool>;

const char* display_name(FilterType t) {
    static const char* names[] = {"Equal",           "NotEqual",   "GreaterThan", "GreaterThanOrEqual", "LessThan",
                                  "LessThanOrEqual", "In",         "IsNull",      "IsNotNull",          "LikeTerm",
                                  "LikeAllTerms",    "LikePrefix", "Or"};
    return names[static_cast<int>(t)];
}

LibResult<Key> key_of(const fts::FieldEntry& f, const json& v) {
    auto bad = [&](const char* want) {
        return fts::invalid_argument(std::string("expected ") + want + ", got " + v.dump());
    };
    switch (f.type) {
        case FieldType::Text:
            if (!v.is_string()) return bad("string");
            return Key{v.get<std::string>()};
        case FieldType::U64:
            if (v.is_number_unsigned()) return Key{v.get<std::uint64_t>()};
            if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return Key{v.get<std::uint64_t>()};
            return bad("u64");
        case FieldType::I64:
        case FieldType::Date:
            if (v.is_number_integer() && !v.is_number_unsigned()) return Key{v.get<std::int64_t>()};
            if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
                return Key{v.get<std::int64_t>()};
            return bad(f.type == FieldType::Date ? "i64 timestamp" : "i64");
        case FieldType::F64:
            if (!v.is_number()) return bad("f64");
            return Key{v.get<double>()};
        case FieldType::Bool:
            if (!v.is_boolean()) return bad("bool");
            return Key{v.get<bool>()};
        case FieldType::Json:
            break;
    }
    return fts::invalid_argument("unsupported field type for filtering");
}

// A JSON-path value: booleans, integers (signed first), other numbers and texts.
LibResult<Key> path_key_of(const json& v) {
    if (v.is_boolean()) return Key{v.get<bool>()};
    if (v.is_number_integer() && !v.is_number_unsigned()) return Key{v.get<std::int64_t>()};
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) ? Key{v.get<std::int64_t>()}
                                                                               : Key{v.get<std::uint64_t>()};
    if (v.is_number()) return Key{v.get<double>()};
    if (v.is_string()) return Key{v.get<std::string>()};
    return fts::invalid_argument("unsupported value type for JSON path filter: " + v.dump());
}

std::string term_bytes(const Key& k, FieldType t) {
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>)
                return x;
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return q::be64(x);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return q::be64(fts::i64_to_sortable(x));
            else if constexpr (std::is_same_v<T, double>)
                return q::be64(fts::f64_to_sortable(x));
            else
                return q::be64(x ? 1 : 0);
            (void)t;
        },
        k);
}

// Order of a document value against a key: <0, 0, >0, or none when it has no comparable value.
std::optional<int> compare(const fts::JsonValue& v, const Key& k) {
    auto num = [](const fts::JsonValue& x) -> std::optional<long double> {
        if (auto* u = std::get_if<std::uint64_t>(&x.v)) return static_cast<long double>(*u);
        if (auto* i = std::get_if<std::int64_t>(&x.v)) return static_cast<long double>(*i);
        if (auto* d = std::get_if<double>(&x.v)) return static_cast<long double>(*d);
        return std::nullopt;
    };
    auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    if (auto* s = std::get_if<std::string>(&k)) {
        auto* t = std::get_if<std::string>(&v.v);
        if (!t) return std::nullopt;
        return sign(*t, *s);
    }
    if (auto* b = std::get_if<bool>(&k)) {
        auto* t = std::get_if<bool>(&v.v);
        if (!t) return std::nullopt;
        return sign(*t, *b);
    }
    // Integers compare exactly with integers; anything with a double compares as long double.
    if (auto* u = std::get_if<std::uint64_t>(&k)) {
        if (auto* x = std::get_if<std::uint64_t>(&v.v)) return sign(*x, *u);
        if (auto* x = std::get_if<std::int64_t>(&v.v)) return *x < 0 ? -1 : sign(static_cast<std::uint64_t>(*x), *u);
    }
    if (auto* i = std::get_if<std::int64_t>(&k)) {
        if (auto* x = std::get_if<std::int64_t>(&v.v)) return sign(*x, *i);
        if (auto* x = std::get_if<std::uint64_t>(&v.v)) return *i < 0 ? 1 : sign(*x, static_cast<std::uint64_t>(*i));
    }
    auto a = num(v);
    if (!a) return std::nullopt;
    long double b = std::visit(
        [](const auto& x) -> long double {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_arithmetic_v<T>)
                return static_cast<long double>(x);
            else
                return 0;
        },
        k);
    if (*a != *a || b != b) return std::nullopt;  // NaN compares with nothing
    return sign(*a, b);
}

bool exact_terms(const fts::FieldEntry& f) {
    if (!f.is_indexed()) return false;
    switch (f.type) {
        case FieldType::Text:
            return f.text_indexing->tokenizer == "raw";
        case FieldType::Date:
        case FieldType::Json:
            return false;  // date terms keep seconds only
        default:
            return true;
    }
}

bool exact_fast_number(const fts::FieldEntry& f) {
    return f.fast && f.type != FieldType::Text && f.type != FieldType::Json && reader::read_from_fast(f);
}

class Planner {
   public:
    explicit Planner(std::shared_ptr<const reader::Searcher> searcher)
        : searcher_(std::move(searcher)), schema_(searcher_->schema()) {}

    LibResult<Compiled> entry(const FilterEntry& e) {
        auto idx = schema_.find(e.field);
        if (!idx) return fts::invalid_argument("unknown field '" + e.field + "'");
        const auto& f = schema_.fields[*idx];
        if (f.type == FieldType::Json) return json_entry(e, *idx);
        auto value = [&]() -> LibResult<Key> {
            if (!e.value)
                return fts::invalid_argument(std::string(display_name(e.type)) + " filter on '" + e.field +
                                             "' missing 'value'");
            return key_of(f, *e.value);
        };
        auto text_value = [&](const char* kind) -> LibResult<std::string> {
            if (!e.value || !e.value->is_string())
                return fts::invalid_argument(std::string(kind) + " value must be a string");
            return e.value->get<std::string>();
        };
        const std::string prefix = reader::field_prefix(*idx);
        switch (e.type) {
            case FilterType::Equal: {
                auto k = value();
                if (!k) return std::unexpected(k.error());
                return equal(*idx, *k);
            }
            case FilterType::NotEqual: {
                auto k = value();
                if (!k) return std::unexpected(k.error());
                auto eq = equal(*idx, *k);
                if (!eq) return eq;
                return negate(std::move(*eq));
            }
            case FilterType::GreaterThan:
            case FilterType::GreaterThanOrEqual:
            case FilterType::LessThan:
            case FilterType::LessThanOrEqual: {
                Bounds b;
                if (auto r = b.add(e); !r) return std::unexpected(r.error());
                return range(*idx, b);
            }
            case FilterType::In: {
                if (!e.values) return fts::invalid_argument("IN filter on '" + e.field + "' missing 'values'");
                std::vector<Compiled> parts;
                for (const auto& v : *e.values) {
                    auto k = key_of(f, v);
                    if (!k) return std::unexpected(k.error());
                    auto c = equal(*idx, *k);
                    if (!c) return c;
                    parts.push_back(std::move(*c));
                }
                return any_of(std::move(parts));
            }
            case FilterType::IsNull:
                return negate(exact(q::make(q::ExistsQuery{*idx})));
            case FilterType::IsNotNull:
                return exact(q::make(q::ExistsQuery{*idx}));
            case FilterType::LikeTerm: {
                auto s = text_value("like_term");
                if (!s) return std::unexpected(s.error());
                return exact(q::make(q::TermQuery{prefix + *s}));
            }
            case FilterType::LikeAllTerms: {
                auto s = text_value("like_all_terms");
                if (!s) return std::unexpected(s.error());
                q::BooleanQuery b;
                std::size_t at = 0;
                while (at < s->size()) {
                    auto start = s->find_first_not_of(" \t\n\r\f\v", at);
                    if (start == std::string::npos) break;
                    auto end = s->find_first_of(" \t\n\r\f\v", start);
                    if (end == std::string::npos) end = s->size();
                    b.clauses.emplace_back(q::Occur::Must,
                                           q::make(q::TermQuery{prefix + s->substr(start, end - start)}));
                    at = end;
                }
                if (b.clauses.empty()) return exact(q::make(q::AllQuery{}));
                return exact(q::make(std::move(b)));
            }
            case FilterType::LikePrefix: {
                auto s = text_value("like_prefix");
                if (!s) return std::unexpected(s.error());
                return exact(q::make(q::PrefixQuery{*idx, *s}));
            }
            case FilterType::Or:
                return disjunction(e);
        }
        return fts::invalid_argument("unknown filter type");
    }

    // Comparisons on one field outside JSON paths merge into one range; a later bound on the
    // same side replaces an earlier one.
    struct Bounds {
        std::optional<std::pair<FilterType, json>> lower, upper;
        LibResult<void> add(const FilterEntry& e) {
            if (!e.value) return fts::invalid_argument("range filter on '" + e.field + "' missing 'value'");
            if (e.type == FilterType::GreaterThan || e.type == FilterType::GreaterThanOrEqual)
                lower.emplace(e.type, *e.value);
            else
                upper.emplace(e.type, *e.value);
            return {};
        }
    };

    LibResult<Compiled> range(std::uint32_t field, const Bounds& b) {
        const auto& f = schema_.fields[field];
        std::optional<Key> lo, hi;
        if (b.lower) {
            auto k = key_of(f, b.lower->second);
            if (!k) return std::unexpected(k.error());
            lo = *k;
        }
        if (b.upper) {
            auto k = key_of(f, b.upper->second);
            if (!k) return std::unexpected(k.error());
            hi = *k;
        }
        const bool lo_inc = b.lower && b.lower->first == FilterType::GreaterThanOrEqual;
        const bool hi_inc = b.upper && b.upper->first == FilterType::LessThanOrEqual;
        // Doubles order by their sortable bits except NaN and the two zeros: those go to the test.
        const bool float_field = f.type == FieldType::F64;
        if ((exact_fast_number(f) || exact_terms(f)) && !float_field) {
            q::RangeQuery r{field, {}, {}};
            if (lo) r.lower = q::RangeQuery::Bound{term_bytes(*lo, f.type), lo_inc};
            if (hi) r.upper = q::RangeQuery::Bound{term_bytes(*hi, f.type), hi_inc};
            return exact(q::make(std::move(r)));
        }
        auto values = value_reader(field);
        Pred test = [values, lo, hi, lo_inc, hi_inc](const fts::SegmentReader& seg,
                                                     std::uint32_t doc) -> LibResult<bool> {
            auto v = values(seg, doc);
            if (!v) return std::unexpected(v.error());
            if (lo) {
                auto c = compare(*v, *lo);
                if (!c || (lo_inc ? *c < 0 : *c <= 0)) return false;
            }
            if (hi) {
                auto c = compare(*v, *hi);
                if (!c || (hi_inc ? *c > 0 : *c >= 0)) return false;
            }
            return lo || hi || !std::holds_alternative<std::monostate>(v->v);
        };
        return Compiled{nullptr, false, std::move(test)};
    }

    LibResult<Compiled> equal(std::uint32_t field, const Key& k) {
        const auto& f = schema_.fields[field];
        const bool float_field = f.type == FieldType::F64;
        if (exact_fast_number(f) && !float_field) {
            auto bytes = term_bytes(k, f.type);
            return exact(
                q::make(q::RangeQuery{field, q::RangeQuery::Bound{bytes, true}, q::RangeQuery::Bound{bytes, true}}));
        }
        if (exact_terms(f) && !float_field)
            return exact(q::make(q::TermQuery{reader::field_prefix(field) + term_bytes(k, f.type)}));
        q::QueryPtr narrowing;
        // Tokenized text: a document equal to the value holds every token of it.
        if (f.type == FieldType::Text && f.is_indexed())
            if (auto n = q::value_query(schema_, field, std::get<std::string>(k))) narrowing = *n;
        auto values = value_reader(field);
        Pred test = [values, k](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
            auto v = values(seg, doc);
            if (!v) return std::unexpected(v.error());
            auto c = compare(*v, k);
            return c && *c == 0;
        };
        return Compiled{std::move(narrowing), false, std::move(test)};
    }

    LibResult<Compiled> json_entry(const FilterEntry& e, std::uint32_t field) {
        if (!e.json_path) {
            switch (e.type) {
                case FilterType::IsNull:
                    return negate(exact(q::make(q::ExistsQuery{field})));
                case FilterType::IsNotNull:
                    return exact(q::make(q::ExistsQuery{field}));
                case FilterType::Or:
                    return disjunction(e);
                default:
                    return fts::invalid_argument("unsupported field type for filtering");
            }
        }
        std::vector<std::string> path;
        for (const auto& seg : *e.json_path) {
            std::string part;
            for (std::size_t i = 0; i < seg.size(); ++i) {
                if (seg[i] == '\\' && i + 1 < seg.size() && seg[i + 1] == '.') {
                    part += '.';
                    ++i;
                } else if (seg[i] == '.') {
                    path.push_back(std::move(part));
                    part.clear();
                } else {
                    part += seg[i];
                }
            }
            path.push_back(std::move(part));
        }
        auto values = value_reader(field);
        auto at_path = [values, path](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<fts::JsonValue> {
            auto v = values(seg, doc);
            if (!v) return std::unexpected(v.error());
            const fts::JsonValue* cur = &*v;
            for (const auto& p : path) {
                auto* o = std::get_if<fts::JsonObject>(&cur->v);
                if (!o) return fts::JsonValue{};
                auto it = std::find_if(o->begin(), o->end(), [&](const auto& kv) { return kv.first == p; });
                if (it == o->end()) return fts::JsonValue{};
                cur = &it->second;
            }
            return *cur;
        };
        auto keyed = [&](auto cmp) -> LibResult<Compiled> {
            if (!e.value)
                return fts::invalid_argument(std::string(display_name(e.type)) + " filter on '" + e.field +
                                             "' missing 'value'");
            auto k = path_key_of(*e.value);
            if (!k) return std::unexpected(k.error());
            Pred test = [at_path, k = *k, cmp](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
                auto v = at_path(seg, doc);
                if (!v) return std::unexpected(v.error());
                auto c = compare(*v, k);
                return c && cmp(*c);
            };
            return Compiled{nullptr, false, std::move(test)};
        };
        switch (e.type) {
            case FilterType::Equal:
                return keyed([](int c) { return c == 0; });
            case FilterType::NotEqual:
                return keyed([](int c) { return c != 0; });
            case FilterType::GreaterThan:
                return keyed([](int c) { return c > 0; });
            case FilterType::GreaterThanOrEqual:
                return keyed([](int c) { return c >= 0; });
            case FilterType::LessThan:
                return keyed([](int c) { return c < 0; });
            case FilterType::LessThanOrEqual:
                return keyed([](int c) { return c <= 0; });
            case FilterType::IsNull:
            case FilterType::IsNotNull: {
                const bool want = e.type == FilterType::IsNotNull;
                Pred test = [at_path, want](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
                    auto v = at_path(seg, doc);
                    if (!v) return std::unexpected(v.error());
                    return std::holds_alternative<std::monostate>(v->v) != want;
                };
                return Compiled{nullptr, false, std::move(test)};
            }
            case FilterType::In: {
                if (!e.values) return fts::invalid_argument("IN filter on '" + e.field + "' missing 'values'");
                std::vector<Key> keys;
                for (const auto& v : *e.values) {
                    auto k = path_key_of(v);
                    if (!k) return std::unexpected(k.error());
                    keys.push_back(*k);
                }
                Pred test = [at_path, keys](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
                    auto v = at_path(seg, doc);
                    if (!v) return std::unexpected(v.error());
                    for (const auto& k : keys)
                        if (auto c = compare(*v, k); c && *c == 0) return true;
                    return false;
                };
                return Compiled{nullptr, false, std::move(test)};
            }
            case FilterType::Or:
                return disjunction(e);
            default:
                return fts::invalid_argument("unsupported filter type for JSON path filter: " +
                                             std::string(display_name(e.type)));
        }
    }

    LibResult<Compiled> disjunction(const FilterEntry& e) {
        if (!e.filters) return fts::invalid_argument("OR filter missing 'filters' array");
        std::vector<Compiled> parts;
        for (const auto& c : *e.filters) {
            auto r = entry(c);
            if (!r) return r;
            parts.push_back(std::move(*r));
        }
        return any_of(std::move(parts));
    }

    Compiled any_of(std::vector<Compiled> parts) {
        if (parts.empty()) return exact(q::make(q::EmptyQuery{}));
        if (parts.size() == 1) return std::move(parts[0]);
        bool all_exact = true, all_narrow = true;
        q::BooleanQuery b;
        for (const auto& p : parts) {
            all_exact &= p.exact;
            all_narrow &= p.query != nullptr;
            if (p.query) b.clauses.emplace_back(q::Occur::Should, p.query);
        }
        auto query = all_narrow ? q::make(std::move(b)) : nullptr;
        if (all_exact) return exact(query);
        std::vector<Pred> tests;
        for (auto& p : parts) tests.push_back(std::move(p.test));
        Pred test = [tests](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
            for (const auto& t : tests) {
                auto r = t(seg, doc);
                if (!r || *r) return r;
            }
            return false;
        };
        return Compiled{std::move(query), false, std::move(test)};
    }

    Compiled negate(Compiled c) {
        if (c.exact) {
            q::BooleanQuery b;
            b.clauses.emplace_back(q::Occur::Must, q::make(q::AllQuery{}));
            b.clauses.emplace_back(q::Occur::MustNot, c.query);
            return exact(q::make(std::move(b)));
        }
        Pred inner = std::move(c.test);
        Pred test = [inner](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
            auto r = inner(seg, doc);
            if (!r) return r;
            return !*r;
        };
        return Compiled{nullptr, false, std::move(test)};
    }

    // An exact query, and as a test the membership in its matches (worked out once a segment, a
    // bit per document).
    Compiled exact(q::QueryPtr query) {
        struct Matches {
            const fts::SegmentReader* seg = nullptr;
            std::vector<std::uint64_t> bits;
        };
        auto memo = std::make_shared<Matches>();
        auto searcher = searcher_;
        Pred test = [query, memo, searcher](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
            if (memo->seg != &seg) {
                memo->seg = nullptr;
                memo->bits.assign((std::size_t{seg.num_docs()} + 63) / 64, 0);
                auto matches = q::SegmentMatches::open(*query, *searcher, seg, false);
                if (!matches) return std::unexpected(matches.error());
                q::Hits part;
                for (;;) {
                    auto more = (*matches)->next(part, stream::kBatchRows);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                    for (auto d : part.docs) memo->bits[d / 64] |= std::uint64_t{1} << (d % 64);
                }
                memo->seg = &seg;
            }
            return doc / 64 < memo->bits.size() && (memo->bits[doc / 64] >> (doc % 64) & 1);
        };
        return Compiled{std::move(query), true, std::move(test)};
    }

    std::function<LibResult<fts::JsonValue>(const fts::SegmentReader&, std::uint32_t)> value_reader(
        std::uint32_t field) {
        auto reader = std::make_shared<reader::DocValueReader>(schema_, std::vector<std::uint32_t>{field});
        auto row = std::make_shared<std::vector<fts::JsonValue>>();
        return [reader, row](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<fts::JsonValue> {
            if (auto r = reader->read(seg, doc, *row); !r) return std::unexpected(r.error());
            return std::move((*row)[0]);
        };
    }

   private:
    std::shared_ptr<const reader::Searcher> searcher_;
    const fts::Schema& schema_;
};

}  // namespace

LibResult<FilterPlan> build_plan(std::shared_ptr<const reader::Searcher> searcher, const FilterDescriptor& d) {
    const fts::Schema& schema = searcher->schema();
    Planner p(searcher);
    std::map<std::string, Planner::Bounds> ranges;
    std::vector<std::string> range_order;
    std::vector<Compiled> parts;
    std::vector<const FilterEntry*> rest;
    for (const auto& e : d.filters) {
        const bool comparison = e.type == FilterType::GreaterThan || e.type == FilterType::GreaterThanOrEqual ||
                                e.type == FilterType::LessThan || e.type == FilterType::LessThanOrEqual;
        if (comparison && !e.json_path) {
            if (!ranges.contains(e.field)) range_order.push_back(e.field);
            if (auto r = ranges[e.field].add(e); !r) return std::unexpected(r.error());
        } else {
            rest.push_back(&e);
        }
    }
    for (const auto& name : range_order) {
        auto idx = schema.find(name);
        if (!idx) return fts::invalid_argument("unknown field '" + name + "'");
        if (schema.fields[*idx].type == FieldType::Json)
            return fts::invalid_argument("unsupported field type for filtering");
        auto r = p.range(*idx, ranges[name]);
        if (!r) return std::unexpected(r.error());
        parts.push_back(std::move(*r));
    }
    for (const auto* e : rest) {
        auto r = p.entry(*e);
        if (!r) return std::unexpected(r.error());
        parts.push_back(std::move(*r));
    }
    q::BooleanQuery all;
    std::vector<Pred> tests;
    for (auto& c : parts) {
        if (c.query) all.clauses.emplace_back(q::Occur::Must, c.query);
        if (!c.exact) tests.push_back(std::move(c.test));
    }
    FilterPlan plan;
    if (all.clauses.empty())
        plan.query = q::make(q::AllQuery{});
    else if (all.clauses.size() == 1)
        plan.query = all.clauses[0].second;
    else
        plan.query = q::make(std::move(all));
    if (!tests.empty()) {
        plan.residual = [tests](const fts::SegmentReader& seg, std::uint32_t doc) -> LibResult<bool> {
            for (const auto& t : tests) {
                auto r = t(seg, doc);
                if (!r || !*r) return r;
            }
            return true;
        };
    }
    return plan;
}

LibResult<FilterPlan> build_plan_from_json(std::shared_ptr<const reader::Searcher> searcher, std::string_view text) {
    auto d = FilterDescriptor::from_json(text);
    if (!d) return std::unexpected(d.error());
    return build_plan(std::move(searcher), *d);
}

}  // namespace tantivy_client::filter
