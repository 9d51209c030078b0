/*
 * Records gather in an open block, which is compressed with LZ4 and appended to one output buffer,
 * while a table notes where each block lies and which documents it holds. The writer closes a
 * block when it is full, either compressing it at once or holding it for other threads, and finish
 * adds the table and trailer. The reader goes the other way, from trailer to table to block to
 * record. Blocks must be appended in document order, because each one takes its first document
 * number from a running count.
 */
#include "tantivy-client/fts/doc_store.hpp"

#include <lz4.h>

#include <algorithm>

namespace tantivy_client::fts {

namespace {
constexpr std::uint32_t kStoreVersion = 1;
// One u64 and four u32 make 8 + 16 = 24 bytes; the trailer's u64 and three u32 make 20. Both must
// match what finish and concatenate write.
constexpr std::size_t kEntryBytes = 24;
constexpr std::size_t kTrailerBytes = 20;

std::unexpected<LibError> damaged(const std::string& what) {
    return std::unexpected(LibError{LibError::Kind::Data, "document store: " + what});
}
}  // namespace

// Takes a block that compress_held has already packed. The first document is set here rather than
// when the block was held, so the order of the calls decides the numbering.
void DocStoreWriter::add_block(const std::uint8_t* packed, std::size_t packed_len, std::uint32_t raw_len,
                               std::uint32_t count) {
    // Room for the bound first, as compressing in place takes it: the store's estimated memory,
    // and so where the writer ends a segment, stays the same.
    std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw_len))));
    std::copy_n(packed, packed_len, out_.data() + at);
    out_.resize(at + packed_len);
    table_.push_back({at, static_cast<std::uint32_t>(packed_len), raw_len, block_first_doc_, count});
    block_first_doc_ += count;
}

void DocStoreWriter::flush_block() {
    // An empty block must not reach the table, as open rejects an entry with no documents.
    if (offsets_.empty()) return;
    // The offsets follow the records so that the reader can find them from the block's end.
    // Records of 10, 20 and 5 bytes give offsets 0, 10 and 30, and a raw block of 35 + 12 = 47
    // bytes.
    for (auto o : offsets_) put_u32_le(block_, o);
    auto count = static_cast<std::uint32_t>(offsets_.size());
    offsets_.clear();
    if (hold_) {
        // A copy, so that the block buffer keeps its room as when it is compressed at once.
        if (held_count_ == held_.size()) held_.emplace_back();
        auto& h = held_[held_count_++];
        h.raw.assign(block_.begin(), block_.end());
        h.doc_count = count;
        block_.clear();
        return;
    }
    int bound = LZ4_compressBound(static_cast<int>(block_.size()));
    std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(bound));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(block_.data()),
                                 reinterpret_cast<char*>(out_.data() + at), static_cast<int>(block_.size()), bound);
    // Cuts the worst-case room back to what LZ4 wrote, so the next block starts right behind this
    // one.
    out_.resize(at + static_cast<std::size_t>(n));
    table_.push_back(
        {at, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(block_.size()), block_first_doc_, count});
    block_first_doc_ += count;
    block_.clear();
}

// Touches only its own slot, which is what lets distinct blocks be compressed in parallel. No
// record may be ended meanwhile, since flush_block can grow the vector and move the slots.
void DocStoreWriter::compress_held(std::size_t i) {
    auto& h = held_[i];
    int bound = LZ4_compressBound(static_cast<int>(h.raw.size()));
    h.packed.resize(static_cast<std::size_t>(bound));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(h.raw.data()), reinterpret_cast<char*>(h.packed.data()),
                                 static_cast<int>(h.raw.size()), bound);
    h.packed.resize(static_cast<std::size_t>(n));
}

void DocStoreWriter::append_held() {
    for (std::size_t i = 0; i < held_count_; ++i) {
        const auto& h = held_[i];
        add_block(h.packed.data(), h.packed.size(), static_cast<std::uint32_t>(h.raw.size()), h.doc_count);
    }
    // Only the count is reset; the slots and their buffers stay for the next batch.
    held_count_ = 0;
}

LibResult<void> DocStoreWriter::append_store(const DocStoreReader& other) {
    // The open block's documents come before the other store's, so it has to be closed first.
    flush_block();
    for (const auto& e : other.table_) {
        auto block = other.file_->read(e.offset, e.offset + e.compressed_len);
        if (!block) return std::unexpected(block.error());
        std::uint64_t at = out_.size();
        out_.insert(out_.end(), block->data(), block->data() + block->size());
        // The offset and first document are worked out anew for this file; the lengths and
        // document count carry over unchanged. If a later read fails, the blocks already copied
        // stay in the writer.
        table_.push_back({at, e.compressed_len, e.raw_len, block_first_doc_, e.doc_count});
        block_first_doc_ += e.doc_count;
        // These records never pass through end_record, so they are counted here.
        num_docs_ += e.doc_count;
    }
    return {};
}

