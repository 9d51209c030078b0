#include "tantivy-client/src/query/query.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "tantivy-client/fts/varint.hpp"
#include "tantivy-client/src/query/scorer.hpp"
#include "tantivy-client/src/ram_cache.hpp"
#include "tantivy-client/src/work_pool.hpp"

namespace tantivy_client::query {

using fts::LibError;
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

double bm25_idf(std::uint64_t num_docs, std::uint64_t doc_freq) {
    double n = static_cast<double>(num_docs), df = static_cast<double>(doc_freq);
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

std::uint64_t QueryContext::doc_freq(const reader::Searcher& searcher, const std::string& term) {
    {
        std::lock_guard lk(mu_);
        if (auto it = doc_freqs_.find(term); it != doc_freqs_.end()) return it->second;
    }
    const auto n = searcher.doc_freq(term);
    std::lock_guard lk(mu_);
    doc_freqs_.emplace(term, n);
    return n;
}

LibResult<std::unique_ptr<SegmentMatches>> SegmentMatches::open(const Query& q, const reader::Searcher& searcher,
                                                                const SegmentReader& segment, bool scoring,
                                                                std::shared_ptr<QueryContext> context) {
    std::unique_ptr<SegmentMatches> m(new SegmentMatches());
    m->context_ = context ? std::move(context) : std::make_shared<QueryContext>();
    m->ctx_.reset(new ScoreCtx{searcher, segment, scoring, *m->context_, {}});
    m->scorer_ = make_scorer(q, *m->ctx_);
    if (m->ctx_->error) return std::unexpected(*m->ctx_->error);
    m->out_ = Held(&m->context_->budget());
    return m;
}

SegmentMatches::~SegmentMatches() = default;

LibResult<bool> SegmentMatches::next(Hits& out, std::size_t max) {
    out.docs.clear();
    out.scores.clear();
    for (auto d = scorer_->doc(); d != Scorer::kEnd && out.docs.size() < max && !ctx_->error; d = scorer_->next()) {
        out.docs.push_back(d);
        if (ctx_->scoring) out.scores.push_back(scorer_->score());
    }
    if (ctx_->error) return std::unexpected(*ctx_->error);
    const auto bytes = (out.docs.capacity() + out.scores.capacity()) * sizeof(std::uint32_t);
    if (auto r = out_.set(bytes); !r) return std::unexpected(r.error());
    return !out.docs.empty();
}

LibResult<Hits> execute(const Query& q, const reader::Searcher& searcher, const SegmentReader& segment, bool scoring) {
    auto context = std::make_shared<QueryContext>();
    auto matches = SegmentMatches::open(q, searcher, segment, scoring, context);
    if (!matches) return std::unexpected(matches.error());
    Held held(&context->budget());
    Hits all, part;
    for (;;) {
        auto more = (*matches)->next(part, std::size_t{1} << 16);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        all.docs.insert(all.docs.end(), part.docs.begin(), part.docs.end());
        all.scores.insert(all.scores.end(), part.scores.begin(), part.scores.end());
        if (auto r = held.set((all.docs.capacity() + all.scores.capacity()) * sizeof(std::uint32_t)); !r)
            return std::unexpected(r.error());
    }
    return all;
}

namespace {

std::uint64_t from_be64(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
    return v;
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

// Keeps the best `limit` documents: descending score, then segment and document order. Its room
// counts against the query's bound as it grows; a refused growth is kept as the ranking's error.
class BestDocs {
   public:
    BestDocs(std::uint64_t limit, MemoryBudget* budget) : limit_(limit), held_(budget), budget_(budget) {}
    void offer(const ScoredDoc& d) {
        if (best_.size() < limit_) {
            if (best_.size() == best_.capacity() && !grow()) return;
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
    const std::optional<LibError>& error() const { return error_; }
    MemoryBudget* budget() const { return budget_; }
    std::vector<ScoredDoc> take() {
        std::sort_heap(best_.begin(), best_.end(), worse);
        auto out = std::move(best_);
        best_.clear();
        (void)held_.set(0);
        return out;
    }

   private:
    static bool worse(const ScoredDoc& a, const ScoredDoc& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.segment != b.segment ? a.segment < b.segment : a.doc < b.doc;
    }
    bool grow() {
        if (error_) return false;
        const auto room = std::min<std::uint64_t>(limit_, std::max<std::uint64_t>(16, 2 * best_.capacity()));
        if (auto r = held_.set(room * sizeof(ScoredDoc)); !r) {
            error_ = r.error();
            return false;
        }
        best_.reserve(static_cast<std::size_t>(room));
        return true;
    }
    std::uint64_t limit_;
    std::vector<ScoredDoc> best_;
    Held held_;
    MemoryBudget* budget_;
    std::optional<LibError> error_;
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

constexpr std::uint32_t kEnd = Scorer::kEnd;

// The first position at or after `from` whose document is at least `doc`, found by galloping.
std::size_t gallop(const std::uint32_t* docs, std::size_t size, std::size_t from, std::uint32_t doc) {
    if (from >= size || docs[from] >= doc) return from;
    std::size_t step = 1, lo = from;
    while (lo + step < size && docs[lo + step] < doc) lo += step, step *= 2;
    return static_cast<std::size_t>(std::lower_bound(docs + lo + 1, docs + std::min(lo + step + 1, size), doc) - docs);
}

LibError bad_postings() {
    return LibError{LibError::Kind::Data, "bad postings"};
}

// One term's documents in a segment, a block at a time, with its scores.
struct TermPostings {
    fts::PostingsCursor cur;
    std::uint32_t doc = kEnd;  // kEnd: ended, or no postings here
    std::optional<Bm25> bm25;
    bool damaged = false;

    // The term's postings (none when absent), standing on its first document.
    LibResult<void> open(const SegmentReader& seg, const Disjunction::Term& t, std::optional<fts::TermInfo> info,
                         std::size_t table_postings) {
        if (!info || info->doc_freq == 0) return {};
        info->has_positions = false;
        auto c = seg.postings_cursor(*info);
        if (!c) return std::unexpected(c.error());
        cur = std::move(*c);
        bm25.emplace(seg, fts::get_field(t.term), t.weight, t.avg, table_postings);
        if (cur.seek(0))
            doc = cur.doc();
        else
            damaged = cur.damaged();
        return {};
    }
    void seek(std::uint32_t d) {
        if (doc >= d) return;
        if (cur.seek(d)) {
            doc = cur.doc();
        } else {
            doc = kEnd;
            damaged |= cur.damaged();
        }
    }
    void next() {
        if (doc != kEnd) seek(doc + 1);
    }
    std::uint32_t freq() {
        const auto tf = cur.freq();
        if (tf == 0) damaged = true;
        return tf;
    }
    float score() { return (*bm25)(freq(), doc); }
    // Hands f(doc, frequency) its documents below `end` in order, a block at a time, while f
    // gives true; then stands on the first document not handed on.
    template <class F>
    void each_below(std::uint32_t end, F f) {
        for (bool stop = false; doc < end;) {
            const std::uint32_t *docs = nullptr, *tfs = nullptr;
            const std::uint32_t m = cur.block_rest(docs, tfs);
            if (cur.damaged()) {
                damaged = true;
                doc = kEnd;
                return;
            }
            for (std::uint32_t k = 0; k < m; ++k) {
                if (docs[k] >= end) {
                    cur.step_in_block(k);
                    doc = docs[k];
                    return;
                }
                if (tfs[k] == 0) {
                    damaged = true;
                    doc = kEnd;
                    return;
                }
                if (!f(docs[k], tfs[k])) {
                    if (k + 1 < m) {
                        cur.step_in_block(k + 1);
                        doc = docs[k + 1];
                        return;
                    }
                    stop = true;
                    break;
                }
            }
            if (!cur.next_block()) {
                damaged |= cur.damaged();
                doc = kEnd;
                return;
            }
            doc = cur.doc();
            if (stop) return;
        }
    }
};

// Terms whose postings are looked up for documents asked in ascending order, kept in a heap by
// their current documents: only those on or behind a document are touched for it.
class TermLookups {
   public:
    void add(std::uint32_t term, TermPostings& p) {
        if (p.doc == kEnd) return;
        heap_.push_back({term, &p});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    // The terms standing on `d`, in any order; false when postings are damaged.
    bool at(std::uint32_t d, std::vector<std::uint32_t>& out) {
        out.clear();
        while (!heap_.empty() && heap_.front().p->doc < d) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            auto& back = heap_.back();
            back.p->seek(d);
            if (back.p->damaged) return false;
            if (back.p->doc == kEnd) {
                heap_.pop_back();
            } else {
                std::push_heap(heap_.begin(), heap_.end(), later);
            }
        }
        stack_.assign(1, 0);
        while (!stack_.empty()) {
            const auto i = stack_.back();
            stack_.pop_back();
            if (i >= heap_.size() || heap_[i].p->doc != d) continue;
            out.push_back(heap_[i].term);
            stack_.push_back(2 * i + 1);
            stack_.push_back(2 * i + 2);
        }
        return true;
    }

   private:
    struct Item {
        std::uint32_t term;
        TermPostings* p;
    };
    static bool later(const Item& a, const Item& b) { return a.p->doc > b.p->doc; }
    std::vector<Item> heap_;
    std::vector<std::size_t> stack_;
};

// A disjunction's levels, flattened: its terms in clause order depth first, and for each the
// levels above it, so that a document's score is summed from its matching terms alone.
struct Levels {
    static constexpr std::size_t kDepth = kDisjunctionLevels + 1;
    std::vector<const Disjunction::Term*> terms;
    std::vector<double> reach;  // per term: the boosts of the levels above it multiplied
    std::vector<std::uint8_t> depth;
    std::vector<std::array<std::uint32_t, kDepth>> path;  // per term: its levels from the top
    std::vector<float> boost;                             // per level

    explicit Levels(const Disjunction& q) {
        std::array<std::uint32_t, kDepth> at{};
        add(q, 0, 1.0, at);
    }
    struct Match {
        std::uint32_t term;
        float score;
    };
    // The score the levels sum from `m` (by ascending term): per level its matching clauses
    // added in clause order and the sum boosted.
    float sum(const Match* m, std::size_t n) const { return level(0, 0, m, 0, n); }

   private:
    void add(const Disjunction& q, std::uint8_t d, double above, std::array<std::uint32_t, kDepth>& at) {
        at[d] = static_cast<std::uint32_t>(boost.size());
        boost.push_back(q.boost);
        const double here = above * q.boost;
        for (const auto& clause : q.clauses) {
            if (const auto* inner = std::get_if<Disjunction>(&clause)) {
                add(*inner, static_cast<std::uint8_t>(d + 1), here, at);
                continue;
            }
            terms.push_back(&std::get<Disjunction::Term>(clause));
            reach.push_back(here);
            depth.push_back(d);
            path.push_back(at);
        }
    }
    float level(std::uint32_t node, std::uint8_t d, const Match* m, std::size_t i, std::size_t e) const {
        float s = 0.f;
        while (i < e) {
            const auto t = m[i].term;
            if (depth[t] == d) {
                s += m[i].score;
                ++i;
                continue;
            }
            const auto child = path[t][d + 1];
            std::size_t j = i + 1;
            while (j < e && depth[m[j].term] > d && path[m[j].term][d + 1] == child) ++j;
            s += level(child, static_cast<std::uint8_t>(d + 1), m, i, j);
            i = j;
        }
        return boost[node] != 1.0f ? s * boost[node] : s;
    }
};

// Documents per window of the ranking: small enough that a window's scores stay in cache, and
// with postings dense over the documents smaller still, so that a window gathers few of them;
// each window looks at every term, so with sparse postings windows are wide.
std::uint32_t window_for(std::uint64_t postings, std::uint32_t docs) {
    const std::uint64_t per_doc = std::max<std::uint64_t>(1, postings / std::max<std::uint32_t>(1, docs));
    const std::uint64_t w = std::bit_floor(std::max<std::uint64_t>(1, (std::uint64_t{1} << 18) / per_doc));
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(w, 64, 4096));
}

// Ranks a segment a block of postings at a time, pruned by what each term can at most add. Once
// the best documents are known, the terms of lowest bounds whose bounds together cannot lift a
// document to the worst kept one stop bringing documents: they are looked up only for documents
// the other terms bring whose bound still reaches it. Every document offered gets the exact score
// the level sums give, from its matching terms alone, and a document left out scores below every
// kept one, so the order of offers does not matter and the work grows with the postings read.
LibResult<void> rank_disjunction(const Disjunction& q, const SegmentReader& seg, std::uint32_t s, BestDocs& best) {
    const Levels levels(q);
    const std::size_t n = levels.terms.size();
    const std::uint32_t nd = seg.num_docs();
    Held held(best.budget());
    if (auto r = held.set(2 * n * (sizeof(TermPostings) + 4 * sizeof(double))); !r) return r;
    std::vector<TermPostings> post(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& t = *levels.terms[i];
        const auto df = t.infos[s] ? t.infos[s]->doc_freq : 0;
        if (auto r = post[i].open(seg, t, t.infos[s], df); !r) return r;
        if (post[i].damaged) return std::unexpected(bad_postings());
    }
    std::uint64_t fixed = 2 * n * (sizeof(TermPostings) + 4 * sizeof(double));
    for (const auto& p : post) fixed += 2 * (p.bm25 ? p.bm25->table_bytes() : 0);
    if (auto r = held.set(fixed); !r) return r;
    std::vector<double> max(n, 0.0);  // a term's bound, boosts included
    std::vector<std::uint32_t> max_tf(n, 1);
    std::vector<std::optional<std::uint8_t>> min_norm(n);
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
        if (post[i].doc == kEnd) continue;
        max_tf[i] = post[i].cur.freq_bound();
        if (max_tf[i] == 0) return std::unexpected(bad_postings());
        min_norm[i] = seg.min_fieldnorm(fts::get_field(levels.terms[i]->term));
        max[i] = static_cast<double>(post[i].bm25->upper(max_tf[i], min_norm[i])) * levels.reach[i];
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return max[a] < max[b]; });
    // Bounds are summed in another order than scores, so they are widened past any rounding.
    const double widen = 1.0 + 1e-6 * static_cast<double>(n + 8);
    std::vector<std::uint8_t> brings(n, 1);
    std::size_t lead = 0;  // order[0, lead) bring no documents
    double rest = 0;       // what those can add at most
    double threshold = 0;
    TermLookups looked_up;  // the terms that bring no documents
    auto raise = [&] {
        if (!best.full()) return;
        threshold = best.threshold();
        for (; lead < n && (rest + max[order[lead]]) * widen < threshold; ++lead) {
            rest += max[order[lead]];
            brings[order[lead]] = 0;
            looked_up.add(static_cast<std::uint32_t>(order[lead]), post[order[lead]]);
        }
    };
    auto passes = [&](double partial) { return !best.full() || (partial + rest) * widen >= threshold; };
    std::vector<std::uint32_t> found;
    std::vector<Levels::Match> others, merged;
    // Offers `d` with the terms `given` (by ascending term) already scored there, the terms that
    // bring no documents looked up in `lookups`.
    auto offer = [&](std::uint32_t d, const Levels::Match* given, std::size_t n_given, TermLookups& lookups,
                     std::vector<TermPostings>& from) -> bool {
        if (!lookups.at(d, found)) return false;
        others.clear();
        for (auto t : found) others.push_back({t, from[t].score()});
        for (auto t : found)
            if (from[t].damaged) return false;
        std::sort(others.begin(), others.end(), [](auto& a, auto& b) { return a.term < b.term; });
        merged.clear();
        std::merge(given, given + n_given, others.begin(), others.end(), std::back_inserter(merged),
                   [](auto& a, auto& b) { return a.term < b.term; });
        if (!merged.empty()) best.offer({levels.sum(merged.data(), merged.size()), s, d});
        raise();
        return true;
    };
    // The first documents of the term of highest bound are ranked first, so that the bar stands
    // high from the start; they are passed over later.
    std::vector<std::uint32_t> seeded;
    if (n > 1 && post[order.back()].doc != kEnd) {
        std::vector<TermPostings> probe(n);
        TermLookups all;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& t = *levels.terms[i];
            if (auto r = probe[i].open(seg, t, t.infos[s], t.infos[s] ? t.infos[s]->doc_freq : 0); !r) return r;
            all.add(static_cast<std::uint32_t>(i), probe[i]);
        }
        auto& top = probe[order.back()];
        const auto want = std::min<std::uint64_t>({best.limit(), std::uint64_t{4096}});
        for (TermPostings p = top; p.doc != kEnd && seeded.size() < want; p.next()) seeded.push_back(p.doc);
        for (auto d : seeded)
            if (!offer(d, nullptr, 0, all, probe)) return std::unexpected(bad_postings());
    }
    std::size_t seed_at = 0;
    auto seen_before = [&](std::uint32_t d) {
        while (seed_at < seeded.size() && seeded[seed_at] < d) ++seed_at;
        return seed_at < seeded.size() && seeded[seed_at] == d;
    };
    raise();
    std::uint64_t postings = 0;
    for (const auto* t : levels.terms) postings += t->infos[s] ? t->infos[s]->doc_freq : 0;
    const std::uint32_t width = window_for(postings, nd);
    std::vector<float> window(width, 0.f);
    std::vector<std::uint64_t> seen((width + 63) / 64, 0);
    struct Entry {
        std::uint32_t at;
        Levels::Match m;
    };
    std::vector<Entry> entries;
    std::vector<Levels::Match> grouped;
    std::vector<std::uint32_t> starts(width + 1);
    while (lead < n) {
        if (lead + 1 == n) {
            // One term left to bring documents: no window to sum in, and documents of too low a
            // frequency to reach the bar in the shortest length are passed over unscored.
            const std::size_t i = order[lead];
            auto& p = post[i];
            auto lowest_tf = [&] {
                std::uint32_t lo = 1, hi = max_tf[i];  // the bound grows with the frequency
                auto reaches = [&](std::uint32_t tf) {
                    return (static_cast<double>(p.bm25->upper(tf, min_norm[i])) * levels.reach[i] + rest) * widen >=
                           threshold;
                };
                if (!best.full()) return lo;
                while (lo < hi) {
                    const std::uint32_t mid = lo + (hi - lo) / 2;
                    if (reaches(mid))
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                return lo;
            };
            std::uint32_t need = lowest_tf();
            double bar = threshold;
            bool failed = false;
            p.each_below(kEnd, [&](std::uint32_t d, std::uint32_t tf) {
                if (tf < need) return true;
                const float v = (*p.bm25)(tf, d);
                if (!passes(v * levels.reach[i]) || seen_before(d)) return true;
                const Levels::Match m{static_cast<std::uint32_t>(i), v};
                if (!offer(d, &m, 1, looked_up, post)) return !(failed = true);
                if (threshold != bar) need = lowest_tf(), bar = threshold;
                return lead < n;
            });
            if (failed || p.damaged) return std::unexpected(bad_postings());
            break;
        }
        std::uint32_t first = kEnd;
        for (std::size_t i = 0; i < n; ++i)
            if (brings[i]) first = std::min(first, post[i].doc);
        if (first == kEnd) break;
        const std::uint32_t w0 = first / width * width, w1 = std::min<std::uint64_t>(std::uint64_t{w0} + width, nd);
        entries.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (!brings[i]) continue;
            auto& p = post[i];
            const auto boost = static_cast<float>(levels.reach[i]);
            p.each_below(w1, [&](std::uint32_t d, std::uint32_t tf) {
                const float v = (*p.bm25)(tf, d);
                const std::uint32_t o = d - w0;
                entries.push_back({o, {static_cast<std::uint32_t>(i), v}});
                window[o] += v * boost;
                seen[o / 64] |= std::uint64_t{1} << (o % 64);
                return true;
            });
            if (p.damaged) return std::unexpected(bad_postings());
        }
        const auto room = 2 * entries.capacity() * sizeof(Entry);
        if (auto r = held.set(fixed + room); !r) return r;
        // The window's postings by document, each document's in term order.
        std::fill(starts.begin(), starts.end(), 0);
        for (const auto& e : entries) ++starts[e.at + 1];
        for (std::uint32_t o = 0; o < width; ++o) starts[o + 1] += starts[o];
        grouped.resize(entries.size());
        {
            auto fill = starts;
            for (const auto& e : entries) grouped[fill[e.at]++] = e.m;
        }
        for (std::size_t w = 0; w < seen.size(); ++w) {
            for (std::uint64_t bits = seen[w]; bits; bits &= bits - 1) {
                const auto o = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
                const float v = window[o];
                window[o] = 0.f;
                if (!passes(v) || seen_before(w0 + o)) continue;
                if (!offer(w0 + o, grouped.data() + starts[o], starts[o + 1] - starts[o], looked_up, post))
                    return std::unexpected(bad_postings());
            }
            seen[w] = 0;
        }
    }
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
    const Query* query = nullptr;  // what it was made from, for clauses of several terms
    const reader::Searcher* searcher = nullptr;
    QueryContext* context = nullptr;
};

std::optional<Conjunction> conjunction_of(const Query& q, const reader::Searcher& searcher, QueryContext& context) {
    const auto* b = std::get_if<BooleanQuery>(&q.q);
    if (!b || b->clauses.size() < 2 || !std::isfinite(q.boost) || q.boost <= 0) return std::nullopt;
    Conjunction out;
    out.boost = q.boost;
    out.query = &q;
    out.searcher = &searcher;
    out.context = &context;
    for (const auto& [occur, sub] : b->clauses) {
        if (occur != Occur::Must) return std::nullopt;
        auto clause = disjunction_of(*sub, searcher, 1);
        if (!clause || clause->clauses.empty()) return std::nullopt;
        out.clauses.push_back(std::move(*clause));
    }
    return out;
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
// others' lists; every list is read a block at a time as the seeks reach it, and a list already
// past the document moves the rarest on to its own.
LibResult<void> rank_single_terms(const Conjunction& q, const SegmentReader& seg, std::uint32_t s,
                                  const std::vector<const Disjunction::Term*>& terms, BestDocs& best) {
    const std::size_t k = terms.size();
    std::vector<std::size_t> order(k);
    for (std::size_t c = 0; c < k; ++c) order[c] = c;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return terms[a]->infos[s]->doc_freq < terms[b]->infos[s]->doc_freq;
    });
    Held held(best.budget());
    if (auto r = held.set(k * sizeof(TermPostings)); !r) return r;
    std::vector<TermPostings> post(k);
    const std::size_t lead_df = terms[order[0]]->infos[s]->doc_freq;
    // Scored at most once per document of the rarest list, which sizes the scorers' tables.
    std::uint64_t fixed = k * sizeof(TermPostings);
    for (std::size_t c = 0; c < k; ++c) {
        if (auto r = post[c].open(seg, *terms[c], terms[c]->infos[s], lead_df); !r) return r;
        fixed += post[c].bm25 ? post[c].bm25->table_bytes() : 0;
    }
    if (auto r = held.set(fixed); !r) return r;
    auto& lead = post[order[0]];
    // Once the best documents are known, a document of the rarest term whose score there and what
    // the others can add at most (a term's score stays below its weight times k1 + 1, whatever its
    // frequency and length) cannot reach the worst kept one is passed over without seeking the
    // others; bounds are widened past any rounding of the float sums.
    const double lead_boost = q.clauses[order[0]].boost;
    double rest = 0;
    for (std::size_t c = 0; c < k; ++c)
        if (c != order[0]) rest += terms[c]->weight * (kBm25K1 + 1) * q.clauses[c].boost;
    const double widen = (1.0 + 1e-5) * q.boost;
    // The rarest term's documents a block at a time.
    while (lead.doc != kEnd) {
        const std::uint32_t *docs = nullptr, *freqs = nullptr;
        const std::size_t n = lead.cur.block_rest(docs, freqs);
        if (lead.cur.damaged() || std::find(freqs, freqs + n, 0u) != freqs + n) return std::unexpected(bad_postings());
        std::size_t i = 0;
        bool moved = false;  // the rarest sought past its block
        while (i < n) {
            const std::uint32_t d = docs[i];
            const float lead_score = (*lead.bm25)(freqs[i], d);
            if (best.full() && (lead_score * lead_boost + rest) * widen < best.threshold()) {
                ++i;
                continue;
            }
            std::uint32_t past = 0;  // a list's document past `d`, where the rarest moves on to
            for (std::size_t j = 1; j < k && !past; ++j) {
                auto& cur = post[order[j]];
                cur.seek(d);
                if (cur.doc == kEnd) return cur.damaged ? std::unexpected(bad_postings()) : LibResult<void>{};
                if (cur.doc != d) past = cur.doc;
            }
            if (past) {
                i = gallop(docs, n, i, past);
                if (i == n) {
                    lead.seek(past);
                    moved = true;
                }
                continue;
            }
            // As the clauses' level sums give it: one term's score, the level boosted, in clause order.
            float sum = 0.f;
            for (std::size_t c = 0; c < k; ++c) {
                const float v = c == order[0] ? lead_score : post[c].score();
                sum += q.clauses[c].boost != 1.0f ? v * q.clauses[c].boost : v;
            }
            for (const auto& p : post)
                if (p.damaged) return std::unexpected(bad_postings());
            best.offer({q.boost != 1.0f ? sum * q.boost : sum, s, d});
            ++i;
        }
        if (moved) continue;
        if (!lead.cur.next_block()) {
            if (lead.cur.damaged()) return std::unexpected(bad_postings());
            break;
        }
        lead.doc = lead.cur.doc();
    }
    if (lead.damaged) return std::unexpected(bad_postings());
    return {};
}

// Any query over one segment, every match scored through the query's scorers.
LibResult<void> rank_query(const Query& q, const reader::Searcher& searcher, QueryContext& context,
                           const SegmentReader& seg, std::uint32_t s, BestDocs& best) {
    ScoreCtx ctx{searcher, seg, true, context, {}};
    auto scorer = make_scorer(q, ctx);
    std::uint64_t n = 0;
    for (auto d = scorer->doc(); d != kEnd && !ctx.error; d = scorer->next()) {
        best.offer({scorer->score(), s, d});
        if ((++n & 1023) == 0 && best.error()) break;
    }
    if (ctx.error) return std::unexpected(*ctx.error);
    return {};
}

// Ranks a segment's documents that every clause matches; clauses of several terms in the
// segment go through the query's scorers.
LibResult<void> rank_conjunction(const Conjunction& q, const SegmentReader& seg, std::uint32_t s, BestDocs& best) {
    for (const auto& clause : q.clauses)
        if (postings_in(clause, s) == 0) return {};
    if (auto single = single_terms(q, s)) return rank_single_terms(q, seg, s, *single, best);
    return rank_query(*q.query, *q.searcher, *q.context, seg, s, best);
}

// Below this much work (see work_in) the segments are ranked on the calling thread.
constexpr std::uint64_t kParallelPostings = 32768;

// Each segment into its own best documents on the work pool, merged after: the order is strict,
// so the best of the union is the best of the parts.
template <class Q, class Rank>
LibResult<void> rank_segments_in_parallel(const Q& q, const reader::Searcher& searcher, BestDocs& best,
                                          std::uint64_t limit, Rank rank) {
    const auto& segs = searcher.segments();
    std::vector<BestDocs> parts;
    parts.reserve(segs.size());
    for (std::size_t s = 0; s < segs.size(); ++s) parts.emplace_back(limit, best.budget());
    std::vector<LibResult<void>> results(segs.size());
    TaskGroup group;
    for (std::uint32_t s = 0; s < segs.size(); ++s)
        group.spawn([&, s] { results[s] = rank(q, *segs[s], s, parts[s]); });
    group.wait();
    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        if (auto f = group.fault(s)) std::rethrow_exception(f);
        if (!results[s]) return results[s];
        if (parts[s].error()) return std::unexpected(*parts[s].error());
    }
    for (std::uint32_t s = 0; s < segs.size(); ++s)
        for (const auto& d : parts[s].take()) best.offer(d);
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
        if (best.error()) return std::unexpected(*best.error());
    }
    return {};
}

}  // namespace

