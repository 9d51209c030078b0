#pragma once
// Merging whole index folders into one new index folder of a single segment.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/src/file_access.hpp"

namespace tantivy_client::merge {

struct MergeOutcome {
    std::string stats_json;
    std::uint64_t num_docs = 0;
    std::uint64_t size_bytes = 0;
};

// Sources in order, every segment of each; the output folder is created with its parents and
// must not already hold an index. Paths go through `access`. Failures are plain texts.
std::expected<MergeOutcome, std::string> merge_indices(const std::vector<std::string>& sources,
                                                       const std::string& output, FileAccessPtr access);

// Bytes of the regular files below `path`, links not followed; 0 when it cannot be listed.
std::uint64_t folder_size(const std::string& path);

// Readers of every segment the meta file lists, in its order.
fts::LibResult<std::vector<std::shared_ptr<fts::SegmentReader>>> open_segments(const fts::Directory& dir,
                                                                               const fts::IndexMeta& meta);

}  // namespace tantivy_client::merge
