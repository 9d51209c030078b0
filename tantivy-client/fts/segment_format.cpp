/*
 * Encodes the files of a segment and reads them back. On the way out, terms, postings, norms and
 * fast columns are packed into byte buffers, and SegmentFileWriter sends such buffers to one
 * handle per file, hashing them as they pass and ending each file with a footer. On the way in,
 * SegmentReader::open checks the layout of the norms, the fast columns and the term index, and
 * later calls rely on those checks. Terms are then looked up block by block, where an entry's
 * offsets also tell where the previous entry's bytes end.
 */
#include "tantivy-client/fts/segment_format.hpp"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "tantivy-client/fts/bitpack.hpp"
#include "tantivy-client/src/work_pool.hpp"

namespace tantivy_client::fts {

namespace {

std::unexpected<LibError> damaged(const std::string& what) {
    return std::unexpected(LibError{LibError::Kind::Data, what});
}

// A file read whole, its checksum checked; the caller holds its bytes, so its chunks are not kept.
LibResult<OwnedBytes> read_all(const Directory& dir, const std::string& name, Footer footer) {
    auto f = SegmentFile::open(dir, name, false, footer);
    if (!f) return std::unexpected(f.error());
    return (*f)->read_all();
}

// One entry of a term block at `pos`, the term rebuilt on the previous one; false when damaged.
bool decode_entry(const std::uint8_t* t, std::size_t end, std::size_t& pos, std::string& term, TermInfo& info) {
    auto shared = get_varint(t, end, pos);
    auto suffix = shared ? get_varint(t, end, pos) : std::nullopt;
    // Both lengths come from the file, so they are held against the previous term and the bytes
    // left before anything is copied.
    if (!suffix || *shared > term.size() || *suffix > end - pos) return false;
    term.resize(*shared);
    term.append(reinterpret_cast<const char*>(t + pos), *suffix);
    pos += *suffix;
    auto df = get_varint(t, end, pos);
    // The flags are one raw byte after the varint, hence the check that a byte is left.
    if (!df || pos >= end) return false;
    info.doc_freq = static_cast<std::uint32_t>(*df);
    std::uint8_t flags = t[pos++];
    info.has_freqs = flags & 1;
    info.has_positions = flags & 2;
    auto po = get_varint(t, end, pos);
    auto xo = po ? get_varint(t, end, pos) : std::nullopt;
    if (!xo) return false;
    info.postings_offset = *po;
    // Where the postings and positions end is not stored in the entry: scan_block fills it in from
    // the entry that follows.
    info.positions_offset = *xo;
    return true;
}

// Calls f with where each document's values start, then with the count, stopping when f
// returns false.
template <class F>
void visit_starts(const qm::MappedVector<std::uint32_t>& docs, const std::vector<std::size_t>& order,
                  std::uint32_t num_docs, const F& f) {
    // `k` only moves forward, so the documents have to ascend, directly or through `order`. With
    // documents {0, 0, 2} and num_docs 3 the calls get 0, 2, 2, 3: document 1 has equal start and
    // end and so no values, and the last call gives the count.
    std::size_t k = 0;
    auto doc = [&](std::size_t i) { return order.empty() ? docs[i] : docs[order[i]]; };
    for (std::uint32_t d = 0; d <= num_docs; ++d) {
        while (k < docs.size() && doc(k) < d) ++k;
        if (!f(std::uint64_t{k})) return;
    }
}

}  // namespace

// Terms must come in ascending byte order, which is left to the caller, as lookups search the
// blocks by their first term. An entry stores what it shares with the term before it: after
// "apple", "apply" becomes 4 shared bytes, 1 new one and "y". The first term of a block shares
// nothing, so a block can be decoded without the one before.
void TermDictionaryWriter::add(std::string_view term, const TermInfo& info) {
    std::size_t shared = 0;
    if (count_ % kBlockTerms == 0) {
        // Bytes already handed out by take() are counted in, so the offset is a place in the
        // finished file and not in the current buffer.
        index_.emplace_back(std::string(term), taken_ + out_.size());
    } else {
        while (shared < term.size() && shared < last_.size() && term[shared] == last_[shared]) ++shared;
    }
    put_varint(out_, shared);
    put_varint(out_, term.size() - shared);
    out_.insert(out_.end(), term.begin() + static_cast<std::ptrdiff_t>(shared), term.end());
    put_varint(out_, info.doc_freq);
    out_.push_back(static_cast<std::uint8_t>((info.has_freqs ? 1 : 0) | (info.has_positions ? 2 : 0)));
    put_varint(out_, info.postings_offset);
    put_varint(out_, info.positions_offset);
    last_.assign(term);
    ++count_;
}

// Hands over the bytes so far, letting a dictionary be written out in stretches. `taken_` grows by
// their length to keep later offsets right, and `last_` and `count_` are left alone, so an open
// block simply goes on.
Bytes TermDictionaryWriter::take() {
    taken_ += out_.size();
    Bytes out;
    out.swap(out_);
    return out;
}

// Adds the block index and a trailer of fixed size: index offset (8 bytes), number of blocks (4)
// and number of terms (8). The reader starts from this trailer, so it has to be the last thing in
// the body. The bytes returned belong after those that take() gave out.
Bytes TermDictionaryWriter::finish() {
    // Worked out before the index is written, as the loop below makes `out_` grow.
    std::uint64_t index_offset = taken_ + out_.size();
    for (const auto& [first, offset] : index_) {
        put_varint(out_, first.size());
        out_.insert(out_.end(), first.begin(), first.end());
        put_varint(out_, offset);
    }
    put_u64_le(out_, index_offset);
    put_u32_le(out_, static_cast<std::uint32_t>(index_.size()));
    put_u64_le(out_, count_);
    return std::move(out_);
}

// Appends one term's postings and returns where they begin in the two buffers, which is their size
// on entry; the ends are not set. `docs` must ascend, or the unsigned differences would wrap:
// documents 3, 10, 12 are packed as 3, 7, 2.
TermInfo append_postings(Bytes& idx, Bytes& pos, IndexRecord record, const std::vector<std::uint32_t>& docs,
                         const std::vector<std::uint32_t>& freqs, const std::vector<std::uint32_t>& positions) {
    TermInfo info;
    info.doc_freq = static_cast<std::uint32_t>(docs.size());
    info.postings_offset = idx.size();
    info.positions_offset = pos.size();
    info.has_freqs = record != IndexRecord::Basic;
    info.has_positions = record == IndexRecord::WithFreqsAndPositions;
    std::size_t i = 0;
    pack_blocks_of(idx, docs.size(), [&] {
        const std::uint64_t d = docs[i] - (i ? docs[i - 1] : 0);
        ++i;
        return d;
    });
    // The frequencies follow the documents in the same buffer without an offset of their own; a
    // reader reaches them by unpacking the documents first.
    if (info.has_freqs) {
        i = 0;
        pack_blocks_of(idx, freqs.size(), [&] { return std::uint64_t{freqs[i++]}; });
    }
    if (info.has_positions) {
        // Deltas within each document, its first position from 0.
        std::size_t total = 0;
        for (auto f : freqs) total += f;
        std::size_t doc = 0, left = freqs.empty() ? 0 : freqs[0], k = 0;
        std::uint32_t prev = 0;
        pack_blocks_of(pos, total, [&] {
            // With freqs {2, 1} and positions {3, 7, 5} the packed values are 3, 4, 5, as `prev`
            // goes back to 0 once a document's positions are used up. A loop is needed here to
            // pass over documents with a frequency of 0.
            while (left == 0) {
                left = freqs[++doc];
                prev = 0;
            }
            const std::uint64_t d = positions[k] - prev;
            prev = positions[k++];
            --left;
            return d;
        });
    }
    return info;
}

// Per field: the token total in 8 bytes, a flag byte, then one norm for each document if the field
// has them. A norm list shorter than `num_docs` is filled up with zeros and a longer one cut,
// because the reader steps over exactly `num_docs` bytes to reach the next field.
Bytes encode_fieldnorms(const Schema& schema, const std::vector<std::uint64_t>& total_tokens,
                        const std::vector<std::vector<std::uint8_t>>& norms, std::uint32_t num_docs) {
    Bytes out;
    put_varint(out, schema.fields.size());
    for (std::size_t f = 0; f < schema.fields.size(); ++f) {
        put_u64_le(out, total_tokens[f]);
        bool has = schema.fields[f].has_fieldnorms();
        out.push_back(has ? 1 : 0);
        if (has) {
            const auto& n = norms[f];
            auto keep = std::min<std::size_t>(n.size(), num_docs);
            out.insert(out.end(), n.begin(), n.begin() + static_cast<std::ptrdiff_t>(keep));
            out.resize(out.size() + (num_docs - keep), 0);
        }
    }
    return out;
}

// A running checksum for each file, kept apart so that different files can be written at the same
// time.
struct SegmentFileWriter::Checksums {
    ChunkedChecksum state[kFiles];
};

// Opens one handle per extension. The place of an extension in kSegmentExtensions is also the
// index of its handle and its checksum, so the assertion below ties the two counts together.
LibResult<SegmentFileWriter> SegmentFileWriter::create(const Directory& dir, const std::string& segment_id) {
    static_assert(std::size(kSegmentExtensions) == kFiles);
    SegmentFileWriter out;
    // The deleter is given here, where Checksums is a complete type.
    out.sums_ = {new Checksums, [](Checksums* c) { delete c; }};
    for (std::size_t i = 0; i < kFiles; ++i) {
        auto w = dir.open_write(segment_id + "." + kSegmentExtensions[i]);
        if (!w) return std::unexpected(LibError{LibError::Kind::Io, w.error().to_string()});
        out.handles_[i] = std::move(*w);
    }
    return out;
}

// Pieces of one file must come in file order, one call at a time, since its checksum and its
// handle both carry on from the piece before. Different files share no state, which lets
// write_segment_files write them from separate tasks.
LibResult<void> SegmentFileWriter::write(File file, const FilePieces& pieces) {
    for (const auto& piece : pieces) {
        sums_->state[file].update(piece.data(), piece.size());
        if (auto r = handles_[file]->write(piece.data(), piece.size()); !r)
            return std::unexpected(LibError{LibError::Kind::Io, r.error().message});
    }
    return {};
}

// Gives each file its footer, then terminates the handles side by side. The footer covers what
// went through write() before, so this is the last call on the writer.
LibResult<void> SegmentFileWriter::close_all() {
    for (std::size_t i = 0; i < kFiles; ++i) {
        Bytes footer = sums_->state[i].footer();
        if (auto r = handles_[i]->write(footer.data(), footer.size()); !r)
            return std::unexpected(LibError{LibError::Kind::Io, r.error().message});
    }
    IoResult<void> results[kFiles];
    {
        tantivy_client::TaskGroup tasks;
        // Each task fills its own slot of `results`, and the slots are read after wait(), so no
        // lock is needed.
        for (std::size_t i = 0; i < kFiles; ++i) tasks.spawn([&, i] { results[i] = handles_[i]->terminate(); });
        tasks.wait();
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (auto fault = tasks.fault(i)) std::rethrow_exception(fault);
    }
    for (auto& r : results)
        if (!r) return std::unexpected(LibError{LibError::Kind::Io, r.error().message});
    return {};
}

LibResult<void> write_segment_files(const Directory& dir, const std::string& segment_id, const SegmentFiles& files) {
    auto out = SegmentFileWriter::create(dir, segment_id);
    if (!out) return std::unexpected(out.error());
    // The order must be that of the values of File, because the index is cast to File below.
    const FilePieces* all[] = {&files.term, &files.idx, &files.pos, &files.fieldnorm, &files.fast, &files.store};
    LibResult<void> results[SegmentFileWriter::kFiles];
    {
        tantivy_client::TaskGroup tasks;
        for (std::size_t i = 0; i < SegmentFileWriter::kFiles; ++i)
            tasks.spawn([&, i] { results[i] = out->write(static_cast<SegmentFileWriter::File>(i), *all[i]); });
        tasks.wait();
        // A task that threw left its result at the default, which reads as success, so the faults
        // are looked at before the results.
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (auto fault = tasks.fault(i)) std::rethrow_exception(fault);
    }
    // A failed write returns before close_all(), so in that case no footer is written to any of
    // the files.
    for (auto& r : results)
        if (!r) return r;
    return out->close_all();
}

// Column layout: field number (4 bytes), kind (1 byte), the starts, for text the dictionary, then
// the values. SegmentReader::open expects a varint with the number of columns ahead of the first
// one, which is not written here.
void write_fast_column(Bytes& out, std::uint32_t field, const FastColumnData& column, std::uint32_t num_docs) {
    put_u32_le(out, field);
    out.push_back(static_cast<std::uint8_t>(column.kind));
    // Values of one document keep their order; documents come in ascending order. A writer's
    // values mostly come in document order already, and then no order is kept.
    std::vector<std::size_t> order;
    if (!std::is_sorted(column.docs.begin(), column.docs.end())) {
        order.resize(column.docs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return column.docs[a] < column.docs[b]; });
    }
    // Turns a place in document order into a place in the column; the two are the same when no
    // order was needed.
    auto at = [&](std::size_t i) { return order.empty() ? i : order[i]; };
    // There is one start more than there are documents. The last one is the number of values, so
    // the end of a document is found as the start of the next, for the last document too.
    pack_column_of(out, std::size_t{num_docs} + 1,
                   [&](const auto& f) { visit_starts(column.docs, order, num_docs, f); });
    const std::size_t n = column.docs.size();
    // The values are already ordinals into `words`, so both are written as they stand.
    if (column.kind == FastColumnData::Kind::Text && column.ordinals) {
        put_varint(out, column.words.size());
        for (const auto& t : column.words) {
            put_varint(out, t.size());
            out.insert(out.end(), t.begin(), t.end());
        }
        pack_column_of(out, n, [&](const auto& f) {
            for (std::size_t i = 0; i < n; ++i)
                if (!f(column.values[at(i)])) return;
        });
    } else if (column.kind == FastColumnData::Kind::Text) {
        // Ordinals follow the sorted order of the distinct texts: "b", "a", "b" give the
        // dictionary "a", "b" and the values 1, 0, 1. The keys are views into `column.texts`, so
        // those strings must stay in place until the values are worked out.
        std::map<std::string_view, std::uint64_t> dict;
        for (const auto& t : column.texts) dict.emplace(t, 0);
        std::uint64_t ord = 0;
        put_varint(out, dict.size());
        for (auto& [t, o] : dict) {
            o = ord++;
            put_varint(out, t.size());
            out.insert(out.end(), t.begin(), t.end());
        }
        // The sorted map has settled the ordinals; a hash table then answers the one lookup per
        // value without walking the tree.
        std::unordered_map<std::string_view, std::uint64_t> ords(dict.begin(), dict.end());
        std::vector<std::uint32_t> values(n);
        for (std::size_t i = 0; i < n; ++i)
            values[i] = static_cast<std::uint32_t>(ords.find(column.texts[at(i)])->second);
        pack_column_of(out, n, [&](const auto& f) {
            for (auto v : values)
                if (!f(std::uint64_t{v})) return;
        });
    } else {
        pack_column_of(out, n, [&](const auto& f) {
            for (std::size_t i = 0; i < n; ++i)
                if (!f(column.values[at(i)])) return;
        });
    }
}

