#pragma once
// A read snapshot over every index a location names: the shared schema and the segments of all
// indexes in location order, with the statistics that scoring takes from the whole snapshot.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/index_opener.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::reader {

using SegmentPtr = std::shared_ptr<const fts::SegmentReader>;

struct IndexSegments {
    std::string location;
    std::shared_ptr<const fts::OpenedIndex> index;  // keeps the files the segments read alive
    std::vector<SegmentPtr> segments;
};

class Searcher {
   public:
    // Resolves the location or glob, opens every index (in parallel for several) and checks that
    // all share one schema.
    static fts::LibResult<std::shared_ptr<const Searcher>> open(std::string_view location,
                                                                const s3_source::S3Config* settings);
    // The same over locations already resolved, each opened as it is.
    static fts::LibResult<std::shared_ptr<const Searcher>> open_locations(const std::vector<std::string>& locations,
                                                                          const s3_source::S3Config* settings);
    static std::shared_ptr<const Searcher> from_segments(fts::Schema schema, std::vector<IndexSegments> indexes);

    const fts::Schema& schema() const { return schema_; }
    const std::vector<IndexSegments>& indexes() const { return indexes_; }
    // Every segment of every index, in order.
    const std::vector<SegmentPtr>& segments() const { return segments_; }
    std::uint64_t num_docs() const { return num_docs_; }

    // Documents holding the term (field prefix included), over all segments.
    std::uint64_t doc_freq(std::string_view term) const;
    // Mean token count of the field over all documents; 1 when there are none.
    double average_field_tokens(std::uint32_t field) const;

   private:
    fts::Schema schema_;
    std::vector<IndexSegments> indexes_;
    std::vector<SegmentPtr> segments_;
    std::uint64_t num_docs_ = 0;
};

// The four-byte field prefix every term begins with.
std::string field_prefix(std::uint32_t field);

}  // namespace tantivy_client::reader
