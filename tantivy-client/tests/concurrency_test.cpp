// Concurrent reads through the RAM cache while it evicts, and concurrent downloads of one
// member into the disk cache. Run under ThreadSanitizer by make test-tsan.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/cache/caching_directory.hpp"
#include "tantivy-client/src/ram_cache.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tc_test;

TEST(Concurrency, OverlappingReadsWhileEvicting) {
    Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    auto inner = std::make_shared<CountingSource>(data);
    // Room for 16 of 256 blocks, so nearly every read evicts.
    auto cache = std::make_shared<ram_cache::ByteRangeCache>(ram_cache::RamCacheConfig{16 * 4096, 4096, 4, 2});
    ram_cache::CachingByteSource src(inner, "s3://lake/hot.bundle", cache);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            for (int i = 0; i < 300; ++i) {
                std::uint64_t a = rng() % data.size();
                std::uint64_t b = std::min<std::uint64_t>(data.size(), a + 1 + rng() % (5 * 4096));
                auto r = src.read_range(a, b);
                if (!r || *r != Bytes(data.begin() + a, data.begin() + b)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    // Background prefetches may still be storing blocks; wait until none is left.
    for (int i = 0; i < 500 && cache->prefetches_in_flight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cache->prefetches_in_flight(), 0u);
    // used_bytes equals the bytes of the blocks the map holds.
    std::uint64_t held = 0;
    for (std::uint64_t i = 0; i < data.size() / 4096; ++i)
        if (auto b = cache->lookup(ram_cache::BlockKey{std::make_shared<const std::string>("s3://lake/hot.bundle"), i},
                                   false))
            held += b->bytes.size();
    EXPECT_EQ(cache->used_bytes(), held);
    EXPECT_LE(cache->used_bytes(), 16u * 4096);
    EXPECT_GT(cache->stats().evictions, 0u);
}

TEST(Concurrency, OneDownloadPerMember) {
    qm::testing::TempDir tmp("concurrent-download");
    qm::testing::ScopedEnv env("TANTIVY_CACHE_DIR", (tmp / "root").string());
    auto remote =
        std::make_shared<CountingSource>(make_bundle({{"big", std::string(1 << 20, 'b')}, {"meta.json", "{}"}}));
    remote->delay_ms = 50;
    auto footer = cache::read_bundle_footer(remote);
    ASSERT_TRUE(footer);
    remote->reads = 0;
    auto dir = cache::CachingBundleDirectory::create(*footer, "s3://lake/c.bundle", {"\"e\"", remote->len()});
    ASSERT_TRUE(dir);
    auto copy = (*dir)->clone();
    std::vector<int> ok(12, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            auto d = i % 2 ? copy : fts::DirectoryPtr(*dir);
            if (i % 3 == 0) {
                auto bytes = d->atomic_read("big");
                ok[i] = bytes && *bytes == Bytes(1 << 20, 'b');
                return;
            }
            auto h = d->get_file_handle("big");
            ok[i] = h && (*h)->read_bytes(1000, 1010)->to_vector() == Bytes(10, 'b');
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(ok[i]) << i;
    // Handle requests download once between them; whole-file reads may read on their own.
    EXPECT_LE(remote->reads.load(), 1 + 4);
    EXPECT_EQ(std::filesystem::file_size((*dir)->cache_dir() / "big"), 1u << 20);
}
