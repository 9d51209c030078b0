#pragma once
// Bit packing of unsigned values: fixed-width blocks of 128 for postings, and whole columns
// stored as (value - min) / gcd at the smallest width that holds them.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::fts {

inline constexpr std::size_t kPackBlock = 128;

inline std::uint8_t bit_width_of(std::uint64_t max) {
    return static_cast<std::uint8_t>(std::bit_width(max));
}

// Appends `n` values of `width` bits, least significant bit first, padded to whole bytes.
// Only the low `width` bits of each value are kept.
inline void pack_bits(Bytes& out, const std::uint64_t* v, std::size_t n, std::uint8_t width) {
    static_assert(std::endian::native == std::endian::little);
    if (width == 0) return;
    std::size_t start = out.size();
    out.resize(start + (n * width + 7) / 8, 0);
    std::uint8_t* p = out.data() + start;
    const std::uint64_t mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    std::uint64_t acc = 0;
    unsigned bits = 0;  // pending bits in acc, always below 64
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = v[i] & mask;
        acc |= x << bits;
        if (bits + width >= 64) {
            std::memcpy(p, &acc, 8);
            p += 8;
            const unsigned taken = 64 - bits;
            acc = taken < 64 ? x >> taken : 0;
            bits = bits + width - 64;
        } else {
            bits += width;
        }
    }
    for (; bits > 0; bits = bits > 8 ? bits - 8 : 0, acc >>= 8) *p++ = static_cast<std::uint8_t>(acc);
}

// Value i of a packed run.
inline std::uint64_t unpack_at(const std::uint8_t* data, std::size_t i, std::uint8_t width) {
    if (width == 0) return 0;
    std::uint64_t x = 0;
    std::size_t bit = i * width;
    for (std::uint8_t done = 0; done < width;) {
        unsigned shift = bit % 8;
        unsigned take = std::min<unsigned>(8 - shift, width - done);
        x |= static_cast<std::uint64_t>((data[bit / 8] >> shift) & ((1u << take) - 1)) << done;
        done = static_cast<std::uint8_t>(done + take);
        bit += take;
    }
    return x;
}

inline std::size_t packed_bytes(std::size_t n, std::uint8_t width) {
    return (n * width + 7) / 8;
}

