#pragma once
// The rows of a query over a searcher as Arrow record batches of at most 2,048 rows, each
// batch within one segment. Scans and unlimited searches give documents in index order; a
// search with a limit gives the best `limit` documents by descending score.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/src/arrow_builder/arrow_builder.hpp"
#include "tantivy-client/src/query/query.hpp"
#include "tantivy-client/src/reader/doc_values.hpp"
#include "tantivy-client/src/reader/searcher.hpp"

namespace tantivy_client::stream {

inline constexpr std::size_t kBatchRows = 2048;

// A further test on the documents the query matched, for what the index cannot answer exactly.
using DocFilter = std::function<fts::LibResult<bool>(const fts::SegmentReader&, std::uint32_t doc)>;

struct StreamOptions {
    std::optional<std::vector<std::string>> projection;  // none: every field (and the score)
    std::optional<std::uint64_t> limit;
    bool count_only = false;  // batches of all-null columns: only their row counts matter
    bool search = false;      // the score column is allowed, and a limit ranks
    DocFilter residual;
};

class ResultStream {
   public:
    static fts::LibResult<std::unique_ptr<ResultStream>> create(std::shared_ptr<const reader::Searcher> searcher,
                                                                query::QueryPtr query, StreamOptions options);

    const arrow_builder::OutputSchema& schema() const { return schema_; }
    std::size_t segment_count() const { return searcher_->segments().size(); }
    // Reads only segment `ord` (which must be below segment_count()).
    void restrict_to_segment(std::uint32_t ord);

    // The next batch into `out`: true, or false at the end (out untouched).
    fts::LibResult<bool> next(ArrowArray* out);

   private:
    ResultStream(std::shared_ptr<const reader::Searcher> searcher, query::QueryPtr query, StreamOptions options,
                 arrow_builder::OutputSchema schema);
    fts::LibResult<bool> next_ranked(ArrowArray* out);
    fts::LibResult<void> append(const fts::SegmentReader& seg, std::uint32_t doc, float score);

    std::shared_ptr<const reader::Searcher> searcher_;
    query::QueryPtr query_;
    StreamOptions options_;
    arrow_builder::OutputSchema schema_;
    arrow_builder::BatchBuilder builder_;
    reader::DocValueReader values_;
    std::vector<fts::JsonValue> row_;
    bool scoring_ = false;
    std::uint64_t handed_out_ = 0;
    std::uint32_t segment_ = 0, end_segment_ = 0;
    std::optional<std::uint32_t> only_segment_;
    std::unique_ptr<query::SegmentMatches> matches_;  // the current segment's, until they end
    std::optional<query::Hits> hits_;
    std::size_t pos_ = 0;
    std::optional<std::vector<query::ScoredDoc>> ranked_;
};

// Hands the stream out through the Arrow C stream interface; errors while reading become the
// stream's failure with their text from get_last_error.
void export_stream(std::unique_ptr<ResultStream> stream, ArrowArrayStream* out);

}  // namespace tantivy_client::stream
