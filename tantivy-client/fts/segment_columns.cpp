// The segment reader's bulk reads: fast columns for scans and range filters, and the documents
// and frequencies of a term for scoring. Runs of packed values are decoded a word at a time into
// arrays instead of one value per call.
#include <algorithm>
#include <array>
#include <cstring>

#include "tantivy-client/fts/bitpack.hpp"
#include "tantivy-client/fts/segment_format.hpp"

namespace tantivy_client::fts {

namespace {

// Step of the column scans and also the size of a zone: zone b describes values b * 2048 up to the
// next multiple. Scans and zones must keep sharing this number, as select finds a zone by dividing
// a document by it.
constexpr std::size_t kScanBlock = 2048;

// Reads `n` values written by pack_blocks into `out` as 32-bit numbers, as running sums when
// `sums`; false when the bytes end first.
bool unpack_blocks_to(const std::uint8_t* data, std::size_t size, std::size_t& pos, std::size_t n, bool sums,
                      std::uint32_t* out) {
    // With `sums` the stored numbers are gaps, so 3, 2, 5 come out as 3, 5, 10; the sum carries
    // over from block to block and into the tail.
    std::uint32_t acc = 0;
    const std::size_t full = n / kPackBlock * kPackBlock;
    std::size_t i = 0;
    for (; i < full; i += kPackBlock) {
        if (pos >= size) return false;
        const std::uint8_t w = data[pos++];
        const std::size_t len = packed_bytes(kPackBlock, w);
        if (w > 64 || len > size - pos) return false;
        // Bytes past the block may be read into a word; only the block's bits are kept.
        unpack_block_u32(data + pos, size - pos, w, out + i);
        pos += len;
        if (sums)
            for (std::size_t k = 0; k < kPackBlock; ++k) out[i + k] = acc += out[i + k];
    }
    // What is left after the full blocks has no width byte; each value is a variable integer.
    for (; i < n; ++i) {
        auto x = get_varint(data, size, pos);
        if (!x) return false;
        out[i] = sums ? (acc += static_cast<std::uint32_t>(*x)) : static_cast<std::uint32_t>(*x);
    }
    return true;
}

}  // namespace

LibResult<void> SegmentReader::read_docs_and_freqs(const TermInfo& info, std::vector<std::uint32_t>& docs,
                                                   std::vector<std::uint32_t>& freqs) const {
    // The documents' gaps come first and the frequencies follow directly, so both reads share
    // `pos` and must stay in this order. When the term has no frequencies, `freqs` comes back
    // empty rather than filled with ones.
    auto bad = [] { return std::unexpected(LibError{LibError::Kind::Data, "bad postings"}); };
    auto idx = postings_bytes(info);
    if (!idx) return std::unexpected(idx.error());
    std::size_t pos = 0;
    // A damaged count must not reserve more than the bytes could hold.
    if (info.doc_freq > idx->size() * 8) return bad();
    docs.resize(info.doc_freq);
    if (!unpack_blocks_to(idx->data(), idx->size(), pos, info.doc_freq, true, docs.data())) return bad();
    freqs.clear();
    if (!info.has_freqs) return {};
    freqs.resize(info.doc_freq);
    if (!unpack_blocks_to(idx->data(), idx->size(), pos, info.doc_freq, false, freqs.data())) return bad();
    return {};
}

// Lists of fewer blocks are decoded through.
constexpr std::uint32_t kSkipsFrom = 8 * kPackBlock;

// Walks a whole list once and notes for each block the byte where it starts and its last document,
// so that a seek can jump. If the gaps of two blocks add up to 900 and 300, `last` is 900, 1200. A
// short tail counts as a block of its own. Damage gives null.
std::shared_ptr<const PostingsSkips> postings_skips(const OwnedBytes& postings, std::uint32_t count,
                                                    std::uint32_t num_docs) {
    auto out = std::make_shared<PostingsSkips>();
    const std::uint8_t* data = postings.data();
    const std::size_t size = postings.size();
    std::size_t pos = 0;
    std::uint64_t acc = 0;
    std::uint32_t docs[kPackBlock];
    for (std::uint32_t n = 0; n < count; n += kPackBlock) {
        out->at.push_back(pos);
        if (count - n >= kPackBlock) {
            // At the end of the bytes the width becomes 0xff, which fails the test below before
            // `size - pos - 1` is worked out; that subtraction would wrap there. The cursor's
            // methods use the same guard.
            const std::uint8_t w = pos < size ? data[pos] : 0xff;
            if (w > 64 || packed_bytes(kPackBlock, w) > size - pos - 1) return nullptr;
            unpack_block_u32(data + pos + 1, size - pos - 1, w, docs);
            pos += 1 + packed_bytes(kPackBlock, w);
            for (auto d : docs) acc += d;
        } else {
            for (std::uint32_t i = n; i < count; ++i) {
                auto x = get_varint(data, size, pos);
                if (!x) return nullptr;
                acc += *x;
            }
        }
        // The sum is 64 bits wide and never falls, so checking it after a block bounds the block's
        // earlier documents too.
        if (acc >= num_docs) return nullptr;
        out->last.push_back(static_cast<std::uint32_t>(acc));
    }
    return out;
}

// Builds a list's skips on first use and keeps them under its postings offset, a null result for
// damaged bytes included.
std::shared_ptr<const PostingsSkips> SegmentReader::skips(const TermInfo& info, const OwnedBytes& postings) const {
    {
        std::lock_guard lk(skips_mu_);
        if (auto it = skips_.find(info.postings_offset); it != skips_.end()) return it->second;
    }
    // Built without the lock, so a long list does not hold up other threads. Two threads may build
    // the same one; emplace keeps the first and both return that.
    auto made = postings_skips(postings, info.doc_freq, num_docs());
    std::lock_guard lk(skips_mu_);
    return skips_.emplace(info.postings_offset, std::move(made)).first->second;
}

LibResult<PostingsCursor> SegmentReader::postings_cursor(const TermInfo& info) const {
    auto idx = postings_bytes(info);
    if (!idx) return std::unexpected(idx.error());
    // Distinct documents need at least one bit per gap in a packed block, so more than eight
    // documents a byte can only be damage.
    if (info.doc_freq > idx->size() * 8) return std::unexpected(LibError{LibError::Kind::Data, "bad postings"});
    // Null skips, for a short list or a damaged one, make the cursor decode block after block; it
    // then comes upon the damage itself.
    auto s = info.doc_freq >= kSkipsFrom ? skips(info, *idx) : nullptr;
    return PostingsCursor(std::move(*idx), info.doc_freq, info.has_freqs, num_docs(), std::move(s));
}

// Decodes the block at pos_ and turns its gaps into document numbers, starting from last_, the
// final document before it. False means either the end of the list or damage, and damaged_ tells
// them apart. Only the final block may be short, so loaded_ is a multiple of kPackBlock whenever
// more is to come; seek_block and freq count blocks on that basis.
bool PostingsCursor::load_next() {
    if (loaded_ >= count_) return false;
    const std::uint8_t* data = bytes_.data();
    const std::size_t size = bytes_.size();
    block_first_ = loaded_;
    if (count_ - loaded_ >= kPackBlock) {
        const std::uint8_t w = pos_ < size ? data[pos_] : 0xff;
        if (w > 64 || packed_bytes(kPackBlock, w) > size - pos_ - 1) return damaged_ = true, false;
        unpack_block_u32(data + pos_ + 1, size - pos_ - 1, w, docs_);
        pos_ += 1 + packed_bytes(kPackBlock, w);
        block_size_ = kPackBlock;
    } else {
        block_size_ = count_ - loaded_;
        for (std::uint32_t i = 0; i < block_size_; ++i) {
            auto x = get_varint(data, size, pos_);
            if (!x) return damaged_ = true, false;
            docs_[i] = static_cast<std::uint32_t>(*x);
        }
    }
    // Summed wide, so that no sum wraps: the last below the segment's count bounds them all.
    std::uint64_t acc = last_;
    for (std::uint32_t i = 0; i < block_size_; ++i) docs_[i] = static_cast<std::uint32_t>(acc += docs_[i]);
    // last_ still holds the previous block's final document here, so a first gap of 0, which would
    // repeat that document, is caught. It must be updated only after this test.
    if (acc >= num_docs_ || (started_ && docs_[0] <= last_)) return damaged_ = true, false;
    started_ = true;
    last_ = static_cast<std::uint32_t>(acc);
    loaded_ += block_size_;
    at_ = 0;
    return true;
}

// Moves to the first document at or after `doc`, and gives false when there is none or the bytes
// are damaged. It moves forward only: a `doc` behind the current one leaves the cursor where it
// is.
bool PostingsCursor::seek_block(std::uint32_t doc) {
    if (damaged_) return false;
    if (skips_ && loaded_ < count_) {
        // The first block from the next one on whose last document reaches `doc`.
        const std::size_t next = loaded_ / kPackBlock;
        const auto& last = skips_->last;
        if (next >= last.size()) return damaged_ = true, false;
        const auto it = std::lower_bound(last.begin() + static_cast<std::ptrdiff_t>(next), last.end(), doc);
        if (it == last.end()) {
            // No later block reaches `doc`, so the list is marked as used up without decoding the
            // rest.
            loaded_ = count_;
            return false;
        }
        const auto b = static_cast<std::size_t>(it - last.begin());
        // Jumping over blocks needs the byte position, the count and the base for the gaps set
        // together. With last documents 90, 210, 400 and `doc` 250 at the start, b is 2 and last_
        // becomes 210; as that is below 250, the loop further down loads block 2 and sums its gaps
        // on from 210.
        if (b > next) {
            pos_ = skips_->at[b];
            loaded_ = static_cast<std::uint32_t>(b * kPackBlock);
            last_ = last[b - 1];
            started_ = true;
        }
    }
    if (!started_ && !load_next()) return false;
    // Once last_ reaches `doc`, the loaded block holds a document that is large enough, so the
    // scan after this loop stops inside the block.
    while (last_ < doc)
        if (!load_next()) return false;
    while (docs_[at_] < doc) ++at_;
    return true;
}

// Finds where the frequencies begin, which is stored nowhere and follows from the end of the
// documents. It starts at pos_, so blocks already read are not walked again, and works on copies,
// so the place in the documents is kept.
bool PostingsCursor::find_freqs() {
    // Past the documents: the rest of their blocks skipped by their widths, then their tail.
    std::size_t pos = pos_;
    std::uint32_t n = loaded_;
    const std::uint8_t* data = bytes_.data();
    const std::size_t size = bytes_.size();
    for (; count_ - n >= kPackBlock; n += kPackBlock) {
        if (pos >= size || data[pos] > 64 || packed_bytes(kPackBlock, data[pos]) > size - pos - 1) return false;
        pos += 1 + packed_bytes(kPackBlock, data[pos]);
    }
    for (; n < count_; ++n)
        if (!get_varint(data, size, pos)) return false;
    freqs_at_ = freq_pos_ = pos;
    return true;
}

// Gives the current document's frequency, or 1 when none were recorded. A block of frequencies is
// decoded only when one of its documents is asked for; on damage the result is 0 and damaged_ is
// set.
std::uint32_t PostingsCursor::freq() {
    if (!has_freqs_) return 1;
    if (!freqs_at_ && !find_freqs()) return damaged_ = true, 0;
    // Frequencies lie in the same order and block size as the documents, so the document's index
    // in the list finds its frequency. With two full blocks and 5 more documents, `full` is 2 and
    // block 2 is the tail of 5 variable integers.
    const std::uint32_t index = block_first_ + at_, block = index / kPackBlock;
    if (block != freq_loaded_) {
        const std::uint8_t* data = bytes_.data();
        const std::size_t size = bytes_.size();
        const std::uint32_t full = count_ / kPackBlock;
        while (freq_next_ < block && freq_next_ < full) {  // blocks before it skipped by their widths
            if (freq_pos_ >= size || data[freq_pos_] > 64 ||
                packed_bytes(kPackBlock, data[freq_pos_]) > size - freq_pos_ - 1)
                return damaged_ = true, 0;
            freq_pos_ += 1 + packed_bytes(kPackBlock, data[freq_pos_]);
            ++freq_next_;
        }
        // freq_next_ only grows, so a block that was already passed and is no longer held cannot
        // be reached again.
        if (freq_next_ != block) return damaged_ = true, 0;
        if (block < full) {
            const std::uint8_t w = freq_pos_ < size ? data[freq_pos_] : 0xff;
            if (w > 64 || packed_bytes(kPackBlock, w) > size - freq_pos_ - 1) return damaged_ = true, 0;
            unpack_block_u32(data + freq_pos_ + 1, size - freq_pos_ - 1, w, freqs_);
            freq_pos_ += 1 + packed_bytes(kPackBlock, w);
        } else {
            for (std::uint32_t i = 0; i < count_ - full * kPackBlock; ++i) {
                auto x = get_varint(data, size, freq_pos_);
                if (!x) return damaged_ = true, 0;
                freqs_[i] = static_cast<std::uint32_t>(*x);
            }
        }
        ++freq_next_;
        freq_loaded_ = block;
    }
    return freqs_[index % kPackBlock];
}

// Hands out the loaded block from the current document to its end, as two parallel arrays, and
// gives their length, 0 on damage. The pointers lead into the cursor's own buffers, which loading
// another block overwrites.
std::uint32_t PostingsCursor::block_rest(const std::uint32_t*& docs, const std::uint32_t*& freqs) {
    static constexpr auto kOnes = [] {
        std::array<std::uint32_t, kPackBlock> a{};
        a.fill(1);
        return a;
    }();
    docs = docs_ + at_;
    if (!has_freqs_) {
        freqs = kOnes.data();
        return block_size_ - at_;
    }
    freq();  // the block's frequencies
    if (damaged_) return 0;
    freqs = freqs_ + at_;
    return block_size_ - at_;
}

// Sums the frequencies of the documents before the current one. Whole blocks go into sum_ and the
// start of the current block into part_, both kept between calls so that moving forward adds only
// what is new. With earlier blocks summing to 500 and 300 and frequencies 2, 1, 4 ahead of the
// document in its block, the result is 807.
std::optional<std::uint64_t> PostingsCursor::positions_before() {
    const std::uint32_t index = block_first_ + at_;
    if (!has_freqs_) return index;
    if (!freqs_at_ && !find_freqs()) return damaged_ = true, std::nullopt;
    // The sum has a read position of its own, since freq() skips blocks by their widths and their
    // values are needed here.
    if (sum_next_ == 0) sum_pos_ = *freqs_at_;
    const std::uint32_t block = index / kPackBlock, full = count_ / kPackBlock;
    const std::uint8_t* data = bytes_.data();
    const std::size_t size = bytes_.size();
    std::uint32_t buf[kPackBlock];
    for (; sum_next_ < block && sum_next_ < full; ++sum_next_) {
        const std::uint8_t w = sum_pos_ < size ? data[sum_pos_] : 0xff;
        if (w > 64 || packed_bytes(kPackBlock, w) > size - sum_pos_ - 1) return damaged_ = true, std::nullopt;
        unpack_block_u32(data + sum_pos_ + 1, size - sum_pos_ - 1, w, buf);
        sum_pos_ += 1 + packed_bytes(kPackBlock, w);
        for (auto f : buf) sum_ += f;
    }
    if (sum_next_ != block) return damaged_ = true, std::nullopt;
    freq();  // the current document's block of frequencies
    if (damaged_) return std::nullopt;
    // part_ belongs to one block and starts afresh when the document lies in another.
    if (part_block_ != block) part_block_ = block, part_at_ = 0, part_ = 0;
    for (; part_at_ < index % kPackBlock; ++part_at_) part_ += freqs_[part_at_];
    return sum_ + part_;
}

// An upper bound on the list's frequencies, read from the block widths without unpacking: a block
// of width 3 counts as 7 even if its largest value is 5. Only the tail is read exactly. The bound
// is at least 1, except that damage gives 0.
std::uint32_t PostingsCursor::freq_bound() {
    if (!has_freqs_) return 1;
    if (!freqs_at_ && !find_freqs()) return damaged_ = true, 0;
    const std::uint8_t* data = bytes_.data();
    const std::size_t size = bytes_.size();
    std::size_t pos = *freqs_at_;
    std::uint64_t bound = 1;
    const std::uint32_t full = count_ / kPackBlock;
    for (std::uint32_t b = 0; b < full; ++b) {
        const std::uint8_t w = pos < size ? data[pos] : 0xff;
        if (w > 32 || packed_bytes(kPackBlock, w) > size - pos - 1) return damaged_ = true, 0;
        bound = std::max<std::uint64_t>(bound, (std::uint64_t{1} << w) - 1);
        pos += 1 + packed_bytes(kPackBlock, w);
    }
    for (std::uint32_t i = full * kPackBlock; i < count_; ++i) {
        auto x = get_varint(data, size, pos);
        if (!x) return damaged_ = true, 0;
        bound = std::max<std::uint64_t>(bound, *x);
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, UINT32_MAX));
}

