#pragma once
// A query's matches in one segment as a tree of cursors, one per query kind, each moving forward
// in document order: terms and phrases a block of postings at a time, sets of terms (prefixes,
// ranges over terms) as a bit per document, fast ranges a window of the column at a time, and
// boolean clauses combined as they go. What a tree holds is counted against the query's memory
// bound; a failure or a refusal ends every cursor and is kept in the context.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/src/query/memory_budget.hpp"
#include "tantivy-client/src/query/query.hpp"

namespace tantivy_client::query {

// BM25 of one term in one segment. A norm byte has 256 values, so their length factors are
// worked out once per term; for a long postings list the scores of the common small frequencies
// are too. Every way gives the same float as the formula.
class Bm25 {
   public:
    Bm25(const fts::SegmentReader& seg, std::uint32_t field, double weight, double avg, std::size_t postings);
    // Inlined into the ranking loops, which call it for every document they score.
    [[gnu::always_inline]] float operator()(std::uint32_t tf, std::uint32_t doc) const {
        const unsigned k = norms_ && doc < num_docs_ ? norms_[doc] : 256;
        if (tf < kTableFreqs && !table_.empty()) return table_[tf * 257 + k];
        return formula(tf, by_code_[k]);
    }
    // No score of the term's documents exceeds this: the score grows with the frequency and
    // falls with the length, so its highest frequency in the shortest document bounds it.
    float upper(std::uint32_t max_tf, std::optional<std::uint8_t> min_norm) const {
        return formula(max_tf, norms_ && min_norm ? by_code_[*min_norm] : by_code_[256]);
    }
    // What its table of scores holds beyond the object.
    std::size_t table_bytes() const { return table_.capacity() * sizeof(float); }

   private:
    static constexpr std::uint32_t kTableFreqs = 8;
    static constexpr std::size_t kTableFrom = 4096;
    [[gnu::always_inline]] float formula(double tf, double norm) const {
        return static_cast<float>(weight_ * tf * (kBm25K1 + 1) / (tf + norm));
    }
    double weight_;  // boost times idf
    const std::uint8_t* norms_;
    std::uint32_t num_docs_;
    std::array<double, 257> by_code_;
    std::vector<float> table_;
};

// What running one query over one segment shares: the query's context and the first failure.
struct ScoreCtx {
    const reader::Searcher& searcher;
    const fts::SegmentReader& seg;
    bool scoring;
    QueryContext& query;
    std::optional<fts::LibError> error;
    void fail(fts::LibError e) {
        if (!error) error = std::move(e);
    }
    MemoryBudget* budget() { return &query.budget(); }
};

class Scorer {
   public:
    static constexpr std::uint32_t kEnd = UINT32_MAX;
    virtual ~Scorer() = default;
    // Every scorer stands on a match from its making on, or at kEnd.
    std::uint32_t doc() const { return doc_; }
    // To the first match at or after `target`, never back; kEnd past the last one or after a
    // failure.
    virtual std::uint32_t seek(std::uint32_t target) = 0;
    std::uint32_t next() { return doc_ == kEnd ? kEnd : seek(doc_ + 1); }
    // The current match's score; only asked when scoring.
    virtual float score() = 0;
    // How many documents it can match at most, to order the clauses of a conjunction.
    virtual std::uint64_t cost() const = 0;

   protected:
    std::uint32_t doc_ = kEnd;
};

std::unique_ptr<Scorer> make_scorer(const Query& q, ScoreCtx& ctx);

// A range on a fast number field as inclusive bounds on the sortable values, which compare as
// their big-endian bytes do; lo > hi when nothing can match. Empty for other fields.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fast_bounds(const fts::Schema& schema, const RangeQuery& q);

}  // namespace tantivy_client::query
