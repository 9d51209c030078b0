/*
 * Serves byte ranges of a slower source from RAM, in fixed-size blocks keyed by source and block
 * number. A read looks up the blocks it spans, fetches each gap of adjacent missing blocks as one
 * run, stores the pieces and assembles the answer from block pointers it holds itself, so eviction
 * in the meantime cannot disturb it. Inserting past the capacity evicts the least recently used
 * blocks. A finished read may also queue a background prefetch, which shares the map and the byte
 * and fetch counters but leaves recency and hit counts alone. Settings come from environment
 * variables, and counters are reported as JSON.
 */
#include "tantivy-client/src/ram_cache.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/utf8.hpp"

namespace tantivy_client::ram_cache {

namespace {

// Returns a view into the caller's storage, empty when the text is all blanks.
std::string_view trim(std::string_view s) {
    // The cast matters: std::isspace is undefined for negative values, which a plain char can hold
    // for non-ASCII bytes.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Expects digits alone, which both callers check first; any other character would be folded into
// the number. Empty text and overflow give nullopt.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 just fits the 64-bit maximum, while 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A value that is not valid UTF-8 counts as unset. The text is copied because the buffer getenv
// returns may change when the environment does.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !qm::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

// Accepts digits with optional underscores, then an optional unit in any letter case. Units are
// powers of 1024 even when spelled "kb": "64_000 KB" gives 64000 * 1024 = 65536000. Fractions
// fail, since "1.5g" leaves ".5g" as the unit, and so does a leading sign, which leaves no digits.
std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
    text = trim(text);
    std::size_t i = 0;
    std::string digits;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
        if (text[i] != '_') digits.push_back(text[i]);
        ++i;
    }
    auto n = parse_digits(digits);
    if (!n) return std::nullopt;
    std::string unit(trim(text.substr(i)));
    for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::uint64_t mult;
    if (unit.empty() || unit == "b")
        mult = 1;
    else if (unit == "k" || unit == "kb" || unit == "kib")
        mult = std::uint64_t{1} << 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        mult = std::uint64_t{1} << 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        mult = std::uint64_t{1} << 30;
    else
        return std::nullopt;
    // Dividing the maximum avoids overflow in the check itself: "17179869184g" would be 2^34 *
    // 2^30 = 2^64, one past the maximum, and is refused.
    if (*n > std::numeric_limits<std::uint64_t>::max() / mult) return std::nullopt;
    return *n * mult;
}

// Unlike the byte size parser, this takes one leading plus sign and neither underscores nor units;
// "+8" gives 8, while "++8" and "+ 8" fail.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parse_digits(text);
}

// A variable that is unset or does not parse leaves the default in place, without an error. A
// capacity of 0 is accepted and turns caching off. Block size is raised to at least 4096, so "1k"
// becomes 4096, and concurrency to at least 1; the divisions by block size and the prefetch limit
// rely on these floors.
RamCacheConfig RamCacheConfig::from_env() {
    RamCacheConfig c;
    auto get = [](const char* name, auto parse) -> std::optional<std::uint64_t> {
        auto v = env_text(name);
        return v ? parse(*v) : std::nullopt;
    };
    if (auto v = get("TANTIVY_RAM_CACHE_BYTES", parse_byte_size)) c.capacity_bytes = *v;
    if (auto v = get("TANTIVY_RAM_CACHE_BLOCK_SIZE", parse_byte_size)) c.block_size = std::max<std::uint64_t>(*v, 4096);
    if (auto v = get("TANTIVY_RAM_CACHE_CONCURRENCY", parse_count))
        c.max_concurrent_fetches = std::max<std::uint64_t>(*v, 1);
    if (auto v = get("TANTIVY_RAM_CACHE_READAHEAD", parse_count)) c.readahead_blocks = *v;
    return c;
}

ByteRangeCache::ByteRangeCache(RamCacheConfig config, WorkPool& pool) : pool_(pool), config_(config) {}

// The static is initialised once, even with concurrent first callers, so environment changes after
// the first call have no effect. Shared ownership is needed because schedule_prefetch calls
// shared_from_this.
std::shared_ptr<ByteRangeCache> ByteRangeCache::global() {
    static const std::shared_ptr<ByteRangeCache> cache = std::make_shared<ByteRangeCache>(RamCacheConfig::from_env());
    return cache;
}

