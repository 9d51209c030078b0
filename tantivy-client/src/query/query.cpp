#include "tantivy-client/src/query/query.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "tantivy-client/fts/fieldnorm.hpp"
#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::query {

using fts::LibResult;
using fts::SegmentReader;

std::string be64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
    return s;
}

namespace {

std::uint64_t from_be64(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
    return v;
}

struct Ctx {
    const reader::Searcher& searcher;
    const SegmentReader& seg;
    bool scoring;
};

Hits all_docs(std::uint32_t n, bool scoring, float score) {
    Hits h;
    h.docs.resize(n);
    for (std::uint32_t d = 0; d < n; ++d) h.docs[d] = d;
    if (scoring) h.scores.assign(n, score);
    return h;
}

Hits const_hits(std::vector<std::uint32_t> docs, bool scoring, float score) {
    Hits h{std::move(docs), {}};
    if (scoring) h.scores.assign(h.docs.size(), score);
    return h;
}

double norm_factor(const Ctx& c, std::uint32_t field, std::uint32_t doc, double avg) {
    auto code = c.seg.fieldnorm(field, doc);
    double len = code ? static_cast<double>(fts::fieldnorm_tokens(*code)) : avg;
    return kBm25K1 * (1.0 - kBm25B + kBm25B * len / avg);
}

LibResult<Hits> term_hits(const Ctx& c, const std::string& term, float boost) {
    Hits h;
    auto info = c.seg.term_info(term);
    if (!info) return h;
    info->has_positions = false;  // scoring needs frequencies only
    info->has_freqs &= c.scoring;
    auto p = c.seg.postings(*info);
    if (!p) return std::unexpected(p.error());
    h.docs = std::move(p->docs);
    if (!c.scoring) return h;
    auto field = fts::get_field(term);
    double idf = bm25_idf(c.searcher.num_docs(), c.searcher.doc_freq(term));
    double avg = c.searcher.average_field_tokens(field);
    // A norm byte has 256 values: their length factors are worked out once per term.
    std::array<double, 256> by_code;
    for (unsigned code = 0; code < 256; ++code)
        by_code[code] =
            kBm25K1 *
            (1.0 - kBm25B + kBm25B * static_cast<double>(fts::fieldnorm_tokens(static_cast<std::uint8_t>(code))) / avg);
    const double no_norm = kBm25K1;  // a document without a norm counts as of average length
    h.scores.resize(h.docs.size());
    for (std::size_t i = 0; i < h.docs.size(); ++i) {
        double tf = p->freqs.empty() ? 1.0 : p->freqs[i];
        auto code = c.seg.fieldnorm(field, h.docs[i]);
        h.scores[i] = static_cast<float>(boost * idf * tf * (kBm25K1 + 1) / (tf + (code ? by_code[*code] : no_norm)));
    }
    return h;
}

LibResult<Hits> phrase_hits(const Ctx& c, const PhraseQuery& q, float boost) {
    if (q.terms.empty()) return Hits{};
    if (q.terms.size() == 1) return term_hits(c, q.terms[0], boost);
    std::vector<fts::Postings> lists;
    for (const auto& t : q.terms) {
        auto info = c.seg.term_info(t);
        if (!info) return Hits{};
        if (!info->has_positions) return fts::invalid_argument("phrase query on a field indexed without positions");
        auto p = c.seg.postings(*info);
        if (!p) return std::unexpected(p.error());
        lists.push_back(std::move(*p));
    }
    Hits h;
    std::vector<std::size_t> at(lists.size(), 0);
    auto field = fts::get_field(q.terms[0]);
    double idf = 0;
    for (const auto& t : q.terms) idf += bm25_idf(c.searcher.num_docs(), c.searcher.doc_freq(t));
    double avg = c.searcher.average_field_tokens(field);
    for (std::size_t i0 = 0; i0 < lists[0].docs.size(); ++i0) {
        auto doc = lists[0].docs[i0];
        bool all = true;
        for (std::size_t k = 1; k < lists.size() && all; ++k) {
            auto& d = lists[k].docs;
            at[k] = static_cast<std::size_t>(
                std::lower_bound(d.begin() + static_cast<std::ptrdiff_t>(at[k]), d.end(), doc) - d.begin());
            all = at[k] < d.size() && d[at[k]] == doc;
        }
        if (!all) continue;
        std::uint32_t freq = 0;
        for (auto start : lists[0].positions[i0]) {
            bool ok = true;
            for (std::size_t k = 1; k < lists.size() && ok; ++k) {
                const auto& ps = lists[k].positions[at[k]];
                ok = std::binary_search(ps.begin(), ps.end(), start + static_cast<std::uint32_t>(k));
            }
            freq += ok;
        }
        if (!freq) continue;
        h.docs.push_back(doc);
        if (c.scoring)
            h.scores.push_back(
                static_cast<float>(boost * idf * freq * (kBm25K1 + 1) / (freq + norm_factor(c, field, doc, avg))));
    }
    return h;
}

// Documents of the terms of `field` that `keep` accepts, in document order.
template <class Keep>
LibResult<std::vector<std::uint32_t>> docs_of_terms(const Ctx& c, std::uint32_t field, Keep keep) {
    auto terms = c.seg.terms();
    if (!terms) return std::unexpected(terms.error());
    auto prefix = reader::field_prefix(field);
    std::vector<std::uint32_t> out;
    auto first = std::lower_bound(terms->begin(), terms->end(), prefix,
                                  [](const auto& e, const std::string& p) { return e.first < p; });
    for (auto it = first; it != terms->end() && it->first.starts_with(prefix); ++it) {
        if (!keep(std::string_view(it->first).substr(4))) continue;
        auto info = it->second;
        info.has_positions = info.has_freqs = false;
        auto p = c.seg.postings(info);
        if (!p) return std::unexpected(p.error());
        out.insert(out.end(), p->docs.begin(), p->docs.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool in_range(const RangeQuery& q, std::string_view v) {
    if (q.lower && (q.lower->inclusive ? v < q.lower->value : v <= q.lower->value)) return false;
    if (q.upper && (q.upper->inclusive ? v > q.upper->value : v >= q.upper->value)) return false;
    return true;
}

bool fast_number_field(const fts::FieldEntry& f) {
    return f.fast && f.type != fts::FieldType::Text && f.type != fts::FieldType::Json;
}

LibResult<Hits> range_hits(const Ctx& c, const RangeQuery& q, float boost) {
    const auto& f = c.searcher.schema().fields.at(q.field);
    // Dates are indexed to the second, so only the fast column (kept exactly) answers them.
    if (fast_number_field(f)) {
        // Sortable numbers compare as their big-endian bytes do.
        std::uint64_t lo = q.lower ? from_be64(q.lower->value) : 0,
                      hi = q.upper ? from_be64(q.upper->value) : UINT64_MAX;
        if (q.lower && !q.lower->inclusive) {
            if (lo == UINT64_MAX) return Hits{};
            ++lo;
        }
        if (q.upper && !q.upper->inclusive) {
            if (hi == 0) return Hits{};
            --hi;
        }
        if (lo > hi) return Hits{};
        auto docs = c.seg.fast_docs_between(q.field, lo, hi);
        return const_hits(std::move(docs), c.scoring, boost);
    }
    auto docs = docs_of_terms(c, q.field, [&](std::string_view v) { return in_range(q, v); });
    if (!docs) return std::unexpected(docs.error());
    return const_hits(std::move(*docs), c.scoring, boost);
}

LibResult<Hits> exists_hits(const Ctx& c, const ExistsQuery& q, float boost) {
    const auto& f = c.searcher.schema().fields.at(q.field);
    std::vector<std::uint32_t> docs;
    if (f.fast && f.type != fts::FieldType::Json) {
        for (std::uint32_t d = 0; d < c.seg.num_docs(); ++d)
            if (c.seg.fast_number(q.field, d)) docs.push_back(d);
    } else {
        // Not fast: the stored record tells; a null JSON value counts as absent.
        for (std::uint32_t d = 0; d < c.seg.num_docs(); ++d) {
            auto rec = c.seg.store().get(d);
            if (!rec) return std::unexpected(rec.error());
            for (const auto& v : *rec)
                if (v.field == q.field && !std::holds_alternative<std::monostate>(v.value.v)) {
                    docs.push_back(d);
                    break;
                }
        }
    }
    return const_hits(std::move(docs), c.scoring, boost);
}

void merge_union(Hits& into, const Hits& add, bool scoring) {
    Hits out;
    out.docs.reserve(into.docs.size() + add.docs.size());
    if (scoring) out.scores.reserve(into.docs.size() + add.docs.size());
    std::size_t i = 0, j = 0;
    while (i < into.docs.size() || j < add.docs.size()) {
        bool take_a = j >= add.docs.size() || (i < into.docs.size() && into.docs[i] <= add.docs[j]);
        bool take_b = i >= into.docs.size() || (j < add.docs.size() && add.docs[j] <= into.docs[i]);
        out.docs.push_back(take_a ? into.docs[i] : add.docs[j]);
        if (scoring) out.scores.push_back((take_a ? into.scores[i] : 0.f) + (take_b ? add.scores[j] : 0.f));
        i += take_a;
        j += take_b;
    }
    into = std::move(out);
}

void intersect(Hits& into, const Hits& with, bool scoring) {
    Hits out;
    std::size_t j = 0;
    for (std::size_t i = 0; i < into.docs.size(); ++i) {
        while (j < with.docs.size() && with.docs[j] < into.docs[i]) ++j;
        if (j < with.docs.size() && with.docs[j] == into.docs[i]) {
            out.docs.push_back(into.docs[i]);
            if (scoring) out.scores.push_back(into.scores[i] + with.scores[j]);
        }
    }
    into = std::move(out);
}

// Adds the scores of `extra` to the documents of `into` that it also matches.
void add_scores(Hits& into, const Hits& extra) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < into.docs.size(); ++i) {
        while (j < extra.docs.size() && extra.docs[j] < into.docs[i]) ++j;
        if (j < extra.docs.size() && extra.docs[j] == into.docs[i]) into.scores[i] += extra.scores[j];
    }
}

void subtract(Hits& into, const Hits& minus, bool scoring) {
    Hits out;
    std::size_t j = 0;
    for (std::size_t i = 0; i < into.docs.size(); ++i) {
        while (j < minus.docs.size() && minus.docs[j] < into.docs[i]) ++j;
        if (j < minus.docs.size() && minus.docs[j] == into.docs[i]) continue;
        out.docs.push_back(into.docs[i]);
        if (scoring) out.scores.push_back(into.scores[i]);
    }
    into = std::move(out);
}

LibResult<Hits> run(const Query& q, const Ctx& c);

LibResult<Hits> boolean_hits(const Ctx& c, const BooleanQuery& q, float boost) {
    std::optional<Hits> must, should;
    std::vector<Hits> must_not;
    for (const auto& [occur, sub] : q.clauses) {
        auto h = run(*sub, c);
        if (!h) return h;
        switch (occur) {
            case Occur::Must:
                if (!must)
                    must = std::move(*h);
                else
                    intersect(*must, *h, c.scoring);
                break;
            case Occur::Should:
                if (!should)
                    should = std::move(*h);
                else
                    merge_union(*should, *h, c.scoring);
                break;
            case Occur::MustNot:
                must_not.push_back(std::move(*h));
                break;
        }
    }
    Hits out;
    if (must) {
        out = std::move(*must);
        if (should && c.scoring) add_scores(out, *should);
    } else if (should) {
        out = std::move(*should);
    } else if (!must_not.empty()) {
        out = all_docs(c.seg.num_docs(), c.scoring, 0.f);
    }
    for (const auto& m : must_not) subtract(out, m, c.scoring);
    if (c.scoring && boost != 1.0f)
        for (auto& s : out.scores) s *= boost;
    return out;
}

LibResult<Hits> run(const Query& q, const Ctx& c) {
    return std::visit(
        [&](const auto& x) -> LibResult<Hits> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, TermQuery>) {
                return term_hits(c, x.term, q.boost);
            } else if constexpr (std::is_same_v<T, PhraseQuery>) {
                return phrase_hits(c, x, q.boost);
            } else if constexpr (std::is_same_v<T, TermSetQuery>) {
                Hits h;
                for (const auto& t : x.terms) {
                    auto one = term_hits({c.searcher, c.seg, false}, t, 1.0f);
                    if (!one) return one;
                    merge_union(h, *one, false);
                }
                return const_hits(std::move(h.docs), c.scoring, q.boost);
            } else if constexpr (std::is_same_v<T, PrefixQuery>) {
                auto docs = docs_of_terms(c, x.field, [&](std::string_view v) { return v.starts_with(x.prefix); });
                if (!docs) return std::unexpected(docs.error());
                return const_hits(std::move(*docs), c.scoring, q.boost);
            } else if constexpr (std::is_same_v<T, RangeQuery>) {
                return range_hits(c, x, q.boost);
            } else if constexpr (std::is_same_v<T, ExistsQuery>) {
                return exists_hits(c, x, q.boost);
            } else if constexpr (std::is_same_v<T, AllQuery>) {
                return all_docs(c.seg.num_docs(), c.scoring, q.boost);
            } else if constexpr (std::is_same_v<T, EmptyQuery>) {
                return Hits{};
            } else {
                return boolean_hits(c, x, q.boost);
            }
        },
        q.q);
}

