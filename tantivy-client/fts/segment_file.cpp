/*
 * Writes the hashes that end a segment file and serves verified byte ranges of its body. Opening
 * looks at the tail first: with a chunked footer just the hash table is loaded and later reads
 * fetch whole chunks, while other files are read in full and sliced from memory. Loaded chunks are
 * either kept in a table that a process-wide budget can empty, or, for front-to-back reading, held
 * as one small window. The budget's lock comes before a file's lock, so code holding a file's lock
 * releases it before calling the budget.
 */
#include "tantivy-client/fts/segment_file.hpp"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::fts {

namespace {

// Both markers are eight bytes long and differ in the last one alone, so a comparison has to cover
// the full length.
constexpr std::uint8_t kWholeMagic[8] = {'q', 'm', 'f', 't', 's', 'x', 'h', '1'};
constexpr std::uint8_t kChunkedMagic[8] = {'q', 'm', 'f', 't', 's', 'x', 'h', '2'};
constexpr std::size_t kWholeFooter = 16;
constexpr std::size_t kChunkedTail = 28;  // length, chunk size, table hash, marker

std::unexpected<LibError> mismatch(const std::string& name) {
    return std::unexpected(LibError{LibError::Kind::Data, name + ": checksum mismatch"});
}

std::unexpected<LibError> io(const IoError& e) {
    return std::unexpected(LibError{LibError::Kind::Io, e.message});
}

}  // namespace

struct ChunkedChecksum::State {
    XXH3_state_t chunk;
};

// `chunk` must be above 0: update() advances by at most that many bytes a turn and would not end
// otherwise.
ChunkedChecksum::ChunkedChecksum(std::uint32_t chunk) : state_(std::make_unique<State>()), chunk_(chunk) {
    XXH3_64bits_reset(&state_->chunk);
}

// Defined here because unique_ptr needs the complete type of State to delete it.
ChunkedChecksum::~ChunkedChecksum() = default;

// Input may be cut anywhere, since the fill of the open chunk carries over between calls. With
// chunks of 8192, 20000 bytes give hashes at 8192 and 16384, and the last 3616 bytes wait in the
// running state for footer().
void ChunkedChecksum::update(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const std::size_t take = std::min<std::size_t>(n, chunk_ - in_chunk_);
        XXH3_64bits_update(&state_->chunk, data, take);
        data += take;
        n -= take;
        in_chunk_ += static_cast<std::uint32_t>(take);
        total_ += take;
        if (in_chunk_ == chunk_) {
            put_u64_le(sums_, XXH3_64bits_digest(&state_->chunk));
            XXH3_64bits_reset(&state_->chunk);
            in_chunk_ = 0;
        }
    }
}

// Called once, after the last update(), as the table is moved out. 20000 bytes in chunks of 8192
// give 3 hashes (24 bytes) and a tail of 28, so 52 bytes; an empty body gives the tail alone.
Bytes ChunkedChecksum::footer() {
    if (in_chunk_ > 0) put_u64_le(sums_, XXH3_64bits_digest(&state_->chunk));
    in_chunk_ = 0;
    Bytes out = std::move(sums_);
    put_u64_le(out, total_);
    put_u32_le(out, chunk_);
    put_u64_le(out, XXH3_64bits(out.data(), out.size()));
    out.insert(out.end(), std::begin(kChunkedMagic), std::end(kChunkedMagic));
    return out;
}

// The budget is never destroyed, so a file that goes away during process exit can still release
// into it.
ChunkBudget& ChunkBudget::global() {
    static ChunkBudget* budget = new ChunkBudget(kDefaultBytes);
    return *budget;
}