LibResult<void> DocStoreWriter::concatenate(const std::vector<const DocStoreReader*>& stores,
                                            const std::function<LibResult<void>(const OwnedBytes&)>& sink) {
    constexpr std::uint64_t kWindow = 4u << 20;
    std::vector<BlockEntry> table;
    std::uint64_t at = 0;
    std::uint32_t docs = 0;
    for (const auto* s : stores) {
        const auto& t = s->table_;
        for (std::size_t i = 0; i < t.size();) {
            // A run of blocks laid end to end, read at once up to the window.
            std::size_t j = i + 1;
            // Blocks at 0 (100 bytes), 100 (50 bytes) and 200 (30 bytes) give one run over 0 to
            // 150 and a second from 200, because of the gap. A block larger than the window still
            // forms a run of its own, as j starts one past i.
            while (j < t.size() && t[j].offset == t[j - 1].offset + t[j - 1].compressed_len &&
                   t[j].offset + t[j].compressed_len - t[i].offset <= kWindow)
                ++j;
            auto run = s->file_->read(t[i].offset, t[j - 1].offset + t[j - 1].compressed_len);
            if (!run) return std::unexpected(run.error());
            if (auto w = sink(*run); !w) return w;
            for (; i < j; ++i) {
                table.push_back({at, t[i].compressed_len, t[i].raw_len, docs, t[i].doc_count});
                at += t[i].compressed_len;
                docs += t[i].doc_count;
            }
        }
    }
    // Must stay byte for byte the layout that finish writes, since open reads both. By now `at` is
    // the sum of all compressed lengths, which is where the table begins.
    Bytes tail;
    for (const auto& e : table) {
        put_u64_le(tail, e.offset);
        put_u32_le(tail, e.compressed_len);
        put_u32_le(tail, e.raw_len);
        put_u32_le(tail, e.first_doc);
        put_u32_le(tail, e.doc_count);
    }
    put_u64_le(tail, at);
    put_u32_le(tail, static_cast<std::uint32_t>(table.size()));
    put_u32_le(tail, docs);
    put_u32_le(tail, kStoreVersion);
    return sink(OwnedBytes(std::move(tail)));
}

Bytes DocStoreWriter::finish() {
    for (std::size_t i = 0; i < held_count_; ++i) compress_held(i);
    append_held();
    // Holding ends before the last flush; otherwise the open block would be put aside again and be
    // missing from the file.
    hold_ = false;
    flush_block();
    // Taken before the table is written into the same buffer, so it marks the end of the blocks.
    std::uint64_t table_offset = out_.size();
    for (const auto& e : table_) {
        put_u64_le(out_, e.offset);
        put_u32_le(out_, e.compressed_len);
        put_u32_le(out_, e.raw_len);
        put_u32_le(out_, e.first_doc);
        put_u32_le(out_, e.doc_count);
    }
    put_u64_le(out_, table_offset);
    put_u32_le(out_, static_cast<std::uint32_t>(table_.size()));
    put_u32_le(out_, num_docs_);
    put_u32_le(out_, kStoreVersion);
    return std::move(out_);
}

LibResult<std::vector<StoredField>> decode_record(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    auto count = get_varint(data, size, pos);
    // Each value takes at least one byte, so a count above the record's size is damage. The check
    // also bounds the reserve below.
    if (!count || *count > size) return damaged("bad value count");
    std::vector<StoredField> out;
    out.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
        // Four bytes of field number and one of type code must be there before either is read.
        if (size - pos < 5) return damaged("truncated record");
        StoredField f;
        f.field = get_u32_le(data + pos);
        pos += 4;
        f.code = data[pos];
        // A date is read here as eight raw bytes. For other codes pos stays on the code byte,
        // which decode_json_value reads itself.
        if (f.code == store_code::kDate) {
            ++pos;
            if (size - pos < 8) return damaged("truncated record");
            f.value.v = static_cast<std::int64_t>(get_u64_le(data + pos));
            pos += 8;
        } else {
            auto v = decode_json_value(data, size, pos);
            if (!v) return damaged("bad value");
            f.value = std::move(*v);
        }
        out.push_back(std::move(f));
    }
    if (pos != size) return damaged("trailing bytes in record");
    return out;
}

