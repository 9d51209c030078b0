#pragma once
// Ranking a disjunction of terms without scoring every document it matches (MaxScore): the terms
// whose score bounds together cannot beat the k-th best so far are only looked up for documents
// that the other terms match. The result is the same as scoring every match.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/src/query/query.hpp"

namespace tantivy_client::query {

// BM25 of one term over a searcher; every scored path uses it, so that equal documents get equal
// scores whichever path ranked them.
struct TermScorer {
    TermScorer(const reader::Searcher& searcher, const std::string& term, float boost);
    float score(double tf, std::optional<std::uint8_t> norm_code) const {
        return static_cast<float>(boost * idf * tf * (kBm25K1 + 1) /
                                  (tf + (norm_code ? by_code[*norm_code] : kBm25K1)));
    }
    // No document with at most `max_tf` occurrences scores more.
    double bound(std::uint32_t max_tf) const;

    double boost, idf;
    std::array<double, 256> by_code;  // the length factor of every norm byte
};

// The best documents so far, worst first: by descending score, then segment and document order.
class TopK {
   public:
    explicit TopK(std::uint64_t limit) : limit_(limit) {}
    void offer(const ScoredDoc& d);
    bool full() const { return limit_ > 0 && best_.size() >= limit_; }
    // The score a document must beat to enter, once full. Documents are offered in (segment,
    // document) order, so an equal score never enters.
    float threshold() const { return best_.front().score; }
    std::vector<ScoredDoc> take();

   private:
    std::uint64_t limit_;
    std::vector<ScoredDoc> best_;
};

// The terms of `q` with their boosts, and the boost over all of them, when `q` is a term or a
// disjunction of terms with positive boosts.
struct TermDisjunction {
    std::vector<std::pair<std::string, float>> terms;
    float boost = 1.0f;
};
std::optional<TermDisjunction> as_term_disjunction(const Query& q);

// Offers the best documents of one segment of the searcher to `best`.
fts::LibResult<void> rank_term_disjunction(const TermDisjunction& q, const reader::Searcher& searcher,
                                           std::uint32_t segment, TopK& best);

}  // namespace tantivy_client::query