void ChunkBudget::add(const std::shared_ptr<KeptChunks>& kept, const std::vector<std::uint64_t>& chunks,
                      std::uint64_t bytes) {
    std::lock_guard lk(mu_);
    used_ += bytes;
    kept_ += chunks.size();
    // New chunks join at the back and the hand takes from the front, so the entries waiting
    // longest are looked at first.
    for (auto c : chunks) clock_.push_back({kept, c});
    keep_to_budget();
    // Entries of files gone while within the budget are not reached by the hand: they are swept
    // once they outnumber the chunks kept.
    if (clock_.size() > 2 * kept_ + 1024) std::erase_if(clock_, [](const Entry& e) { return e.kept.expired(); });
}

// Searches outward from `c`, which must be kept; a buffer's chunks lie side by side, so the first
// neighbour from another buffer ends it. With chunks 4 to 6 cut from one read, group(5) gives {4,
// 6}.
std::pair<std::size_t, std::size_t> KeptChunks::group(std::size_t c) const {
    std::size_t lo = c, hi = c;
    while (lo > 0 && chunks[lo - 1].shares_buffer(chunks[c])) --lo;
    while (hi + 1 < chunks.size() && chunks[hi + 1].shares_buffer(chunks[c])) ++hi;
    return {lo, hi};
}

void ChunkBudget::keep_to_budget() {
    // Each entry is passed at most twice: once to clear the marks of its chunk's buffer, once to
    // drop the chunks of that buffer, which is freed only once none of them holds it.
    for (std::size_t turns = 2 * clock_.size(); used_ > budget_ && turns > 0; --turns) {
        auto e = std::move(clock_.front());
        clock_.pop_front();
        auto owner = e.kept.lock();
        if (!owner) continue;  // its file is gone and released what it kept
        // `owner` is declared before the guard, so the mutex is unlocked before the last reference
        // to it can go.
        std::lock_guard file(owner->mu);
        const auto c = static_cast<std::size_t>(e.chunk);
        // The chunk may have been dropped with its neighbours through another entry, or its file
        // may be closing and have cleared the table.
        if (c >= owner->chunks.size() || owner->chunks[c].empty()) continue;
        const auto [lo, hi] = owner->group(c);
        bool referenced = false;
        // The marks of the full group are cleared without stopping at the first one set, so that a
        // buffer gets one more round and not one for each marked chunk.
        for (auto i = lo; i <= hi; ++i) referenced |= std::exchange(owner->referenced[i], 0) != 0;
        if (referenced) {
            clock_.push_back(std::move(e));
            continue;
        }
        for (auto i = lo; i <= hi; ++i) {
            // The budget's totals and the file's own go down together under both locks, so the
            // file's destructor later gives back just what is still kept.
            used_ -= owner->chunks[i].size();
            --kept_;
            owner->bytes -= owner->chunks[i].size();
            --owner->count;
            owner->chunks[i] = OwnedBytes{};
        }
    }
}

void ChunkBudget::set_bytes(std::uint64_t bytes) {
    std::lock_guard lk(mu_);
    budget_ = bytes;
    keep_to_budget();
}

void ChunkBudget::release(std::uint64_t bytes, std::uint64_t count) {
    std::lock_guard lk(mu_);
    used_ -= bytes;
    kept_ -= count;
}

std::uint64_t ChunkBudget::used() const {
    std::lock_guard lk(mu_);
    return used_;
}

std::uint64_t ChunkBudget::bytes() const {
    std::lock_guard lk(mu_);
    return budget_;
}

// Totals and chunks are cleared under the file's lock, so a budget pass still holding the table
// finds nothing to drop and no byte is counted off twice. The budget is told once that lock is
// released, which keeps the lock order.
SegmentFile::~SegmentFile() {
    std::uint64_t bytes = 0, count = 0;
    {
        std::lock_guard lk(mu_);
        std::swap(bytes, kept_->bytes);
        std::swap(count, kept_->count);
        chunks_.clear();
    }
    if (count > 0) ChunkBudget::global().release(bytes, count);
}

// Leaves `chunk_` at 0, which makes read() slice `whole_`.
std::shared_ptr<const SegmentFile> SegmentFile::in_memory(std::string name, OwnedBytes bytes) {
    auto f = std::make_shared<SegmentFile>();
    f->name_ = std::move(name);
    f->size_ = bytes.size();
    f->whole_ = std::move(bytes);
    return f;
}

