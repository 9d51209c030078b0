#pragma once
// One writer handle's state: batches into an open segment, whose files are written when the
// memory budget is reached; the meta file lists a writer's segments only from its commit on,
// all of them at once, so that readers see all of a statement or none of it. A folder writer
// holds the folder's writer lock for its life, and first removes what writers that never
// committed left behind.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/segment_writer.hpp"
#include "tantivy-client/fts/tokenizer.hpp"
#include "tantivy-client/src/file_access.hpp"
#include "tantivy-client/src/hot_writer/arrow_import.hpp"
#include "tantivy-client/src/hot_writer/config.hpp"
#include "tantivy-client/src/writer_lock.hpp"

namespace tantivy_client::hot_writer {

struct CommitSummary {
    std::uint64_t doc_count = 0;
    std::uint32_t segment_count = 0;
};

class HotWriter {
   public:
    // Over an index folder, created with its parents when missing (through `access`), reusing
    // the index it already holds. The configuration must be validated.
    static fts::LibResult<std::unique_ptr<HotWriter>> create(const std::string& index_path,
                                                             const std::vector<ArrowField>& fields,
                                                             HotWriterConfig config, FileAccessPtr access);
    static fts::LibResult<std::unique_ptr<HotWriter>> create_ram(const std::vector<ArrowField>& fields,
                                                                 HotWriterConfig config);

    // Adds a normalised batch. A batch whose columns do not fit their fields is refused before
    // anything is recorded; a failure after that drops the open segment, since its rows are
    // partly recorded, and says how many rows went with it.
    fts::LibResult<void> write(const fts::RecordBatchView& batch);
    // The open segment and every segment finished since the last commit into the meta file.
    fts::LibResult<CommitSummary> commit();
    bool should_commit() const;
    // Drops the open segment and the segments finished since the last commit, with their
    // files; the rows they held.
    std::uint64_t discard();
    // The open segment's files, kept for the next commit; none when there was none or it held
    // no rows.
    fts::LibResult<std::optional<fts::SegmentMeta>> finish_segment();
    std::uint64_t pending_docs() const;
    // Every file of the index in one bundle, in name order.
    fts::LibResult<Bytes> collect_index_files() const;

    const fts::Schema& schema() const { return *schema_; }
    const HotWriterConfig& config() const { return config_; }
    std::uint64_t pending() const { return open_ ? open_docs_ : 0; }
    const fts::Directory& directory() const { return *dir_; }

   private:
    HotWriter() = default;
    fts::LibResult<void> init(const std::vector<ArrowField>& fields, bool new_index);
    // Files of segments the meta file does not list, and stale temporary files.
    void remove_unpublished();

    HotWriterConfig config_;
    std::string index_path_;
    fts::DirectoryPtr dir_;
    std::vector<std::string> (*list_files_)(const fts::Directory&) = nullptr;
    std::shared_ptr<const fts::Schema> schema_;
    std::vector<fts::ColumnMapping> mappings_;
    fts::TokenizerRegistry tokenizers_, fast_tokenizers_;
    WriterLock lock_;
    std::unique_ptr<fts::ColumnarSegmentWriter> open_;
    std::vector<fts::SegmentMeta> finished_;  // since the last commit
    std::uint64_t open_docs_ = 0;
    std::size_t trimmed_at_ = 0;  // the open segment's memory use when freed memory last went back
    std::chrono::steady_clock::time_point last_commit_;
};

}  // namespace tantivy_client::hot_writer
