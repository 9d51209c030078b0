#pragma once
// 64-bit FNV-1a over bytes: shard-key routing, dedup hashes and the checksums of replicated
// entries and durable records all use it, so every node computes the same value.
#include <cstdint>
#include <string_view>

namespace duckdb {

constexpr uint64_t MURRE_FNV1A64_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t MURRE_FNV1A64_PRIME = 0x100000001b3ULL;

// `hash` continues a hash over earlier bytes.
inline uint64_t MurreStableHash64(std::string_view bytes, uint64_t hash = MURRE_FNV1A64_OFFSET_BASIS) {
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= MURRE_FNV1A64_PRIME;
    }
    return hash;
}

}  // namespace duckdb