LibResult<std::shared_ptr<const SegmentFile>> SegmentFile::open(const Directory& dir, const std::string& name,
                                                                bool keep_reads, Footer footer) {
    auto h = dir.get_file_handle(name);
    if (!h) return std::unexpected(LibError{LibError::Kind::OpenRead, h.error().to_string()});
    const std::uint64_t len = (*h)->len();
    auto f = std::make_shared<SegmentFile>();
    f->name_ = name;
    f->keep_ = keep_reads;
    if (len >= kChunkedTail) {
        auto tail = (*h)->read_bytes(len - kChunkedTail, len);
        if (!tail) return io(tail.error());
        const auto* t = tail->data();
        if (std::memcmp(t + 20, kChunkedMagic, 8) == 0) {
            const std::uint64_t body = get_u64_le(t);
            const std::uint32_t chunk = get_u32_le(t + 8);
            // A chunk size of 0 would divide by zero below, and an unbounded length could overflow
            // the sums.
            if (chunk == 0 || body > len) return mismatch(name);
            const std::uint64_t chunks = (body + chunk - 1) / chunk;
            // The parts have to add up to the file's length exactly. A body of 20000 bytes in
            // chunks of 8192 has (20000 + 8191) / 8192 = 3 hashes, so the file is 20000 + 24 + 28
            // = 20052 bytes long.
            if (chunks > (len - kChunkedTail) / 8 || body + chunks * 8 + kChunkedTail != len) return mismatch(name);
            // Everything between the body and the marker; its last 8 bytes are the hash of what
            // comes before them.
            auto table = (*h)->read_bytes(body, len - 8);
            if (!table) return io(table.error());
            const std::size_t hashed = table->size() - 8;
            if (XXH3_64bits(table->data(), hashed) != get_u64_le(table->data() + hashed)) return mismatch(name);
            f->sums_.resize(static_cast<std::size_t>(chunks));
            for (std::size_t i = 0; i < f->sums_.size(); ++i) f->sums_[i] = get_u64_le(table->data() + 8 * i);
            if (keep_reads) {
                f->chunks_.resize(f->sums_.size());
                f->kept_->referenced.resize(f->sums_.size());
            }
            f->size_ = body;
            f->chunk_ = chunk;
            f->handle_ = std::move(*h);
            return f;
        }
    }
    if (footer == Footer::Chunked) return mismatch(name);
    auto b = (*h)->read_bytes(0, len);
    if (!b) return io(b.error());
    const std::size_t n = b->size();
    if (n >= kWholeFooter && std::memcmp(b->data() + n - 8, kWholeMagic, 8) == 0) {
        const std::size_t body = n - kWholeFooter;
        if (XXH64(b->data(), body, 0) != get_u64_le(b->data() + body)) return mismatch(name);
        f->whole_ = b->slice(0, body);
    } else {
        f->whole_ = std::move(*b);
    }
    f->size_ = f->whole_.size();
    return f;
}

// Kept chunks serve the read only when they cover all of it; with one missing, the full range
// comes from the file and the table stays as it is. A chunk dropped between the check and read()
// is loaded again there.
LibResult<OwnedBytes> SegmentFile::read_once(std::uint64_t a, std::uint64_t b) const {
    if (chunk_ == 0 || !keep_) return read(a, b);
    if (b > size_ || a > b) return std::unexpected(LibError{LibError::Kind::Data, name_ + ": read past the end"});
    if (a == b) return OwnedBytes{};
    const std::uint64_t c0 = a / chunk_, c1 = (b - 1) / chunk_;
    bool all = true;
    {
        std::lock_guard lk(mu_);
        for (auto c = c0; c <= c1 && all; ++c) all = !chunks_[static_cast<std::size_t>(c)].empty();
    }
    if (all) return read(a, b);  // kept chunks stay kept
    auto loaded = load(c0, c1, false);
    if (!loaded) return loaded;
    const auto skip = static_cast<std::size_t>(a - c0 * chunk_);
    return loaded->slice(skip, skip + static_cast<std::size_t>(b - a));
}

