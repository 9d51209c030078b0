#pragma once
// Fills one new segment straight from Arrow record batches, a column at a time: postings and
// field norms, fast columns, JSON fields, then the stored documents.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "tantivy-client/fts/column_view.hpp"
#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/doc_store.hpp"
#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/postings_pool.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/fts/term_table.hpp"
#include "tantivy-client/fts/tokenizer.hpp"

namespace tantivy_client::fts {

enum class ColumnKind : std::uint8_t { DateNanos, U64, I64, F64, Bool, StringIndexed, TextTokenized, Json };

struct ColumnMapping {
    std::uint64_t column_index = 0;
    std::uint32_t field = 0;
    ColumnKind kind = ColumnKind::U64;
};

// A column whose Arrow type does not fit its kind; the write is abandoned.
struct ColumnTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Row values as each kind reads them; a wrong type raises ColumnTypeError.
std::int64_t date_nanos_value(const ColumnView& c, std::int64_t row);
std::uint64_t u64_value(const ColumnView& c, std::int64_t row);
std::int64_t i64_value(const ColumnView& c, std::int64_t row);
double f64_value(const ColumnView& c, std::int64_t row);

// Term bytes: the field number big-endian, then the value bytes.
inline constexpr std::size_t kTermFieldBytes = 4;

class ColumnarSegmentWriter {
   public:
    // Batches of at least this many rows and no JSON column have their fields indexed at once.
    static constexpr std::int64_t kParallelRows = 1024;

    // Sizes the term table from the budget; fails when the budget is too small or a tokenizer
    // the schema names is missing.
    static LibResult<std::unique_ptr<ColumnarSegmentWriter>> create(
        std::uint64_t memory_budget, std::shared_ptr<const Schema> schema, const TokenizerRegistry& tokenizers,
        const TokenizerRegistry& fast_tokenizers, std::uint32_t store_block_size = kDefaultStoreBlockSize);

    // Records every row as one document. Every column's type is checked before anything is
    // recorded (ColumnTypeError); a later failure leaves rows partly recorded, and the caller
    // must discard the writer.
    LibResult<void> write_batch(const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings);
    // The type check write_batch makes first, as an invalid-argument error; records nothing.
    LibResult<void> check_batch(const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings) const;

    std::size_t mem_usage() const;
    std::uint32_t num_docs() const { return num_docs_; }
    std::uint32_t table_capacity() const { return table_capacity_; }

    // Writes the segment's files "<id>.<ext>" into the directory. The writer is spent afterwards.
    LibResult<void> finish(const Directory& dir, const std::string& segment_id);

