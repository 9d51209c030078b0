#include <gtest/gtest.h>

#include <random>

#include "tantivy-client/fts/bitpack.hpp"

using namespace tantivy_client::fts;

// Runs decode the same values one at a time and in bulk, for every width and for run lengths
// that end inside a word, on a byte and past the last whole word.
TEST(Bitpack, RunsDecodeWhatWasPackedAtEveryWidth) {
    std::mt19937_64 rng(5);
    for (unsigned width = 0; width <= 64; ++width) {
        for (std::size_t n : {1, 7, 8, 9, 63, 200}) {
            const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
            std::vector<std::uint64_t> values(n);
            for (auto& x : values) x = rng() & mask;
            tantivy_client::Bytes packed;
            pack_bits(packed, values.data(), n, static_cast<std::uint8_t>(width));
            ASSERT_EQ(packed.size(), packed_bytes(n, static_cast<std::uint8_t>(width)));
            std::vector<std::uint64_t> got = {42};  // appended after what is there
            unpack_run(packed.data(), n, static_cast<std::uint8_t>(width), got);
            ASSERT_EQ(got.size(), n + 1);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(got[i + 1], values[i]) << "width " << width << " n " << n << " i " << i;
                ASSERT_EQ(unpack_at(packed.data(), i, static_cast<std::uint8_t>(width)), values[i]);
            }
        }
    }
}

// Whole columns read back through PackedColumn, for lengths around the packer's runs of 1,024,
// constant columns (which store no value bytes, however long) and columns with a common divisor.
TEST(Bitpack, ColumnsReadBackAcrossRuns) {
    std::mt19937_64 rng(9);
    struct Case {
        std::size_t n;
        std::uint64_t base, step, spread;  // values base + step * (random below spread)
    };
    for (const Case& c : {Case{0, 0, 1, 1}, Case{1, 7, 1, 1}, Case{1023, 5, 1, 1000}, Case{1024, 0, 3, 1 << 20},
                          Case{2049, 1ull << 40, 1000, 77}, Case{3000, 9, 1, 2}, Case{5000, 0, 1, ~0ull},
                          Case{3000, 1ull << 50, 1, 1}}) {
        std::vector<std::uint64_t> v(c.n);
        for (auto& x : v) x = c.base + c.step * (c.spread == ~0ull ? rng() : rng() % c.spread);
        tantivy_client::Bytes out = {0xAB};  // appended after what is there
        pack_column(out, v);
        std::size_t pos = 1;
        auto col = PackedColumn::read(out.data(), out.size(), pos, c.n);
        ASSERT_TRUE(col) << c.n;
        EXPECT_EQ(pos, out.size()) << c.n;
        ASSERT_EQ(col->count, c.n);
        for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(col->get(i), v[i]) << "n " << c.n << " i " << i;
    }
}

// A damaged file may claim any count for a constant column: beyond what its reader allows (and
// what its bytes could hold), the column is refused rather than expanded by a merge.
TEST(Bitpack, ConstantColumnsBeyondTheirLimitAreRefused) {
    tantivy_client::Bytes out;
    pack_column(out, std::vector<std::uint64_t>(3000, 9));
    std::size_t pos = 0;
    EXPECT_TRUE(PackedColumn::read(out.data(), out.size(), pos, 3000));
    pos = 0;
    EXPECT_FALSE(PackedColumn::read(out.data(), out.size(), pos, 2999));
}
