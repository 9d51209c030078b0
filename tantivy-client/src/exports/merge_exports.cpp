// Exports that rewrite or describe whole indexes: merge, statistics, segment list and packing.
#include <cstring>

#include "tantivy-client/fts/folder_directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/merge/merge_indices.hpp"
#include "tantivy-client/src/merge/merge_s3.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/packing/segment_packer.hpp"
#include "tantivy-client/src/stats/column_stats.hpp"

using tantivy_client::error::ClientError;
namespace tc = tantivy_client;
namespace ex = tantivy_client::exports;

namespace {

// Hands a text to the caller's pointer; a NUL byte fails the call instead.
ex::Outcome<std::int32_t> hand_out(const std::string& text, char** out) {
    // The NUL check comes before the look at out, so a text with an embedded NUL fails the call
    // even when the caller passed no pointer. A C string would end at that byte and lose the rest.
    // For the four characters a, b, NUL, c the message names position 2.
    if (auto nul = text.find('\0'); nul != std::string::npos)
        return std::unexpected(
            ClientError::message("CString: nul byte found in provided data at position: " + std::to_string(nul)));
    // A null out is a success here: the caller has declined the text. Exports that need the
    // pointer reject null themselves before they start any work.
    if (!out) return 0;
    // The caller owns this copy and frees it with tantivy_free_string. *out is written only once
    // the copy exists, so a failing call leaves the caller's pointer as it was.
    char* c = ex::to_c_string(text);
    if (!c) return std::unexpected(ClientError::message("out of memory"));
    *out = c;
    return 0;
}

// Checks only the shape of the arguments and returns an empty vector on success, so callers use
// nothing but its error. The texts are read later by read_source_texts, which indexes the array
// without checks of its own and must therefore run after this.
ex::Outcome<std::vector<std::string>> read_sources(const char* const* source_paths, std::int32_t count) {
    if (!source_paths) return std::unexpected(ClientError::message("source_paths is null"));
    if (count <= 0)
        return std::unexpected(ClientError::message("source_count must be > 0, got " + std::to_string(count)));
    return std::vector<std::string>{};
}

// Reads the paths in order and stops at the first that cannot be read, so the result is either
// complete or an error. Requires a non-null array of at least count entries.
ex::Outcome<std::vector<std::string>> read_source_texts(const char* const* source_paths, std::int32_t count) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < count; ++i) {
        auto t = ex::read_text(source_paths[i]);
        if (!t) return std::unexpected(ClientError::message(t.error()));
        out.push_back(std::move(*t));
    }
    return out;
}

// An opened folder together with the metadata read from it at that moment. The metadata is a
// snapshot: segments added to the folder later do not show up in it.
struct LocalIndex {
    tc::fts::DirectoryPtr dir;
    tc::fts::IndexMeta meta;
};

// Opens a local folder directly and reads its metadata afresh, without going through
// multi_index::open_index as the statistics export does. Both failures are of the io kind, and
// their prefixes tell which of the two steps failed.
ex::Outcome<LocalIndex> open_local(const std::string& path) {
    auto dir = tc::fts::FolderDirectory::open(path, tc::current_file_access());
    if (!dir) return std::unexpected(ClientError::io("open index: " + dir.error().to_string()));
    auto meta = tc::fts::read_index_meta(**dir);
    if (!meta) return std::unexpected(ClientError::io("load metas: " + meta.error().to_string()));
    return LocalIndex{*dir, std::move(*meta)};
}

}  // namespace