// Norms and fast columns are read whole and stay in memory, while terms, postings and positions
// are opened here and read on demand. The first part that cannot be read or does not fit ends the
// call with an error, so a reader that is returned has passed the checks below.
LibResult<std::shared_ptr<SegmentReader>> SegmentReader::open(const Directory& dir, const std::string& id,
                                                              bool keep_reads, Footer footer) {
    auto r = std::make_shared<SegmentReader>();
    OwnedBytes* files[] = {&r->norms_file_, &r->fast_file_};
    const char* exts[] = {".fieldnorm", ".fast"};
    for (std::size_t i = 0; i < 2; ++i) {
        auto b = read_all(dir, id + exts[i], footer);
        if (!b) return std::unexpected(b.error());
        *files[i] = std::move(*b);
    }
    SegmentFilePtr* lazy[] = {&r->term_file_, &r->idx_, &r->pos_};
    const char* lazy_exts[] = {".term", ".idx", ".pos"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto f = SegmentFile::open(dir, id + lazy_exts[i], keep_reads, footer);
        if (!f) return std::unexpected(f.error());
        *lazy[i] = std::move(*f);
    }
    auto store_file = SegmentFile::open(dir, id + ".store", keep_reads, footer);
    if (!store_file) return std::unexpected(store_file.error());
    auto store = DocStoreReader::open(std::move(*store_file));
    if (!store) return std::unexpected(store.error());
    r->store_ = std::move(*store);
    // The document count comes from the store, which is why the store is opened before the norms
    // and fast columns are parsed: their sizes are checked against it.
    const std::uint32_t num_docs = r->store_->num_docs();

    // Term index: the first term and offset of every block, at the end of the dictionary; the
    // blocks are read as terms are looked up.
    const std::uint64_t tn = r->term_file_->size();
    // The trailer is 8 + 4 + 8 = 20 bytes. Its last 8, the number of terms, are not used here.
    if (tn < 20) return damaged("term dictionary too short");
    auto trailer = r->term_file_->read(tn - 20, tn);
    if (!trailer) return std::unexpected(trailer.error());
    r->index_offset_ = get_u64_le(trailer->data());
    std::uint32_t blocks = get_u32_le(trailer->data() + 8);
    if (r->index_offset_ > tn - 20) return damaged("bad term index offset");
    auto index = r->term_file_->read(r->index_offset_, tn - 20);
    if (!index) return std::unexpected(index.error());
    const auto* t = index->data();
    const std::size_t in = index->size();
    std::size_t pos = 0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        auto len = get_varint(t, in, pos);
        if (!len || *len > in - pos) return damaged("bad term index");
        std::string first(reinterpret_cast<const char*>(t + pos), *len);
        pos += *len;
        auto off = get_varint(t, in, pos);
        // Offsets may neither go back nor reach into the index: scan_block subtracts neighbouring
        // offsets, and the unsigned difference would wrap.
        if (!off || *off >= r->index_offset_ || (!r->blocks_.empty() && *off < r->blocks_.back().offset))
            return damaged("bad term index");
        r->blocks_.push_back({std::move(first), *off});
    }

    // Field norms and token totals.
    const auto* n = r->norms_file_.data();
    std::size_t nn = r->norms_file_.size();
    pos = 0;
    auto fields = get_varint(n, nn, pos);
    // A field takes at least 9 bytes, so a count above the file's size cannot be right. The loop
    // still checks the bytes of each field before touching them.
    if (!fields || *fields > nn) return damaged("bad field norms");
    for (std::uint64_t f = 0; f < *fields; ++f) {
        if (nn - pos < 9) return damaged("bad field norms");
        r->total_tokens_.push_back(get_u64_le(n + pos));
        bool has = n[pos + 8] != 0;
        pos += 9;
        if (has) {
            if (nn - pos < num_docs) return damaged("bad field norms");
            // The pointer leads into `norms_file_`, so that buffer must stay unchanged as long as
            // the reader is used.
            r->norms_.push_back(n + pos);
            pos += num_docs;
        } else {
            // A null entry keeps the list in step with the field numbers; fieldnorm() takes it as
            // "no norms".
            r->norms_.push_back(nullptr);
        }
    }

    r->min_norm_ = std::make_unique<std::atomic<std::int16_t>[]>(r->norms_.size());
    for (std::size_t i = 0; i < r->norms_.size(); ++i) r->min_norm_[i].store(-1);

    // Fast columns.
    const auto* fd = r->fast_file_.data();
    std::size_t fn = r->fast_file_.size();
    pos = 0;
    auto cols = get_varint(fd, fn, pos);
    if (!cols || *cols > fn) return damaged("bad fast columns");
    auto ref = [](const PackedColumn& c) { return Fast::PackedColumnRef{c.count, c.min, c.gcd, c.width, c.data}; };
    for (std::uint64_t c = 0; c < *cols; ++c) {
        if (fn - pos < 5) return damaged("bad fast columns");
        Fast f;
        f.field = get_u32_le(fd + pos);
        f.kind = fd[pos + 4];
        pos += 5;
        auto starts = PackedColumn::read(fd, fn, pos, std::size_t{num_docs} + 1);
        if (!starts || starts->count != std::size_t{num_docs} + 1) return damaged("bad fast column");
        f.starts = ref(*starts);
        if (f.kind == static_cast<std::uint8_t>(FastColumnData::Kind::Text)) {
            auto words = get_varint(fd, fn, pos);
            if (!words || *words > fn) return damaged("bad fast dictionary");
            f.words = *words;
            f.words_at = pos;
            // The words are stepped over just to see that their lengths fit and to find the values
            // behind them. The strings themselves are built by dictionary() on first use.
            for (std::uint64_t w = 0; w < *words; ++w) {
                auto len = get_varint(fd, fn, pos);
                if (!len || *len > fn - pos) return damaged("bad fast dictionary");
                pos += *len;
            }
        }
        auto values = PackedColumn::read(fd, fn, pos, std::size_t{num_docs} + 1);
        // The last start is the total number of values, so the two columns have to agree on it.
        if (!values || values->count != starts->get(num_docs)) return damaged("bad fast column");
        f.values = ref(*values);
        r->fast_.push_back(std::move(f));
    }
    r->one_value_ = std::make_unique<std::atomic<std::int8_t>[]>(r->fast_.size());
    for (std::size_t i = 0; i < r->fast_.size(); ++i) r->one_value_[i].store(-1);
    return r;
}