// Pass counted as true for reads on behalf of a caller, which refreshes the block's recency and
// updates hits or misses. Prefetch passes false, so that its probing neither keeps old blocks
// alive nor skews the hit ratio.
BlockPtr ByteRangeCache::lookup(const BlockKey& key, bool counted) {
    auto found = blocks_.get(key);
    if (!counted) return found ? *found : nullptr;
    if (found) {
        (*found)->last_access.store(next_tick(), std::memory_order_relaxed);
        hits_.fetch_add(1, std::memory_order_relaxed);
        return *found;
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

// The size is read before the block is moved away. When the key is already present the existing
// block stays and nothing is added to used_bytes_, so two readers racing on one block do not count
// it twice.
void ByteRangeCache::insert(const BlockKey& key, BlockPtr block) {
    const std::uint64_t n = block->bytes.size();
    if (!blocks_.insert_if_absent(key, std::move(block))) return;
    // The second load skips the eviction scan when another thread has already brought usage back
    // under the limit.
    if (used_bytes_.fetch_add(n) + n > config_.capacity_bytes && used_bytes_.load() > config_.capacity_bytes) evict();
}

// Drops blocks from the oldest tick upwards until usage is within capacity. Removal ends just the
// map's share of a block; readers that hold its pointer can go on using it.
void ByteRangeCache::evict() {
    struct Entry {
        BlockKey key;
        std::uint64_t tick;
    };
    // Ticks are copied out first because lookups keep changing last_access; sorting on live values
    // could give std::sort an inconsistent order. A block touched after the snapshot is still
    // ranked by its old tick.
    std::vector<Entry> snapshot;
    blocks_.for_each([&](const BlockKey& k, const BlockPtr& b) {
        snapshot.push_back({k, b->last_access.load(std::memory_order_relaxed)});
    });
    std::sort(snapshot.begin(), snapshot.end(), [](const Entry& a, const Entry& b) { return a.tick < b.tick; });
    std::uint64_t removed = 0;
    for (const auto& e : snapshot) {
        if (used_bytes_.load() <= config_.capacity_bytes) break;
        // The key may hold a newer block than the snapshot saw: count the one removed.
        if (auto gone = blocks_.remove(e.key)) {
            used_bytes_.fetch_sub((*gone)->bytes.size());
            ++removed;
        }
    }
    if (removed) evictions_.fetch_add(removed);
}

// Expects a run that starts on a block boundary, so that piece k belongs to the run's first block
// plus k. With a block size of 4096, 10000 bytes become pieces of 4096, 4096 and 1808; a short
// last piece occurs at the end of the source.
std::vector<Bytes> ByteRangeCache::cut_blocks(Bytes run) const {
    const std::uint64_t b = config_.block_size;
    std::vector<Bytes> pieces;
    if (run.size() <= b) {
        pieces.push_back(std::move(run));  // a run of one block is that block, without a copy
        return pieces;
    }
    for (std::uint64_t off = 0; off < run.size(); off += b) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b, run.size() - off));
        pieces.emplace_back(run.begin() + off, run.begin() + off + n);
    }
    return pieces;
}

// Each slot receives the block made here even if insert kept another one or evicted this one at
// once, so a reader can finish whatever the map does. Prefetch passes null slots, as nobody waits
// for its blocks.
void ByteRangeCache::store_blocks(const SourceId& source_id, std::uint64_t first_block, std::vector<Bytes> pieces,
                                  BlockPtr* slots) {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        auto block = std::make_shared<CacheBlock>(std::move(pieces[k]), next_tick());
        insert(BlockKey{source_id, first_block + k}, block);
        if (slots) slots[k] = std::move(block);
    }
}

