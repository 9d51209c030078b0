#pragma once
// A counter written by many threads at once: each thread adds to one of several stripes, each
// on a cache line of its own, so threads on different cores do not contend on one word. A
// caller subtracts from the stripe it added to (Add returns it); every stripe then stays at or
// above zero, and a sum of sequentially consistent loads that reads 0 means no count taken
// before the sum was still held.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm {

inline constexpr std::size_t kCacheLineBytes = 64;

class StripedCounter {
   public:
    static constexpr std::size_t kStripes = 16;

    // Threads take the stripes in turn, so up to kStripes threads each have one of their own.
    static std::size_t ThreadStripe() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return stripe;
    }

    std::size_t Add(std::memory_order order = std::memory_order_seq_cst) {
        auto stripe = ThreadStripe();
        Add(stripe, order);
        return stripe;
    }
    void Add(std::size_t stripe, std::memory_order order = std::memory_order_seq_cst) {
        stripes_[stripe % kStripes].value.fetch_add(1, order);
    }
    void Sub(std::size_t stripe, std::memory_order order = std::memory_order_seq_cst) {
        stripes_[stripe % kStripes].value.fetch_sub(1, order);
    }
    std::int64_t Sum(std::memory_order order = std::memory_order_seq_cst) const {
        std::int64_t sum = 0;
        for (auto& stripe : stripes_) sum += stripe.value.load(order);
        return sum;
    }

   private:
    struct alignas(kCacheLineBytes) Stripe {
        std::atomic<std::int64_t> value{0};
    };
    std::array<Stripe, kStripes> stripes_;
};

}  // namespace qm