// Decodes block `b` and passes its terms to `f` in order until `f` returns false. An entry gives
// where its postings start but not where they end, so each is held back by one step: with offsets
// 0, 40 and 90, the first term is handed on with end 40 once the second has been decoded. With
// `once` the bytes read are not added to the kept chunks.
LibResult<void> SegmentReader::scan_block(std::size_t b,
                                          const std::function<bool(const std::string&, const TermInfo&)>& f,
                                          bool once) const {
    // The last block has no successor and ends where the index begins.
    auto block_end = [&](std::size_t k) { return k + 1 < blocks_.size() ? blocks_[k + 1].offset : index_offset_; };
    // The block and the next one, whose first entry tells where the block's last postings end.
    const std::uint64_t from = blocks_[b].offset;
    const std::size_t end = static_cast<std::size_t>(block_end(b) - from);
    const std::size_t next_end =
        static_cast<std::size_t>((b + 1 < blocks_.size() ? block_end(b + 1) : block_end(b)) - from);
    auto bytes = once ? term_file_->read_once(from, from + next_end) : term_file_->read(from, from + next_end);
    if (!bytes) return std::unexpected(bytes.error());
    const auto* t = bytes->data();
    std::size_t pos = 0;
    // An entry is handed on once the next one gives where its postings end.
    std::string term, next_term;
    TermInfo info, next;
    bool have = false;
    auto hand_on = [&](std::uint64_t postings_end, std::uint64_t positions_end) {
        // Ends before their starts only a damaged or foreign file holds: the file's end then.
        info.postings_end = postings_end >= info.postings_offset ? postings_end : idx_->size();
        info.positions_end = positions_end >= info.positions_offset ? positions_end : pos_->size();
        return f(term, info);
    };
    while (pos < end) {
        // The next term is rebuilt on a copy, because `term` has still to be handed on with the
        // ends this entry gives.
        next_term = term;
        if (!decode_entry(t, end, pos, next_term, next)) return damaged("bad term block");
        if (have && !hand_on(next.postings_offset, next.positions_offset)) return {};
        std::swap(term, next_term);
        info = next;
        have = true;
    }
    if (!have) return {};
    if (b + 1 < blocks_.size()) {
        std::size_t at = end;
        std::string first;
        // The first entry of a block shares nothing with the term before it, so it can be decoded
        // onto an empty string.
        if (!decode_entry(t, next_end, at, first, next)) return damaged("bad term block");
        hand_on(next.postings_offset, next.positions_offset);
    } else {
        // The last term of the dictionary owns what is left of both files.
        hand_on(idx_->size(), pos_->size());
    }
    return {};
}

