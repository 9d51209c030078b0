#pragma once
// Byte-level encodings shared by the segment files: variable integers with the stop bit on the
// last byte, fixed-width little- and big-endian numbers, and the order-preserving float image.
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client::fts {

// 7 bits a byte, least significant first; the last byte has its high bit set.
inline void put_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v & 0x7F));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
}

// Reads one variable integer at `pos`, advancing it; empty when the bytes end first or the
// value would pass 64 bits.
inline std::optional<std::uint64_t> get_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos < size; shift += 7) {
        std::uint8_t b = data[pos++];
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b & 0x80) return v;
    }
    return std::nullopt;
}

// One store of the native (little-endian) bytes: the store and the segment files write
// millions of these.
inline void put_u32_le(Bytes& out, std::uint32_t v) {
    static_assert(std::endian::native == std::endian::little);
    const auto at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &v, 4);
}
inline void put_u64_le(Bytes& out, std::uint64_t v) {
    static_assert(std::endian::native == std::endian::little);
    const auto at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &v, 8);
}
inline void put_u64_be(Bytes& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u32_be(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t get_u64_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t get_u64_be(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Unsigned images that sort like the values they stand for.
inline std::uint64_t f64_to_sortable(double d) {
    auto bits = std::bit_cast<std::uint64_t>(d);
    return (bits & (1ULL << 63)) ? ~bits : bits ^ (1ULL << 63);
}
inline double sortable_to_f64(std::uint64_t v) {
    return std::bit_cast<double>((v & (1ULL << 63)) ? v ^ (1ULL << 63) : ~v);
}
inline std::uint64_t i64_to_sortable(std::int64_t v) {
    return static_cast<std::uint64_t>(v) ^ (1ULL << 63);
}
inline std::int64_t sortable_to_i64(std::uint64_t v) {
    return static_cast<std::int64_t>(v ^ (1ULL << 63));
}

}  // namespace tantivy_client::fts