// The sum of the list's frequencies, or the number of documents when none were recorded. It reads
// through a local position, so the cursor's current document and loaded blocks stay as they are.
std::optional<std::uint64_t> PostingsCursor::freq_total() {
    if (!has_freqs_) return count_;
    if (!freqs_at_ && !find_freqs()) return damaged_ = true, std::nullopt;
    const std::uint8_t* data = bytes_.data();
    const std::size_t size = bytes_.size();
    std::size_t pos = *freqs_at_;
    std::uint64_t total = 0;
    std::uint32_t buf[kPackBlock];
    const std::uint32_t full = count_ / kPackBlock;
    for (std::uint32_t b = 0; b < full; ++b) {
        const std::uint8_t w = pos < size ? data[pos] : 0xff;
        if (w > 64 || packed_bytes(kPackBlock, w) > size - pos - 1) return damaged_ = true, std::nullopt;
        unpack_block_u32(data + pos + 1, size - pos - 1, w, buf);
        pos += 1 + packed_bytes(kPackBlock, w);
        for (auto f : buf) total += f;
    }
    for (std::uint32_t i = full * kPackBlock; i < count_; ++i) {
        auto x = get_varint(data, size, pos);
        if (!x) return damaged_ = true, std::nullopt;
        total += *x;
    }
    return total;
}

