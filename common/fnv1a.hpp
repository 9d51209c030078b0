#pragma once
// FNV-1a, 64-bit: a cheap running digest over byte strings.
#include <cstdint>
#include <string_view>

namespace qm {

class Fnv1a64 {
   public:
    static constexpr std::uint64_t offset_basis = 0xcbf29ce484222325ULL;
    static constexpr std::uint64_t prime = 0x100000001b3ULL;

    void add(std::string_view bytes) {
        for (unsigned char c : bytes) h_ = (h_ ^ c) * prime;
    }
    void add_u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) h_ = (h_ ^ ((v >> (8 * i)) & 0xff)) * prime;
    }
    std::uint64_t value() const { return h_; }

   private:
    std::uint64_t h_ = offset_basis;
};

}  // namespace qm