// Reads chunks c0 to c1 with one call and hashes each before anything is kept or returned. In a
// body of 20000 bytes with chunks of 8192, load(1, 2) reads 8192 to 20000 and hashes chunk 2 over
// its 3616 bytes. The result starts at c0's first byte, so callers skip to their own offset.
LibResult<OwnedBytes> SegmentFile::load(std::uint64_t c0, std::uint64_t c1, bool keep) const {
    const std::uint64_t from = c0 * chunk_, to = std::min<std::uint64_t>((c1 + 1) * chunk_, size_);
    auto b = handle_->read_bytes(from, to);
    if (!b) return io(b.error());
    if (b->size() != to - from) return mismatch(name_);
    for (auto c = c0; c <= c1; ++c) {
        const std::size_t at = static_cast<std::size_t>((c - c0) * chunk_);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, to - from - at));
        if (XXH3_64bits(b->data() + at, n) != sums_[static_cast<std::size_t>(c)]) return mismatch(name_);
    }
    // A read larger than the whole budget would only push out everything kept before it.
    if (keep_ && keep && to - from <= ChunkBudget::global().bytes()) {
        std::vector<std::uint64_t> kept;
        std::uint64_t bytes = 0;
        {
            std::lock_guard lk(mu_);
            // The read's buffer is kept whole when none of its chunks was kept already; else each
            // run of chunks not kept yet is copied out, so that no kept chunk holds bytes of others.
            bool none = true;
            // Another thread may have kept some of these chunks meanwhile, as the file is read
            // without the lock.
            for (auto c = c0; c <= c1 && none; ++c) none = chunks_[static_cast<std::size_t>(c)].empty();
            for (auto c = c0; c <= c1;) {
                if (!chunks_[static_cast<std::size_t>(c)].empty()) {
                    ++c;
                    continue;
                }
                auto end = c;
                while (end < c1 && chunks_[static_cast<std::size_t>(end + 1)].empty()) ++end;
                const auto at = static_cast<std::size_t>((c - c0) * chunk_);
                const auto len =
                    static_cast<std::size_t>(std::min<std::uint64_t>((end + 1 - c0) * chunk_, to - from)) - at;
                OwnedBytes run = b->slice(at, at + len);
                if (!none) {
                    std::shared_ptr<std::uint8_t[]> copy = std::make_shared_for_overwrite<std::uint8_t[]>(len);
                    std::memcpy(copy.get(), run.data(), len);
                    run = OwnedBytes(std::move(copy), len);
                }
                for (auto k = c; k <= end; ++k) {
                    const auto in = static_cast<std::size_t>((k - c) * chunk_);
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, len - in));
                    chunks_[static_cast<std::size_t>(k)] = run.slice(in, in + n);
                    kept.push_back(k);
                    bytes += n;
                }
                c = end + 1;
            }
            kept_->bytes += bytes;
            kept_->count += kept.size();
        }
        // Called after the file's lock is released, because add() may lock this same file to drop
        // chunks.
        if (bytes > 0) ChunkBudget::global().add(kept_, kept, bytes);
    }
    return *b;
}