std::string value_text(const fts::Schema& schema, std::string_view term) {
    if (term.size() < 4) return {};
    auto field = fts::get_field(term);
    auto v = term.substr(4);
    if (field >= schema.fields.size()) return std::string(v);
    switch (schema.fields[field].type) {
        case fts::FieldType::U64:
        case fts::FieldType::Bool:
            return std::to_string(from_be64(v));
        case fts::FieldType::I64:
        case fts::FieldType::Date:
            return std::to_string(fts::sortable_to_i64(from_be64(v)));
        case fts::FieldType::F64: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%g", fts::sortable_to_f64(from_be64(v)));
            return buf;
        }
        default:
            return std::string(v);
    }
}

std::string field_name(const fts::Schema& s, std::uint32_t f) {
    return f < s.fields.size() ? s.fields[f].name : "#" + std::to_string(f);
}

}  // namespace

double bm25_idf(std::uint64_t num_docs, std::uint64_t doc_freq) {
    double n = static_cast<double>(num_docs), df = static_cast<double>(doc_freq);
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

LibResult<Hits> execute(const Query& q, const reader::Searcher& searcher, const SegmentReader& segment, bool scoring) {
    return run(q, Ctx{searcher, segment, scoring});
}

LibResult<std::vector<ScoredDoc>> top_k(const Query& q, const reader::Searcher& searcher, std::uint64_t limit,
                                        std::optional<std::uint32_t> segment) {
    std::vector<ScoredDoc> best;
    auto worse = [](const ScoredDoc& a, const ScoredDoc& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.segment != b.segment ? a.segment < b.segment : a.doc < b.doc;
    };
    if (limit == 0) return best;
    const auto& segs = searcher.segments();
    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        if (segment && s != *segment) continue;
        auto h = execute(q, searcher, *segs[s], true);
        if (!h) return std::unexpected(h.error());
        for (std::size_t i = 0; i < h->docs.size(); ++i) {
            ScoredDoc d{h->scores[i], s, h->docs[i]};
            if (best.size() < limit) {
                best.push_back(d);
                std::push_heap(best.begin(), best.end(), worse);
            } else if (worse(d, best.front())) {
                std::pop_heap(best.begin(), best.end(), worse);
                best.back() = d;
                std::push_heap(best.begin(), best.end(), worse);
            }
        }
    }
    std::sort_heap(best.begin(), best.end(), worse);
    return best;
}