// Makes `block` the one held in values_. The block already held may be asked for again, but an
// earlier one cannot, because pos_ only moves forward.
bool PositionCursor::load(std::uint64_t block) {
    if (block == loaded_) return true;
    if (block < next_) return false;  // documents come in ascending order
    const std::uint64_t full = total_ / kPackBlock;
    while (next_ < block && next_ < full) {  // skips whole blocks by their widths
        if (pos_ >= size_) return false;
        const std::uint8_t w = data_[pos_];
        if (w > 64 || packed_bytes(kPackBlock, w) > size_ - pos_ - 1) return false;
        pos_ += 1 + packed_bytes(kPackBlock, w);
        ++next_;
    }
    if (next_ != block) return false;
    values_.clear();
    if (block < full) {
        if (pos_ >= size_) return false;
        const std::uint8_t w = data_[pos_];
        if (w > 64 || packed_bytes(kPackBlock, w) > size_ - pos_ - 1) return false;
        unpack_run(data_ + pos_ + 1, kPackBlock, w, values_);
        pos_ += 1 + packed_bytes(kPackBlock, w);
    } else {  // the last values, fewer than a block, are variable integers
        for (std::uint64_t i = full * kPackBlock; i < total_; ++i) {
            auto x = get_varint(data_, size_, pos_);
            if (!x) return false;
            values_.push_back(*x);
        }
    }
    ++next_;
    loaded_ = block;
    return true;
}

