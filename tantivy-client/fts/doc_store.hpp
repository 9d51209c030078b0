#pragma once
// The document store: one record per document, gathered into blocks that are compressed with
// LZ4 once their records and offsets pass the block size.
//
// Record: variable-integer value count, then per value the field (u32 LE), a type code and
// its payload. File: the compressed blocks, each holding its records followed by their start
// offsets (u32 LE); then the block table (per block: file offset u64, compressed length u32,
// raw length u32, first document u32, document count u32); then the table's offset (u64),
// the block count (u32), the document count (u32) and the format version (u32).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/json_value.hpp"
#include "tantivy-client/fts/segment_file.hpp"
#include "tantivy-client/fts/store_codes.hpp"
#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::fts {

inline constexpr std::uint32_t kDefaultStoreBlockSize = 16384;

// Appenders of one value of a record.
namespace stored {
inline void head(Bytes& b, std::uint32_t field, std::uint8_t code) {
    put_u32_le(b, field);
    b.push_back(code);
}
inline void text(Bytes& b, std::uint32_t field, std::string_view s) {
    head(b, field, store_code::kText);
    put_varint(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}
inline void u64(Bytes& b, std::uint32_t field, std::uint64_t v) {
    head(b, field, store_code::kU64);
    put_u64_le(b, v);
}
inline void i64(Bytes& b, std::uint32_t field, std::int64_t v) {
    head(b, field, store_code::kI64);
    put_u64_le(b, static_cast<std::uint64_t>(v));
}
inline void date_nanos(Bytes& b, std::uint32_t field, std::int64_t v) {
    head(b, field, store_code::kDate);
    put_u64_le(b, static_cast<std::uint64_t>(v));
}
inline void f64(Bytes& b, std::uint32_t field, double v) {
    head(b, field, store_code::kF64);
    put_u64_le(b, f64_to_sortable(v));
}
inline void boolean(Bytes& b, std::uint32_t field, bool v) {
    head(b, field, store_code::kBool);
    b.push_back(v ? 1 : 0);
}
// No object for the row: a null value.
inline void json(Bytes& b, std::uint32_t field, const JsonObject* object) {
    put_u32_le(b, field);
    if (object)
        encode_json_object(b, *object);
    else
        b.push_back(store_code::kNull);
}
}  // namespace stored

class DocStoreReader;

class DocStoreWriter {
   public:
    explicit DocStoreWriter(std::uint32_t block_size = kDefaultStoreBlockSize) : block_size_(block_size) {}

    // Starts a record: the caller appends its value count and values to the returned buffer.
    Bytes& begin_record() {
        offsets_.push_back(static_cast<std::uint32_t>(block_.size()));
        return block_;
    }
    // Ends the record begun last, handing the block on when it is full.
    void end_record() {
        ++num_docs_;
        if (block_.size() + 8 * offsets_.size() > block_size_) flush_block();
    }

    // Appends every record of another store as its compressed blocks are, after closing the
    // open block: a merge concatenates stores without recompressing them.
    LibResult<void> append_store(const DocStoreReader& other);

    // The store file of the given stores' records, one after another, handed to `sink` in pieces
    // as their compressed blocks are read; nothing is recompressed and no store is held whole.
    static LibResult<void> concatenate(const std::vector<const DocStoreReader*>& stores,
                                       const std::function<LibResult<void>(const OwnedBytes&)>& sink);

    // While held, full blocks wait uncompressed, so that several threads can compress them:
    // compress_held for distinct blocks at once, then append_held once all are done.
    void hold_blocks(bool on) { hold_ = on; }
    std::size_t held_blocks() const { return held_count_; }
    void compress_held(std::size_t i);
    void append_held();

    std::uint32_t num_docs() const { return num_docs_; }
    std::size_t mem_usage() const {
        std::size_t held = 0;
        for (std::size_t i = 0; i < held_count_; ++i) held += held_[i].raw.capacity() + held_[i].packed.capacity();
        return block_.capacity() + 4 * offsets_.capacity() + out_.capacity() + held;
    }
    // The whole store file; the writer is spent afterwards.
    Bytes finish();

   private:
    struct BlockEntry {
        std::uint64_t offset;
        std::uint32_t compressed_len, raw_len, first_doc, doc_count;
    };
    struct HeldBlock {
        Bytes raw, packed;
        std::uint32_t doc_count;
    };
    void flush_block();
    void add_block(const std::uint8_t* packed, std::size_t packed_len, std::uint32_t raw_len, std::uint32_t count);

    std::uint32_t block_size_;
    bool hold_ = false;
    // The first held_count_ are held; the others keep their room for the next blocks, which
    // the worker threads would otherwise take anew from their own arenas every batch.
    std::vector<HeldBlock> held_;
    std::size_t held_count_ = 0;
    Bytes block_;
    std::vector<std::uint32_t> offsets_;
    std::uint32_t num_docs_ = 0;
    std::uint32_t block_first_doc_ = 0;
    Bytes out_;
    std::vector<BlockEntry> table_;
};

struct StoredField {
    std::uint32_t field = 0;
    std::uint8_t code = 0;
    JsonValue value;  // a date holds its nanoseconds as int64
};

// Splits one record into its values; a damaged record is a data error.
LibResult<std::vector<StoredField>> decode_record(const std::uint8_t* data, std::size_t size);

class DocStoreReader {
   public:
    // Reads the block table; blocks are read as documents are asked for.
    static LibResult<std::shared_ptr<DocStoreReader>> open(SegmentFilePtr file);
    static LibResult<std::shared_ptr<DocStoreReader>> open(OwnedBytes file) {
        return open(SegmentFile::in_memory("store", std::move(file)));
    }
    std::uint32_t num_docs() const { return num_docs_; }
    // The raw record of one document.
    LibResult<Bytes> record(std::uint32_t doc) const;
    LibResult<std::vector<StoredField>> get(std::uint32_t doc) const;

   private:
    friend class DocStoreWriter;
    struct BlockEntry {
        std::uint64_t offset;
        std::uint32_t compressed_len, raw_len, first_doc, doc_count;
    };
    LibResult<std::shared_ptr<const Bytes>> block(std::size_t i) const;

    SegmentFilePtr file_;
    std::vector<BlockEntry> table_;
    std::uint32_t num_docs_ = 0;
    mutable std::mutex cache_mutex_;
    mutable std::size_t cached_index_ = SIZE_MAX;
    mutable std::shared_ptr<const Bytes> cached_;
};

}  // namespace tantivy_client::fts
