/*
 * Runs term, boolean, phrase and id-range searches over an existing on-disk Lucene index and hands
 * back plain sizes, so callers see no Lucene type. The constructor opens one read-only searcher
 * that the search methods share through Impl, while the full read opens a reader of its own on the
 * directory kept there. Searches that fetch the stored bodies of their hits return the summed
 * lengths; the phrase and range searches return counts.
 */
#include "bench/fulltext_query/lucene_query.hpp"

// LuceneHeaders.h must come first: the others rely on what it declares.
#include <lucene++/LuceneHeaders.h>

#include <lucene++/NumericRangeQuery.h>

namespace fulltext_bench {

struct LuceneQueries::Impl {
    std::string dir;
    Lucene::IndexSearcherPtr searcher;
};

LuceneQueries::LuceneQueries(const std::string& dir) : impl_(std::make_unique<Impl>()) {
    impl_->dir = dir;
    impl_->searcher =
        Lucene::newLucene<Lucene::IndexSearcher>(Lucene::FSDirectory::open(Lucene::StringUtils::toUnicode(dir)), true);
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
LuceneQueries::~LuceneQueries() = default;

namespace {

// The caller's occur decides the query: SHOULD accepts a body with either word, MUST only one with
// both.
std::size_t two_terms_top10(Lucene::IndexSearcherPtr& searcher, const std::string& a, const std::string& b,
                            Lucene::BooleanClause::Occur occur) {
    auto bq = Lucene::newLucene<Lucene::BooleanQuery>();
    for (const auto* w : {&a, &b})
        bq->add(Lucene::newLucene<Lucene::TermQuery>(
                    Lucene::newLucene<Lucene::Term>(L"body", Lucene::StringUtils::toUnicode(*w))),
                occur);
    auto hits = searcher->search(bq, 10);
    std::size_t bytes = 0;
    for (auto& sd : hits->scoreDocs) bytes += searcher->doc(sd->doc)->get(L"body").size();
    return bytes;
}

}  // namespace

std::size_t LuceneQueries::top10(const std::string& a, const std::string& b) {
    return two_terms_top10(impl_->searcher, a, b, Lucene::BooleanClause::SHOULD);
}

std::size_t LuceneQueries::term_top10(const std::string& word) {
    auto q = Lucene::newLucene<Lucene::TermQuery>(
        Lucene::newLucene<Lucene::Term>(L"body", Lucene::StringUtils::toUnicode(word)));
    auto hits = impl_->searcher->search(q, 10);
    std::size_t bytes = 0;
    for (auto& sd : hits->scoreDocs) bytes += impl_->searcher->doc(sd->doc)->get(L"body").size();
    return bytes;
}

std::size_t LuceneQueries::and_top10(const std::string& a, const std::string& b) {
    return two_terms_top10(impl_->searcher, a, b, Lucene::BooleanClause::MUST);
}

std::size_t LuceneQueries::phrase_top10(const std::string& a, const std::string& b) {
    auto pq = Lucene::newLucene<Lucene::PhraseQuery>();
    for (const auto* w : {&a, &b})
        pq->add(Lucene::newLucene<Lucene::Term>(L"body", Lucene::StringUtils::toUnicode(*w)));
    // No body is fetched, and the result is at most 10 however many documents match.
    return impl_->searcher->search(pq, 10)->scoreDocs.size();
}

std::size_t LuceneQueries::count_range(std::int64_t lo, std::int64_t hi) {
    // The two flags include lo and exclude hi: 100 and 200 match the ids 100 to 199.
    auto q = Lucene::NumericRangeQuery::newLongRange(L"id", lo, hi, true, false);
    // One document is enough to ask for, since totalHits counts every match and not just those
    // returned.
    return static_cast<std::size_t>(impl_->searcher->search(q, 1)->totalHits);
}

std::size_t LuceneQueries::read_all_stored() {
    auto reader =
        Lucene::IndexReader::open(Lucene::FSDirectory::open(Lucene::StringUtils::toUnicode(impl_->dir)), true);
    std::size_t bytes = 0;
    for (int32_t d = 0; d < reader->maxDoc(); ++d) bytes += reader->document(d)->get(L"body").size();
    reader->close();
    return bytes;
}

}  // namespace fulltext_bench