// Reads the `n` positions that start at index `from` of the whole list. They are stored as gaps
// that start again from 0 with each call, so 4, 3, 10 gives 4, 7, 17. Calls must come with `from`
// ascending; after a false, `out` may hold the first part.
bool PositionCursor::read(std::uint64_t from, std::uint32_t n, std::vector<std::uint32_t>& out) {
    out.clear();
    if (from + n > total_) return false;
    std::uint64_t at = 0;
    for (std::uint64_t i = from; i < from + n; ++i) {
        if (!load(i / kPackBlock)) return false;
        const auto k = static_cast<std::size_t>(i % kPackBlock);
        if (k >= values_.size()) return false;
        at += values_[k];
        out.push_back(static_cast<std::uint32_t>(at));
    }
    return true;
}

std::optional<std::uint8_t> SegmentReader::min_fieldnorm(std::uint32_t field) const {
    const std::uint8_t* norms = fieldnorms(field);
    const std::uint32_t n = num_docs();
    if (!norms || n == 0) return std::nullopt;
    auto& known = min_norm_[field];
    // A negative number means not yet worked out; a norm fits 0 to 255 and so never looks like
    // that.
    if (auto k = known.load(std::memory_order_relaxed); k >= 0) return static_cast<std::uint8_t>(k);
    std::uint8_t m = 255;
    for (std::uint32_t d = 0; d < n; ++d) m = std::min(m, norms[d]);
    known.store(m, std::memory_order_relaxed);  // racing threads work out the same answer
    return m;
}

