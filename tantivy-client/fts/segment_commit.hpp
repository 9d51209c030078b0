#pragma once
// Turning a filled segment writer into a segment of the index: its files, then its record in
// the meta file. A writer without documents leaves nothing behind.
#include <memory>
#include <optional>

#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/segment_writer.hpp"

namespace tantivy_client::fts {

LibResult<std::optional<SegmentMeta>> finish_segment(const Directory& dir,
                                                     std::unique_ptr<ColumnarSegmentWriter> writer);
// Only the segment's files, written and synced; the meta file is left to the caller.
LibResult<std::optional<SegmentMeta>> write_segment(const Directory& dir,
                                                    std::unique_ptr<ColumnarSegmentWriter> writer);

}  // namespace tantivy_client::fts
