#pragma once
// Merging whole segments into one: postings merged in term order with each segment's documents
// renumbered after the ones before it, norms and fast columns in document order, and stored
// records copied unchanged.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_format.hpp"

namespace tantivy_client::fts {

// Writes the segment files of `segment_id` into `out`; gives its document count.
LibResult<std::uint32_t> merge_segments(const Schema& schema,
                                        const std::vector<std::shared_ptr<SegmentReader>>& segments,
                                        const Directory& out, const std::string& segment_id,
                                        std::uint32_t store_block_size);

}  // namespace tantivy_client::fts