// Finds the first block that starts above the term and scans the one before it, the only one that
// can hold the term. With blocks starting at "a", "m" and "t", a search for "p" scans the block of
// "m". An absent term gives an empty optional, a failed read an error.
LibResult<std::optional<TermInfo>> SegmentReader::find_term(std::string_view term) const {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), term,
                               [](std::string_view v, const Block& b) { return v < std::string_view(b.first); });
    // The term sorts before the whole dictionary, or there are no blocks; either way nothing has
    // to be read.
    if (it == blocks_.begin()) return std::nullopt;
    std::optional<TermInfo> found;
    auto r =
        scan_block(static_cast<std::size_t>(it - blocks_.begin()) - 1, [&](const std::string& t, const TermInfo& i) {
            if (t == term) found = i;
            // Terms ascend, so the scan ends at the first one that is not below the term sought.
            return std::string_view(t) < term;
        });
    if (!r) return std::unexpected(r.error());
    return found;
}

// A failed read looks the same as an absent term here; a caller that has to tell them apart uses
// find_term().
std::optional<TermInfo> SegmentReader::term_info(std::string_view term) const {
    auto found = find_term(term);
    return found ? *found : std::nullopt;
}

// Decodes the whole dictionary into memory, in term order. TermCursor gives the same entries while
// holding one block at a time.
LibResult<std::vector<std::pair<std::string, TermInfo>>> SegmentReader::terms() const {
    std::vector<std::pair<std::string, TermInfo>> out;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        auto r = scan_block(b, [&](const std::string& t, const TermInfo& i) {
            out.emplace_back(t, i);
            return true;
        });
        if (!r) return std::unexpected(r.error());
    }
    return out;
}