IoResult<Bytes> ByteRangeCache::read_range(const SourceId& source_id, const ByteSourcePtr& inner, std::uint64_t start,
                                           std::uint64_t end) {
    const std::uint64_t len = inner->len();
    const std::uint64_t B = config_.block_size;
    auto range_text = [&] { return std::to_string(start) + ".." + std::to_string(end); };
    if (end < start) return io_fail(IoErrorKind::InvalidInput, "invalid range " + range_text() + " (start > end)");
    if (end > len)
        return io_fail(IoErrorKind::UnexpectedEof,
                       "range " + range_text() + " exceeds source length " + std::to_string(len));
    Bytes out;
    // An empty range skips the lookups and fetches but still reaches the readahead step below.
    if (start != end) {
        if (config_.capacity_bytes == 0) return inner->read_range(start, end);
        // Uses end - 1 because end is exclusive. With B 4096, the range 5000..9000 spans blocks 1
        // and 2, while an end of 8192 stops at block 1.
        const std::uint64_t first = start / B, last = (end - 1) / B;
        std::vector<BlockPtr> slots(static_cast<std::size_t>(last - first + 1));
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = lookup(BlockKey{source_id, first + i}, true);

        struct Run {
            std::size_t s, e;    // slots [s, e)
            std::uint64_t a, b;  // bytes [a, b)
            IoResult<std::uint64_t> got;
            std::vector<Bytes> pieces;  // cut where it was fetched, so the copies run in parallel
        };
        // A short or long read leaves pieces empty and records the size it got, so the loop over
        // the runs below can report the mismatch.
        auto fetch = [this, &inner](Run& run) {
            auto r = inner->read_range(run.a, run.b);
            if (!r) {
                run.got = std::unexpected(r.error());
                return;
            }
            run.got = r->size();
            if (r->size() == run.b - run.a) run.pieces = cut_blocks(std::move(*r));
        };
        std::vector<Run> runs;
        for (std::size_t i = 0; i < slots.size();) {
            if (slots[i]) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < slots.size() && !slots[j]) ++j;
            // The last block of a source may be partial, hence the cut at len. The result starts
            // out as a failure, so a run whose task never sets it cannot pass for a success.
            runs.push_back({i,
                            j,
                            B * (first + i),
                            std::min(B * (first + j), len),
                            io_fail(IoErrorKind::Other, "fetch thread panicked"),
                            {}});
            i = j;
        }
        if (runs.size() == 1) {
            // A single gap is fetched on the calling thread, which spares a trip through the pool.
            fetch(runs[0]);
        } else if (runs.size() > 1) {
            parallel_fetches_.fetch_add(runs.size());
            const std::size_t batch =
                static_cast<std::size_t>(std::max<std::uint64_t>(1, config_.max_concurrent_fetches));
            // Each batch is waited for before the next starts, which bounds this call's concurrent
            // reads: 10 runs with a limit of 4 go as 4, 4 and 2. The tasks hold references to runs
            // and fetch, so runs must not grow from here on and wait must come before the scope
            // ends.
            for (std::size_t at = 0; at < runs.size(); at += batch) {
                TaskGroup group(pool_);
                const std::size_t stop = std::min(runs.size(), at + batch);
                for (std::size_t r = at; r < stop; ++r) group.spawn([&run = runs[r], &fetch] { fetch(run); });
                group.wait();
                for (std::size_t r = at; r < stop; ++r)
                    if (group.fault(r - at)) runs[r].got = io_fail(IoErrorKind::Other, "fetch thread panicked");
            }
        }
        // Runs are handled in block order, so the error returned is that of the earliest failed
        // run. Runs stored before it stay cached, and later ones are discarded even if they were
        // fetched.
        for (auto& run : runs) {
            if (!run.got) return std::unexpected(run.got.error());
            const std::uint64_t want = run.b - run.a;
            if (*run.got != want)
                return io_fail(IoErrorKind::UnexpectedEof, "short read from inner source: wanted " +
                                                               std::to_string(want) + " bytes for range " +
                                                               std::to_string(run.a) + ".." + std::to_string(run.b) +
                                                               ", got " + std::to_string(*run.got));
            fetches_.fetch_add(1);
            fetched_bytes_.fetch_add(want);
            store_blocks(source_id, first + run.s, std::move(run.pieces), &slots[run.s]);
        }
        out.reserve(static_cast<std::size_t>(end - start));
        // No slot is null here: lookup filled the hits and store_blocks the gaps. For 5000..9000
        // with B 4096, block 1 gives its bytes 904 to 4096 and block 2 its bytes 0 to 808, so 3192
        // + 808 = 4000.
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const std::uint64_t q = B * (first + i);
            const std::uint64_t n = slots[i]->bytes.size();
            const std::uint64_t from = start > q ? start - q : 0;
            const std::uint64_t to = std::min(q + n, end) - q;
            const auto* p = slots[i]->bytes.data();
            out.insert(out.end(), p + from, p + to);
        }
    }
    // With end 9000, B 4096 and a readahead of 2, p is 3 and the request covers bytes
    // 12288..20480, cut at len. The result in out does not depend on it.
    if (end < len && config_.readahead_blocks > 0 && config_.capacity_bytes != 0) {
        const std::uint64_t p = end / B + 1;
        if (p * B < len) schedule_prefetch(source_id, inner, p * B, std::min((p + config_.readahead_blocks) * B, len));
    }
    return out;
}

void ByteRangeCache::schedule_prefetch(const SourceId& source_id, const ByteSourcePtr& inner, std::uint64_t start,
                                       std::uint64_t end) {
    if (!(end <= inner->len() && start < end && config_.capacity_bytes != 0)) return;
    // The add both tests and reserves a place, so concurrent callers cannot exceed the limit
    // together. At the limit the reservation is undone and the request dropped rather than queued.
    if (prefetch_in_flight_.fetch_add(1) < config_.max_concurrent_fetches) {
        prefetch_started_.fetch_add(1);
        // The task owns copies of everything it needs, and self keeps the cache alive until it has
        // run, even if the caller has let go of it.
        pool_.submit([self = shared_from_this(), source_id, inner, start, end] {
            self->prefetch(source_id, inner, start, end);
        });
    } else {
        prefetch_in_flight_.fetch_sub(1);
        prefetch_dropped_.fetch_add(1);
    }
}