LibResult<std::shared_ptr<DocStoreReader>> DocStoreReader::open(SegmentFilePtr file) {
    const std::uint64_t n = file->size();
    if (n < kTrailerBytes) return damaged("file too short");
    auto trailer = file->read(n - kTrailerBytes, n);
    if (!trailer) return std::unexpected(trailer.error());
    const auto* t = trailer->data();
    std::uint64_t table_offset = get_u64_le(t);
    std::uint32_t blocks = get_u32_le(t + 8);
    std::uint32_t docs = get_u32_le(t + 12);
    if (get_u32_le(t + 16) != kStoreVersion) return damaged("unknown version");
    // The first test keeps the subtraction from wrapping; the second wants the table to fill the
    // space up to the trailer exactly. With 1000 bytes and two blocks, the table must start at 980
    // - 48 = 932.
    if (table_offset > n - kTrailerBytes || (n - kTrailerBytes - table_offset) != std::uint64_t{blocks} * kEntryBytes)
        return damaged("bad block table");
    auto table = file->read(table_offset, n - kTrailerBytes);
    if (!table) return std::unexpected(table.error());
    auto r = std::make_shared<DocStoreReader>();
    r->table_.reserve(blocks);
    std::uint64_t expect_doc = 0;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const auto* e = table->data() + std::size_t{i} * kEntryBytes;
        BlockEntry b{get_u64_le(e), get_u32_le(e + 8), get_u32_le(e + 12), get_u32_le(e + 16), get_u32_le(e + 20)};
        // Blocks must be non-empty and follow each other without a gap in document numbers, which
        // the search in record relies on. Four raw bytes per document are the least its offsets
        // need, so record can subtract them without wrapping.
        if (b.offset + b.compressed_len > table_offset || b.first_doc != expect_doc || b.doc_count == 0 ||
            std::uint64_t{b.doc_count} * 4 > b.raw_len)
            return damaged("bad block entry");
        expect_doc += b.doc_count;
        r->table_.push_back(b);
    }
    if (expect_doc != docs) return damaged("document count mismatch");
    r->file_ = std::move(file);
    r->num_docs_ = docs;
    return r;
}

// Keeps only the block decompressed last. The lock is not held while reading and decompressing, so
// two threads may both load the same block, and the later one replaces the cache. The shared
// pointer keeps a block alive for its caller after that.
LibResult<std::shared_ptr<const Bytes>> DocStoreReader::block(std::size_t i) const {
    {
        std::lock_guard lock(cache_mutex_);
        if (cached_index_ == i) return cached_;
    }
    const auto& e = table_[i];
    auto packed = file_->read(e.offset, e.offset + e.compressed_len);
    if (!packed) return std::unexpected(packed.error());
    auto raw = std::make_shared<Bytes>(e.raw_len);
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(packed->data()), reinterpret_cast<char*>(raw->data()),
                                  static_cast<int>(e.compressed_len), static_cast<int>(e.raw_len));
    if (got < 0 || static_cast<std::uint32_t>(got) != e.raw_len) return damaged("block does not decompress");
    std::lock_guard lock(cache_mutex_);
    cached_index_ = i;
    cached_ = raw;
    return cached_;
}

LibResult<Bytes> DocStoreReader::record(std::uint32_t doc) const {
    if (doc >= num_docs_) return invalid_argument("document " + std::to_string(doc) + " is out of range");
    // Finds the first block that starts after doc, then steps back one. With first documents 0, 10
    // and 25, document 12 lands on 25 and so belongs to block 1. The first block starts at 0, so
    // there is always one to step back to.
    auto it = std::upper_bound(table_.begin(), table_.end(), doc,
                               [](std::uint32_t d, const BlockEntry& e) { return d < e.first_doc; });
    std::size_t bi = static_cast<std::size_t>(it - table_.begin()) - 1;
    auto b = block(bi);
    if (!b) return std::unexpected(b.error());
    const auto& e = table_[bi];
    const Bytes& raw = **b;
    std::size_t records_end = raw.size() - 4 * std::size_t{e.doc_count};
    std::uint32_t k = doc - e.first_doc;
    std::size_t from = get_u32_le(raw.data() + records_end + 4 * k);
    // A record ends where the next begins, and the last one ends where the offsets start. With
    // offsets 0, 10, 30 and records_end 35, k = 1 gives 10 to 30 and k = 2 gives 30 to 35.
    std::size_t to = k + 1 < e.doc_count ? get_u32_le(raw.data() + records_end + 4 * (k + 1)) : records_end;
    if (from > to || to > records_end) return damaged("bad record offsets");
    return Bytes(raw.begin() + static_cast<std::ptrdiff_t>(from), raw.begin() + static_cast<std::ptrdiff_t>(to));
}

LibResult<std::vector<StoredField>> DocStoreReader::get(std::uint32_t doc) const {
    auto r = record(doc);
    if (!r) return std::unexpected(r.error());
    return decode_record(r->data(), r->size());
}

}  // namespace tantivy_client::fts
