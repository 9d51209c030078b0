#include "tantivy-client/src/query/query.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <unordered_map>

#include "tantivy-client/fts/fieldnorm.hpp"
#include "tantivy-client/fts/varint.hpp"
#include "tantivy-client/src/ram_cache.hpp"
#include "tantivy-client/src/work_pool.hpp"

namespace tantivy_client::query {

using fts::LibResult;
using fts::SegmentReader;

std::string be64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
    return s;
}

std::uint64_t query_memory_limit() {
    const char* v = std::getenv("TANTIVY_QUERY_MEMORY_BYTES");
    if (!v) return kDefaultQueryMemoryBytes;
    return ram_cache::parse_byte_size(v).value_or(kDefaultQueryMemoryBytes);
}

namespace {

constexpr std::uint64_t kDecodedPostingBytes = 8;  // a document and its frequency
constexpr std::uint64_t kHitBytes = 8;             // a document and its score

LibResult<void> within_memory_limit(std::uint64_t bytes) {
    const auto limit = query_memory_limit();
    if (bytes <= limit) return {};
    auto size = [](std::uint64_t b) {
        return b >= (1u << 20) ? std::to_string((b + (1u << 20) - 1) >> 20) + " MiB"
                               : std::to_string((b + 1023) >> 10) + " KiB";
    };
    return fts::invalid_argument("the query needs about " + size(bytes) + " of memory, more than its limit of " +
                                 size(limit) + " (TANTIVY_QUERY_MEMORY_BYTES)");
}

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

// BM25 of one term in one segment. A norm byte has 256 values, so their length factors are
// worked out once per term; for a long postings list the scores of the common small frequencies
// are too. Every way gives the same float as the formula.
class TermScorer {
   public:
    TermScorer(const SegmentReader& seg, std::uint32_t field, double weight, double avg, std::size_t postings)
        : weight_(weight), norms_(seg.fieldnorms(field)), num_docs_(seg.num_docs()) {
        for (unsigned code = 0; code < 256; ++code)
            by_code_[code] =
                kBm25K1 * (1.0 - kBm25B +
                           kBm25B * static_cast<double>(fts::fieldnorm_tokens(static_cast<std::uint8_t>(code))) / avg);
        by_code_[256] = kBm25K1;  // a document without a norm counts as of average length
        if (postings < kTableFrom) return;
        table_.resize(kTableFreqs * 257);
        for (std::uint32_t tf = 0; tf < kTableFreqs; ++tf)
            for (unsigned k = 0; k < 257; ++k) table_[tf * 257 + k] = formula(tf, by_code_[k]);
    }
    float operator()(std::uint32_t tf, std::uint32_t doc) const {
        const unsigned k = norms_ && doc < num_docs_ ? norms_[doc] : 256;
        if (tf < kTableFreqs && !table_.empty()) return table_[tf * 257 + k];
        return formula(tf, by_code_[k]);
    }
    // No score of the term's documents exceeds this: the score grows with the frequency and
    // falls with the length, so its highest frequency in the shortest document bounds it.
    float upper(std::uint32_t max_tf, std::optional<std::uint8_t> min_norm) const {
        return formula(max_tf, norms_ && min_norm ? by_code_[*min_norm] : by_code_[256]);
    }

