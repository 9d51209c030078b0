#include "tantivy-client/fts/segment_commit.hpp"

#include <malloc.h>

namespace tantivy_client::fts {

LibResult<std::optional<SegmentMeta>> finish_segment(const Directory& dir,
                                                     std::unique_ptr<ColumnarSegmentWriter> writer) {
    auto seg = write_segment(dir, std::move(writer));
    if (!seg || !*seg) return seg;
    if (auto m = commit_segment(dir, **seg); !m) return std::unexpected(m.error());
    return seg;
}

LibResult<std::optional<SegmentMeta>> write_segment(const Directory& dir,
                                                    std::unique_ptr<ColumnarSegmentWriter> writer) {
    if (!writer || writer->num_docs() == 0) return std::optional<SegmentMeta>{};
    SegmentMeta seg;
    seg.id = new_segment_id();
    seg.max_doc = writer->num_docs();
    auto written = writer->finish(dir, simple_id(seg.id));
    // A finished segment's memory lies free in the allocator's per-thread arenas, where the next
    // segment's other threads would not take it up: it goes back to the system.
    writer.reset();
    malloc_trim(0);
    if (!written) return std::unexpected(written.error());
    return std::optional<SegmentMeta>{seg};
}

}  // namespace tantivy_client::fts
