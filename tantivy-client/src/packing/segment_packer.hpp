#pragma once
// One segment of an index folder as a bundle that opens as an index of that segment alone.
#include <string>
#include <utility>
#include <vector>

#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/src/file_access.hpp"
#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client::segment_packer {

using PackedFile = std::pair<std::string, Bytes>;

// The segment's files and a meta file listing it alone, sorted by name.
IoResult<std::vector<PackedFile>> pack_segment(const std::string& folder, const fts::SegmentMeta& segment);

// Writes the bundle to `output` (created or truncated; the folder must be allowed by `access`).
IoResult<void> pack_segment_to_file(const std::string& folder, const fts::SegmentMeta& segment,
                                    const std::string& output, const FileAccessPtr& access);

}  // namespace tantivy_client::segment_packer
