#pragma once
// The simulation's only source of randomness: xoshiro256** seeded through splitmix64, with
// range and Bernoulli helpers of our own, since the output of std:: distributions is left to
// the library. Every consumer draws from its own derived stream, so that adding one (a
// client, say) never shifts the draws of another.
#include <cstdint>
#include <string_view>

#include "extensions/murre/raft/types/context.hpp"

namespace murre::sim {

class Random final : public nuraft::random_source {
   public:
    explicit Random(std::uint64_t seed) {
        std::uint64_t x = seed;
        for (auto& w : s_) w = splitmix(x);
    }

    // An independent stream for one named consumer of one seed.
    static Random derive(std::uint64_t seed, std::string_view stream, std::uint64_t n = 0) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (unsigned char c : stream) h = (h ^ c) * 0x100000001b3ULL;
        std::uint64_t x = seed ^ h ^ (n * 0x9e3779b97f4a7c15ULL);
        return Random(splitmix(x));
    }

    std::uint64_t next_u64() override {
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, n); 0 for n == 0. Rejection keeps it unbiased.
    std::uint64_t below(std::uint64_t n) {
        if (n == 0) return 0;
        const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
        std::uint64_t v;
        do v = next_u64();
        while (v >= limit);
        return v % n;
    }
    // Uniform in [lo, hi]; lo when hi < lo.
    std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return hi <= lo ? lo : lo + below(hi - lo + 1); }
    // True with probability ppm / 1,000,000.
    bool chance_ppm(std::uint32_t ppm) { return ppm > 0 && below(1000000) < ppm; }

   private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static std::uint64_t splitmix(std::uint64_t& x) {
        std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t s_[4];
};

}  // namespace murre::sim
