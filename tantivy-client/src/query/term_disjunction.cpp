/*
 * Ranks one segment for a single term or an OR of terms, skipping documents that cannot enter the
 * result. The query is first reduced to terms with boosts, or turned down. Each term present in
 * the segment then gets a score bound, and postings are walked in document order, weak terms being
 * looked up only for documents the strong ones bring. The heap comes from the caller, so segments
 * sharing one must be ranked in ascending order: ties are settled by position.
 */
#include "tantivy-client/src/query/term_disjunction.hpp"

#include <algorithm>
#include <limits>

#include "tantivy-client/fts/fieldnorm.hpp"

namespace tantivy_client::query {

// Counts and average length are the searcher's, not one segment's, so scores from different
// segments compare directly.
TermScorer::TermScorer(const reader::Searcher& searcher, const std::string& term, float boost_p)
    : boost(boost_p), idf(bm25_idf(searcher.num_docs(), searcher.doc_freq(term))) {
    double avg = searcher.average_field_tokens(fts::get_field(term));
    for (unsigned code = 0; code < 256; ++code)
        by_code[code] =
            kBm25K1 *
            (1.0 - kBm25B + kBm25B * static_cast<double>(fts::fieldnorm_tokens(static_cast<std::uint8_t>(code))) / avg);
}

// The score rises with the frequency and falls with the length factor, so the smallest factor
// gives the bound. The search starts from kBm25K1 because score() uses that for a missing norm.
double TermScorer::bound(std::uint32_t max_tf) const {
    double shortest = kBm25K1;
    for (double f : by_code) shortest = std::min(shortest, f);
    double tf = max_tf;
    return boost * idf * tf * (kBm25K1 + 1) / (tf + shortest);
}

namespace {
// The first position at or after `from` whose document is at least `doc`, by galloping: the
// documents sought are near each other, so a search over the whole rest would cost more.
std::size_t seek(const std::vector<std::uint32_t>& docs, std::size_t from, std::uint32_t doc) {
    // Everything before `lo` is below `doc`. For 65 in 10, 20, ... 80 from position 0, `hi` goes
    // 0, 1, 3, 7 and stops at 80; the binary search over positions 4 to 6 then finds 70 at 6.
    std::size_t step = 1, lo = from, hi = from;
    while (hi < docs.size() && docs[hi] < doc) {
        lo = hi + 1;
        hi += step;
        step *= 2;
    }
    hi = std::min(hi, docs.size());
    return static_cast<std::size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(lo),
                                                     docs.begin() + static_cast<std::ptrdiff_t>(hi), doc) -
                                    docs.begin());
}

// True when `a` ranks ahead of `b`. Used as the heap's less-than, it puts the lowest-ranked
// document at the front, where offer() replaces it.
bool worse(const ScoredDoc& a, const ScoredDoc& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.segment != b.segment ? a.segment < b.segment : a.doc < b.doc;
}
}  // namespace

void TopK::offer(const ScoredDoc& d) {
    if (limit_ == 0) return;
    if (best_.size() < limit_) {
        best_.push_back(d);
        std::push_heap(best_.begin(), best_.end(), worse);
    } else if (worse(d, best_.front())) {
        std::pop_heap(best_.begin(), best_.end(), worse);
        best_.back() = d;
        std::push_heap(best_.begin(), best_.end(), worse);
    }
}

std::vector<ScoredDoc> TopK::take() {
    // Ascending under `worse` means best first.
    std::sort_heap(best_.begin(), best_.end(), worse);
    return std::move(best_);
}

std::optional<TermDisjunction> as_term_disjunction(const Query& q) {
    TermDisjunction out;
    if (const auto* t = std::get_if<TermQuery>(&q.q)) {
        // The boost goes with the term and `out.boost` stays 1, so it is applied once. The negated
        // test also refuses NaN.
        if (!(q.boost > 0)) return std::nullopt;
        out.terms.emplace_back(t->term, q.boost);
        return out;
    }
    const auto* b = std::get_if<BooleanQuery>(&q.q);
    if (!b || b->clauses.empty() || !(q.boost > 0)) return std::nullopt;
    for (const auto& [occur, sub] : b->clauses) {
        const auto* t = std::get_if<TermQuery>(&sub->q);
        // One unsuitable clause refuses the whole query. Boosts must be positive, or a sum of
        // bounds would no longer limit a partial sum.
        if (occur != Occur::Should || !t || !(sub->boost > 0) || t->term.size() < 4) return std::nullopt;
        out.terms.emplace_back(t->term, sub->boost);
    }
    out.boost = q.boost;
    return out;
}