   private:
    static constexpr std::uint32_t kTableFreqs = 8;
    static constexpr std::size_t kTableFrom = 4096;
    float formula(double tf, double norm) const {
        return static_cast<float>(weight_ * tf * (kBm25K1 + 1) / (tf + norm));
    }
    double weight_;  // boost times idf
    const std::uint8_t* norms_;
    std::uint32_t num_docs_;
    std::array<double, 257> by_code_;
    std::vector<float> table_;
};

double term_weight(const reader::Searcher& searcher, const std::string& term, float boost) {
    return boost * bm25_idf(searcher.num_docs(), searcher.doc_freq(term));
}

// The term's documents and, when `freqs` is given and the field keeps them, their frequencies.
LibResult<bool> term_postings(const SegmentReader& seg, std::optional<fts::TermInfo> info,
                              std::vector<std::uint32_t>& docs, std::vector<std::uint32_t>* freqs) {
    if (!info) return false;
    info->has_positions = false;
    info->has_freqs &= freqs != nullptr;
    thread_local std::vector<std::uint32_t> unused;
    if (auto r = seg.read_docs_and_freqs(*info, docs, freqs ? *freqs : unused); !r) return std::unexpected(r.error());
    return true;
}

LibResult<Hits> term_hits(const Ctx& c, const std::string& term, float boost) {
    Hits h;
    thread_local std::vector<std::uint32_t> freqs;
    auto info = c.seg.find_term(term);
    if (!info) return std::unexpected(info.error());
    auto found = term_postings(c.seg, *info, h.docs, c.scoring ? &freqs : nullptr);
    if (!found) return std::unexpected(found.error());
    if (!*found || !c.scoring) return h;
    auto field = fts::get_field(term);
    TermScorer score(c.seg, field, term_weight(c.searcher, term, boost), c.searcher.average_field_tokens(field),
                     h.docs.size());
    h.scores.resize(h.docs.size());
    for (std::size_t i = 0; i < h.docs.size(); ++i) h.scores[i] = score(freqs.empty() ? 1 : freqs[i], h.docs[i]);
    return h;
}

// Documents holding every term are found from the rarest term's list first; positions are read
// only for those documents. A word the phrase repeats is decoded and its positions read once,
// and a document holding it fewer times than the phrase does is passed over unread.
LibResult<Hits> phrase_hits(const Ctx& c, const PhraseQuery& q, float boost) {
    if (q.terms.empty()) return Hits{};
    if (q.terms.size() == 1) return term_hits(c, q.terms[0], boost);
    const std::size_t n = q.terms.size();
    std::vector<std::size_t> slot(n);  // each word's distinct term
    std::vector<const std::string*> distinct;
    {
        std::unordered_map<std::string_view, std::size_t> seen;
        for (std::size_t k = 0; k < n; ++k) {
            auto [it, fresh] = seen.emplace(q.terms[k], distinct.size());
            if (fresh) distinct.push_back(&q.terms[k]);
            slot[k] = it->second;
        }
    }
    const std::size_t u = distinct.size();
    struct List {
        std::vector<std::uint32_t> docs, freqs;
        fts::PositionCursor cursor;
        std::uint32_t need = 0;  // the phrase's occurrences of the term
        std::size_t at = 0;      // index of the current document
        std::size_t summed = 0;  // frequencies of docs[0..summed) are in `before`
        std::uint64_t before = 0;
        std::vector<std::uint32_t> positions;
    };
    std::vector<List> lists(u);
    for (std::size_t k = 0; k < n; ++k) ++lists[slot[k]].need;
    // Every term is looked up before an absent one ends the search, so that a dictionary that
    // cannot be read is an error, not a term the statistics counted as absent.
    std::vector<std::optional<fts::TermInfo>> infos(u);
    for (std::size_t k = 0; k < u; ++k) {
        auto found = c.seg.find_term(*distinct[k]);
        if (!found) return std::unexpected(found.error());
        infos[k] = *found;
    }
    std::uint64_t postings = 0;
    for (const auto& info : infos) {
        if (!info) return Hits{};
        postings += info->doc_freq;
    }
    if (auto ok = within_memory_limit(postings * kDecodedPostingBytes); !ok) return std::unexpected(ok.error());
    for (std::size_t k = 0; k < u; ++k) {
        const auto& info = infos[k];
        if (!info->has_positions) return fts::invalid_argument("phrase query on a field indexed without positions");
        auto& l = lists[k];
        if (auto r = c.seg.read_docs_and_freqs(*info, l.docs, l.freqs); !r) return std::unexpected(r.error());
        if (l.freqs.size() != l.docs.size())
            return std::unexpected(fts::LibError{fts::LibError::Kind::Data, "bad postings"});
        std::uint64_t total = 0;
        for (auto f : l.freqs) total += f;
        auto cursor = c.seg.positions(*info, total);
        if (!cursor) return std::unexpected(cursor.error());
        l.cursor = std::move(*cursor);
    }
    std::vector<std::size_t> order(u);
    for (std::size_t k = 0; k < u; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lists[a].docs.size() < lists[b].docs.size(); });
    Hits h;
    auto field = fts::get_field(q.terms[0]);
    std::vector<double> idfs(u);
    for (std::size_t k = 0; k < u; ++k) idfs[k] = bm25_idf(c.searcher.num_docs(), c.searcher.doc_freq(*distinct[k]));
    double idf = 0;
    for (std::size_t k = 0; k < n; ++k) idf += idfs[slot[k]];
    double avg = c.searcher.average_field_tokens(field);
    auto& rarest = lists[order[0]];
    for (std::size_t i0 = 0; i0 < rarest.docs.size(); ++i0) {
        const auto doc = rarest.docs[i0];
        rarest.at = i0;
        bool all = true;
        for (std::size_t j = 1; j < u && all; ++j) {
            auto& l = lists[order[j]];
            l.at = static_cast<std::size_t>(
                std::lower_bound(l.docs.begin() + static_cast<std::ptrdiff_t>(l.at), l.docs.end(), doc) -
                l.docs.begin());
            all = l.at < l.docs.size() && l.docs[l.at] == doc;
        }
        for (std::size_t j = 0; j < u && all; ++j) all = lists[j].freqs[lists[j].at] >= lists[j].need;
        if (!all) continue;
        for (auto& l : lists) {
            for (; l.summed < l.at; ++l.summed) l.before += l.freqs[l.summed];
            if (!l.cursor.read(l.before, l.freqs[l.at], l.positions))
                return std::unexpected(fts::LibError{fts::LibError::Kind::Data, "bad positions"});
        }
        std::uint32_t freq = 0;
        for (auto start : lists[slot[0]].positions) {
            bool ok = true;
            for (std::size_t k = 1; k < n && ok; ++k) {
                const auto& ps = lists[slot[k]].positions;
                const auto gap =
                    q.positions.size() == n ? q.positions[k] - q.positions[0] : static_cast<std::uint32_t>(k);
                ok = std::binary_search(ps.begin(), ps.end(), start + gap);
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

void compact(std::vector<std::uint32_t>& docs) {
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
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
        // Many terms of common documents: kept within twice the documents, whatever their postings.
        if (out.size() > 2 * std::size_t{c.seg.num_docs()} + 4096) compact(out);
    }
    compact(out);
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

// A range on a fast number field as inclusive bounds on the sortable values, which compare as
// their big-endian bytes do; lo > hi when nothing can match. Empty for other fields.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fast_bounds(const fts::Schema& schema, const RangeQuery& q) {
    // Dates are indexed to the second, so only the fast column (kept exactly) answers them.
    if (!fast_number_field(schema.fields.at(q.field))) return std::nullopt;
    std::uint64_t lo = q.lower ? from_be64(q.lower->value) : 0, hi = q.upper ? from_be64(q.upper->value) : UINT64_MAX;
    const std::pair<std::uint64_t, std::uint64_t> none{1, 0};
    if (q.lower && !q.lower->inclusive) {
        if (lo == UINT64_MAX) return none;
        ++lo;
    }
    if (q.upper && !q.upper->inclusive) {
        if (hi == 0) return none;
        --hi;
    }
    return std::pair{lo, hi};
}

LibResult<Hits> range_hits(const Ctx& c, const RangeQuery& q, float boost) {
    if (auto b = fast_bounds(c.searcher.schema(), q)) {
        if (b->first > b->second) return Hits{};
        return const_hits(c.seg.fast_docs_between(q.field, b->first, b->second), c.scoring, boost);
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

// What running `q` on the segment holds at most: every clause's postings and hits at once, a
// phrase's repeated words once. Prefixes and ranges over terms hold no more than hits for every
// document (docs_of_terms keeps its list compact).
LibResult<std::uint64_t> memory_needed(const Query& q, const SegmentReader& seg) {
    auto postings = [&](const std::string& term) -> LibResult<std::uint64_t> {
        auto info = seg.find_term(term);
        if (!info) return std::unexpected(info.error());
        return *info ? (*info)->doc_freq : 0;
    };
    const std::uint64_t every_doc = std::uint64_t{seg.num_docs()} * (kHitBytes + 4);
    return std::visit(
        [&](const auto& x) -> LibResult<std::uint64_t> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, TermQuery>) {
                auto n = postings(x.term);
                if (!n) return n;
                return *n * (kDecodedPostingBytes + kHitBytes);
            } else if constexpr (std::is_same_v<T, PhraseQuery> || std::is_same_v<T, TermSetQuery>) {
                std::vector<std::string_view> terms(x.terms.begin(), x.terms.end());
                std::sort(terms.begin(), terms.end());
                terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
                std::uint64_t sum = 0;
                for (auto t : terms) {
                    auto n = postings(std::string(t));
                    if (!n) return n;
                    sum += *n;
                }
                return sum * kDecodedPostingBytes + std::min<std::uint64_t>(sum, seg.num_docs()) * kHitBytes;
            } else if constexpr (std::is_same_v<T, BooleanQuery>) {
                std::uint64_t sum = 0;
                for (const auto& [occur, sub] : x.clauses) {
                    auto n = memory_needed(*sub, seg);
                    if (!n) return n;
                    sum += *n;
                }
                return sum;
            } else if constexpr (std::is_same_v<T, EmptyQuery>) {
                return 0;
            } else {
                return every_doc;
            }
        },
        q.q);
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
    auto needed = memory_needed(q, segment);
    if (!needed) return std::unexpected(needed.error());
    if (auto ok = within_memory_limit(*needed); !ok) return std::unexpected(ok.error());
    return run(q, Ctx{searcher, segment, scoring});
}

namespace {

// Keeps the best `limit` documents: descending score, then segment and document order.
class BestDocs {
   public:
    explicit BestDocs(std::uint64_t limit) : limit_(limit) {}
    void offer(const ScoredDoc& d) {
        if (best_.size() < limit_) {
            best_.push_back(d);
            std::push_heap(best_.begin(), best_.end(), worse);
        } else if (worse(d, best_.front())) {
            std::pop_heap(best_.begin(), best_.end(), worse);
            best_.back() = d;
            std::push_heap(best_.begin(), best_.end(), worse);
        }
    }
    bool full() const { return limit_ > 0 && best_.size() >= limit_; }
    std::uint64_t limit() const { return limit_; }
    // The score a document must beat once full.
    float threshold() const { return best_.front().score; }
    std::vector<ScoredDoc> take() {
        std::sort_heap(best_.begin(), best_.end(), worse);
        return std::move(best_);
    }

   private:
    static bool worse(const ScoredDoc& a, const ScoredDoc& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.segment != b.segment ? a.segment < b.segment : a.doc < b.doc;
    }
    std::uint64_t limit_;
    std::vector<ScoredDoc> best_;
};

// A disjunction of terms, or of such disjunctions (a word over several default fields), the
// usual search: scored term by term into one score per document rather than by merging lists.
// Each level keeps its own sums, added in clause order and boosted as the union of hits does,
// so the scores are the same floats.
struct Disjunction {
    struct Term {
        std::string term;
        double weight;  // boost times idf
        double avg;
        std::vector<std::optional<fts::TermInfo>> infos;  // per segment of the searcher
    };
    std::vector<std::variant<Term, Disjunction>> clauses;
    float boost = 1.0f;
};

constexpr std::size_t kDisjunctionLevels = 3;

// Only when every score is finite and positive, so that the ranking is a strict order whatever
// order the documents are offered in.
bool add_term(Disjunction& to, const Query& t, const reader::Searcher& searcher) {
    const auto* term = std::get_if<TermQuery>(&t.q);
    if (!term || term->term.size() < 4) return false;
    // The term is looked up once per segment, for its statistics and its postings.
    std::vector<std::optional<fts::TermInfo>> infos;
    std::uint64_t df = 0;
    for (const auto& seg : searcher.segments()) {
        // A dictionary that cannot be read leaves the term to the plain search, which reports it.
        auto found = seg->find_term(term->term);
        if (!found) return false;
        infos.push_back(*found);
        if (infos.back()) df += infos.back()->doc_freq;
    }
    double w = t.boost * bm25_idf(searcher.num_docs(), df);
    double avg = searcher.average_field_tokens(fts::get_field(term->term));
    to.clauses.emplace_back(Disjunction::Term{term->term, w, avg, std::move(infos)});
    return std::isfinite(w) && w > 0 && std::isfinite(avg) && avg > 0;
}

std::optional<Disjunction> disjunction_of(const Query& q, const reader::Searcher& searcher, std::size_t level = 0) {
    Disjunction out;
    if (std::holds_alternative<TermQuery>(q.q)) {
        if (!add_term(out, q, searcher)) return std::nullopt;
        return out;
    }
    const auto* b = std::get_if<BooleanQuery>(&q.q);
    if (!b || b->clauses.empty() || level >= kDisjunctionLevels || !std::isfinite(q.boost) || q.boost <= 0)
        return std::nullopt;
    for (const auto& [occur, sub] : b->clauses) {
        if (occur != Occur::Should) return std::nullopt;
        if (std::holds_alternative<TermQuery>(sub->q)) {
            if (!add_term(out, *sub, searcher)) return std::nullopt;
            continue;
        }
        auto inner = disjunction_of(*sub, searcher, level + 1);
        if (!inner || inner->clauses.empty()) return std::nullopt;
        out.clauses.emplace_back(std::move(*inner));
    }
    out.boost = q.boost;
    return out;
}

// The first position at or after `from` whose document is at least `doc`, found by galloping.
std::size_t gallop(const std::vector<std::uint32_t>& docs, std::size_t from, std::uint32_t doc) {
    if (from >= docs.size() || docs[from] >= doc) return from;
    std::size_t step = 1, lo = from;
    while (lo + step < docs.size() && docs[lo + step] < doc) lo += step, step *= 2;
    return static_cast<std::size_t>(
        std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                         docs.begin() + static_cast<std::ptrdiff_t>(std::min(lo + step + 1, docs.size())), doc) -
        docs.begin());
}

// A thread keeps the room of postings up to this many documents for its next query.
constexpr std::size_t kKeptPostings = std::size_t{1} << 16;

// The terms' postings in a segment, decoded once, with a cursor each.
struct Postings {
    std::vector<std::uint32_t> docs, freqs;
    std::size_t at = 0;
    std::optional<TermScorer> score;
    std::size_t look = 0;  // where the last lookup by document ended

    float score_at(std::size_t i) const { return (*score)(freqs.empty() ? 1 : freqs[i], docs[i]); }
    // The position of `doc` in the postings, or none; documents asked must ascend.
    std::optional<std::size_t> find(std::uint32_t doc) {
        look = gallop(docs, look, doc);
        if (look < docs.size() && docs[look] == doc) return look;
        return std::nullopt;
    }
};

// One level's sums over a window of documents, small enough to stay in cache: a segment is
// ranked window by window, every term adding the postings that fall in it.
constexpr std::uint32_t kWindow = 4096;
struct Window {
    std::array<float, kWindow> score{};
    std::array<std::uint64_t, kWindow / 64> seen{};
    // Calls f(offset) for each document summed, then clears.
    template <class F>
    void drain(F f) {
        for (std::size_t w = 0; w < seen.size(); ++w)
            for (std::uint64_t bits = seen[w]; bits; bits &= bits - 1) {
                const std::size_t k = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                f(k, score[k]);
                score[k] = 0.f;
            }
        seen.fill(0);
    }
};

// Opens every term's postings of the disjunction in the segment, in clause order.
LibResult<void> open_postings(const Disjunction& q, const SegmentReader& seg, std::uint32_t s,
                              std::vector<Postings>& out, std::size_t& used) {
    for (const auto& clause : q.clauses) {
        if (const auto* inner = std::get_if<Disjunction>(&clause)) {
            if (auto r = open_postings(*inner, seg, s, out, used); !r) return r;
            continue;
        }
        const auto& t = std::get<Disjunction::Term>(clause);
        if (out.size() <= used) out.emplace_back();
        auto& p = out[used++];
        p.at = p.look = 0;
        auto found = term_postings(seg, t.infos[s], p.docs, &p.freqs);
        if (!found) return std::unexpected(found.error());
        if (!*found) p.docs.clear();
        p.score.emplace(seg, fts::get_field(t.term), t.weight, t.avg, p.docs.size());
    }
    return {};
}

// Each term's postings index (clause order, depth first, as open_postings) gets the product of
// the boosts of the levels above it, root included: what one unit of its score adds at most.
void level_boosts(const Disjunction& q, double above, std::vector<double>& out) {
    const double here = above * q.boost;
    for (const auto& clause : q.clauses) {
        if (const auto* inner = std::get_if<Disjunction>(&clause))
            level_boosts(*inner, here, out);
        else
            out.push_back(here);
    }
}

// The score of document `d` as the levels sum it: per level its matching clauses added in
// clause order and the sum boosted; a level none of whose clauses match adds nothing.
std::optional<float> exact_score(const Disjunction& q, std::uint32_t d, std::vector<Postings>& postings,
                                 std::size_t& next) {
    bool any = false;
    float sum = 0.f;
    for (const auto& clause : q.clauses) {
        if (const auto* inner = std::get_if<Disjunction>(&clause)) {
            if (auto v = exact_score(*inner, d, postings, next)) sum += *v, any = true;
            continue;
        }
        auto& p = postings[next++];
        if (auto at = p.find(d)) sum += p.score_at(*at), any = true;
    }
    if (!any) return std::nullopt;
    return q.boost != 1.0f ? sum * q.boost : sum;
}

// Ranks a segment, pruned by what each term can at most add. Once the best documents are known,
// the terms of lowest bounds whose bounds together cannot lift a document to the worst kept
// one stop bringing documents: they are looked up only for documents the other terms bring
// whose bound still reaches it. Every document offered gets the exact score the level sums give,
// and a document left out scores below every kept one, so the order of offers does not matter.
LibResult<void> rank_disjunction(const Disjunction& q, const SegmentReader& seg, std::uint32_t s, BestDocs& best) {
    thread_local std::vector<Postings> thread_postings;
    thread_local Window thread_window;
    auto& postings = thread_postings;  // one lookup of the thread's storage, not one per use
    auto& win = thread_window;
    std::size_t n = 0;
    if (auto r = open_postings(q, seg, s, postings, n); !r) return r;
    std::vector<double> boosts;
    level_boosts(q, 1.0, boosts);
    const std::uint32_t nd = seg.num_docs();
    std::vector<double> max(n, 0.0);  // a term's bound, boosts included
    std::vector<std::uint32_t> max_tf(n, 1);
    std::vector<std::optional<std::uint8_t>> min_norm(n);
    std::vector<std::size_t> order(n);
    {
        std::size_t i = 0;
        std::function<void(const Disjunction&)> bounds = [&](const Disjunction& level) {
            for (const auto& clause : level.clauses) {
                if (const auto* inner = std::get_if<Disjunction>(&clause)) {
                    bounds(*inner);
                    continue;
                }
                auto& p = postings[i];
                order[i] = i;
                if (!p.docs.empty()) {
                    for (auto f : p.freqs) max_tf[i] = std::max(max_tf[i], f);
                    min_norm[i] = seg.min_fieldnorm(fts::get_field(std::get<Disjunction::Term>(clause).term));
                    max[i] = static_cast<double>(p.score->upper(max_tf[i], min_norm[i])) * boosts[i];
                }
                ++i;
            }
        };
        bounds(q);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!postings[i].docs.empty() && postings[i].docs.back() >= nd)
            return std::unexpected(fts::LibError{fts::LibError::Kind::Data, "bad postings"});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return max[a] < max[b]; });
    // Bounds are summed in another order than scores, so they are widened past any rounding.
    const double widen = 1.0 + 1e-6 * static_cast<double>(n + 8);
    std::size_t lead = 0;  // order[0, lead) bring no documents
    double rest = 0;       // what those can add at most
    double threshold = 0;
    auto raise = [&] {
        if (!best.full()) return;
        threshold = best.threshold();
        for (; lead < n && (rest + max[order[lead]]) * widen < threshold; ++lead) rest += max[order[lead]];
    };
    auto passes = [&](double partial) { return !best.full() || (partial + rest) * widen >= threshold; };
    auto score = [&](std::uint32_t d) {
        std::size_t next = 0;
        if (auto v = exact_score(q, d, postings, next)) best.offer({*v, s, d});
        raise();
    };
    // The first documents of the term of highest bound are ranked first, so that the bar stands
    // high from the start; they are passed over later.
    std::vector<std::uint32_t> seeded;
    if (n > 1) {
        const auto& p = postings[order.back()];
        seeded.assign(p.docs.begin(), p.docs.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                           {p.docs.size(), best.limit(), std::uint64_t{kWindow}})));
        for (auto d : seeded) score(d);
        for (std::size_t i = 0; i < n; ++i) postings[i].look = 0;
    }
    std::size_t seed_at = 0;
    auto offer = [&](std::uint32_t d) {
        while (seed_at < seeded.size() && seeded[seed_at] < d) ++seed_at;
        if (seed_at < seeded.size() && seeded[seed_at] == d) return;
        score(d);
    };
    raise();
    while (lead < n) {
        if (lead + 1 == n) {
            // One term left to bring documents: no window to sum in, and documents of too low a
            // frequency to reach the bar in the shortest length are passed over unscored.
            const std::size_t i = order[lead];
            auto& p = postings[i];
            auto lowest_tf = [&] {
                std::uint32_t tf = 1;
                while (best.full() && tf < max_tf[i] &&
                       (static_cast<double>(p.score->upper(tf, min_norm[i])) * boosts[i] + rest) * widen < threshold)
                    ++tf;
                return tf;
            };
            std::uint32_t need = lowest_tf();
            double bar = threshold;
            for (; p.at < p.docs.size() && lead < n; ++p.at) {
                if (!p.freqs.empty() && p.freqs[p.at] < need) continue;
                if (!passes(p.score_at(p.at) * boosts[i])) continue;
                offer(p.docs[p.at]);
                if (threshold != bar) need = lowest_tf(), bar = threshold;
            }
            break;
        }
        std::uint32_t first = UINT32_MAX;
        for (std::size_t k = lead; k < n; ++k) {
            const auto& p = postings[order[k]];
            if (p.at < p.docs.size()) first = std::min(first, p.docs[p.at]);
        }
        if (first == UINT32_MAX) break;
        const std::uint32_t w0 = first / kWindow * kWindow,
                            w1 = std::min<std::uint64_t>(std::uint64_t{w0} + kWindow, nd);
        for (std::size_t k = lead; k < n; ++k) {
            const std::size_t i = order[k];
            auto& p = postings[i];
            const auto boost = static_cast<float>(boosts[i]);
            for (; p.at < p.docs.size() && p.docs[p.at] < w1; ++p.at) {
                if (p.docs[p.at] < w0) {
                    win.drain([](std::size_t, float) {});
                    return std::unexpected(fts::LibError{fts::LibError::Kind::Data, "bad postings"});
                }
                const std::size_t o = p.docs[p.at] - w0;
                win.score[o] += p.score_at(p.at) * boost;
                win.seen[o / 64] |= std::uint64_t{1} << (o % 64);
            }
        }
        win.drain([&](std::size_t o, float v) {
            if (passes(v)) offer(w0 + static_cast<std::uint32_t>(o));
        });
    }
    // A very common term's room is not kept for the thread's lifetime.
    for (auto& p : postings)
        if (p.docs.capacity() > kKeptPostings) p = Postings{};
    return {};
}