   private:
    ColumnarSegmentWriter() = default;
    // One term's postings as a chain in the pool, a record per document: the document, then
    // with frequencies its count, then with positions that many positions.
    struct TermPostings {
        std::uint32_t last_doc = UINT32_MAX;
        std::uint32_t freq_at = 0;  // pool index of the last record's count
        PostingsPool::Chain chain;
    };
    using FastColumn = FastColumnData;
    // A field's terms split by the top bits of their hash: each shard holds its own terms, their
    // postings by term number and their pool, so the shards of one field fill at once. Apart
    // from other fields, a field's hot terms stay close together in memory however many terms
    // another field (an id) brings.
    static constexpr unsigned kShardBits = 2;
    static constexpr unsigned kShards = 1u << kShardBits;
    struct TermShard {
        explicit TermShard(std::uint32_t capacity) : table(capacity) {}
        TermTable table;
        qm::MappedVector<TermPostings> postings;
        PostingsPool pool;
    };
    static unsigned shard_of(std::uint32_t hash) { return hash >> (32 - kShardBits); }
    // Buffers of one pass over one field; passes on different fields run on different threads.
    struct Scratch {
        std::string term;  // field number, then value
        std::vector<Token> tokens;
        std::vector<std::uint32_t> hashes, ids;
    };
    // The tokens of a run of rows of one text column, for the shards to take their own from.
    struct TokenRun {
        struct Entry {
            std::uint32_t doc, position, hash, at, len;
        };
        std::vector<Entry> entries[kShards];  // by the shard of their term, each in token order
        std::string bytes;
        std::uint64_t total_tokens = 0;
    };
    // Records the term in s.term for the document.
    void subscribe(Scratch& s, std::uint32_t field, std::uint32_t doc, std::uint32_t position);
    // The number of the shard's term `key` (its bytes after the field number), adding it when new.
    static std::uint32_t term_id(TermShard& shard, std::string_view key, std::uint32_t hash);
    static void add_posting(TermShard& shard, IndexRecord record, std::uint32_t id, std::uint32_t doc,
                            std::uint32_t position);
    // Terms of one field with their hashes and positions, for one document each, their lookups
    // overlapped: each stage asks for the next stage's memory for all of them first.
    void subscribe_many(std::uint32_t field, std::size_t n, const std::string_view* keys, const std::uint32_t* hashes,
                        const std::uint32_t* docs, const std::uint32_t* positions, std::uint32_t* ids);
    void record_norm(std::uint32_t field, std::uint32_t doc, std::uint32_t tokens);
    void index_json(std::uint32_t field, std::uint32_t doc, const JsonObject& object);
    void index_json_value(std::uint32_t field, std::uint32_t doc, std::string& path, const JsonValue& v,
                          std::unordered_map<std::string, std::uint32_t>& positions);
    void check_types(const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings) const;
    // The passes of write_batch over the documents B.. of the batch.
    void index_column(Scratch& s, const ColumnMapping& m, const ColumnView& c, std::int64_t n, std::uint32_t B);
    // The term bytes of a value indexed as one term, after the field number.
    static void append_value_key(std::string& out, ColumnKind kind, const ColumnView& c, std::int64_t r);
    // A field of one column in two steps: the terms of rows [from, to) taken into a run, then
    // one shard's terms of every run recorded.
    void tokenize_rows(const ColumnMapping& m, const ColumnView& c, std::int64_t from, std::int64_t to, std::uint32_t B,
                       TokenRun& run);
    void record_shard(std::uint32_t field, unsigned shard, const std::vector<TokenRun>& runs);
    // Terms in byte order: the field's number leads every term, so only the value bytes sort.
    struct TermKey {
        std::uint64_t head;  // the first eight value bytes, big-endian
        std::uint32_t id;
        std::uint32_t shard;
    };
    // One shard's terms in byte order.
    using TermKeys = qm::MappedVector<TermKey>;
    TermKeys sorted_terms(std::uint32_t field, unsigned shard) const;
    // The postings of a run of one field's sorted terms, offsets from the run's own start.
    struct EncodedRun {
        std::uint32_t field = 0;
        const TermKey* from = nullptr;
        const TermKey* to = nullptr;
        std::vector<TermInfo> infos;
        Bytes idx, pos;
    };
    void encode_run(EncodedRun& run) const;
    // Gives the bytes the fast values take.
    std::size_t fast_columns(Scratch& s, const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings,
                             std::uint32_t B);
    void json_columns(const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings, std::uint32_t B,
                      std::vector<std::vector<std::optional<JsonObject>>>& json_rows, std::vector<bool>& json_held);
    void store_rows(const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings,
                    const std::vector<std::vector<std::optional<JsonObject>>>& json_rows,
                    const std::vector<bool>& json_held);

    std::shared_ptr<const Schema> schema_;
    std::vector<const Tokenizer*> tokenizers_;       // per field
    std::vector<const Tokenizer*> fast_tokenizers_;  // per field, null for whole texts
    std::uint32_t table_capacity_ = 0;
    std::vector<std::vector<TermShard>> shards_;    // per field; empty for fields not indexed
    std::vector<IndexRecord> records_;              // per field
    std::vector<std::vector<std::uint8_t>> norms_;  // per field, empty without norms
    std::vector<std::uint64_t> total_tokens_;       // per field
    std::vector<FastColumn> fast_;                  // per field; used where the field is fast
    std::size_t fast_bytes_ = 0;
    std::unique_ptr<DocStoreWriter> store_;
    std::uint32_t num_docs_ = 0;
    Scratch scratch_;                          // the sequential passes'
    std::vector<Scratch> scratches_;           // the parallel passes', one a task
    std::vector<std::vector<TokenRun>> runs_;  // per text column of a parallel batch
};

}  // namespace tantivy_client::fts