// Appends `n` values of `width` bits read in order: word loads while eight bytes remain, then
// a byte at a time into a 64-bit window.
inline void unpack_run(const std::uint8_t* data, std::size_t n, std::uint8_t width, std::vector<std::uint64_t>& v) {
    if (width == 0) {
        v.insert(v.end(), n, 0);
        return;
    }
    if (width > 56) {  // the window cannot hold a value and a partial byte
        for (std::size_t i = 0; i < n; ++i) v.push_back(unpack_at(data, i, width));
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    // While eight bytes remain in the run, each value is one unaligned little-endian load.
    const std::size_t bytes = packed_bytes(n, width);
    const std::size_t at = v.size();
    v.resize(at + n);
    std::size_t i = 0;
    for (std::size_t bit = 0; i < n && bit / 8 + 8 <= bytes; ++i, bit += width) {
        std::uint64_t word;
        std::memcpy(&word, data + bit / 8, 8);
        v[at + i] = (word >> (bit % 8)) & mask;
    }
    v.resize(at + i);
    if (i == n) return;
    data += i * width / 8;
    const unsigned skip = static_cast<unsigned>(i * width % 8);
    std::uint64_t window = 0;
    unsigned have = 0;
    if (skip) {
        window = static_cast<std::uint64_t>(*data++) >> skip;
        have = 8 - skip;
    }
    for (; i < n; ++i) {
        while (have < width) {
            window |= static_cast<std::uint64_t>(*data++) << have;
            have += 8;
        }
        v.push_back(window & mask);
        window >>= width;
        have -= width;
    }
}

// Values [first, first + n) of a packed run `bytes` long, into `out`. Each value is one unaligned
// word load while a whole word remains in the run, so scans pay no per-bit work; the last few
// values, and widths a word cannot hold with its shift, go one at a time.
inline void unpack_range(const std::uint8_t* data, std::size_t bytes, std::size_t first, std::size_t n,
                         std::uint8_t width, std::uint64_t* out) {
    if (width == 0) {
        std::fill_n(out, n, std::uint64_t{0});
        return;
    }
    std::size_t i = 0;
    if (width <= 56 && bytes >= 8) {
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        const std::size_t last_bit = (bytes - 8) * 8 + 7;  // the last first bit with a whole word after it
        std::size_t bit = first * width;
        if (bit <= last_bit) {
            const std::size_t words = std::min(n, (last_bit - bit) / width + 1);
            for (; i < words; ++i, bit += width) {
                std::uint64_t w;
                std::memcpy(&w, data + (bit >> 3), 8);
                out[i] = (w >> (bit & 7)) & mask;
            }
        }
    }
    for (; i < n; ++i) out[i] = unpack_at(data, first + i, width);
}

namespace detail {
template <unsigned W>
void unpack_block_fixed(const std::uint8_t* data, std::uint32_t* out) {
    constexpr std::uint64_t mask = (std::uint64_t{1} << W) - 1;
#pragma GCC unroll 128
    for (unsigned i = 0; i < kPackBlock; ++i) {
        std::uint64_t w;
        std::memcpy(&w, data + i * W / 8, 8);
        out[i] = static_cast<std::uint32_t>((w >> (i * W % 8)) & mask);
    }
}
template <unsigned... W>
constexpr auto unpack_block_table(std::integer_sequence<unsigned, W...>) {
    return std::array<void (*)(const std::uint8_t*, std::uint32_t*), sizeof...(W)>{&unpack_block_fixed<W + 1>...};
}
}  // namespace detail

// One block of 128 values, as 32-bit numbers, from a packed run `bytes` long. Widths up to 32
// with a word readable after every value decode with offsets fixed at compile time.
inline void unpack_block_u32(const std::uint8_t* data, std::size_t bytes, std::uint8_t width, std::uint32_t* out) {
    static constexpr auto kFixed = detail::unpack_block_table(std::make_integer_sequence<unsigned, 32>{});
    if (width == 0) {
        std::fill_n(out, kPackBlock, 0u);
        return;
    }
    if (width <= 32 && bytes >= (kPackBlock - 1) * width / 8 + 8) {
        kFixed[width - 1](data, out);
        return;
    }
    std::uint64_t buf[kPackBlock];
    unpack_range(data, bytes, 0, kPackBlock, width, buf);
    for (std::size_t i = 0; i < kPackBlock; ++i) out[i] = static_cast<std::uint32_t>(buf[i]);
}

// Values in blocks of 128 (a width byte, then the packed block), the rest as variable integers;
// the `n` values come from `next()` in order, a block at a time, so none are held in full.
template <class Next>
void pack_blocks_of(Bytes& out, std::size_t n, Next&& next) {
    std::uint64_t block[kPackBlock];
    const std::size_t full = n / kPackBlock * kPackBlock;
    for (std::size_t b = 0; b < full; b += kPackBlock) {
        std::uint64_t max = 0;
        for (auto& x : block) max |= (x = next());
        auto w = bit_width_of(max);
        out.push_back(w);
        pack_bits(out, block, kPackBlock, w);
    }
    for (std::size_t i = full; i < n; ++i) put_varint(out, next());
}

inline void pack_blocks(Bytes& out, const std::vector<std::uint64_t>& v) {
    std::size_t i = 0;
    pack_blocks_of(out, v.size(), [&] { return v[i++]; });
}

// Reads `n` values written by pack_blocks; empty when the bytes end first.
inline std::optional<std::vector<std::uint64_t>> unpack_blocks(const std::uint8_t* data, std::size_t size,
                                                               std::size_t& pos, std::size_t n) {
    std::vector<std::uint64_t> v;
    v.reserve(n);
    std::size_t full = n / kPackBlock * kPackBlock;
    while (v.size() < full) {
        if (pos >= size) return std::nullopt;
        std::uint8_t w = data[pos++];
        if (w > 64 || packed_bytes(kPackBlock, w) > size - pos) return std::nullopt;
        unpack_run(data + pos, kPackBlock, w, v);
        pos += packed_bytes(kPackBlock, w);
    }
    while (v.size() < n) {
        auto x = get_varint(data, size, pos);
        if (!x) return std::nullopt;
        v.push_back(*x);
    }
    return v;
}

// A whole column: count (varint), min (u64 LE), gcd (u64 LE), width (byte), packed values.
// `visit(f)` calls f with each of the `n` values in order until f returns false; it is called
// up to three times, so a column derived from other data is packed without being held in full.
template <class Visit>
void pack_column_of(Bytes& out, std::size_t n, const Visit& visit) {
    std::uint64_t min = 0, max = 0;
    bool first = true;
    visit([&](std::uint64_t x) {
        if (first) min = max = x, first = false;
        min = std::min(min, x), max = std::max(max, x);
        return true;
    });
    std::uint64_t gcd = 0;
    if (min != max) visit([&](std::uint64_t x) { return (gcd = std::gcd(gcd, x - min)) != 1; });
    if (gcd == 0) gcd = 1;
    put_varint(out, n);
    put_u64_le(out, min);
    put_u64_le(out, gcd);
    auto w = bit_width_of((max - min) / gcd);
    out.push_back(w);
    if (w == 0) return;
    out.reserve(out.size() + (n * w + 7) / 8);
    // Runs of a multiple of 64 values end on a whole byte, so packing run by run gives the
    // bytes of one pass.
    constexpr std::size_t kRun = 1024;
    std::uint64_t run[kRun];
    std::size_t k = 0;
    visit([&](std::uint64_t x) {
        run[k++] = gcd == 1 ? x - min : (x - min) / gcd;
        if (k == kRun) {
            pack_bits(out, run, k, w);
            k = 0;
        }
        return true;
    });
    pack_bits(out, run, k, w);
}

inline void pack_column(Bytes& out, const std::vector<std::uint64_t>& v) {
    pack_column_of(out, v.size(), [&](const auto& f) {
        for (auto x : v)
            if (!f(x)) return;
    });
}

// Random access to a column written by pack_column.
struct PackedColumn {
    std::size_t count = 0;
    std::uint64_t min = 0, gcd = 1;
    std::uint8_t width = 0;
    const std::uint8_t* data = nullptr;

    std::uint64_t get(std::size_t i) const { return min + gcd * unpack_at(data, i, width); }

    // A constant column stores no value bytes, so its count is bounded by `constant_limit` (what the
    // caller knows it may hold) instead of by the bytes.
    static std::optional<PackedColumn> read(const std::uint8_t* d, std::size_t size, std::size_t& pos,
                                            std::size_t constant_limit) {
        PackedColumn c;
        auto n = get_varint(d, size, pos);
        if (!n || size - pos < 17) return std::nullopt;
        c.count = *n;
        c.min = get_u64_le(d + pos);
        c.gcd = get_u64_le(d + pos + 8);
        c.width = d[pos + 16];
        pos += 17;
        const std::size_t bound = c.width == 0 ? std::max(size * 8, constant_limit) : size * 8;
        if (c.width > 64 || c.count > bound || packed_bytes(c.count, c.width) > size - pos) return std::nullopt;
        c.data = d + pos;
        pos += packed_bytes(c.count, c.width);
        return c;
    }
};

}  // namespace tantivy_client::fts