std::uint64_t postings_in(const Disjunction& q, std::uint32_t s) {
    std::uint64_t n = 0;
    for (const auto& c : q.clauses) {
        if (const auto* inner = std::get_if<Disjunction>(&c)) {
            n += postings_in(*inner, s);
        } else if (const auto& info = std::get<Disjunction::Term>(c).infos[s]) {
            n += info->doc_freq;
        }
    }
    return n;
}

// Required clauses, each a term or a disjunction of terms: "a AND b" over one or several default
// fields. Scored as the intersection of the clauses' hits is: the clauses' scores added in
// clause order, the sum boosted.
struct Conjunction {
    std::vector<Disjunction> clauses;
    float boost = 1.0f;
};

std::optional<Conjunction> conjunction_of(const Query& q, const reader::Searcher& searcher) {
    const auto* b = std::get_if<BooleanQuery>(&q.q);
    if (!b || b->clauses.size() < 2 || !std::isfinite(q.boost) || q.boost <= 0) return std::nullopt;
    Conjunction out;
    out.boost = q.boost;
    for (const auto& [occur, sub] : b->clauses) {
        if (occur != Occur::Must) return std::nullopt;
        auto clause = disjunction_of(*sub, searcher, 1);
        if (!clause || clause->clauses.empty()) return std::nullopt;
        out.clauses.push_back(std::move(*clause));
    }
    return out;
}