const std::vector<std::string>* SegmentReader::fast_dictionary(std::uint32_t field) const {
    const Fast* f = fast(field);
    return f ? &dictionary(*f) : nullptr;
}

// Tells whether document d owns exactly value d, which lets select and fast_first_values leave the
// starts aside. The answer is kept by the column's place in fast_, so `f` must be an element of
// that vector.
bool SegmentReader::one_value_per_doc(const Fast& f) const {
    auto& known = one_value_[static_cast<std::size_t>(&f - fast_.data())];
    if (auto k = known.load(std::memory_order_relaxed); k >= 0) return k == 1;
    const std::size_t n = num_docs();
    // Matching counts are not enough: starts 0, 1, 1, 3 describe three values for three documents,
    // yet the second has none and the third has two. So each start is compared with its own index.
    bool one = f.values.count == n && f.starts.count == n + 1;
    const auto& s = f.starts;
    const std::size_t bytes = packed_bytes(s.count, s.width);
    std::uint64_t buf[kScanBlock];
    for (std::size_t d0 = 0; one && d0 <= n; d0 += kScanBlock) {
        const std::size_t m = std::min(kScanBlock, n + 1 - d0);
        unpack_range(s.data, bytes, d0, m, s.width, buf);
        for (std::size_t k = 0; k < m; ++k) one &= s.min + s.gcd * buf[k] == d0 + k;
    }
    known.store(one ? 1 : 0, std::memory_order_relaxed);  // racing threads work out the same answer
    return one;
}

