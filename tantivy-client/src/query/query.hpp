#pragma once
// Queries over a searcher and their execution, one segment at a time: matching documents in
// document order with BM25 scores (k1 1.2, b 0.75) whose statistics come from the whole searcher.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/src/query/memory_budget.hpp"
#include "tantivy-client/src/reader/searcher.hpp"

namespace tantivy_client::query {

struct Query;
using QueryPtr = std::shared_ptr<const Query>;

enum class Occur { Should, Must, MustNot };

// Terms are whole term bytes: the four-byte field prefix, then the value.
struct TermQuery {
    std::string term;
};
struct PhraseQuery {
    std::vector<std::string> terms;
    // Each term's position in the phrase; empty: consecutive. Tokens too long to be indexed
    // leave gaps here as they do in documents.
    std::vector<std::uint32_t> positions;
};
struct TermSetQuery {
    std::uint32_t field = 0;
    std::vector<std::string> terms;
};
struct PrefixQuery {
    std::uint32_t field = 0;
    std::string prefix;
};
// Bounds on the value bytes after the field prefix (big-endian sortable form for numbers), so that
// byte order is value order. On a fast number field the fast column answers.
struct RangeQuery {
    struct Bound {
        std::string value;
        bool inclusive = true;
    };
    std::uint32_t field = 0;
    std::optional<Bound> lower, upper;
};
struct ExistsQuery {
    std::uint32_t field = 0;
};
struct AllQuery {};
struct EmptyQuery {};
struct BooleanQuery {
    std::vector<std::pair<Occur, QueryPtr>> clauses;
};

struct Query {
    std::variant<TermQuery, PhraseQuery, TermSetQuery, PrefixQuery, RangeQuery, ExistsQuery, AllQuery, EmptyQuery,
                 BooleanQuery>
        q;
    float boost = 1.0f;
};

template <class T>
QueryPtr make(T q, float boost = 1.0f) {
    return std::make_shared<const Query>(Query{std::move(q), boost});
}

// A readable form for tests and messages, e.g. (+body:"doc" -id:[7 TO 9]).
std::string describe(const Query& q, const fts::Schema& schema);

struct Hits {
    std::vector<std::uint32_t> docs;  // ascending
    std::vector<float> scores;        // parallel to docs when scoring
};

// What one query may hold decoded at once, whatever its kind: blocks of postings and positions,
// sets of documents, hits and ranked results. A query that would hold more stops with an error
// naming TANTIVY_QUERY_MEMORY_BYTES, which sets the bound (a size such as "64MiB").
inline constexpr std::uint64_t kDefaultQueryMemoryBytes = std::uint64_t{256} << 20;
std::uint64_t query_memory_limit();

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;
double bm25_idf(std::uint64_t num_docs, std::uint64_t doc_freq);

// What the segments of one query share, on any thread: its memory bound and its terms'
// statistics over the whole searcher, looked up once.
class QueryContext {
   public:
    explicit QueryContext(std::uint64_t memory_limit = query_memory_limit()) : budget_(memory_limit) {}
    MemoryBudget& budget() { return budget_; }
    std::uint64_t doc_freq(const reader::Searcher& searcher, const std::string& term);

   private:
    MemoryBudget budget_;
    std::mutex mu_;
    std::unordered_map<std::string, std::uint64_t> doc_freqs_;
};

class Scorer;
struct ScoreCtx;

// A query's matches in one segment, in document order, handed out a run at a time, so that a
// scan holds a run of hits however many match. The query, searcher and segment must outlive it.
class SegmentMatches {
   public:
    static fts::LibResult<std::unique_ptr<SegmentMatches>> open(const Query& q, const reader::Searcher& searcher,
                                                                const fts::SegmentReader& segment, bool scoring,
                                                                std::shared_ptr<QueryContext> context = nullptr);
    ~SegmentMatches();
    // The next matches, at most `max`, into `out` (what it held replaced); false once none are left.
    fts::LibResult<bool> next(Hits& out, std::size_t max);

   private:
    SegmentMatches() = default;
    std::shared_ptr<QueryContext> context_;
    std::unique_ptr<ScoreCtx> ctx_;
    std::unique_ptr<Scorer> scorer_;
    Held out_;
};

// Every match of the segment at once, the hits counted against the bound.
fts::LibResult<Hits> execute(const Query& q, const reader::Searcher& searcher, const fts::SegmentReader& segment,
                             bool scoring);

// A document of the searcher: its segment's position in `segments()` and its number there.
struct ScoredDoc {
    float score = 0;
    std::uint32_t segment = 0;
    std::uint32_t doc = 0;
};
// The best `limit` documents by descending score, document order between equal scores.
// With `segment`, only that segment of the searcher is ranked.
fts::LibResult<std::vector<ScoredDoc>> top_k(const Query& q, const reader::Searcher& searcher, std::uint64_t limit,
                                             std::optional<std::uint32_t> segment = std::nullopt);
fts::LibResult<std::uint64_t> count(const Query& q, const reader::Searcher& searcher);

// The big-endian bytes of a sortable number, as terms hold them.
std::string be64(std::uint64_t v);

}  // namespace tantivy_client::query
