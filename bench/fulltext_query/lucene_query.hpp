#pragma once
// Queries of the benchmark through Lucene++ 3.0.8, kept apart from the engine's headers, whose
// names its headers' macros clash with.
#include <cstdint>
#include <memory>
#include <string>

namespace fulltext_bench {

class LuceneQueries {
   public:
    explicit LuceneQueries(const std::string& dir);
    ~LuceneQueries();
    // Top 10 of "a OR b" on the body with the stored bodies fetched; the bytes fetched.
    std::size_t top10(const std::string& a, const std::string& b);
    // Top 10 of the one term on the body with the stored bodies fetched; the bytes fetched.
    std::size_t term_top10(const std::string& word);
    // The same for "a AND b".
    std::size_t and_top10(const std::string& a, const std::string& b);
    // Top 10 of the phrase "a b" on the body: the hit count.
    std::size_t phrase_top10(const std::string& a, const std::string& b);
    // NumericRangeQuery [lo, hi) on the id: the hit count.
    std::size_t count_range(std::int64_t lo, std::int64_t hi);
    // Every stored body: the bytes read.
    std::size_t read_all_stored();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fulltext_bench
