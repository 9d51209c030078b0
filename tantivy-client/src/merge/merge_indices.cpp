/*
 * Merges the segments of several index folders into one new segment in an output folder that holds
 * no index yet. The sources are opened first, then the output is checked, created and locked, and
 * only then are settings and schemas compared and the segments merged. The meta file is written
 * after the segment, so the folder doesn't count as an index before its data is there. The result
 * is then opened again, and the reported counts and statistics come from what was stored.
 */
#include "tantivy-client/src/merge/merge_indices.hpp"

#include <filesystem>

#include "tantivy-client/fts/folder_directory.hpp"
#include "tantivy-client/fts/folder_write_directory.hpp"
#include "tantivy-client/fts/segment_merger.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/stats/column_stats.hpp"
#include "tantivy-client/src/writer_lock.hpp"

namespace tantivy_client::merge {

namespace {

// merge_indices keeps a pointer and a reference into `meta`, so its list of sources must not grow
// or be cleared while they are in use.
struct Source {
    fts::DirectoryPtr dir;
    fts::IndexMeta meta;
};

fts::LibResult<Source> open_source(const std::string& path, const FileAccessPtr& access) {
    auto dir = fts::FolderDirectory::open(path, access);
    if (!dir) return std::unexpected(dir.error());
    auto meta = fts::read_index_meta(**dir);
    if (!meta) return std::unexpected(meta.error());
    return Source{*dir, std::move(*meta)};
}

// Compares the JSON texts, so any difference that shows in the text makes the schemas differ.
bool same_schema(const fts::Schema& a, const fts::Schema& b) {
    return fts::schema_to_json(a) == fts::schema_to_json(b);
}

}  // namespace

// Readers come back in the order of meta.segments; one segment that fails to open fails the whole
// call.
fts::LibResult<std::vector<std::shared_ptr<fts::SegmentReader>>> open_segments(const fts::Directory& dir,
                                                                               const fts::IndexMeta& meta) {
    std::vector<std::shared_ptr<fts::SegmentReader>> out;
    for (const auto& s : meta.segments) {
        // Merges and statistics read each part once: nothing read is kept.
        auto r = fts::SegmentReader::open(dir, s, false);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// Adds up regular files, going down into subfolders. Symbolic links are judged by their own
// status, so they are neither counted nor followed and can't cause a loop. It never fails: an
// unreadable folder gives 0, an unreadable entry is left out, and a listing that breaks off gives
// the sum so far.
std::uint64_t folder_size(const std::string& path) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec), end;
    if (ec) return 0;
    std::uint64_t total = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        auto st = it->symlink_status(ec);
        if (ec) continue;
        if (std::filesystem::is_regular_file(st)) {
            auto n = it->file_size(ec);
            if (!ec) total += n;
        } else if (std::filesystem::is_directory(st)) {
            total += folder_size(it->path().string());
        }
    }
    return total;
}