LibResult<std::uint64_t> count(const Query& q, const reader::Searcher& searcher) {
    std::uint64_t n = 0;
    for (const auto& seg : searcher.segments()) {
        auto h = execute(q, searcher, *seg, false);
        if (!h) return std::unexpected(h.error());
        n += h->docs.size();
    }
    return n;
}

std::string describe(const Query& q, const fts::Schema& schema) {
    std::string out = std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, TermQuery>) {
                return field_name(schema, fts::get_field(x.term)) + ":" + value_text(schema, x.term);
            } else if constexpr (std::is_same_v<T, PhraseQuery>) {
                std::string s = x.terms.empty() ? "" : field_name(schema, fts::get_field(x.terms[0])) + ":\"";
                for (std::size_t i = 0; i < x.terms.size(); ++i) s += (i ? " " : "") + value_text(schema, x.terms[i]);
                return s + "\"";
            } else if constexpr (std::is_same_v<T, TermSetQuery>) {
                std::string s = field_name(schema, x.field) + ":IN[";
                for (std::size_t i = 0; i < x.terms.size(); ++i) s += (i ? " " : "") + value_text(schema, x.terms[i]);
                return s + "]";
            } else if constexpr (std::is_same_v<T, PrefixQuery>) {
                return field_name(schema, x.field) + ":" + x.prefix + "*";
            } else if constexpr (std::is_same_v<T, RangeQuery>) {
                auto p = reader::field_prefix(x.field);
                return field_name(schema, x.field) + ":" + (x.lower && x.lower->inclusive ? "[" : "{") +
                       (x.lower ? value_text(schema, p + x.lower->value) : "*") + " TO " +
                       (x.upper ? value_text(schema, p + x.upper->value) : "*") +
                       (x.upper && x.upper->inclusive ? "]" : "}");
            } else if constexpr (std::is_same_v<T, ExistsQuery>) {
                return "EXISTS(" + field_name(schema, x.field) + ")";
            } else if constexpr (std::is_same_v<T, AllQuery>) {
                return "*";
            } else if constexpr (std::is_same_v<T, EmptyQuery>) {
                return "NONE";
            } else {
                std::string s = "(";
                for (std::size_t i = 0; i < x.clauses.size(); ++i) {
                    const auto& [o, sub] = x.clauses[i];
                    s += (i ? " " : "") +
                         std::string(o == Occur::Must      ? "+"
                                     : o == Occur::MustNot ? "-"
                                                           : "") +
                         describe(*sub, schema);
                }
                return s + ")";
            }
        },
        q.q);
    if (q.boost != 1.0f) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "^%g", static_cast<double>(q.boost));
        out += buf;
    }
    return out;
}

}  // namespace tantivy_client::query