std::uint64_t postings_in(const Conjunction& q, std::uint32_t s) {
    std::uint64_t n = 0;
    for (const auto& c : q.clauses) n += postings_in(c, s);
    return n;
}

// What ranking a segment walks: every posting of a disjunction, the rarest clause's of a
// conjunction, whose documents the others are only sought for.
std::uint64_t work_in(const Disjunction& q, std::uint32_t s) {
    return postings_in(q, s);
}
std::uint64_t work_in(const Conjunction& q, std::uint32_t s) {
    std::uint64_t n = UINT64_MAX;
    for (const auto& c : q.clauses) n = std::min(n, postings_in(c, s));
    return q.clauses.empty() ? 0 : n;
}

// Per clause the one term of the clause with documents in the segment, when every clause is a
// plain disjunction of terms with exactly one such term: a word over default fields the others
// do not hold, the usual case.
std::optional<std::vector<const Disjunction::Term*>> single_terms(const Conjunction& q, std::uint32_t s) {
    std::vector<const Disjunction::Term*> out;
    for (const auto& clause : q.clauses) {
        const Disjunction::Term* only = nullptr;
        for (const auto& c : clause.clauses) {
            const auto* t = std::get_if<Disjunction::Term>(&c);
            if (!t) return std::nullopt;
            if (!t->infos[s] || t->infos[s]->doc_freq == 0) continue;
            if (only) return std::nullopt;
            only = t;
        }
        if (!only) return std::nullopt;
        out.push_back(only);
    }
    return out;
}

