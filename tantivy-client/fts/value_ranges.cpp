/*
 * Normalises a list of inclusive ranges and answers membership, overlap and containment queries on
 * it. The constructor sorts and merges, then for two or more single values also builds either a
 * bitmap or a hash table with a filter. contains picks among these, while meets and covers
 * binary-search the ranges.
 */
#include "tantivy-client/fts/value_ranges.hpp"

#include <algorithm>
#include <bit>

namespace tantivy_client::fts {

namespace {

constexpr std::uint64_t kDenseWords = 32768;  // 256 KiB

}  // namespace

ValueRanges::ValueRanges(std::vector<Range> ranges) {
    std::erase_if(ranges, [](const Range& r) { return r.first > r.second; });
    std::sort(ranges.begin(), ranges.end());
    bool points = true;
    // After sorting by lower end only the last kept range can overlap the next: {1,5} then {3,9}
    // become {1,9}, while {1,2} and {3,4} stay two.
    for (const auto& [lo, hi] : ranges) {
        // Neighbouring single values stay apart, so that a list of values is tested as one.
        if (!lo_.empty() && lo <= hi_.back()) {
            hi_.back() = std::max(hi_.back(), hi);
        } else {
            lo_.push_back(lo);
            hi_.push_back(hi);
        }
    }
    for (std::size_t i = 0; i < lo_.size(); ++i) points &= lo_[i] == hi_[i];
    if (!points || lo_.empty() || single()) return;
    // An empty hi_ is what points() tests, and it makes hi(i) return lo_[i].
    std::vector<std::uint64_t>().swap(hi_);
    lo_.shrink_to_fit();
    // A bit each over the values' span while that stays small beside them or in a core's cache.
    const std::uint64_t span = lo_.back() - lo_.front();
    if (span / 64 < std::max<std::uint64_t>(kDenseWords, 8 * lo_.size())) {
        span_ = span;
        bits_.assign(static_cast<std::size_t>(span / 64 + 1), 0);
        // For values 10 and 74 the span is 64, so 74 is bit 0 of word 1.
        for (auto v : lo_) bits_[(v - lo_.front()) >> 6] |= std::uint64_t{1} << ((v - lo_.front()) & 63);
        return;
    }
    // At most half the slots fill, so a probe always meets a vacant one. Three values give cap 8,
    // mask 7 and shift 61.
    const std::size_t cap = std::bit_ceil(2 * lo_.size());
    mask_ = cap - 1;
    shift_ = static_cast<unsigned>(64 - std::countr_zero(cap));
    // The smallest value not in the set: the values are ascending and apart.
    while (vacant_ < lo_.size() && lo_[vacant_] == vacant_) ++vacant_;
    table_.assign(cap, vacant_);
    const std::size_t bits = std::max<std::size_t>(64, 8 * cap);
    filter_shift_ = static_cast<unsigned>(64 - std::countr_zero(bits));
    filter_.assign(bits / 64, 0);
    for (auto v : lo_) {
        std::size_t h = slot(v);
        while (table_[h] != vacant_) h = (h + 1) & mask_;
        table_[h] = v;
        const std::uint64_t f = (v * kMultiplier) >> filter_shift_;
        filter_[f >> 6] |= std::uint64_t{1} << (f & 63);
    }
}

std::size_t ValueRanges::first_reaching(std::uint64_t v) const {
    const auto& ends = hi_.empty() ? lo_ : hi_;
    return static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), v) - ends.begin());
}

bool ValueRanges::contains(std::uint64_t v) const {
    if (lo_.empty()) return false;
    // Dense sets also satisfy points() but have no hash table, so this test comes first.
    if (dense()) return contains_dense(v);
    if (points()) return contains_point(v);
    const auto i = first_reaching(v);
    return i < lo_.size() && lo_[i] <= v;
}

bool ValueRanges::meets(std::uint64_t lo, std::uint64_t hi) const {
    // With {1,3} and {7,9}, meets(4, 6) lands on {7,9}, whose lower end exceeds 6, so the answer
    // is false.
    const auto i = first_reaching(lo);
    return i < lo_.size() && lo_[i] <= hi;
}

bool ValueRanges::covers(std::uint64_t lo, std::uint64_t hi) const {
    const auto i = first_reaching(lo);
    return i < lo_.size() && lo_[i] <= lo && this->hi(i) >= hi;
}

}  // namespace tantivy_client::fts
