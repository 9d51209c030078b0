#pragma once
// The process-wide RAM cache of fixed-size blocks of bundle bytes, and the byte source that
// reads through it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tantivy-client/src/byte_source.hpp"
#include "tantivy-client/src/sharded_map.hpp"
#include "tantivy-client/src/work_pool.hpp"

namespace tantivy_client::ram_cache {

// "64 MiB", "512mb", "1_000_000": digits (underscores allowed) and a unit of powers of 1024.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);
// Digits with one optional leading "+".
std::optional<std::uint64_t> parse_count(std::string_view text);

struct RamCacheConfig {
    std::uint64_t capacity_bytes = std::uint64_t{1} << 30;
    std::uint64_t block_size = std::uint64_t{4} << 20;
    std::uint64_t max_concurrent_fetches = 50;
    std::uint64_t readahead_blocks = 0;

    // TANTIVY_RAM_CACHE_BYTES, _BLOCK_SIZE, _CONCURRENCY and _READAHEAD; unusable values
    // take the defaults.
    static RamCacheConfig from_env();
};

using SourceId = std::shared_ptr<const std::string>;

struct BlockKey {
    SourceId source_id;
    std::uint64_t index = 0;
    bool operator==(const BlockKey& o) const { return index == o.index && *source_id == *o.source_id; }
};

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& k) const {
        return std::hash<std::string>{}(*k.source_id) ^ (std::hash<std::uint64_t>{}(k.index) * 0x9E3779B97F4A7C15ULL);
    }
};

struct CacheBlock {
    CacheBlock(Bytes b, std::uint64_t tick) : bytes(std::move(b)), last_access(tick) {}
    const Bytes bytes;
    std::atomic<std::uint64_t> last_access;
};

using BlockPtr = std::shared_ptr<CacheBlock>;

struct RamCacheStats {
    std::uint64_t capacity_bytes, block_size, used_bytes, block_count, hits, misses, fetches, fetched_bytes,
        parallel_fetches, evictions, prefetch_started, prefetch_dropped, max_concurrent_fetches, readahead_blocks;
};

class ByteRangeCache : public std::enable_shared_from_this<ByteRangeCache> {
   public:
    explicit ByteRangeCache(RamCacheConfig config, WorkPool& pool = WorkPool::global());
    // The process-wide cache, made from the environment on first use.
    static std::shared_ptr<ByteRangeCache> global();

    const RamCacheConfig& config() const { return config_; }
    BlockPtr lookup(const BlockKey& key, bool counted);
    void insert(const BlockKey& key, BlockPtr block);
    std::uint64_t next_tick() { return access_clock_.fetch_add(1); }

    // Exactly the bytes [start, end) of `inner`, from cached blocks and fetched runs.
    IoResult<Bytes> read_range(const SourceId& source_id, const ByteSourcePtr& inner, std::uint64_t start,
                               std::uint64_t end);
    // Admits one background prefetch of [start, end); returns at once.
    void schedule_prefetch(const SourceId& source_id, const ByteSourcePtr& inner, std::uint64_t start,
                           std::uint64_t end);

    RamCacheStats stats() const;
    std::uint64_t used_bytes() const { return used_bytes_.load(); }
    std::size_t block_count() const { return blocks_.size(); }
    // Background prefetches admitted and not yet finished storing their blocks.
    std::uint64_t prefetches_in_flight() const { return prefetch_in_flight_.load(); }
    std::string debug() const;

   private:
    void prefetch(const SourceId& source_id, const ByteSourcePtr& inner, std::uint64_t start, std::uint64_t end);
    void evict();
    std::vector<Bytes> cut_blocks(Bytes run) const;
    // Stamps the pieces of a fetched run as blocks, caches them and puts them into `slots`.
    void store_blocks(const SourceId& source_id, std::uint64_t first_block, std::vector<Bytes> pieces, BlockPtr* slots);

    WorkPool& pool_;
    ShardedMap<BlockKey, BlockPtr, BlockKeyHash> blocks_;
    const RamCacheConfig config_;
    std::atomic<std::uint64_t> prefetch_in_flight_{0}, used_bytes_{0}, access_clock_{0}, hits_{0}, misses_{0},
        fetches_{0}, fetched_bytes_{0}, evictions_{0}, parallel_fetches_{0}, prefetch_started_{0}, prefetch_dropped_{0};
};

// The statistics as one compact JSON object.
std::string stats_json(const ByteRangeCache& cache);

class CachingByteSource final : public ByteSource {
   public:
    CachingByteSource(ByteSourcePtr inner, std::string_view source_id, std::shared_ptr<ByteRangeCache> cache)
        : inner_(std::move(inner)),
          cache_(std::move(cache)),
          source_id_(std::make_shared<const std::string>(source_id)),
          len_(inner_->len()) {}
    std::string debug() const override;
    IoResult<Bytes> read_range(std::uint64_t start, std::uint64_t end) const override {
        return cache_->read_range(source_id_, inner_, start, end);
    }
    std::uint64_t len() const override { return len_; }
    void prefetch(ByteRangeList ranges) const override {
        for (const auto& [a, b] : ranges) cache_->schedule_prefetch(source_id_, inner_, a, b);
    }

   private:
    ByteSourcePtr inner_;
    std::shared_ptr<ByteRangeCache> cache_;
    SourceId source_id_;
    std::uint64_t len_;
};

}  // namespace tantivy_client::ram_cache
