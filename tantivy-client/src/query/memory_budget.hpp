#pragma once
// What one query holds decoded at once (postings blocks, positions, sets of documents, hits and
// ranked results), counted as it is taken and given back, across the threads that run it: a
// query that would hold more than its bound stops with an error naming the bound.
#include <atomic>
#include <cstdint>

#include "tantivy-client/fts/error.hpp"

namespace tantivy_client::query {

class MemoryBudget {
   public:
    explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;
    // Refused, holding nothing more, when it would pass the bound.
    fts::LibResult<void> take(std::uint64_t bytes);
    void give_back(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::uint64_t limit() const { return limit_; }
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

   private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> held_{0};
};

// The bound's error for a query that would hold `bytes`.
fts::LibError over_memory_limit(std::uint64_t bytes, std::uint64_t limit);

// Bytes of a budget held by one owner, given back when it goes; without a budget nothing is
// counted.
class Held {
   public:
    Held() = default;
    explicit Held(MemoryBudget* budget) : budget_(budget) {}
    Held(Held&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
    Held& operator=(Held&& o) noexcept {
        if (this != &o) {
            set(0);
            budget_ = o.budget_;
            bytes_ = o.bytes_;
            o.bytes_ = 0;
        }
        return *this;
    }
    ~Held() { set(0); }
    // Holds `bytes` in all from now on; a refused growth keeps what was held.
    fts::LibResult<void> set(std::uint64_t bytes) {
        if (!budget_ || bytes == bytes_) return {};
        if (bytes > bytes_) {
            if (auto r = budget_->take(bytes - bytes_); !r) return r;
        } else {
            budget_->give_back(bytes_ - bytes);
        }
        bytes_ = bytes;
        return {};
    }
    std::uint64_t bytes() const { return bytes_; }

   private:
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace tantivy_client::query
