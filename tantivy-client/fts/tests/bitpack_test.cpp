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