void ByteRangeCache::prefetch(const SourceId& source_id, const ByteSourcePtr& inner, std::uint64_t start,
                              std::uint64_t end) {
    // Gives back the place reserved by schedule_prefetch on every way out, early returns and
    // exceptions included. It is declared before the first return for that reason.
    struct Done {
        std::atomic<std::uint64_t>& n;
        ~Done() { n.fetch_sub(1); }
    } done{prefetch_in_flight_};
    const std::uint64_t len = inner->len();
    if (!(end <= len && start < end && config_.capacity_bytes != 0)) return;
    const std::uint64_t B = config_.block_size;
    const std::uint64_t first = start / B, last = (end - 1) / B;
    try {
        for (std::uint64_t i = first; i <= last;) {
            if (lookup(BlockKey{source_id, i}, false)) {
                ++i;
                continue;
            }
            // Block i was absent a moment ago; another reader may have stored it since, which
            // costs one extra fetch at most, never an empty run.
            std::uint64_t j = i + 1;
            while (j <= last && !lookup(BlockKey{source_id, j}, false)) ++j;
            const std::uint64_t a = B * i, b = std::min(B * j, len);
            auto bytes = inner->read_range(a, b);
            // A failed or short read ends the prefetch quietly; blocks stored by earlier rounds
            // remain, and a later read fetches the rest itself.
            if (!bytes || bytes->size() != b - a) return;
            fetches_.fetch_add(1);
            fetched_bytes_.fetch_add(b - a);
            store_blocks(source_id, i, cut_blocks(std::move(*bytes)), nullptr);
            i = j;
        }
    } catch (...) {
        // A background prefetch reports nothing.
    }
}

// Values are matched to the fields of RamCacheStats by position, so keep both orders in step. Each
// counter is loaded separately, so under load the figures may not describe one single moment.
RamCacheStats ByteRangeCache::stats() const {
    return {config_.capacity_bytes,
            config_.block_size,
            used_bytes_.load(),
            blocks_.size(),
            hits_.load(),
            misses_.load(),
            fetches_.load(),
            fetched_bytes_.load(),
            parallel_fetches_.load(),
            evictions_.load(),
            prefetch_started_.load(),
            prefetch_dropped_.load(),
            config_.max_concurrent_fetches,
            config_.readahead_blocks};
}

std::string ByteRangeCache::debug() const {
    return "ByteRangeCache { capacity_bytes: " + std::to_string(config_.capacity_bytes) +
           ", block_size: " + std::to_string(config_.block_size) +
           ", used_bytes: " + std::to_string(used_bytes_.load()) + ", block_count: " + std::to_string(blocks_.size()) +
           " }";
}

std::string stats_json(const ByteRangeCache& cache) {
    const RamCacheStats s = cache.stats();
    // Uses the copied figures, so hit_ratio agrees with the hits and misses printed beside it.
    // Both count blocks, not read calls: 3 hits and 1 miss print 0.750000. Before any lookup the
    // ratio is 0, avoiding 0/0.
    const std::uint64_t looked = s.hits + s.misses;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.6f",
                  looked ? static_cast<double>(s.hits) / static_cast<double>(looked) : 0.0);
    // Puts the comma in front of each field, so "enabled" has to be written first and hit_ratio,
    // which is not an integer, brings its own.
    auto u = [](const char* name, std::uint64_t v) { return std::string(",\"") + name + "\":" + std::to_string(v); };
    return std::string("{\"enabled\":") + (s.capacity_bytes ? "true" : "false") +
           u("capacity_bytes", s.capacity_bytes) + u("block_size", s.block_size) + u("used_bytes", s.used_bytes) +
           u("block_count", s.block_count) + u("hits", s.hits) + u("misses", s.misses) + ",\"hit_ratio\":" + ratio +
           u("fetches", s.fetches) + u("fetched_bytes", s.fetched_bytes) + u("parallel_fetches", s.parallel_fetches) +
           u("evictions", s.evictions) + u("prefetch_started", s.prefetch_started) +
           u("prefetch_dropped", s.prefetch_dropped) + u("max_concurrent_fetches", s.max_concurrent_fetches) +
           u("readahead_blocks", s.readahead_blocks) + "}";
}

// Needs source_id_ and cache_ to be set, as both are dereferenced.
std::string CachingByteSource::debug() const {
    return "CachingByteSource { source_id: \"" + *source_id_ + "\", len: " + std::to_string(len_) +
           ", cache: " + cache_->debug() + " }";
}

}  // namespace tantivy_client::ram_cache