LibResult<std::vector<ScoredDoc>> top_k(const Query& q, const reader::Searcher& searcher, std::uint64_t limit,
                                        std::optional<std::uint32_t> segment) {
    QueryContext context;
    BestDocs best(limit, &context.budget());
    if (limit == 0) return best.take();
    if (const auto terms = disjunction_of(q, searcher)) {
        if (auto r = rank_segments(*terms, searcher, best, limit, segment, rank_disjunction); !r)
            return std::unexpected(r.error());
        return best.take();
    }
    if (const auto all = conjunction_of(q, searcher, context)) {
        if (auto r = rank_segments(*all, searcher, best, limit, segment, rank_conjunction); !r)
            return std::unexpected(r.error());
        return best.take();
    }
    const auto& segs = searcher.segments();
    for (std::uint32_t s = 0; s < segs.size(); ++s) {
        if (segment && s != *segment) continue;
        if (auto r = rank_query(q, searcher, context, *segs[s], s, best); !r) return std::unexpected(r.error());
        if (best.error()) return std::unexpected(*best.error());
    }
    return best.take();
}

LibResult<std::uint64_t> count(const Query& q, const reader::Searcher& searcher) {
    QueryContext context;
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
        ScoreCtx ctx{searcher, *seg, false, context, {}};
        auto scorer = make_scorer(q, ctx);
        for (auto d = scorer->doc(); d != kEnd && !ctx.error; d = scorer->next()) ++n;
        if (ctx.error) return std::unexpected(*ctx.error);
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