LibResult<OwnedBytes> SegmentReader::postings_bytes(const TermInfo& info) const {
    // The end is cut to the file's size, so an offset past the file fails the check below and
    // never reaches the read.
    const auto end = std::min<std::uint64_t>(info.postings_end, idx_->size());
    if (info.postings_offset > end) return damaged("bad postings");
    return idx_->read(info.postings_offset, end);
}

LibResult<OwnedBytes> SegmentReader::positions_bytes(const TermInfo& info) const {
    const auto end = std::min<std::uint64_t>(info.positions_end, pos_->size());
    if (info.positions_offset > end) return damaged("bad positions");
    return pos_->read(info.positions_offset, end);
}

LibResult<PositionCursor> SegmentReader::positions(const TermInfo& info, std::uint64_t total) const {
    auto b = positions_bytes(info);
    if (!b) return std::unexpected(b.error());
    return PositionCursor(std::move(*b), total);
}

// Starts at the block that may hold `from`, found as in find_term(), or at the first block when
// `from` sorts before it. No block is read until next() is called. The cursor keeps a pointer to
// the reader, which must outlive it.
SegmentReader::TermCursor::TermCursor(const SegmentReader& seg, std::string_view from, bool once)
    : seg_(&seg), from_(from), once_(once) {
    auto it = std::upper_bound(seg.blocks_.begin(), seg.blocks_.end(), from,
                               [](std::string_view v, const Block& b) { return v < std::string_view(b.first); });
    next_block_ = it == seg.blocks_.begin() ? 0 : static_cast<std::size_t>(it - seg.blocks_.begin()) - 1;
}