std::expected<MergeOutcome, std::string> merge_indices(const std::vector<std::string>& sources,
                                                       const std::string& output, FileAccessPtr access) {
    using R = std::unexpected<std::string>;
    if (!access) access = current_file_access();
    if (sources.empty()) return R("merge_indices: no source paths provided");
    // Opening every source before the output is touched means a bad source path leaves no new
    // folder behind.
    std::vector<Source> opened;
    for (const auto& path : sources) {
        auto s = open_source(path, access);
        if (!s) return R("failed to open index at '" + path + "': " + s.error().to_string());
        opened.push_back(std::move(*s));
    }

    // The output must be allowed before anything is made, and must not hold an index whose
    // data a new meta file would orphan.
    if (auto ok = access->check(output); !ok)
        return R("failed to create output dir '" + output + "': " + ok.error().message);
    auto holds_index = [&] {
        return access->status((std::filesystem::path(output) / fts::kMetaFile).string()).has_value();
    };
    // Tested before creating and locking, so a folder in use as an index is refused without being
    // touched.
    if (holds_index()) return R("failed to create output dir '" + output + "': folder already holds an index");
    std::error_code ec;
    std::filesystem::create_directories(output, ec);
    if (ec) return R("failed to create output dir '" + output + "': " + ec.message());
    auto lock = WriterLock::acquire(output);
    if (!lock) return R("failed to create output dir '" + output + "': " + lock.error().message);
    // Tested again under the lock, since another writer may have finished an index here between
    // the first test and the lock. The cleanup below relies on the folder holding none.
    if (holds_index()) return R("failed to create output dir '" + output + "': folder already holds an index");
    auto out = fts::FolderWriteDirectory::open(output, access);
    if (!out) return R("failed to create output dir '" + output + "': " + out.error().message);
    (*out)->remove_unlisted_segments({});  // what a merge that never finished left

    auto failed = [](const fts::LibError& e) { return R("merge_indices failed: " + e.to_string()); };
    const auto& settings = opened[0].meta.settings;
    // Settings must match across all sources, even those without segments.
    for (const auto& s : opened)
        if (!(s.meta.settings == settings))
            return failed(fts::LibError::invalid_argument("Attempt to merge indices with different index_settings"));
    std::vector<std::shared_ptr<fts::SegmentReader>> readers;
    std::vector<fts::SegmentId> ids;
    const fts::Schema* schema = nullptr;
    for (const auto& s : opened) {
        // A source without segments adds nothing, and its schema isn't compared.
        if (s.meta.segments.empty()) continue;
        if (!schema) schema = &s.meta.schema;
        if (!same_schema(*schema, s.meta.schema))
            return failed(fts::LibError::invalid_argument("Attempt to merge different schema indices"));
        auto segs = open_segments(*s.dir, s.meta);
        if (!segs) return failed(segs.error());
        // Keeps the ids in the same source and segment order as the readers.
        for (const auto& m : s.meta.segments) ids.push_back(m.id);
        readers.insert(readers.end(), segs->begin(), segs->end());
    }
    // Also ensures that `schema` is set from here on, since a source with segments sets it.
    if (readers.empty()) return failed(fts::LibError::invalid_argument("No segments given to merge"));

    fts::SegmentMeta merged;
    merged.id = fts::new_segment_id();
    auto docs = fts::merge_segments(*schema, readers, **out, fts::simple_id(merged.id), settings.docstore_blocksize);
    if (!docs) return failed(docs.error());
    merged.max_doc = *docs;
    fts::IndexMeta meta;
    meta.settings = settings;
    meta.schema = *schema;
    meta.segments = {merged};
    std::string payload = "Segments Merge: [";
    // Two ids a and b give "Segments Merge: [a b]".
    for (std::size_t i = 0; i < ids.size(); ++i) payload += (i ? " " : "") + fts::simple_id(ids[i]);
    meta.payload = payload + "]";
    if (auto w = fts::create_index_meta(**out, meta); !w) return failed(w.error());
    // `schema` and `settings` point into `opened`, so neither may be used after it is cleared.
    readers.clear();
    opened.clear();

    auto result = open_source(output, access);
    if (!result) return R("failed to open merged index: " + result.error().to_string());
    auto segs = open_segments(*result->dir, result->meta);
    if (!segs) return R("failed to create reader for merged index: " + segs.error().to_string());
    MergeOutcome outcome;
    // The count is taken from the reopened segments, not from what merge_segments returned.
    for (const auto& s : *segs) outcome.num_docs += s->num_docs();
    outcome.stats_json =
        stats::column_stats_json(stats::collect_column_stats(*segs, result->meta.schema), outcome.num_docs);
    outcome.size_bytes = folder_size(output);
    // Reached only when the merge and its statistics succeeded; a failure returns before this.
    for (const auto& path : sources) multi_index::IndexCache::global().drop_location(path);
    return outcome;
}

}  // namespace tantivy_client::merge