// The smallest and largest packed value of each run of kScanBlock values, worked out once even
// when threads race. 5000 values give three zones, the last covering 4096 to 4999. Zones go by
// value index, so they speak for documents only where one_value_per_doc holds.
const SegmentReader::Fast::Zones& SegmentReader::zones(const Fast& f) const {
    std::call_once(f.zones->once, [&] {
        const auto& v = f.values;
        const std::size_t n = std::min<std::size_t>(num_docs(), v.count);
        const std::size_t vbytes = packed_bytes(v.count, v.width);
        std::uint64_t buf[kScanBlock];
        for (std::size_t d0 = 0; d0 < n; d0 += kScanBlock) {
            const std::size_t m = std::min(kScanBlock, n - d0);
            unpack_range(v.data, vbytes, d0, m, v.width, buf);
            const auto [lo, hi] = std::minmax_element(buf, buf + m);
            f.zones->lo.push_back(*lo);
            f.zones->hi.push_back(*hi);
        }
    });
    return *f.zones;
}

// With min 100 and gcd 10, the range 115 to 140 becomes 2 to 4, the lower end rounded up and the
// upper down. The range 111 to 119 would become 2 to 1 and is dropped, as no value falls in it.
// Ranges are rewritten in place, `out` never passing the one being read.
ValueRanges SegmentReader::packed_ranges(const Fast& f, std::vector<ValueRanges::Range> ranges) const {
    // A value is min + gcd * packed, so each range becomes the packed values whose values it holds.
    const auto& v = f.values;
    std::size_t out = 0;
    for (const auto& [lo, hi] : ranges) {
        if (lo > hi) continue;
        // With gcd 0 every value equals min, so the packed number says nothing: the range takes
        // all of them or none.
        if (v.gcd == 0) {
            if (v.min >= lo && v.min <= hi) ranges[out++] = {0, UINT64_MAX};
            continue;
        }
        // Must come before the subtraction of min below, which would wrap.
        if (hi < v.min) continue;
        const std::uint64_t rlo = lo <= v.min ? 0 : (lo - v.min) / v.gcd + ((lo - v.min) % v.gcd != 0);
        const std::uint64_t rhi = (hi - v.min) / v.gcd;
        if (rlo <= rhi) ranges[out++] = {rlo, rhi};
    }
    ranges.resize(out);
    return ValueRanges(std::move(ranges));
}