// Moves to the next entry and, once the decoded block is used up, decodes another. False means the
// dictionary has ended. Each block replaces the last one in `block_`, so references to its entries
// do not survive the move to a new block.
LibResult<bool> SegmentReader::TermCursor::next() {
    if (++at_ < block_.size()) return true;
    while (next_block_ < seg_->blocks_.size()) {
        block_.clear();
        at_ = 0;
        auto r = seg_->scan_block(
            next_block_++,
            [&](const std::string& t, const TermInfo& i) {
                if (from_.empty() || t >= from_) block_.emplace_back(t, i);
                return true;
            },
            once_);
        if (!r) return std::unexpected(r.error());
        // The first block read may hold nothing but terms below `from_`; the loop then goes on to
        // the next.
        if (!block_.empty()) {
            // Later terms are all greater, so the comparison is not needed any more.
            from_.clear();
            return true;
        }
    }
    return false;
}

// Gives a raw stretch of the postings file, which may span several terms, without adding it to the
// kept chunks. `to` is cut to the file's size; a start beyond that is an error.
LibResult<OwnedBytes> SegmentReader::read_postings_once(std::uint64_t from, std::uint64_t to) const {
    to = std::min<std::uint64_t>(to, idx_->size());
    if (from > to) return damaged("bad postings");
    return idx_->read_once(from, to);
}

// Undoes append_postings: sums the document differences, then unpacks the frequencies from where
// the documents stopped, so the order of the two calls matters. The frequencies add up to the
// number of positions to unpack. For frequencies {2, 1}, packed positions 3, 4, 5 become {3, 7}
// and {5}, as the sum starts again at 0 for each document.
LibResult<Postings> SegmentReader::postings(const TermInfo& info) const {
    Postings p;
    auto idx = postings_bytes(info);
    if (!idx) return std::unexpected(idx.error());
    std::size_t pos = 0;
    auto deltas = unpack_blocks(idx->data(), idx->size(), pos, info.doc_freq);
    if (!deltas) return damaged("bad postings");
    std::uint64_t doc = 0;
    for (auto d : *deltas) {
        doc += d;
        p.docs.push_back(static_cast<std::uint32_t>(doc));
    }
    if (info.has_freqs) {
        auto freqs = unpack_blocks(idx->data(), idx->size(), pos, info.doc_freq);
        if (!freqs) return damaged("bad postings");
        p.freqs.assign(freqs->begin(), freqs->end());
    }
    if (info.has_positions) {
        std::size_t total = 0;
        for (auto f : p.freqs) total += f;
        auto pb = positions_bytes(info);
        if (!pb) return std::unexpected(pb.error());
        std::size_t ppos = 0;
        auto deltas_pos = unpack_blocks(pb->data(), pb->size(), ppos, total);
        if (!deltas_pos) return damaged("bad positions");
        std::size_t k = 0;
        for (auto f : p.freqs) {
            std::vector<std::uint32_t> ps;
            std::uint64_t at = 0;
            for (std::uint32_t j = 0; j < f; ++j) {
                at += (*deltas_pos)[k++];
                ps.push_back(static_cast<std::uint32_t>(at));
            }
            p.positions.push_back(std::move(ps));
        }
    }
    return p;
}

