#pragma once
// A union of inclusive ranges of 64-bit values, for testing a column's values against it one
// after another: one range is a bounds check, single values a bit each over their span (or a
// hash table when they are spread too thinly), and any other mix a search of the ranges.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tantivy_client::fts {

class ValueRanges {
   public:
    using Range = std::pair<std::uint64_t, std::uint64_t>;  // inclusive; lo > hi holds nothing
    ValueRanges() = default;
    // In any order; overlapping ones are merged.
    explicit ValueRanges(std::vector<Range> ranges);

    bool empty() const { return lo_.empty(); }
    std::size_t size() const { return lo_.size(); }
    // The ranges, ascending and disjoint.
    Range range(std::size_t i) const { return {lo_[i], hi(i)}; }
    // The one range, when there is exactly one.
    bool single() const { return lo_.size() == 1; }
    // Every range is one value: membership is a bit over their span when dense(), else looked up
    // in the hash table.
    bool points() const { return hi_.empty() && !lo_.empty(); }
    bool dense() const { return !bits_.empty(); }

    // Inlined into the column scans, which test every value they decode; without a branch, as
    // most values tested are not in the set.
    [[gnu::always_inline]] bool contains_dense(std::uint64_t v) const {
        const std::uint64_t d = v - lo_.front(), at = d < span_ ? d : span_;
        return (d <= span_) & static_cast<bool>(bits_[at >> 6] >> (at & 63) & 1);
    }
    [[gnu::always_inline]] bool contains_point(std::uint64_t v) const {
        if (v < lo_.front() || v > lo_.back()) return false;
        // Most values tested are not in the set: a bit per hash, far sparser than the table,
        // turns them away with one load and a branch that is rarely taken.
        const std::uint64_t f = (v * kMultiplier) >> filter_shift_;
        if (!(filter_[f >> 6] >> (f & 63) & 1)) return false;
        for (std::size_t h = slot(v);; h = (h + 1) & mask_) {
            if (table_[h] == vacant_) return false;  // first: the vacant value is not in the set
            if (table_[h] == v) return true;
        }
    }
    bool contains(std::uint64_t v) const;
    // Whether some value of [lo, hi] is in the set.
    bool meets(std::uint64_t lo, std::uint64_t hi) const;
    // Whether one range holds every value of [lo, hi]; neighbouring ranges are not joined, so
    // false may still mean that every value is in the set.
    bool covers(std::uint64_t lo, std::uint64_t hi) const;
    // What it holds beyond the object.
    std::size_t bytes() const {
        return (lo_.capacity() + hi_.capacity() + bits_.capacity() + table_.capacity() + filter_.capacity()) *
               sizeof(std::uint64_t);
    }

   private:
    std::uint64_t hi(std::size_t i) const { return hi_.empty() ? lo_[i] : hi_[i]; }
    static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    std::size_t slot(std::uint64_t v) const { return static_cast<std::size_t>((v * kMultiplier) >> shift_); }
    // The first range whose upper end reaches `v`, or size() when none does.
    std::size_t first_reaching(std::uint64_t v) const;
    std::vector<std::uint64_t> lo_;
    std::vector<std::uint64_t> hi_;  // empty when every range is one value
    // Single values as a bit each from the first, the last at `span_`.
    std::vector<std::uint64_t> bits_;
    std::uint64_t span_ = 0;
    // Open addressing over the single values, a vacant slot holding a value not in the set.
    std::vector<std::uint64_t> table_;
    std::uint64_t vacant_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 63;
    std::vector<std::uint64_t> filter_;  // 16 bits or more per value, set by the top bits of each hash
    unsigned filter_shift_ = 63;
};

}  // namespace tantivy_client::fts