fts::LibResult<void> rank_term_disjunction(const TermDisjunction& q, const reader::Searcher& searcher,
                                           std::uint32_t segment, TopK& best) {
    const auto& seg = *searcher.segments()[segment];
    struct Cursor {
        std::size_t clause;
        std::uint32_t field;
        TermScorer scorer;
        fts::Postings postings;
        std::size_t at = 0;
        double bound = 0;
    };
    std::vector<Cursor> cursors;
    for (std::size_t c = 0; c < q.terms.size(); ++c) {
        const auto& [term, boost] = q.terms[c];
        auto info = seg.term_info(term);
        if (!info) continue;
        info->has_positions = false;
        auto p = seg.postings(*info);
        if (!p) return std::unexpected(p.error());
        Cursor cur{c, fts::get_field(term), TermScorer(searcher, term, boost), std::move(*p)};
        // Postings without frequencies score as one occurrence, as in tf_of.
        std::uint32_t max_tf = 1;
        for (auto f : cur.postings.freqs) max_tf = std::max(max_tf, f);
        // Float rounding of the scores and of their sum stays well inside this margin.
        cur.bound = cur.scorer.bound(max_tf) * (1 + 1e-5) + 1e-30;
        cursors.push_back(std::move(cur));
    }
    if (cursors.empty()) return {};
    // Weakest first, so that the longest possible run of terms falls below the threshold.
    std::sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
    const std::size_t n = cursors.size();
    std::vector<double> below(n + 1, 0);  // below[j]: the bounds of cursors[0..j) together
    for (std::size_t j = 0; j < n; ++j) below[j + 1] = below[j] + cursors[j].bound;
    const double boost = static_cast<double>(q.boost) * (1 + 1e-6);
    std::vector<float> score_of(q.terms.size());
    std::vector<char> hit(q.terms.size());
    std::size_t first_essential = 0;  // documents matching only cursors before it cannot enter
    auto tf_of = [](const Cursor& c) { return c.postings.freqs.empty() ? 1.0 : c.postings.freqs[c.at]; };
    while (true) {
        // The threshold only rises, so `first_essential` never moves back. With bounds 0.5, 1 and
        // 3, `below` is 0, 0.5, 1.5, 4.5; at a threshold of 2 and boost 1 the first two terms
        // become lookups only.
        if (best.full()) {
            double t = best.threshold();
            while (first_essential < n && below[first_essential + 1] * boost <= t) ++first_essential;
            if (first_essential == n) return {};
        }
        std::uint32_t doc = std::numeric_limits<std::uint32_t>::max();
        bool any = false;
        for (std::size_t j = first_essential; j < n; ++j) {
            const auto& c = cursors[j];
            if (c.at < c.postings.docs.size() && c.postings.docs[c.at] <= doc) doc = c.postings.docs[c.at], any = true;
        }
        // Whatever is left matches only the weak terms.
        if (!any) return {};
        std::fill(hit.begin(), hit.end(), 0);
        double partial = 0;
        for (std::size_t j = first_essential; j < n; ++j) {
            auto& c = cursors[j];
            if (c.at >= c.postings.docs.size() || c.postings.docs[c.at] != doc) continue;
            float s = c.scorer.score(tf_of(c), seg.fieldnorm(c.field, doc));
            score_of[c.clause] = s;
            hit[c.clause] = 1;
            partial += s;
            ++c.at;
        }
        // Continuing the example, a partial score of 0.4 reaches at most 1.9 and is dropped, while
        // 1.0 could reach 2.5 and needs the lookups. The essential cursors have already advanced,
        // so the loop still progresses.
        if (best.full() && (partial * (1 + 1e-6) + below[first_essential]) * boost <= best.threshold()) continue;
        for (std::size_t j = 0; j < first_essential; ++j) {
            auto& c = cursors[j];
            const auto& d = c.postings.docs;
            // Documents come in ascending order, so a cursor left behind by skipped rounds only
            // has to move forward.
            c.at = seek(d, c.at, doc);
            if (c.at >= d.size() || d[c.at] != doc) continue;
            score_of[c.clause] = c.scorer.score(tf_of(c), seg.fieldnorm(c.field, doc));
            hit[c.clause] = 1;
        }
        // Summed in clause order, as the union of the clauses' matches sums them.
        float total = 0.f;
        // Float addition depends on order, and the cursors are sorted by bound.
        for (std::size_t k = 0; k < q.terms.size(); ++k)
            if (hit[k]) total += score_of[k];
        if (q.boost != 1.0f) total *= q.boost;
        best.offer({total, segment, doc});
    }
}

}  // namespace tantivy_client::query