// Decodes like postings(), but adds to flat vectors that may already hold other segments'
// postings, with `base` added to each document number. Positions stay relative to their document,
// the form append_postings takes. Lists are filled as they are decoded, so after an error the
// vectors may already hold part of this term.
LibResult<void> SegmentReader::append_postings_to(const TermInfo& info, std::uint32_t base,
                                                  std::vector<std::uint32_t>& docs, std::vector<std::uint32_t>& freqs,
                                                  std::vector<std::uint32_t>& positions) const {
    auto idx = postings_bytes(info);
    if (!idx) return std::unexpected(idx.error());
    std::size_t pos = 0;
    auto deltas = unpack_blocks(idx->data(), idx->size(), pos, info.doc_freq);
    if (!deltas) return damaged("bad postings");
    std::uint64_t doc = 0;
    for (auto d : *deltas) {
        doc += d;
        docs.push_back(static_cast<std::uint32_t>(doc + base));
    }
    if (!info.has_freqs) return {};
    auto f = unpack_blocks(idx->data(), idx->size(), pos, info.doc_freq);
    if (!f) return damaged("bad postings");
    // Marks where this term's frequencies begin, since those before it belong to earlier calls and
    // their positions are already in place.
    const auto first = freqs.size();
    freqs.insert(freqs.end(), f->begin(), f->end());
    if (!info.has_positions) return {};
    std::size_t total = 0;
    for (auto x : *f) total += x;
    auto pb = positions_bytes(info);
    if (!pb) return std::unexpected(pb.error());
    std::size_t ppos = 0;
    auto deltas_pos = unpack_blocks(pb->data(), pb->size(), ppos, total);
    if (!deltas_pos) return damaged("bad positions");
    std::size_t k = 0;
    for (std::size_t i = first; i < freqs.size(); ++i) {
        std::uint64_t at = 0;
        for (std::uint32_t j = 0; j < freqs[i]; ++j) {
            at += (*deltas_pos)[k++];
            positions.push_back(static_cast<std::uint32_t>(at));
        }
    }
    return {};
}

// Adds the field's values to `out`, with `base` added to the document numbers; a field without a
// column adds nothing. `out.kind` must be set beforehand, and for text `out.ordinals` decides
// whether ordinals into `out.words` or the strings are stored.
void SegmentReader::append_fast_column_to(std::uint32_t field, std::uint32_t base, FastColumnData& out) const {
    const Fast* f = fast(field);
    if (!f || f->starts.count == 0) return;
    // The column holds one start more than documents, so n + 1 starts are unpacked for n
    // documents.
    const std::size_t n = std::min<std::size_t>(num_docs(), f->starts.count - 1);
    std::vector<std::uint64_t> starts, values;
    unpack_run(f->starts.data, n + 1, f->starts.width, starts);
    // A constant column's count is not bounded by its bytes: its values are not unpacked.
    const bool constant = f->values.width == 0;
    if (!constant) unpack_run(f->values.data, f->values.count, f->values.width, values);
    const std::uint64_t count = f->values.count;
    const bool text = out.kind == FastColumnData::Kind::Text;
    const auto* words = text ? &dictionary(*f) : nullptr;
    constexpr auto kAbsent = ~std::uint64_t{0};
    std::vector<std::uint64_t> remap;  // this dictionary's ordinals in `out.words`
    if (text && out.ordinals) {
        // The binary search needs `out.words` sorted. If this dictionary is {"a", "c"} and
        // `out.words` is {"a", "b", "c"}, `remap` becomes {0, 2}, so each word is searched once
        // and not once per value.
        remap.reserve(words->size());
        for (const auto& w : *words) {
            auto it = std::lower_bound(out.words.begin(), out.words.end(), w);
            remap.push_back(it != out.words.end() && *it == w ? static_cast<std::uint64_t>(it - out.words.begin())
                                                              : kAbsent);
        }
    }
    for (std::size_t d = 0; d < n; ++d) {
        // A packed number stands for min + gcd times itself: with min 100 and gcd 10, a packed 3
        // means 130. Bounds past the values are cut to `count`, so they name no values.
        auto from = std::min<std::uint64_t>(f->starts.min + f->starts.gcd * starts[d], count);
        auto to = std::min<std::uint64_t>(f->starts.min + f->starts.gcd * starts[d + 1], count);
        for (auto i = from; i < to; ++i) {
            auto v = f->values.min + (constant ? 0 : f->values.gcd * values[static_cast<std::size_t>(i)]);
            if (text) {
                if (v >= words->size()) continue;
                if (out.ordinals) {
                    // Skipping comes before the push to `docs`, so `docs` keeps one entry for each
                    // value or text stored.
                    if (remap[static_cast<std::size_t>(v)] == kAbsent) continue;
                    out.values.push_back(remap[static_cast<std::size_t>(v)]);
                } else {
                    out.texts.push_back((*words)[static_cast<std::size_t>(v)]);
                }
            } else {
                out.values.push_back(v);
            }
            out.docs.push_back(base + static_cast<std::uint32_t>(d));
        }
    }
}

