#pragma once
// The index's "meta.json": settings, segment records, schema, opstamp and payload, and the
// commit that appends a finished segment to it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/schema.hpp"

namespace tantivy_client::fts {

inline constexpr const char* kMetaFile = "meta.json";

struct IndexSettings {
    bool lz4 = true;
    bool dedicated_thread = true;
    std::uint32_t docstore_blocksize = 16384;
    bool operator==(const IndexSettings&) const = default;
};

using SegmentId = std::array<std::uint8_t, 16>;

SegmentId new_segment_id();
// 32 lowercase hex digits, as segment file names begin.
std::string simple_id(const SegmentId& id);
// 8-4-4-4-12 groups, as the meta file holds ids.
std::string hyphenated_id(const SegmentId& id);
std::optional<SegmentId> parse_segment_id(std::string_view text);  // either form, lowercase
// "<32 lowercase hex digits>.<extension>", as a segment's files are named.
bool is_segment_file_name(std::string_view name);

struct DeleteMeta {
    std::uint32_t num_deleted_docs = 0;
    std::uint64_t opstamp = 0;
};

struct SegmentMeta {
    SegmentId id{};
    std::uint32_t max_doc = 0;
    std::optional<DeleteMeta> deletes;
    // Whether every file of the segment ends in a chunked checksum footer, as every segment
    // this library writes does ("checksums": "chunked"); false for segments of meta files that
    // do not say so, written before.
    bool chunk_checksums = true;
};

struct IndexMeta {
    IndexSettings settings;
    std::vector<SegmentMeta> segments;
    Schema schema;
    std::uint64_t opstamp = 0;
    std::optional<std::string> payload;
};

nlohmann::json settings_to_json(const IndexSettings& s);
nlohmann::json schema_to_json(const Schema& s);
nlohmann::json segment_to_json(const SegmentMeta& s);
nlohmann::json meta_to_json(const IndexMeta& m);
// Indented by two spaces, keys in byte order, a line feed at the end.
std::string meta_text(const IndexMeta& m);
LibResult<IndexMeta> parse_meta(std::string_view text);

// Writes a fresh meta file with no segments.
LibResult<void> create_index_meta(const Directory& dir, const IndexMeta& meta);
LibResult<IndexMeta> read_index_meta(const Directory& dir);
// The text of "meta.json"; one over 64 MiB is refused before it is read.
LibResult<Bytes> read_meta_bytes(const Directory& dir);

// Appends a finished segment's record to the meta file, replacing it atomically after a sync of
// the directory. A meta file that cannot be read or parsed is left as it is and fails the commit,
// so that earlier segments are never dropped from the list.
LibResult<IndexMeta> commit_segment(const Directory& dir, const SegmentMeta& segment);
// The same for several segments at once, in one replacement of the meta file.
LibResult<IndexMeta> commit_segments(const Directory& dir, const std::vector<SegmentMeta>& segments);

}  // namespace tantivy_client::fts
