#include "tantivy-client/fts/segment_file.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tantivy-client/fts/ram_directory.hpp"

using namespace tantivy_client;
using namespace tantivy_client::fts;

namespace {

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// `body` with a chunked footer of 64-byte chunks, written in pieces that cross chunk ends.
Bytes chunked(const Bytes& body) {
    ChunkedChecksum sums(64);
    for (std::size_t at = 0; at < body.size(); at += 37)
        sums.update(body.data() + at, std::min<std::size_t>(37, body.size() - at));
    Bytes out = body;
    auto footer = sums.footer();
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

void put(const RamDirectory& dir, const std::string& name, const Bytes& bytes) {
    ASSERT_TRUE(dir.atomic_write(name, bytes));
}

}  // namespace

TEST(SegmentFile, ChunkedReadsGiveTheBodyAndCheckOnlyWhatTheyTouch) {
    RamDirectory dir;
    const Bytes body = pattern(1000);
    Bytes file = chunked(body);
    put(dir, "f", file);
    for (bool keep : {true, false}) {
        auto f = SegmentFile::open(dir, "f", keep);
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ((*f)->size(), body.size());
        // Within a chunk, across chunk ends, the whole, the short last chunk, again once kept.
        std::pair<std::size_t, std::size_t> ranges[] = {{0, 1},      {63, 65},   {0, 1000}, {640, 1000},
                                                        {999, 1000}, {100, 100}, {63, 65},  {10, 900}};
        for (auto [a, b] : ranges) {
            auto got = (*f)->read(a, b);
            ASSERT_TRUE(got) << a << ".." << b << ": " << got.error().to_string();
            EXPECT_EQ(got->to_vector(), Bytes(body.begin() + a, body.begin() + b)) << a << ".." << b;
        }
        EXPECT_FALSE((*f)->read(990, 1001));
    }
    file[300] ^= 0x40;  // chunk 4: bytes 256..320
    put(dir, "f", file);
    auto f = SegmentFile::open(dir, "f");
    ASSERT_TRUE(f);
    EXPECT_TRUE((*f)->read(0, 256));
    EXPECT_TRUE((*f)->read(320, 1000));
    for (auto [a, b] : {std::pair{256, 257}, std::pair{200, 400}, std::pair{0, 1000}}) {
        auto bad = (*f)->read(a, b);
        ASSERT_FALSE(bad) << a;
        EXPECT_EQ(bad.error().to_string(), "Data corrupted: 'f: checksum mismatch'");
    }
}

TEST(SegmentFile, DamagedFootersAreRefusedAtOpen) {
    RamDirectory dir;
    const Bytes body = pattern(500);
    const Bytes good = chunked(body);
    // A hash of the table, the body length, the chunk size, the table's own hash.
    for (std::size_t from_end : {std::size_t{40}, std::size_t{28}, std::size_t{20}, std::size_t{12}}) {
        Bytes bad = good;
        bad[bad.size() - from_end] ^= 1;
        put(dir, "f", bad);
        auto f = SegmentFile::open(dir, "f");
        ASSERT_FALSE(f) << from_end;
        EXPECT_EQ(f.error().to_string(), "Data corrupted: 'f: checksum mismatch'") << from_end;
    }
    Bytes empty = chunked({});
    put(dir, "e", empty);
    auto e = SegmentFile::open(dir, "e");
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ((*e)->size(), 0u);
}

// What files keep once read stays within the process's budget: the chunks read least lately go
// and are read from the file again, checked as before, and a file going away gives back its share.
TEST(SegmentFile, KeptChunksStayWithinTheBudget) {
    auto& budget = ChunkBudget::global();
    budget.set_bytes(1000);
    const auto others = budget.used();  // kept by files of earlier tests, which only lose chunks now
    RamDirectory dir;
    std::vector<Bytes> bodies;
    std::vector<std::shared_ptr<const SegmentFile>> files;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(pattern(2000 + static_cast<std::size_t>(i)));
        put(dir, "f" + std::to_string(i), chunked(bodies.back()));
        auto f = SegmentFile::open(dir, "f" + std::to_string(i));
        ASSERT_TRUE(f);
        files.push_back(*f);
    }
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < files.size(); ++i)
            for (std::size_t a = 0; a < bodies[i].size(); a += 150) {
                const std::size_t b = std::min(bodies[i].size(), a + 200);
                auto got = files[i]->read(a, b);
                ASSERT_TRUE(got) << got.error().to_string();
                ASSERT_EQ(got->to_vector(), Bytes(bodies[i].begin() + a, bodies[i].begin() + b)) << i << " " << a;
                ASSERT_LE(budget.used(), 1000u);
            }
    const auto kept = budget.used();
    EXPECT_GT(kept, 500u);
    files.clear();
    EXPECT_LE(budget.used(), std::min(others, kept - 500));
    budget.set_bytes(ChunkBudget::kDefaultBytes);
}