LibResult<OwnedBytes> SegmentFile::read(std::uint64_t a, std::uint64_t b) const {
    if (b > size_ || a > b) return std::unexpected(LibError{LibError::Kind::Data, name_ + ": read past the end"});
    if (a == b) return OwnedBytes{};
    if (chunk_ == 0) return whole_.slice(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    // `b` is exclusive, so the last chunk is that of b - 1: with chunks of 8192, read(8000, 8192)
    // touches chunk 0 alone.
    const std::uint64_t c0 = a / chunk_, c1 = (b - 1) / chunk_;
    const std::size_t skip = static_cast<std::size_t>(a - c0 * chunk_), n = static_cast<std::size_t>(b - a);
    if (keep_) {
        std::lock_guard lk(mu_);
        bool all = true;
        std::optional<OwnedBytes> span;
        bool contiguous = true;
        // Stops at the first missing chunk but goes on past a break between buffers, since it
        // still has to learn whether the rest are kept.
        for (auto c = c0; c <= c1 && all; ++c) {
            const auto& slot = chunks_[static_cast<std::size_t>(c)];
            all = !slot.empty();
            if (!all || !contiguous) continue;
            span = span ? span->joined(slot) : std::optional<OwnedBytes>(slot);
            contiguous = span.has_value();
        }
        // A read served from kept chunks marks them, while loading does not: a buffer read once
        // and not again is dropped when the hand first reaches it.
        if (all)
            for (auto c = c0; c <= c1; ++c) kept_->referenced[static_cast<std::size_t>(c)] = 1;
        if (all && contiguous) return span->slice(skip, skip + n);
        if (all) {
            // Chunks kept from separate reads: joined once, so that later reads of them copy nothing,
            // with the rest of the buffers they were kept in, which are then freed.
            const auto j0 = static_cast<std::uint64_t>(kept_->group(static_cast<std::size_t>(c0)).first),
                       j1 = static_cast<std::uint64_t>(kept_->group(static_cast<std::size_t>(c1)).second);
            const std::uint64_t from = j0 * chunk_, to = std::min<std::uint64_t>((j1 + 1) * chunk_, size_);
            const auto len = static_cast<std::size_t>(to - from);
            std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(len);
            OwnedBytes joined(buf, len);
            for (auto c = j0; c <= j1; ++c) {
                auto& slot = chunks_[static_cast<std::size_t>(c)];
                const std::size_t at = static_cast<std::size_t>((c - j0) * chunk_);
                std::memcpy(buf.get() + at, slot.data(), slot.size());
                // The slot changes buffers but keeps its length, so the totals of the file and the
                // budget stay right.
                slot = joined.slice(at, at + slot.size());
            }
            const auto in = static_cast<std::size_t>((c0 - j0) * chunk_) + skip;
            return joined.slice(in, in + n);
        }
    }
    if (!keep_) {
        {
            std::lock_guard lk(mu_);
            // The window starts out empty and `a` is below `b` here, so nothing matches until a
            // first read has filled it.
            if (a >= window_from_ && b <= window_from_ + window_.size())
                return window_.slice(static_cast<std::size_t>(a - window_from_),
                                     static_cast<std::size_t>(b - window_from_));
        }
        // A merge holds a window for each file of every source at once, so it is kept small: a
        // read larger than the read-ahead keeps only its last chunk, copied out of it.
        constexpr std::uint64_t kAhead = 256u << 10;
        // With chunks of 8192, a short read at 0 reaches for chunk (0 + 262144) / 8192 = 32, so 33
        // chunks are loaded, or fewer where the file ends sooner.
        const std::uint64_t last = std::max(c1, std::min<std::uint64_t>((a + kAhead) / chunk_, sums_.size() - 1));
        auto loaded = load(c0, last);
        if (!loaded) return loaded;
        // Threads may load at the same time and the last one here sets the window; each answers
        // from its own buffer, so the result does not depend on who wins.
        std::lock_guard lk(mu_);
        if (last > c1) {
            window_ = *loaded;
            window_from_ = c0 * chunk_;
        } else {
            const auto tail = static_cast<std::size_t>((c1 - c0) * chunk_);
            window_ = OwnedBytes(Bytes(loaded->data() + tail, loaded->data() + loaded->size()));
            window_from_ = c1 * chunk_;
        }
        return loaded->slice(skip, skip + n);
    }
    auto loaded = load(c0, c1);
    if (!loaded) return loaded;
    return loaded->slice(skip, skip + n);
}

}  // namespace tantivy_client::fts