// Finds the documents in `from` up to but not including `to` with a value that passes `in`, which
// gets packed values. Matches are appended to `docs` in ascending order, or only counted when it
// is null.
template <class In>
std::uint64_t SegmentReader::select(const Fast& f, const ValueRanges& packed, In in, std::vector<std::uint32_t>* docs,
                                    std::uint32_t from, std::uint32_t to) const {
    // Values are compared packed, undecoded.
    const auto& v = f.values;
    // There is one start more than there are documents. A count of 0 would wrap here, so between
    // returns before calling in that case.
    const std::size_t n = std::min<std::size_t>({num_docs(), f.starts.count - 1, to});
    const std::size_t vbytes = packed_bytes(v.count, v.width);
    std::uint64_t found = 0;
    const std::size_t first_doc = docs ? docs->size() : 0;
    // Kept per thread, as windows of a column are asked one after another; a run of many values
    // per document grows them only for the call.
    thread_local std::vector<std::uint64_t> values;
    values.resize(kScanBlock);
    struct Shrink {
        std::vector<std::uint64_t>& v;
        ~Shrink() {
            // Above 8192 values, or 64 KiB, the buffer is given back, whichever way the call ends.
            if (v.capacity() > 4 * kScanBlock) std::vector<std::uint64_t>().swap(v);
        }
    } shrink{values};
    // Runs of documents end on the zones' bounds, so that a zone tells for a whole run.
    auto run_end = [&](std::size_t d0) { return std::min(n, (d0 / kScanBlock + 1) * kScanBlock); };
    if (one_value_per_doc(f)) {
        const auto& z = zones(f);
        for (std::size_t d0 = from; d0 < n; d0 = run_end(d0)) {
            const std::size_t m = run_end(d0) - d0, b = d0 / kScanBlock;
            // The zone can settle a run without unpacking it: no overlap skips it, full cover
            // takes all its documents. This also holds for a run that starts or ends inside the
            // zone, as the bounds of the whole zone enclose those of a part.
            if (b < z.lo.size()) {
                if (!packed.meets(z.lo[b], z.hi[b])) continue;
                if (packed.covers(z.lo[b], z.hi[b])) {
                    found += m;
                    for (std::size_t k = 0; docs && k < m; ++k) docs->push_back(static_cast<std::uint32_t>(d0 + k));
                    continue;
                }
            }
            const std::uint64_t* run = values.data();
            unpack_range(v.data, vbytes, d0, m, v.width, values.data());
            if (!docs) {
                for (std::size_t k = 0; k < m; ++k) found += in(run[k]);
                continue;
            }
            // Written without branching on the test and without growing the list per document,
            // so that the test's state stays in registers.
            const std::size_t at = docs->size();
            docs->resize(at + m);
            std::uint32_t* out = docs->data() + at;
            std::size_t kept = 0;
            // Each document is written at out[kept], but kept moves on only for a match. Of
            // documents 10 to 13 with matches 11 and 13, 10 is overwritten by 11 and 12 by 13.
            // `kept` never exceeds k, so the writes stay inside the room made above.
            for (std::size_t k = 0; k < m; ++k) {
                out[kept] = static_cast<std::uint32_t>(d0 + k);
                kept += in(run[k]);
            }
            docs->resize(at + kept);
        }
        // With a list, `found` has counted only the runs taken whole, so the total comes from how
        // much the list grew.
        return docs ? docs->size() - first_doc : found;
    }
    // Documents a block at a time: their starts, then the run of values they own.
    const auto& s = f.starts;
    const std::size_t sbytes = packed_bytes(s.count, s.width);
    thread_local std::vector<std::uint64_t> starts;
    starts.resize(kScanBlock + 1);
    for (std::size_t d0 = from; d0 < n; d0 = run_end(d0)) {
        const std::size_t m = run_end(d0) - d0;
        // One start more than documents, because a document's values end where the next one's
        // begin: starts 0, 2, 2, 5 give it values 0 and 1, the next none, the third 2 to 4.
        unpack_range(s.data, sbytes, d0, m + 1, s.width, starts.data());
        // Capping at the number of values, along with the bounds on `i` below, keeps damaged
        // starts from leading outside the unpacked run.
        for (std::size_t k = 0; k <= m; ++k) starts[k] = std::min<std::uint64_t>(s.min + s.gcd * starts[k], v.count);
        const std::uint64_t first = starts[0], last = std::max(starts[m], first);
        values.resize(std::max<std::size_t>(values.size(), static_cast<std::size_t>(last - first)));
        unpack_range(v.data, vbytes, static_cast<std::size_t>(first), static_cast<std::size_t>(last - first), v.width,
                     values.data());
        for (std::size_t k = 0; k < m; ++k)
            for (auto i = std::max(starts[k], first), end = std::min(starts[k + 1], last); i < end; ++i)
                if (in(values[static_cast<std::size_t>(i - first)])) {
                    ++found;
                    if (docs) docs->push_back(static_cast<std::uint32_t>(d0 + k));
                    // One match is enough, so a document with several matching values is counted
                    // and listed once.
                    break;
                }
    }
    return found;
}

// Picks the cheapest test that the set of ranges allows. Each lambda has its own type, so select
// is compiled anew for each and the test can be inlined into its loops.
std::uint64_t SegmentReader::between(const Fast& f, const ValueRanges& packed, std::vector<std::uint32_t>* docs,
                                     std::uint32_t from, std::uint32_t to) const {
    if (packed.empty() || f.starts.count == 0) return 0;
    if (packed.single()) {
        const auto [lo, hi] = packed.range(0);
        const std::uint64_t span = hi - lo;  // x in [lo, hi] exactly when x - lo <= span, unsigned
        return select(
            f, packed, [lo, span](std::uint64_t x) { return x - lo <= span; }, docs, from, to);
    }
    if (packed.dense())
        return select(
            f, packed, [&packed](std::uint64_t x) { return packed.contains_dense(x); }, docs, from, to);
    if (packed.points())
        return select(
            f, packed, [&packed](std::uint64_t x) { return packed.contains_point(x); }, docs, from, to);
    return select(
        f, packed, [&packed](std::uint64_t x) { return packed.contains(x); }, docs, from, to);
}

