#pragma once
// A read snapshot over every index a location names: the shared schema and the segments of all
// indexes in location order, with the statistics that scoring takes from the whole snapshot.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/index_opener.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::multi_index {
class ReadPins;
}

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

// The indexes a location names, opened as far as their metadata: the schema they share and their
// segment lists. An index's segment files are read when one of its segments is first asked for,
// so a scan that stops early reads only the indexes it reached.
class IndexSet {
   public:
    struct Slot {
        std::size_t index;      // in location order
        std::uint32_t max_doc;  // documents, as the metadata gives them
    };
    // Resolves the location or glob, opens every index (in parallel for several) and checks that
    // all share one schema, with the errors of Searcher::open. With `pins`, an index they hold is
    // read at the commit pinned there, and one opened is pinned.
    static fts::LibResult<std::shared_ptr<const IndexSet>> open(std::string_view location,
                                                                const s3_source::S3Config* settings,
                                                                multi_index::ReadPins* pins = nullptr);

    const fts::Schema& schema() const { return schema_; }
    // Every segment of every index, in order.
    const std::vector<Slot>& slots() const { return slots_; }
    std::uint64_t num_docs() const { return num_docs_; }
    // The reader of one of slots(), its index's segments opened on the first call from any thread.
    // A segment whose documents differ from its metadata's count is damaged.
    fts::LibResult<SegmentPtr> segment(std::size_t slot) const;
    // Every index with its segments opened (in parallel for several), once: what queries need.
    fts::LibResult<std::shared_ptr<const Searcher>> searcher() const;

   private:
    struct Index {
        std::string location;
        std::shared_ptr<const fts::OpenedIndex> opened;
        std::size_t first_slot = 0;
        std::once_flag once;
        std::vector<SegmentPtr> segments;
        std::optional<fts::LibError> error;
    };
    const Index& opened_index(std::size_t i) const;

    fts::Schema schema_;
    std::vector<std::unique_ptr<Index>> indexes_;
    std::vector<Slot> slots_;
    std::uint64_t num_docs_ = 0;
    mutable std::once_flag searcher_once_;
    mutable std::optional<fts::LibResult<std::shared_ptr<const Searcher>>> searcher_;
};

// The four-byte field prefix every term begins with.
std::string field_prefix(std::uint32_t field);

}  // namespace tantivy_client::reader