// The intersection of one term per clause: the rarest term's documents, each sought in the
// others' lists, which are read a block at a time as the seeks reach them; a list already past
// the document moves the rarest on to its own.
LibResult<void> rank_single_terms(const Conjunction& q, const SegmentReader& seg, std::uint32_t s,
                                  const std::vector<const Disjunction::Term*>& terms, BestDocs& best) {
    const std::size_t k = terms.size();
    std::vector<std::size_t> order(k);
    for (std::size_t c = 0; c < k; ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return terms[a]->infos[s]->doc_freq < terms[b]->infos[s]->doc_freq;
    });
    thread_local std::vector<Postings> thread_postings;
    auto& lead = thread_postings.empty() ? thread_postings.emplace_back() : thread_postings[0];
    const auto& first = *terms[order[0]];
    lead.look = 0;
    if (auto found = term_postings(seg, first.infos[s], lead.docs, &lead.freqs); !found)
        return std::unexpected(found.error());
    if (!lead.docs.empty() && lead.docs.back() >= seg.num_docs())
        return std::unexpected(fts::LibError{fts::LibError::Kind::Data, "bad postings"});
    lead.score.emplace(seg, fts::get_field(first.term), first.weight, first.avg, lead.docs.size());
    std::vector<fts::PostingsCursor> cursors(k);
    std::vector<std::optional<TermScorer>> scores(k);
    for (std::size_t c = 0; c < k; ++c) {
        if (c == order[0]) continue;
        const auto& t = *terms[c];
        auto info = *t.infos[s];
        info.has_positions = false;
        auto cursor = seg.postings_cursor(info);
        if (!cursor) return std::unexpected(cursor.error());
        cursors[c] = std::move(*cursor);
        // Scored at most once per document of the rarest list, which sizes the scorer's tables.
        scores[c].emplace(seg, fts::get_field(t.term), t.weight, t.avg, lead.docs.size());
    }
    auto bad = [] { return std::unexpected(fts::LibError{fts::LibError::Kind::Data, "bad postings"}); };
    // Once the best documents are known, a document of the rarest term whose score there and what
    // the others can add at most (a term's score stays below its weight times k1 + 1, whatever its
    // frequency and length) cannot reach the worst kept one is passed over without seeking the
    // others; bounds are widened past any rounding of the float sums.
    const double lead_boost = q.clauses[order[0]].boost;
    double rest = 0;
    for (std::size_t c = 0; c < k; ++c)
        if (c != order[0]) rest += terms[c]->weight * (kBm25K1 + 1) * q.clauses[c].boost;
    const double widen = (1.0 + 1e-5) * q.boost;
    const auto& docs = lead.docs;
    std::size_t i = 0;
    while (i < docs.size()) {
        const std::uint32_t d = docs[i];
        if (best.full() && (lead.score_at(i) * lead_boost + rest) * widen < best.threshold()) {
            ++i;
            continue;
        }
        bool all = true;
        for (std::size_t j = 1; j < k && all; ++j) {
            auto& cur = cursors[order[j]];
            if (!cur.seek(d)) return cur.damaged() ? bad() : LibResult<void>{};
            if (cur.doc() != d) {
                all = false;
                i = gallop(docs, i, cur.doc());
            }
        }
        if (!all) continue;
        // As the clauses' level sums give it: one term's score, the level boosted, in clause order.
        float sum = 0.f;
        for (std::size_t c = 0; c < k; ++c) {
            float v;
            if (c == order[0]) {
                v = lead.score_at(i);
            } else {
                const auto tf = cursors[c].freq();
                if (tf == 0) return bad();
                v = (*scores[c])(tf, d);
            }
            sum += q.clauses[c].boost != 1.0f ? v * q.clauses[c].boost : v;
        }
        best.offer({q.boost != 1.0f ? sum * q.boost : sum, s, d});
        ++i;
    }
    if (lead.docs.capacity() > kKeptPostings) lead = Postings{};
    return {};
}