extern "C" {

// The arguments are checked in a fixed order: the array and its count, then the output path, then
// each source path. With a null array and an unreadable output path, the caller therefore hears
// about the array. The merge starts only after all of them have passed.
int32_t tantivy_merge_indices(const char* const* source_paths, int32_t source_count, const char* output_dir,
                              char** out_json) {
    return ex::guarded<std::int32_t>(-1, [&]() -> ex::Outcome<std::int32_t> {
        if (auto c = read_sources(source_paths, source_count); !c) return std::unexpected(c.error());
        auto output = ex::read_text(output_dir);
        if (!output) return std::unexpected(ClientError::message(output.error()));
        auto sources = read_source_texts(source_paths, source_count);
        if (!sources) return std::unexpected(sources.error());
        auto outcome = tc::merge::merge_indices(*sources, *output, tc::current_file_access());
        if (!outcome) return std::unexpected(ClientError::message(outcome.error()));
        // The merge has already run by now, so a null out_json skips only the statistics text, not
        // the merged index.
        return hand_out(outcome->stats_json, out_json);
    });
}

int32_t tantivy_merge_indices_s3(const char* const* source_paths, int32_t source_count, const char* output_url,
                                 char** out_json, const TantivyS3Config* config) {
    return ex::guarded<std::int32_t>(-1, [&]() -> ex::Outcome<std::int32_t> {
        if (auto c = read_sources(source_paths, source_count); !c) return std::unexpected(c.error());
        auto output = ex::read_text(output_url);
        if (!output) return std::unexpected(ClientError::message(output.error()));
        auto sources = read_source_texts(source_paths, source_count);
        if (!sources) return std::unexpected(sources.error());
        // The settings are read after the paths, so a bad path is reported ahead of a bad S3
        // record.
        auto settings = ex::s3_config_from_record(config);
        if (!settings) return std::unexpected(ClientError::message(settings.error()));
        // The first star unwraps the expected, the second the optional inside it. The pointer
        // refers to the local settings object, which lives until the lambda returns and so
        // outlasts the merge.
        auto stats = tc::merge::merge_indices_s3(*sources, *output, *settings ? &**settings : nullptr);
        if (!stats) return std::unexpected(ClientError::message(stats.error()));
        return hand_out(*stats, out_json);
    });
}

int32_t tantivy_get_column_stats_s3(const char* index_path, char** out_json, const TantivyS3Config* config) {
    return ex::guarded<std::int32_t>(-1, [&]() -> ex::Outcome<std::int32_t> {
        // Unlike in the merges, the text is the only result of this call, so a null pointer is
        // refused before any index is opened.
        if (!out_json) return std::unexpected(ClientError::message("out_json is null"));
        auto path = ex::read_text(index_path);
        if (!path) return std::unexpected(ClientError::message(path.error()));
        auto settings = ex::s3_config_from_record(config);
        if (!settings) return std::unexpected(ClientError::message(settings.error()));
        auto index = tc::multi_index::open_index(*path, *settings ? &**settings : nullptr);
        if (!index) return std::unexpected(ClientError::tantivy(index.error()));
        // The metadata is parsed from the text the opened index carries, so it belongs to the same
        // opened state as the directory used for the segments below.
        auto meta = tc::fts::parse_meta((*index)->meta_json);
        if (!meta) return std::unexpected(ClientError::message("stats: " + meta.error().to_string()));
        auto segs = tc::merge::open_segments(*(*index)->directory, *meta);
        if (!segs) return std::unexpected(ClientError::message("stats: " + segs.error().to_string()));
        // The row count is the sum over the segments, kept in 64 bits: segments of 40 and 2
        // documents give 42. An index without segments gives 0.
        std::uint64_t rows = 0;
        for (const auto& s : *segs) rows += s->num_docs();
        return hand_out(tc::stats::column_stats_json(tc::stats::collect_column_stats(*segs, meta->schema), rows),
                        out_json);
    });
}

// Takes the same route as the S3 form with a null record, so a change to the one applies to both.
int32_t tantivy_get_column_stats(const char* index_path, char** out_json) {
    return tantivy_get_column_stats_s3(index_path, out_json, nullptr);
}

// Returns the number of segments, with -1 as the failure value. An index without segments is a
// success: it returns 0 and hands out "[]".
int64_t tantivy_list_segments(const char* index_dir, char** out_json) {
    return ex::guarded<std::int64_t>(-1, [&]() -> ex::Outcome<std::int64_t> {
        if (!out_json) return std::unexpected(ClientError::message("out_json is null"));
        auto path = ex::read_text(index_dir);
        if (!path) return std::unexpected(ClientError::message(path.error()));
        auto index = open_local(*path);
        if (!index) return std::unexpected(index.error());
        std::string text = "[";
        for (std::size_t i = 0; i < index->meta.segments.size(); ++i) {
            const auto& s = index->meta.segments[i];
            // max_doc counts deleted documents too, so they are taken off when the segment has a
            // deletes record: 100 documents with 7 deleted are listed as 93.
            auto live = s.max_doc - (s.deletes ? s.deletes->num_deleted_docs : 0);
            text += std::string(i ? "," : "") + "{\"num_docs\":" + std::to_string(live) + ",\"segment_id\":\"" +
                    tc::fts::simple_id(s.id) + "\"}";
        }
        text += "]";
        // The inner result is a 32-bit status while this export returns a 64-bit count, so the
        // error is passed on by hand and the status dropped.
        if (auto h = hand_out(text, out_json); !h) return std::unexpected(h.error());
        return static_cast<std::int64_t>(index->meta.segments.size());
    });
}

// Reads all three texts before it opens the index, then looks through the metadata for the one
// segment to pack.
int32_t tantivy_segment_pack(const char* index_dir, const char* segment_id, const char* output_path) {
    return ex::guarded<std::int32_t>(-1, [&]() -> ex::Outcome<std::int32_t> {
        auto dir = ex::read_text(index_dir);
        if (!dir) return std::unexpected(ClientError::message(dir.error()));
        auto id = ex::read_text(segment_id);
        if (!id) return std::unexpected(ClientError::message(id.error()));
        auto out = ex::read_text(output_path);
        if (!out) return std::unexpected(ClientError::message(out.error()));
        auto index = open_local(*dir);
        if (!index) return std::unexpected(index.error());
        for (const auto& s : index->meta.segments) {
            // The id is compared in the text form that tantivy_list_segments hands out, so an id
            // from there can be passed straight in. The match is exact, character by character.
            if (tc::fts::simple_id(s.id) != *id) continue;
            auto r = tc::segment_packer::pack_segment_to_file(*dir, s, *out, tc::current_file_access());
            if (!r) return std::unexpected(ClientError::io(r.error().message));
            return 0;
        }
        // Reached only when no segment matched, an index without segments included. Nothing has
        // been packed at this point.
        return std::unexpected(
            ClientError{ClientError::Kind::IndexNotFound, "segment '" + *id + "' not found in index"});
    });
}

}  // extern "C"
