#pragma once
// The files of a segment and their reader.
//
// "<id>.term": blocks of 128 terms, each term as (shared prefix length, suffix length, suffix,
//   document frequency, flags, postings offset, positions offset) in variable integers; then
//   the block index (first term and offset of every block); then the index offset (u64 LE),
//   the block count (u32 LE) and the term count (u64 LE).
// "<id>.idx": per term the document deltas, then the frequencies, each packed by 128.
// "<id>.pos": per term the position deltas within each document, packed by 128.
// "<id>.fieldnorm": per schema field its total token count and, with norms, a byte per document.
// "<id>.fast": per fast field its column (numbers, text dictionary with ordinals, or presence).
// "<id>.store": the document store.
// Each file ends in a checksum footer (see segment_file.hpp). Norms and fast columns are read whole
// at open, the term dictionary's block index and the store's block table too; dictionary blocks,
// postings, positions and stored blocks as queries reach them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/mapped_allocator.hpp"
#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/doc_store.hpp"
#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/fts/segment_file.hpp"
#include "tantivy-client/fts/value_ranges.hpp"

namespace tantivy_client::fts {

struct TermInfo {
    std::uint32_t doc_freq = 0;
    bool has_freqs = false;
    bool has_positions = false;
    std::uint64_t postings_offset = 0;
    std::uint64_t positions_offset = 0;
    // Where the term's postings and positions end: the next term's offsets, as the reader finds
    // them (not stored).
    std::uint64_t postings_end = UINT64_MAX;
    std::uint64_t positions_end = UINT64_MAX;
};

inline std::uint32_t get_field(std::string_view term) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(term[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(term[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(term[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(term[3]));
}

// Terms must be added in ascending byte order.
class TermDictionaryWriter {
   public:
    static constexpr std::size_t kBlockTerms = 128;
    void add(std::string_view term, const TermInfo& info);
    // Bytes added since the last take, to be written ahead of what `finish` gives.
    std::size_t pending() const { return out_.size(); }
    Bytes take();
    Bytes finish();

   private:
    Bytes out_;
    std::uint64_t taken_ = 0;  // bytes handed out by `take`
    std::vector<std::pair<std::string, std::uint64_t>> index_;
    std::string last_;
    std::uint64_t count_ = 0;
};

// One fast field's values while a segment is built, one entry per value in document order.
struct FastColumnData {
    enum class Kind : std::uint8_t { Number, Text, JsonPresence } kind = Kind::Number;
    // Grown by a worker thread: mapped apart from the heap once large.
    qm::MappedVector<std::uint32_t> docs;
    qm::MappedVector<std::uint64_t> values;  // numbers and presence
    qm::MappedVector<std::string> texts;     // text
    // Texts as ordinals held in `values` into `words` (sorted, distinct), as a merge gathers them
    // without a string per value.
    bool ordinals = false;
    std::vector<std::string> words;
};
void write_fast_column(Bytes& out, std::uint32_t field, const FastColumnData& column, std::uint32_t num_docs);

// Appends one term's documents (deltas), frequencies and positions (deltas within each
// document, `positions` flat in document order) as the record asks; gives its entry.
TermInfo append_postings(Bytes& idx, Bytes& pos, IndexRecord record, const std::vector<std::uint32_t>& docs,
                         const std::vector<std::uint32_t>& freqs, const std::vector<std::uint32_t>& positions);

// The "<id>.fieldnorm" file: per field its total token count and, with norms, a byte per document
// (`norms[f]` padded with zeros to `num_docs`).
Bytes encode_fieldnorms(const Schema& schema, const std::vector<std::uint64_t>& total_tokens,
                        const std::vector<std::vector<std::uint8_t>>& norms, std::uint32_t num_docs);

// Segment file names: the segment id in 32 lowercase hex digits, a dot and one of these.
inline constexpr const char* kSegmentExtensions[] = {"term", "idx", "pos", "fieldnorm", "fast", "store"};

// A file's bytes as pieces laid end to end.
using FilePieces = std::vector<std::span<const std::uint8_t>>;

struct SegmentFiles {
    FilePieces term, idx, pos, fieldnorm, fast, store;
};

// A new segment's six files "<id>.<ext>", all created at once in a fixed order; each is then
// written whole, from any thread, and all are synced together.
class SegmentFileWriter {
   public:
    enum File : std::size_t { Term, Idx, Pos, Fieldnorm, Fast, Store, kFiles };
    // The first failure to create one stops.
    static LibResult<SegmentFileWriter> create(const Directory& dir, const std::string& segment_id);
    LibResult<void> write(File file, const FilePieces& pieces);
    // Syncs and closes every file, at once, as syncs wait on the disk.
    LibResult<void> close_all();

   private:
    struct Checksums;
    std::unique_ptr<WriteHandle> handles_[kFiles];
    std::unique_ptr<Checksums, void (*)(Checksums*)> sums_{nullptr, nullptr};
};

// Creates, writes and syncs the six files of a segment.
LibResult<void> write_segment_files(const Directory& dir, const std::string& segment_id, const SegmentFiles& files);

struct Postings {
    std::vector<std::uint32_t> docs;
    std::vector<std::uint32_t> freqs;                   // empty without frequencies
    std::vector<std::vector<std::uint32_t>> positions;  // empty without positions
};

// A term's positions read a document at a time, documents in ascending order: only the packed
// blocks that hold a document's positions are decoded, the blocks before them skipped by their
// widths.
class PositionCursor {
   public:
    PositionCursor() = default;
    // `total` is the sum of the term's frequencies.
    // `bytes` starts at the term's first block of positions.
    PositionCursor(OwnedBytes bytes, std::uint64_t total)
        : bytes_(std::move(bytes)), data_(bytes_.data()), size_(bytes_.size()), total_(total) {}
    // The positions of the document whose entries are `from`..`from + n` of the term's run, `from`
    // not below an earlier call's; false when the positions are damaged.
    bool read(std::uint64_t from, std::uint32_t n, std::vector<std::uint32_t>& out);

   private:
    bool load(std::uint64_t block);

    OwnedBytes bytes_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;  // where block `next_` starts
    std::uint64_t total_ = 0;
    std::uint64_t next_ = 0;  // the block at `pos_`
    std::uint64_t loaded_ = ~std::uint64_t{0};
    std::vector<std::uint64_t> values_;  // the deltas of block `loaded_`
};

// Of a term's documents, per packed block: where it starts in the postings and the last document
// it holds, so that a seek passes over blocks without decoding them.
struct PostingsSkips {
    std::vector<std::uint32_t> last;
    std::vector<std::size_t> at;
};
// The skips of `count` documents' postings, null when they are damaged (a cursor reading them
// through reports it).
std::shared_ptr<const PostingsSkips> postings_skips(const OwnedBytes& postings, std::uint32_t count,
                                                    std::uint32_t num_docs);

// A term's documents a packed block at a time, decoded as a seek reaches them, and their
// frequencies only for the blocks asked: a list far longer than the one it is intersected with
// is never held whole.
class PostingsCursor {
   public:
    PostingsCursor() = default;
    PostingsCursor(OwnedBytes bytes, std::uint32_t count, bool has_freqs, std::uint32_t num_docs,
                   std::shared_ptr<const PostingsSkips> skips = nullptr)
        : bytes_(std::move(bytes)),
          count_(count),
          has_freqs_(has_freqs),
          num_docs_(num_docs),
          skips_(std::move(skips)) {}
    // Moves to the first document at or after `doc` (never back); false past the last. Damaged
    // postings end the cursor with `damaged()` set.
    bool seek(std::uint32_t doc) {
        if (!started_ || damaged_ || last_ < doc) return seek_block(doc);
        while (docs_[at_] < doc) ++at_;
        return true;
    }
    std::uint32_t doc() const { return docs_[at_]; }
    // The frequency of the current document, 1 without frequencies; 0 when they are damaged.
    std::uint32_t freq();
    // The current document and the rest of its block, with their frequencies (1s without), for
    // walking a list a block at a time; the cursor stays on the current document. Damaged
    // frequencies give none.
    std::uint32_t block_rest(const std::uint32_t*& docs, const std::uint32_t*& freqs);
    // To the first document of the next block; false past the last.
    bool next_block() { return !damaged_ && load_next(); }
    // On the document `k` places on in its block, k below what block_rest gave.
    void step_in_block(std::uint32_t k) { at_ += k; }
    // Where the current document's positions start among the term's: the sum of the frequencies
    // of the documents before it, whose blocks are decoded to sum them. Empty when damaged.
    std::optional<std::uint64_t> positions_before();
    // No frequency of the term exceeds this; read from the widths of the packed blocks, none
    // decoded. 0 when they are damaged.
    std::uint32_t freq_bound();
    // The sum of the term's frequencies, its positions' count; empty when damaged.
    std::optional<std::uint64_t> freq_total();
    bool damaged() const { return damaged_; }

   private:
    bool seek_block(std::uint32_t doc);  // a seek past the block decoded
    bool load_next();                    // the next block of documents
    bool find_freqs();                   // where the frequencies start

    OwnedBytes bytes_;
    std::uint32_t count_ = 0;
    bool has_freqs_ = false;
    std::uint32_t num_docs_ = 0;
    std::shared_ptr<const PostingsSkips> skips_;  // none for short lists
    std::size_t pos_ = 0;                         // the next block of documents
    std::uint32_t loaded_ = 0;                    // documents decoded so far
    std::uint32_t block_first_ = 0;               // the index in the term of docs_[0]
    std::uint32_t block_size_ = 0;
    std::uint32_t last_ = 0;  // the last document decoded
    std::uint32_t at_ = 0;    // in the block
    bool started_ = false, damaged_ = false;
    std::uint32_t docs_[128] = {};
    // Frequencies: where they start, and the block of them decoded last.
    std::optional<std::size_t> freqs_at_;
    std::size_t freq_pos_ = 0;     // the start of freq block `freq_next_`
    std::uint32_t freq_next_ = 0;  // the block at freq_pos_
    std::uint32_t freq_loaded_ = UINT32_MAX;
    std::uint32_t freqs_[128] = {};
    // The frequencies summed: those of blocks before `sum_next_`, whose bytes start at `sum_pos_`.
    std::size_t sum_pos_ = 0;
    std::uint32_t sum_next_ = 0;
    std::uint64_t sum_ = 0;
    // And within block `part_block_`, those of its documents before `part_at_`.
    std::uint32_t part_block_ = UINT32_MAX, part_at_ = 0;
    std::uint64_t part_ = 0;
};

class SegmentReader {
   public:
    // Without `keep_reads` postings and stored blocks are read afresh each time (a merge reads each
    // once) instead of kept once read. `footer` is what every file of the segment must end in.
    static LibResult<std::shared_ptr<SegmentReader>> open(const Directory& dir, const std::string& segment_id,
                                                          bool keep_reads = true, Footer footer = Footer::Any);
    // A segment the meta file lists, with the footers it says its files have.
    static LibResult<std::shared_ptr<SegmentReader>> open(const Directory& dir, const SegmentMeta& segment,
                                                          bool keep_reads = true) {
        return open(dir, simple_id(segment.id), keep_reads, segment.chunk_checksums ? Footer::Chunked : Footer::Any);
    }

    std::uint32_t num_docs() const { return store_->num_docs(); }
    // A term's entry, empty when the segment does not hold it.
    LibResult<std::optional<TermInfo>> find_term(std::string_view term) const;
    // The same, also empty when its block of the dictionary cannot be read, for tests and tools.
    std::optional<TermInfo> term_info(std::string_view term) const;
    // Every term in byte order, for merging and statistics.
    LibResult<std::vector<std::pair<std::string, TermInfo>>> terms() const;
    // The same a block of the dictionary at a time, for merges of large dictionaries.
    class TermCursor {
       public:
        explicit TermCursor(const SegmentReader& seg) : seg_(&seg) {}
        // From the first term at or after `from`. With `once` the dictionary's blocks are read
        // without being kept, for one pass over many of them.
        TermCursor(const SegmentReader& seg, std::string_view from, bool once);
        // Moves to the next term, the first on the first call; false past the last.
        LibResult<bool> next();
        const std::string& term() const { return block_[at_].first; }
        const TermInfo& info() const { return block_[at_].second; }

       private:
        const SegmentReader* seg_;
        std::size_t next_block_ = 0;
        std::vector<std::pair<std::string, TermInfo>> block_;
        std::size_t at_ = 0;
        std::string from_;
        bool once_ = false;
    };
    // Bytes [from, to) of the postings file, read without being kept: for one pass over the
    // postings of many consecutive terms, whose entries give where each term's bytes lie.
    LibResult<OwnedBytes> read_postings_once(std::uint64_t from, std::uint64_t to) const;
    LibResult<Postings> postings(const TermInfo& info) const;
    // The same appended flat, documents shifted by `base` and the positions of all documents
    // in one run, as a merge gathers them.
    LibResult<void> append_postings_to(const TermInfo& info, std::uint32_t base, std::vector<std::uint32_t>& docs,
                                       std::vector<std::uint32_t>& freqs, std::vector<std::uint32_t>& positions) const;
    // Appends the field's fast values with their documents shifted by `base`, in document order;
    // a field without a fast column adds nothing. Into a column of ordinals, whose `words` hold
    // every word of this segment's dictionary, texts are added as their ordinals there.
    void append_fast_column_to(std::uint32_t field, std::uint32_t base, FastColumnData& out) const;

    std::uint64_t total_tokens(std::uint32_t field) const;
    // The norm byte of a document, or empty when the field has none.
    std::optional<std::uint8_t> fieldnorm(std::uint32_t field, std::uint32_t doc) const;

    // The fast values of a document: sortable numbers, text values, or 1 for a present JSON object.
    std::vector<std::uint64_t> fast_numbers(std::uint32_t field, std::uint32_t doc) const;
    std::vector<std::string> fast_texts(std::uint32_t field, std::uint32_t doc) const;
    // The first fast value of a document without copying, for scans of single-valued columns.
    std::optional<std::uint64_t> fast_number(std::uint32_t field, std::uint32_t doc) const;
    std::optional<std::string_view> fast_text(std::uint32_t field, std::uint32_t doc) const;
    // Documents with a fast value in [lo, hi], in order.
    std::vector<std::uint32_t> fast_docs_between(std::uint32_t field, std::uint64_t lo, std::uint64_t hi) const;
    // The same among documents [from, to), appended to `out`.
    void fast_docs_between(std::uint32_t field, std::uint64_t lo, std::uint64_t hi, std::uint32_t from,
                           std::uint32_t to, std::vector<std::uint32_t>& out) const;
    // How many documents have a fast value in [lo, hi], without listing them.
    std::uint64_t fast_count_between(std::uint32_t field, std::uint64_t lo, std::uint64_t hi) const;
    // Inclusive ranges of sortable values in the packed units of the field's fast column, for
    // fast_docs_in on this segment; empty when the column cannot hold any of their values.
    ValueRanges fast_ranges(std::uint32_t field, std::vector<ValueRanges::Range> ranges) const;
    // Documents among [from, to) with a fast value in `packed` (from fast_ranges), appended to
    // `out`: one pass over the column, however many ranges.
    void fast_docs_in(std::uint32_t field, const ValueRanges& packed, std::uint32_t from, std::uint32_t to,
                      std::vector<std::uint32_t>& out) const;
    // The first fast value of each of `docs[0..n)` (ascending) for scans: the column is found once
    // and a run of documents decoded in bulk. `present[i]` is 0 where a document has no value.
    // False when the field has no fast column.
    bool fast_first_values(std::uint32_t field, const std::uint32_t* docs, std::size_t n, std::uint64_t* values,
                           std::uint8_t* present) const;
    // The texts a fast text column's ordinals name; null without a fast column.
    const std::vector<std::string>* fast_dictionary(std::uint32_t field) const;
    // The norm bytes of a field, one per document, or null when it has none.
    const std::uint8_t* fieldnorms(std::uint32_t field) const {
        return field < norms_.size() ? norms_[field] : nullptr;
    }
    // The smallest norm byte of the field over the segment, empty without norms or documents;
    // worked out on first use and kept.
    std::optional<std::uint8_t> min_fieldnorm(std::uint32_t field) const;
    // A term's documents and frequencies (empty without them) into reusable arrays, positions
    // left out.
    LibResult<void> read_docs_and_freqs(const TermInfo& info, std::vector<std::uint32_t>& docs,
                                        std::vector<std::uint32_t>& freqs) const;

    // A cursor over a term's documents and frequencies, positions left out. A long list gets the
    // skips of its blocks, worked out on its first cursor and kept.
    LibResult<PostingsCursor> postings_cursor(const TermInfo& info) const;

    // A cursor over the positions of a term whose frequencies sum to `total`.
    LibResult<PositionCursor> positions(const TermInfo& info, std::uint64_t total) const;

    const DocStoreReader& store() const { return *store_; }

   private:
    struct Block {
        std::string first;
        std::uint64_t offset;
    };
    struct Fast {
        std::uint32_t field;
        std::uint8_t kind;
        // The text dictionary's words, where they start in the file, copied out on first use.
        std::uint64_t words = 0;
        std::size_t words_at = 0;
        struct Words {
            std::once_flag once;
            std::vector<std::string> list;
        };
        std::shared_ptr<Words> dictionary = std::make_shared<Words>();
        // Of a column of one value per document: the smallest and largest packed value of each
        // block of documents, worked out on first use, so that a range passes over whole blocks.
        struct Zones {
            std::once_flag once;
            std::vector<std::uint64_t> lo, hi;
        };
        std::shared_ptr<Zones> zones = std::make_shared<Zones>();
        struct PackedColumnRef {
            std::size_t count;
            std::uint64_t min, gcd;
            std::uint8_t width;
            const std::uint8_t* data;
        } starts, values;
    };
    // The bytes of a term's postings or positions.
    LibResult<OwnedBytes> postings_bytes(const TermInfo& info) const;
    LibResult<OwnedBytes> positions_bytes(const TermInfo& info) const;
    LibResult<void> scan_block(std::size_t b, const std::function<bool(const std::string&, const TermInfo&)>& f,
                               bool once = false) const;
    const Fast* fast(std::uint32_t field) const;
    const std::vector<std::string>& dictionary(const Fast& f) const;
    // Whether every document holds exactly one value, so value i belongs to document i; worked
    // out on first use and kept per column.
    bool one_value_per_doc(const Fast& f) const;
    const Fast::Zones& zones(const Fast& f) const;
    ValueRanges packed_ranges(const Fast& f, std::vector<ValueRanges::Range> ranges) const;
    // Documents among [from, to) with a value in `packed`, listed into `docs` when given; how many.
    std::uint64_t between(const Fast& f, const ValueRanges& packed, std::vector<std::uint32_t>* docs,
                          std::uint32_t from, std::uint32_t to) const;
    template <class In>
    std::uint64_t select(const Fast& f, const ValueRanges& packed, In in, std::vector<std::uint32_t>* docs,
                         std::uint32_t from, std::uint32_t to) const;

    OwnedBytes norms_file_, fast_file_;
    SegmentFilePtr term_file_, idx_, pos_;
    std::vector<Block> blocks_;
    std::uint64_t index_offset_ = 0;
    std::vector<std::uint64_t> total_tokens_;
    std::vector<const std::uint8_t*> norms_;  // per field, null without norms
    std::vector<Fast> fast_;
    mutable std::unique_ptr<std::atomic<std::int8_t>[]> one_value_;  // per column: -1 unknown, 0, 1
    mutable std::unique_ptr<std::atomic<std::int16_t>[]> min_norm_;  // per field: -1 unknown
    std::shared_ptr<DocStoreReader> store_;
    // Per term (by where its postings start) with enough blocks: the skips of its blocks.
    std::shared_ptr<const PostingsSkips> skips(const TermInfo& info, const OwnedBytes& postings) const;
    mutable std::mutex skips_mu_;
    mutable std::unordered_map<std::uint64_t, std::shared_ptr<const PostingsSkips>> skips_;
};

}  // namespace tantivy_client::fts