// The same for clauses of several terms: the leading clause's documents merged from its terms,
// each looked up in the other clauses' terms.
void intersect_clauses(const Conjunction& q, std::vector<Postings>& postings, const std::vector<std::size_t>& starts,
                       const std::vector<std::size_t>& order, std::uint32_t s, BestDocs& best) {
    const std::size_t k = q.clauses.size();
    auto matches = [&](std::size_t c, std::uint32_t d) {
        for (std::size_t i = starts[c]; i < starts[c + 1]; ++i)
            if (postings[i].find(d)) return true;
        return false;
    };
    auto offer = [&](std::uint32_t d) {
        for (std::size_t j = 1; j < k; ++j)
            if (!matches(order[j], d)) return;
        float sum = 0.f;
        for (std::size_t c = 0; c < k; ++c) {
            std::size_t next = starts[c];
            sum += *exact_score(q.clauses[c], d, postings, next);
        }
        best.offer({q.boost != 1.0f ? sum * q.boost : sum, s, d});
    };
    // The lead clause's documents in order, merged from its terms.
    const std::size_t lead_begin = starts[order[0]], lead_end = starts[order[0] + 1];
    if (lead_end - lead_begin == 1) {
        for (auto d : postings[lead_begin].docs) offer(d);
    } else {
        while (true) {
            std::uint32_t d = UINT32_MAX;
            for (std::size_t i = lead_begin; i < lead_end; ++i) {
                const auto& p = postings[i];
                if (p.at < p.docs.size()) d = std::min(d, p.docs[p.at]);
            }
            if (d == UINT32_MAX) break;
            for (std::size_t i = lead_begin; i < lead_end; ++i) {
                auto& p = postings[i];
                if (p.at < p.docs.size() && p.docs[p.at] == d) ++p.at;
            }
            offer(d);
        }
    }
}