// An unknown field counts as having no tokens.
std::uint64_t SegmentReader::total_tokens(std::uint32_t field) const {
    return field < total_tokens_.size() ? total_tokens_[field] : 0;
}

// Empty for an unknown field, a field without norms or a document past the end, which keeps these
// apart from a stored norm of 0.
std::optional<std::uint8_t> SegmentReader::fieldnorm(std::uint32_t field, std::uint32_t doc) const {
    if (field >= norms_.size() || !norms_[field] || doc >= num_docs()) return std::nullopt;
    return norms_[field][doc];
}

const std::vector<std::string>& SegmentReader::dictionary(const Fast& f) const {
    // The words were walked over at open, so they read whole here.
    std::call_once(f.dictionary->once, [&] {
        const auto* fd = fast_file_.data();
        const std::size_t fn = fast_file_.size();
        std::size_t pos = f.words_at;
        auto& list = f.dictionary->list;
        list.reserve(static_cast<std::size_t>(f.words));
        for (std::uint64_t w = 0; w < f.words; ++w) {
            const auto len = static_cast<std::size_t>(*get_varint(fd, fn, pos));
            list.emplace_back(reinterpret_cast<const char*>(fd + pos), len);
            pos += len;
        }
    });
    return f.dictionary->list;
}

// Columns are matched by the field number stored with them, not by their place in the file, since
// a field need not have one.
const SegmentReader::Fast* SegmentReader::fast(std::uint32_t field) const {
    for (const auto& f : fast_)
        if (f.field == field) return &f;
    return nullptr;
}

// With starts 0, 2, 2, 3, document 0 gets values 0 and 1, document 1 none and document 2 value 2.
// The start at doc + 1 exists even for the last document. An unknown field or document gives an
// empty list.
std::vector<std::uint64_t> SegmentReader::fast_numbers(std::uint32_t field, std::uint32_t doc) const {
    std::vector<std::uint64_t> out;
    const Fast* f = fast(field);
    if (!f || doc >= num_docs()) return out;
    auto get = [](const Fast::PackedColumnRef& c, std::size_t i) {
        return c.min + c.gcd * unpack_at(c.data, i, c.width);
    };
    // Starts past the values, which only a damaged file holds, name no values.
    const auto e = std::min<std::uint64_t>(get(f->starts, doc + 1), f->values.count);
    for (auto i = get(f->starts, doc); i < e; ++i) out.push_back(get(f->values, i));
    return out;
}

std::vector<std::string> SegmentReader::fast_texts(std::uint32_t field, std::uint32_t doc) const {
    std::vector<std::string> out;
    const Fast* f = fast(field);
    if (!f) return out;
    // The stored values of a text column are ordinals; one past the dictionary is left out.
    for (auto o : fast_numbers(field, doc))
        if (const auto& words = dictionary(*f); o < words.size()) out.push_back(words[o]);
    return out;
}

// Gives the first value of a document alone, without building a list; fast_numbers() gives them
// all.
std::optional<std::uint64_t> SegmentReader::fast_number(std::uint32_t field, std::uint32_t doc) const {
    const Fast* f = fast(field);
    if (!f || doc >= num_docs()) return std::nullopt;
    auto get = [](const Fast::PackedColumnRef& c, std::size_t i) {
        return c.min + c.gcd * unpack_at(c.data, i, c.width);
    };
    auto i = get(f->starts, doc);
    // Equal starts mean the document has no value. The second test keeps the lookup inside the
    // value column.
    if (i >= get(f->starts, doc + 1) || i >= f->values.count) return std::nullopt;
    return get(f->values, i);
}

// Gives the first text of a document as a view into the reader's dictionary, so the view must not
// outlive the reader. No value, or an ordinal past the dictionary, gives an empty optional.
std::optional<std::string_view> SegmentReader::fast_text(std::uint32_t field, std::uint32_t doc) const {
    const Fast* f = fast(field);
    if (!f) return std::nullopt;
    auto o = fast_number(field, doc);
    const auto& words = dictionary(*f);
    if (!o || *o >= words.size()) return std::nullopt;
    return std::string_view(words[*o]);
}

}  // namespace tantivy_client::fts
