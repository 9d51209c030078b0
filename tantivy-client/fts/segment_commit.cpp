#include "tantivy-client/fts/segment_commit.hpp"

namespace tantivy_client::fts {

LibResult<std::optional<SegmentMeta>> finish_segment(const Directory& dir,
                                                     std::unique_ptr<ColumnarSegmentWriter> writer) {
    if (!writer || writer->num_docs() == 0) return std::optional<SegmentMeta>{};
    SegmentMeta seg;
    seg.id = new_segment_id();
    seg.max_doc = writer->num_docs();
    if (auto r = writer->finish(dir, simple_id(seg.id)); !r) return std::unexpected(r.error());
    if (auto m = commit_segment(dir, seg); !m) return std::unexpected(m.error());
    return std::optional<SegmentMeta>{seg};
}

}  // namespace tantivy_client::fts