// Ranks a segment's documents that every clause matches: those of the clause with the fewest
// postings, each looked up in the others, rarest first; only these are scored.
LibResult<void> rank_conjunction(const Conjunction& q, const SegmentReader& seg, std::uint32_t s, BestDocs& best) {
    const std::size_t k = q.clauses.size();
    for (const auto& clause : q.clauses)
        if (postings_in(clause, s) == 0) return {};
    if (auto single = single_terms(q, s)) return rank_single_terms(q, seg, s, *single, best);
    thread_local std::vector<Postings> thread_postings;
    auto& postings = thread_postings;
    std::vector<std::size_t> starts(k + 1);  // each clause's first postings, clause order
    std::size_t n = 0;
    for (std::size_t c = 0; c < k; ++c) {
        starts[c] = n;
        if (auto r = open_postings(q.clauses[c], seg, s, postings, n); !r) return r;
    }
    starts[k] = n;
    std::vector<std::size_t> sizes(k, 0), order(k);
    for (std::size_t c = 0; c < k; ++c) {
        order[c] = c;
        for (std::size_t i = starts[c]; i < starts[c + 1]; ++i) {
            const auto& docs = postings[i].docs;
            if (!docs.empty() && docs.back() >= seg.num_docs())
                return std::unexpected(fts::LibError{fts::LibError::Kind::Data, "bad postings"});
            sizes[c] += docs.size();
        }
        if (sizes[c] == 0) return {};
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
    intersect_clauses(q, postings, starts, order, s, best);
    for (auto& p : postings)
        if (p.docs.capacity() > kKeptPostings) p = Postings{};
    return {};
}

// Below this much work (see work_in) the segments are ranked on the calling thread.
constexpr std::uint64_t kParallelPostings = 32768;

// Each segment into its own best documents on the work pool, merged after: the order is strict,
// so the best of the union is the best of the parts.
template <class Q, class Rank>
LibResult<void> rank_segments_in_parallel(const Q& q, const reader::Searcher& searcher, BestDocs& best,
                                          std::uint64_t limit, Rank rank) {
    const auto& segs = searcher.segments();
    std::vector<BestDocs> parts(segs.size(), BestDocs(limit));
    std::vector<LibResult<void>> results(segs.size());
    TaskGroup group;
    for (std::uint32_t s = 0; s < segs.size(); ++s)
        group.spawn([&, s] { results[s] = rank(q, *segs[s], s, parts[s]); });
    group.wait();
    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        if (auto f = group.fault(s)) std::rethrow_exception(f);
        if (!results[s]) return results[s];
        for (const auto& d : parts[s].take()) best.offer(d);
    }
    return {};
}

