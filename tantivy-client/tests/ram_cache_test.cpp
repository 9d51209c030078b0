/*
 * Tests the RAM cache from its settings upward: parsing sizes and counts, eviction and counters,
 * and the byte source that splits a read into blocks and fetches the missing ones. CountingSource
 * plays the slow inner source and records the ranges it is asked for, so the tests can tell what
 * was fetched and not just that the bytes are right. Counters add up over the life of a cache, so
 * tests use a fresh cache or compare against an earlier snapshot. Prefetches run in the background
 * and have to be waited for before their effects are checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/ram_cache.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tantivy_client::ram_cache;
using namespace tc_test;
using qm::testing::ScopedEnv;

namespace {

// i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks equal. Adding i /
// 4096 shifts each block, so block 0 starts with 0 and block 1 with 1, and a mixed-up block shows.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    return b;
}

// By default readahead is off, so that background fetches do not disturb the counts.
RamCacheConfig config(std::uint64_t capacity, std::uint64_t block = 4096, std::uint64_t fetches = 50,
                      std::uint64_t readahead = 0) {
    return RamCacheConfig{capacity, block, fetches, readahead};
}

}  // namespace

TEST(RamCacheConfig, Parsers) {
    // Units are powers of 1024 whether written MB or MiB, so both spellings of 64 give 67108864.
    // Fractions, signs and unknown units are refused. 17179869184 is 2^34, and times 2^30 it is
    // 2^64, one more than fits.
    const std::pair<const char*, std::optional<std::uint64_t>> sizes[] = {
        {"512MiB", 536870912},
        {"2 gb", 2147483648},
        {"1_000_000", 1000000},
        {"64 MiB", 67108864},
        {"64MB", 67108864},
        {" 1kb ", 1024},
        {"7b", 7},
        {"0", 0},
        {"1.5GiB", std::nullopt},
        {"+5", std::nullopt},
        {"-1", std::nullopt},
        {"kb", std::nullopt},
        {"64 MiBs", std::nullopt},
        {"1t", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"18446744073709551616", std::nullopt},  // 2^64
        {"17179869184g", std::nullopt},          // overflows once multiplied
        {"18446744073709551615", 18446744073709551615ULL},
    };
    for (const auto& [in, want] : sizes) EXPECT_EQ(parse_byte_size(in), want) << in;
    // Counts follow other rules than sizes: a single plus sign is accepted, underscores and units
    // are not.
    const std::pair<const char*, std::optional<std::uint64_t>> counts[] = {
        {"8", 8},
        {"+8", 8},
        {"8 ", 8},
        {" 0", 0},
        {"1_0", std::nullopt},
        {"-1", std::nullopt},
        {"++8", std::nullopt},
        {"8k", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [in, want] : counts) EXPECT_EQ(parse_count(in), want) << in;
}

TEST(RamCacheConfig, FromEnvironment) {
    struct Case {
        const char *bytes, *block, *conc, *ahead;
        RamCacheConfig want;
    };
    // A value that does not parse falls back to the default for that field alone. Values that
    // parse but are too small are raised: a block size of 100 becomes 4096 and a concurrency of 0
    // becomes 1.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {1073741824, 4194304, 50, 0}},
        {"64 MiB", "100", "0", "2", {67108864, 4096, 1, 2}},
        {"64MB", "5000", "+8", "x", {67108864, 5000, 8, 0}},
        {"0", "1.5GiB", "1_0", "-1", {0, 4194304, 50, 0}},
        {"64 MiBs", "\xFF", "8 ", "+3", {1073741824, 4194304, 8, 3}},
    };
    for (const auto& c : cases) {
        // These restore the variables at the end of each round, so no case sees the values of the
        // one before.
        ScopedEnv a("TANTIVY_RAM_CACHE_BYTES", c.bytes), b("TANTIVY_RAM_CACHE_BLOCK_SIZE", c.block),
            d("TANTIVY_RAM_CACHE_CONCURRENCY", c.conc), e("TANTIVY_RAM_CACHE_READAHEAD", c.ahead);
        auto got = RamCacheConfig::from_env();
        EXPECT_EQ(got.capacity_bytes, c.want.capacity_bytes) << (c.bytes ? c.bytes : "unset");
        EXPECT_EQ(got.block_size, c.want.block_size) << (c.block ? c.block : "unset");
        EXPECT_EQ(got.max_concurrent_fetches, c.want.max_concurrent_fetches) << (c.conc ? c.conc : "unset");
        EXPECT_EQ(got.readahead_blocks, c.want.readahead_blocks) << (c.ahead ? c.ahead : "unset");
    }
}

TEST(RamCache, EvictionAndCounters) {
    auto cache = std::make_shared<ByteRangeCache>(config(3 * 4096));
    auto id = std::make_shared<const std::string>("s");
    // The tick marks when the block was created, and eviction compares it with later hits.
    auto put = [&](std::uint64_t i, std::size_t n = 4096) {
        cache->insert(BlockKey{id, i}, std::make_shared<CacheBlock>(Bytes(n, 1), cache->next_tick()));
    };
    put(0);
    put(1);
    put(2);
    EXPECT_EQ(cache->used_bytes(), 3u * 4096);
    // A block present stays; nothing changes.
    put(1);
    EXPECT_EQ(cache->used_bytes(), 3u * 4096);
    EXPECT_EQ(cache->stats().evictions, 0u);
    // Block 0 was hit since its creation, so block 1 is the least recently used.
    ASSERT_TRUE(cache->lookup(BlockKey{id, 0}, true));
    EXPECT_FALSE(cache->lookup(BlockKey{id, 9}, true));
    EXPECT_FALSE(cache->lookup(BlockKey{id, 9}, false));  // uncounted
    // Four blocks would need 16384 bytes against a capacity of 12288, so one has to go, and that
    // is block 1.
    put(3);
    EXPECT_TRUE(cache->lookup(BlockKey{id, 0}, false));
    EXPECT_FALSE(cache->lookup(BlockKey{id, 1}, false));
    auto s = cache->stats();
    EXPECT_EQ(s.evictions, 1u);
    // Only lookups passed true are counted: the hit on block 0 and the first miss on block 9.
    EXPECT_EQ(s.hits, 1u);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.block_count, 3u);
    // One block larger than the whole capacity goes at once, with everything else.
    put(4, 5 * 4096);
    // 5 * 4096 is 20480, more than the 12288 allowed even alone, so eviction continues until the
    // map is empty.
    EXPECT_EQ(cache->used_bytes(), 0u);
    EXPECT_EQ(cache->block_count(), 0u);
    EXPECT_EQ(cache->debug(),
              "ByteRangeCache { capacity_bytes: 12288, block_size: 4096, used_bytes: 0, block_count: 0 }");
}

TEST(RamCache, StatsJson) {
    ByteRangeCache off(config(0));
    // With no lookups the ratio is written as 0.000000, so the division by zero lookups must not
    // reach the JSON.
    EXPECT_EQ(stats_json(off),
              R"({"enabled":false,"capacity_bytes":0,"block_size":4096,"used_bytes":0,"block_count":0,"hits":0,)"
              R"("misses":0,"hit_ratio":0.000000,"fetches":0,"fetched_bytes":0,"parallel_fetches":0,"evictions":0,)"
              R"("prefetch_started":0,"prefetch_dropped":0,"max_concurrent_fetches":50,"readahead_blocks":0})");
    auto on = std::make_shared<ByteRangeCache>(config(1 << 20));
    auto src = std::make_shared<CountingSource>(pattern(3 * 4096));
    auto id = std::make_shared<const std::string>("x");
    ASSERT_TRUE(on->read_range(id, src, 0, 4096));
    // Block 0 is a hit and block 1 a miss. With the first read's miss that makes 1 hit in 3
    // lookups, or 0.333333.
    ASSERT_TRUE(on->read_range(id, src, 0, 8192));
    EXPECT_NE(stats_json(*on).find(R"("hits":1,"misses":2,"hit_ratio":0.333333,)"), std::string::npos)
        << stats_json(*on);
}

// Runs of missing blocks, fetched from a counting inner source.
TEST(CachingByteSource, Runs) {
    // 40000 bytes make nine full blocks, 36864 bytes, and a last one of 3136. Reads at the end
    // must fetch that short block without asking past the source.
    const Bytes data = pattern(40000);
    struct Case {
        const char* name;
        std::vector<std::uint64_t> cached;  // blocks read beforehand
        std::uint64_t start, end, fetches;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        std::uint64_t parallel;
    };
    // Neighbouring missing blocks are joined into one fetch, and a cached block splits them into
    // two. A single run counts no parallel fetch; two runs count 2.
    const Case cases[] = {
        {"nothing cached", {}, 0, 40000, 1, {{0, 40000}}, 0},
        {"blocks 0 and 2 missing", {1}, 0, 12288, 2, {{0, 4096}, {8192, 12288}}, 2},
        {"inside one block", {}, 5000, 5001, 1, {{4096, 8192}}, 0},
        {"last short block", {}, 39000, 40000, 1, {{36864, 40000}}, 0},
        {"all cached", {0, 1}, 100, 8000, 0, {}, 0},
    };
    for (const auto& c : cases) {
        auto cache = std::make_shared<ByteRangeCache>(config(1 << 20));
        auto inner = std::make_shared<CountingSource>(data);
        CachingByteSource src(inner, "s3://lake/x", cache);
        // Reading one byte is enough to bring in its whole block.
        for (auto b : c.cached) ASSERT_TRUE(src.read_range(b * 4096, b * 4096 + 1));
        inner->reads = 0;
        // The reads that filled the cache are already recorded, so only ranges after this position
        // are compared.
        auto before = inner->ranges().size();
        auto s0 = cache->stats();
        auto got = src.read_range(c.start, c.end);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, Bytes(data.begin() + c.start, data.begin() + c.end)) << c.name;
        // Parallel runs reach the inner source in any order.
        auto ranges = inner->ranges();
        std::vector fetched(ranges.begin() + before, ranges.end());
        std::sort(fetched.begin(), fetched.end());
        EXPECT_EQ(fetched, c.ranges) << c.name;
        auto s = cache->stats();
        EXPECT_EQ(s.fetches - s0.fetches, c.fetches) << c.name;
        EXPECT_EQ(s.parallel_fetches - s0.parallel_fetches, c.parallel) << c.name;
    }
}

TEST(CachingByteSource, EdgesAndErrors) {
    auto cache = std::make_shared<ByteRangeCache>(config(1 << 20, 4096, 1));
    auto inner = std::make_shared<CountingSource>(pattern(40000));
    CachingByteSource src(inner, "s3://lake/x", cache);
    // An empty range at the very end is allowed and is answered without asking the inner source.
    EXPECT_TRUE(src.read_range(40000, 40000)->empty());
    EXPECT_EQ(inner->reads, 0);
    EXPECT_EQ(src.read_range(5, 4).error().message, "invalid range 5..4 (start > end)");
    EXPECT_EQ(src.read_range(5, 4).error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(src.read_range(0, 40001).error().message, "range 0..40001 exceeds source length 40000");
    EXPECT_EQ(src.read_range(0, 40001).error().kind, IoErrorKind::UnexpectedEof);

    // One fetch at a time with three runs: batches of one.
    for (std::uint64_t b : {1, 3}) ASSERT_TRUE(src.read_range(b * 4096, b * 4096 + 1));
    inner->delay_ms = 20;
    // Blocks 0 to 5 are read while 1 and 3 are cached, which leaves the runs 0, 2, and 4 to 5. The
    // delay would make overlapping fetches visible in max_in_flight.
    ASSERT_TRUE(src.read_range(0, 6 * 4096 - 1));
    EXPECT_EQ(inner->max_in_flight, 1);

    // A short inner read fails the read; earlier runs stay cached.
    auto cache2 = std::make_shared<ByteRangeCache>(config(1 << 20));
    auto inner2 = std::make_shared<CountingSource>(pattern(40000));
    CachingByteSource src2(inner2, "id", cache2);
    ASSERT_TRUE(src2.read_range(4096, 4097));
    inner2->short_by = 1;
    // Block 1 is cached, so blocks 0 and 2 are separate runs. The error names the first of them,
    // one byte short.
    auto r = src2.read_range(0, 3 * 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "short read from inner source: wanted 4096 bytes for range 0..4096, got 4095");
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
    inner2->fail = true;
    // Block 4 is not cached, so this read reaches the inner source, whose own message comes back
    // unchanged.
    EXPECT_EQ(src2.read_range(20000, 20001).error().message, "scripted failure");

    // Capacity 0: straight through, no counter moves, nothing cached.
    auto off = std::make_shared<ByteRangeCache>(config(0, 4096, 50, 4));
    auto inner3 = std::make_shared<CountingSource>(pattern(40000));
    CachingByteSource src3(inner3, "id", off);
    EXPECT_EQ(src3.read_range(10, 20)->size(), 10u);
    // The range arrives as asked, 10 to 20, and is not widened to a whole block.
    EXPECT_EQ(inner3->ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 20}}));
    EXPECT_EQ(stats_json(*off).find("\"misses\":0") != std::string::npos, true);
    EXPECT_EQ(off->stats().prefetch_started, 0u);
}

TEST(CachingByteSource, Readahead) {
    auto cache = std::make_shared<ByteRangeCache>(config(1 << 20, 4096, 1, 2));
    auto inner = std::make_shared<CountingSource>(pattern(40000));
    CachingByteSource src(inner, "id", cache);
    ASSERT_TRUE(src.read_range(0, 8192));
    // The prefetch covers blocks 3 and 4; block 2 is left to the next read.
    for (int i = 0; i < 200 && cache->block_count() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto ranges = inner->ranges();
    // The first range is the read itself. The two prefetched blocks come as one fetch, from 3 *
    // 4096 to 5 * 4096.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1], (std::pair<std::uint64_t, std::uint64_t>{12288, 20480}));
    EXPECT_EQ(cache->stats().prefetch_started, 1u);

    // With one prefetch already in flight, the next is dropped.
    inner->delay_ms = 200;
    ASSERT_TRUE(src.read_range(24576, 24577));  // its own fetch, then a readahead that takes a while
    // This has to run while the delayed prefetch is still in flight, which the 200 ms make room
    // for. Being a hit, the read itself does not wait for the inner source.
    ASSERT_TRUE(src.read_range(0, 1));          // a hit; its readahead of blocks 1 and 2 is dropped
    EXPECT_EQ(cache->stats().prefetch_dropped, 1u);
    EXPECT_TRUE(src.read_range(39999, 40000));  // ends at len: no readahead
    // Three reads asked for readahead: two prefetches started and one was dropped. The read that
    // ends at the source's length adds to neither counter.
    EXPECT_EQ(cache->stats().prefetch_started + cache->stats().prefetch_dropped, 3u);
}
