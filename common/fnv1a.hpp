#pragma once
// FNV-1a, 64-bit: a cheap running digest over byte strings.
#include <cstdint>
#include <string_view>

namespace qm {

inline constexpr std::uint64_t kFnv1a64OffsetBasis = 0xcbf29ce484222325ULL;

// `hash` continues a digest over earlier bytes.
inline std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFnv1a64OffsetBasis) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

// `v`'s eight bytes, lowest first, continuing `hash`.
inline std::uint64_t fnv1a64_u64(std::uint64_t v, std::uint64_t hash = kFnv1a64OffsetBasis) {
    for (int i = 0; i < 8; ++i) hash = (hash ^ ((v >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
    return hash;
}

// A payload chained into a running digest: its length, then its bytes.
inline std::uint64_t fnv1a64_sized(std::string_view bytes, std::uint64_t hash) {
    return fnv1a64(bytes, fnv1a64_u64(bytes.size(), hash));
}

class Fnv1a64 {
   public:
    static constexpr std::uint64_t offset_basis = kFnv1a64OffsetBasis;
    static constexpr std::uint64_t prime = 0x100000001b3ULL;

    void add(std::string_view bytes) { h_ = fnv1a64(bytes, h_); }
    void add_u64(std::uint64_t v) { h_ = fnv1a64_u64(v, h_); }
    std::uint64_t value() const { return h_; }

   private:
    std::uint64_t h_ = offset_basis;
};

}  // namespace qm