// Ranks every segment (or only `segment`) with `rank`, in parallel when the postings are many.
template <class Q, class Rank>
LibResult<void> rank_segments(const Q& q, const reader::Searcher& searcher, BestDocs& best, std::uint64_t limit,
                              std::optional<std::uint32_t> segment, Rank rank) {
    const auto& segs = searcher.segments();
    if (!segment && segs.size() > 1) {
        std::uint64_t total = 0;
        for (std::uint32_t s = 0; s < segs.size(); ++s) total += work_in(q, s);
        if (total >= kParallelPostings) return rank_segments_in_parallel(q, searcher, best, limit, rank);
    }
    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        if (segment && s != *segment) continue;
        if (auto r = rank(q, *segs[s], s, best); !r) return r;
    }
    return {};
}

}  // namespace

LibResult<std::vector<ScoredDoc>> top_k(const Query& q, const reader::Searcher& searcher, std::uint64_t limit,
                                        std::optional<std::uint32_t> segment) {
    BestDocs best(limit);
    if (limit == 0) return best.take();
    // Ranked in parallel, every segment may hold its terms' postings at once.
    auto fits = [&](const auto& terms) {
        std::uint64_t n = 0;
        for (std::uint32_t s = 0; s < searcher.segments().size(); ++s)
            if (!segment || s == *segment) n += postings_in(terms, s);
        return within_memory_limit(n * kDecodedPostingBytes);
    };
    if (const auto terms = disjunction_of(q, searcher)) {
        if (auto ok = fits(*terms); !ok) return std::unexpected(ok.error());
        if (auto r = rank_segments(*terms, searcher, best, limit, segment, rank_disjunction); !r)
            return std::unexpected(r.error());
        return best.take();
    }
    if (const auto all = conjunction_of(q, searcher)) {
        if (auto ok = fits(*all); !ok) return std::unexpected(ok.error());
        if (auto r = rank_segments(*all, searcher, best, limit, segment, rank_conjunction); !r)
            return std::unexpected(r.error());
        return best.take();
    }
    const auto& segs = searcher.segments();
    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        if (segment && s != *segment) continue;
        auto h = execute(q, searcher, *segs[s], true);
        if (!h) return std::unexpected(h.error());
        for (std::size_t i = 0; i < h->docs.size(); ++i) best.offer({h->scores[i], s, h->docs[i]});
    }
    return best.take();
}

LibResult<std::uint64_t> count(const Query& q, const reader::Searcher& searcher) {
    std::uint64_t n = 0;
    const auto* range = std::get_if<RangeQuery>(&q.q);
    const auto bounds = range ? fast_bounds(searcher.schema(), *range) : std::nullopt;
    for (const auto& seg : searcher.segments()) {
        if (range && bounds) {
            // A range on a fast column is counted without listing its documents.
            if (bounds->first <= bounds->second)
                n += seg->fast_count_between(range->field, bounds->first, bounds->second);
            continue;
        }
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