std::vector<std::uint32_t> SegmentReader::fast_docs_between(std::uint32_t field, std::uint64_t lo,
                                                            std::uint64_t hi) const {
    std::vector<std::uint32_t> out;
    fast_docs_between(field, lo, hi, 0, UINT32_MAX, out);
    return out;
}

// Takes the bounds as column values and converts them to packed ones. Matches are added after what
// `out` already holds; without a fast column nothing is added.
void SegmentReader::fast_docs_between(std::uint32_t field, std::uint64_t lo, std::uint64_t hi, std::uint32_t from,
                                      std::uint32_t to, std::vector<std::uint32_t>& out) const {
    if (const Fast* f = fast(field)) between(*f, packed_ranges(*f, {{lo, hi}}), &out, from, to);
}

std::uint64_t SegmentReader::fast_count_between(std::uint32_t field, std::uint64_t lo, std::uint64_t hi) const {
    const Fast* f = fast(field);
    return f ? between(*f, packed_ranges(*f, {{lo, hi}}), nullptr, 0, UINT32_MAX) : 0;
}

// Converts ranges once so that fast_docs_in can use them for window after window. The result
// depends on the column's min and gcd, so it fits only the same field of the same segment.
ValueRanges SegmentReader::fast_ranges(std::uint32_t field, std::vector<ValueRanges::Range> ranges) const {
    const Fast* f = fast(field);
    return f ? packed_ranges(*f, std::move(ranges)) : ValueRanges();
}

void SegmentReader::fast_docs_in(std::uint32_t field, const ValueRanges& packed, std::uint32_t from, std::uint32_t to,
                                 std::vector<std::uint32_t>& out) const {
    if (const Fast* f = fast(field)) between(*f, packed, &out, from, to);
}

// Fills values[i] and present[i] with the first value of docs[i], or with 0 and 0 when it has none
// or lies past the segment. False means that the field has no fast column, and both arrays are
// then left untouched.
bool SegmentReader::fast_first_values(std::uint32_t field, const std::uint32_t* docs, std::size_t n,
                                      std::uint64_t* values, std::uint8_t* present) const {
    const Fast* f = fast(field);
    if (!f) return false;
    const auto& s = f->starts;
    const auto& v = f->values;
    const std::size_t nd = std::min<std::size_t>(num_docs(), s.count == 0 ? 0 : s.count - 1);
    const std::size_t sbytes = packed_bytes(s.count, s.width), vbytes = packed_bytes(v.count, v.width);
    // A run is a stretch of consecutive documents inside the segment, such as 7, 8, 9, which can
    // be unpacked in one go. Comparing `nd - docs[0]` with n checks the run's end without a sum
    // that could overflow.
    bool run = n > 0 && docs[0] < nd && nd - docs[0] >= n;
    for (std::size_t i = 1; run && i < n; ++i) run = docs[i] == docs[0] + i;
    if (run && one_value_per_doc(*f)) {
        unpack_range(v.data, vbytes, docs[0], n, v.width, values);
        for (std::size_t i = 0; i < n; ++i) values[i] = v.min + v.gcd * values[i];
        std::memset(present, 1, n);
        return true;
    }
    // `from` and `to` are the document's start and the next one's; when they are equal, the
    // document has no value.
    auto value = [&](std::uint64_t from, std::uint64_t to, std::size_t i) {
        from = std::min(from, v.count);
        present[i] = from < std::min(to, v.count);
        values[i] = 0;
        if (present[i]) {
            unpack_range(v.data, vbytes, static_cast<std::size_t>(from), 1, v.width, &values[i]);
            values[i] = v.min + v.gcd * values[i];
        }
    };
    if (run) {
        thread_local std::vector<std::uint64_t> starts;
        starts.resize(n + 1);
        unpack_range(s.data, sbytes, docs[0], n + 1, s.width, starts.data());
        for (std::size_t i = 0; i < n; ++i) value(s.min + s.gcd * starts[i], s.min + s.gcd * starts[i + 1], i);
        return true;
    }
    // Scattered documents may come in any order or twice, as each is looked up by its own pair of
    // starts.
    for (std::size_t i = 0; i < n; ++i) {
        if (docs[i] >= nd) {
            present[i] = 0;
            values[i] = 0;
            continue;
        }
        std::uint64_t se[2];
        unpack_range(s.data, sbytes, docs[i], 2, s.width, se);
        value(s.min + s.gcd * se[0], s.min + s.gcd * se[1], i);
    }
    return true;
}

}  // namespace tantivy_client::fts
