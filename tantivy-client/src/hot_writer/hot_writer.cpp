/*
 * Feeds record batches into an open index segment, writes that segment to the directory when it
 * grows too large, and publishes the written segments on commit. Rows therefore pass through three
 * states: in open_, in finished_ (written but not yet in the index meta), and committed. A writer
 * comes from create, on a locked folder, or create_ram, in memory; both run init before any batch
 * can be written. Discarding drops the first two states, and exporting the index files leaves out
 * the finished, uncommitted segments.
 */
#include "tantivy-client/src/hot_writer/hot_writer.hpp"

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tantivy-client/fts/folder_write_directory.hpp"
#include "tantivy-client/fts/ram_directory.hpp"
#include "tantivy-client/fts/segment_commit.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/hot_writer/schema_mapping.hpp"

namespace tantivy_client::hot_writer {

namespace {

// The cast is unchecked: list_files_ must be set together with dir_, so that this lister only ever
// meets a folder directory and ram_files a RAM one.
std::vector<std::string> folder_files(const fts::Directory& d) {
    auto s = static_cast<const fts::FolderWriteDirectory&>(d).managed_files();
    return {s.begin(), s.end()};
}

std::vector<std::string> ram_files(const fts::Directory& d) {
    return static_cast<const fts::RamDirectory&>(d).list();
}

// Applied only when init creates an index; for an existing one init writes no settings.
fts::IndexSettings writer_settings() {
    fts::IndexSettings s;
    s.lz4 = true;
    s.dedicated_thread = true;
    s.docstore_blocksize = 16384;
    return s;
}

}  // namespace

fts::LibResult<std::unique_ptr<HotWriter>> HotWriter::create(const std::string& index_path,
                                                             const std::vector<ArrowField>& fields,
                                                             HotWriterConfig config, FileAccessPtr access) {
    // A null access falls back to the current one, before the path check that needs it.
    if (!access) access = current_file_access();
    // Confinement is checked before any folder is made.
    if (auto ok = access->check(index_path); !ok)
        return fts::invalid_argument("cannot create index dir: " + ok.error().message);
    std::error_code ec;
    std::filesystem::create_directories(index_path, ec);
    if (ec)
        return fts::invalid_argument("cannot create index dir: failed to create index folder '" + index_path +
                                     "': " + ec.message());
    // The folder's list of its own files is read once the lock is held, so that it is the one
    // the last writer left.
    auto lock = WriterLock::acquire(index_path);
    if (!lock) return std::unexpected(fts::LibError{fts::LibError::Kind::Io, lock.error().message});
    auto dir = fts::FolderWriteDirectory::open(index_path, access);
    if (!dir) return fts::invalid_argument("cannot create index dir: " + dir.error().message);
    std::unique_ptr<HotWriter> w(new HotWriter());
    w->config_ = std::move(config);
    w->index_path_ = index_path;
    w->dir_ = *dir;
    w->list_files_ = folder_files;
    w->lock_ = std::move(*lock);
    // The presence of the meta file alone decides between a new index and an existing one; a
    // folder that merely exists counts as new.
    auto has_meta = w->dir_->exists(fts::kMetaFile);
    if (!has_meta)
        return std::unexpected(fts::LibError{fts::LibError::Kind::OpenDirectory, has_meta.error().to_string()});
    if (auto r = w->init(fields, !*has_meta); !r) return std::unexpected(r.error());
    // Runs after init, when the meta is known to be readable or newly made, and under the lock, so
    // no other writer's unfinished segments are taken for leftovers.
    w->remove_unpublished();
    return w;
}

fts::LibResult<std::unique_ptr<HotWriter>> HotWriter::create_ram(const std::vector<ArrowField>& fields,
                                                                 HotWriterConfig config) {
    std::unique_ptr<HotWriter> w(new HotWriter());
    w->config_ = std::move(config);
    w->dir_ = std::make_shared<fts::RamDirectory>();
    w->list_files_ = ram_files;
    if (auto r = w->init(fields, true); !r) return std::unexpected(r.error());
    return w;
}

// Both branches must leave schema_ set, because the column mapping is built from it. A new index
// derives the schema from the Arrow fields and stores it; an existing one keeps its stored schema
// once the fields and text_fields have been checked against it.
fts::LibResult<void> HotWriter::init(const std::vector<ArrowField>& fields, bool new_index) {
    if (new_index) {
        auto schema = schema_from_arrow(fields, config_.text_fields);
        if (!schema) return std::unexpected(schema.error());
        schema_ = *schema;
        fts::IndexMeta meta;
        meta.settings = writer_settings();
        meta.schema = *schema_;
        if (auto r = fts::create_index_meta(*dir_, meta); !r) return r;
    } else {
        auto meta = fts::read_index_meta(*dir_);
        if (!meta) return std::unexpected(meta.error());
        if (auto r = check_existing_index(fields, meta->schema, config_.text_fields); !r) return r;
        schema_ = std::make_shared<const fts::Schema>(std::move(meta->schema));
    }
    auto mappings = column_field_mapping(fields, *schema_);
    if (!mappings) return std::unexpected(mappings.error());
    mappings_ = std::move(*mappings);
    // The time trigger counts from opening until the first commit.
    last_commit_ = std::chrono::steady_clock::now();
    return {};
}

// Adds one batch to the open segment, starting a segment if there is none, and finishes it once
// its memory reaches arena_bytes. Finishing does not commit: the rows stay pending until commit is
// called.
fts::LibResult<void> HotWriter::write(const fts::RecordBatchView& batch) {
    if (batch.columns.size() < mappings_.size())
        return fts::invalid_argument("batch has " + std::to_string(batch.columns.size()) +
                                     " columns, the writer expects " + std::to_string(mappings_.size()));
    // Document numbers are 32-bit: a segment that would pass them is finished first.
    constexpr std::uint64_t kMaxSegmentDocs = 0x7fffffff;
    // With 2147483000 documents open, a batch of 1000 would pass 2147483647, so the open segment
    // is finished and the batch starts a new one.
    if (open_ && open_docs_ + static_cast<std::uint64_t>(batch.num_rows) > kMaxSegmentDocs)
        if (auto r = finish_segment(); !r) return std::unexpected(r.error());
    if (!open_) {
        auto w = fts::ColumnarSegmentWriter::create(config_.arena_bytes, schema_, tokenizers_, fast_tokenizers_);
        if (!w) return std::unexpected(w.error());
        open_ = std::move(*w);
        open_docs_ = 0;
        trimmed_at_ = 0;
    }
    // A batch refused here returns before write_batch has run, so the rows already pending are
    // kept. A failure in write_batch may leave the segment half written, which is why that path
    // discards.
    if (auto ok = open_->check_batch(batch, mappings_); !ok) return ok;
    fts::LibResult<void> written;
    // Exceptions become an error result so that they take the same discard path as returned
    // errors.
    try {
        written = open_->write_batch(batch, mappings_);
    } catch (const std::exception& e) {
        written = std::unexpected(fts::LibError::internal(e.what()));
    }
    if (!written) {
        auto dropped = discard();
        auto e = written.error();
        e.message += "; the open segment was discarded with its " + std::to_string(dropped) + " pending rows";
        return std::unexpected(std::move(e));
    }
    open_docs_ += static_cast<std::uint64_t>(batch.num_rows);
    const auto used = open_->mem_usage();
    if (used >= config_.arena_bytes) {
        if (auto r = finish_segment(); !r) return std::unexpected(r.error());
    } else if (used >= trimmed_at_ + config_.arena_bytes / 8) {
        // The input batches, and what the batches' worker threads freed, would lie resident in
        // the allocator until the segment ends: it goes back to the system every eighth of the
        // budget the segment grows.
        malloc_trim(0);
        // With a budget of 50000000 bytes the step is 6250000: the first trim comes at or above
        // that use, and the next once use has grown by another 6250000 from the value stored here.
        trimmed_at_ = used;
    }
    return {};
}

// open_ is emptied before the write, so whether it succeeds or fails the writer is left without an
// open segment and the next batch starts a fresh one. A result without a segment adds nothing to
// finished_.
fts::LibResult<std::optional<fts::SegmentMeta>> HotWriter::finish_segment() {
    auto segment = std::move(open_);
    open_.reset();
    auto r = fts::write_segment(*dir_, std::move(segment));
    if (r && *r) finished_.push_back(**r);
    return r;
}

// Counts everything not yet committed: the open segment's rows plus those of the finished
// segments.
std::uint64_t HotWriter::pending_docs() const {
    std::uint64_t n = pending();
    for (const auto& s : finished_) n += s.max_doc;
    return n;
}

// Finishes the open segment, then publishes all finished ones in one call. If publishing fails,
// finished_ and last_commit_ stay as they were, so a later commit passes the same segments again.
// With nothing to publish, the commit clock still restarts.
fts::LibResult<CommitSummary> HotWriter::commit() {
    CommitSummary s;
    auto r = finish_segment();
    if (!r) return std::unexpected(r.error());
    // The summary has to be filled before finished_ is cleared, as its counts come from that list.
    s.doc_count = pending_docs();
    s.segment_count = static_cast<std::uint32_t>(finished_.size());
    if (!finished_.empty()) {
        if (auto m = fts::commit_segments(*dir_, finished_); !m) return std::unexpected(m.error());
        finished_.clear();
    }
    last_commit_ = std::chrono::steady_clock::now();
    return s;
}

bool HotWriter::should_commit() const {
    // The cast truncates to whole seconds, so 9.9 seconds count as 9. A steady clock keeps changes
    // of the system time out of the interval.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last_commit_);
    return commit_due(config_, pending(), static_cast<std::uint64_t>(secs.count()));
}

// Drops finished but uncommitted segments along with the open one, and returns the number of rows
// lost. The count is taken first because both sources are emptied below.
std::uint64_t HotWriter::discard() {
    auto n = pending_docs();
    open_.reset();
    // Files that cannot go now are left for the next writer to remove.
    for (const auto& seg : finished_) {
        // A segment's files share its id as name prefix, so matching on it finds them whatever
        // their endings.
        const std::string prefix = fts::simple_id(seg.id);
        for (const auto& name : list_files_(*dir_))
            if (name.starts_with(prefix)) (void)dir_->delete_file(name);
    }
    finished_.clear();
    return n;
}

// Deletes segment files that the index meta does not list. If the meta cannot be read nothing is
// deleted, since published segments could not be told apart. The cast requires a folder directory,
// so only create calls this.
void HotWriter::remove_unpublished() {
    auto meta = fts::read_index_meta(*dir_);
    if (!meta) return;
    std::set<std::string> listed;
    for (const auto& seg : meta->segments) listed.insert(fts::simple_id(seg.id));
    static_cast<const fts::FolderWriteDirectory&>(*dir_).remove_unlisted_segments(listed);
}

fts::LibResult<Bytes> HotWriter::collect_index_files() const {
    auto names = list_files_(*dir_);
    // The meta file is added if the listing lacks it; should it not exist, the read below fails
    // rather than yielding a bundle without it.
    if (std::find(names.begin(), names.end(), fts::kMetaFile) == names.end()) names.emplace_back(fts::kMetaFile);
    std::vector<std::pair<std::string, Bytes>> files;
    std::set<std::string> unpublished;
    for (const auto& seg : finished_) unpublished.insert(fts::simple_id(seg.id));
    for (const auto& name : names) {
        if (name.empty() || name[0] == '.') continue;
        // Files of finished, uncommitted segments are skipped by the 32 characters of segment id
        // that start their names, as the meta does not refer to them yet.
        if (name.size() > 32 && unpublished.count(name.substr(0, 32))) continue;
        auto bytes = dir_->atomic_read(name);
        if (!bytes)
            return std::unexpected(
                fts::LibError{fts::LibError::Kind::Io, "read " + name + ": " + bytes.error().to_string()});
        files.emplace_back(name, std::move(*bytes));
    }
    // Sorting by name makes the bundle's order independent of the order of the listing.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Bytes out;
    if (auto r = bundle::write_bundle_footer(files, out); !r)
        return std::unexpected(fts::LibError{fts::LibError::Kind::Io, r.error().message});
    return out;
}

}  // namespace tantivy_client::hot_writer
