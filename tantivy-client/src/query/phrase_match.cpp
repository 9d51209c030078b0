#include "tantivy-client/src/query/phrase_match.hpp"

#include <algorithm>
#include <map>
#include <numeric>

namespace tantivy_client::query {

PhraseMatcher::PhraseMatcher(const std::vector<std::uint32_t>& slots, const std::vector<std::int64_t>& offsets)
    : slots_(slots), offsets_(offsets) {
    std::vector<std::size_t> order(slots.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return offsets[a] < offsets[b]; });
    std::map<std::vector<std::uint32_t>, std::uint32_t> known;
    std::vector<std::uint32_t> run;
    std::int64_t run_from = 0, last = 0;
    auto close = [&] {
        if (run.empty()) return;
        auto [it, fresh] = known.emplace(run, static_cast<std::uint32_t>(kinds_.size()));
        if (fresh) kinds_.push_back(run);
        pieces_.push_back({run_from, it->second});
        run.clear();
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto k = order[i];
        if (!run.empty() && offsets[k] == last) {
            // The same word twice at one place is one condition; two terms at one place only a
            // document listing both there can hold.
            if (slots[k] != run.back()) shared_place_ = true;
            continue;
        }
        if (!run.empty() && offsets[k] != last + 1) close();
        if (run.empty()) run_from = offsets[k];
        run.push_back(slots[k]);
        last = offsets[k];
    }
    close();
    for (const auto& p : kinds_) {
        std::vector<std::uint32_t> f(p.size(), 0);
        for (std::size_t i = 1, j = 0; i < p.size(); ++i) {
            while (j > 0 && p[i] != p[j]) j = f[j - 1];
            if (p[i] == p[j]) ++j;
            f[i] = static_cast<std::uint32_t>(j);
        }
        fail_.push_back(std::move(f));
    }
    starts_.resize(kinds_.size());
}

std::size_t PhraseMatcher::held_bytes() const {
    std::size_t n = merged_.capacity() * sizeof(std::uint64_t);
    for (const auto& s : starts_) n += s.capacity() * sizeof(std::int64_t);
    return n;
}

// Word 0's positions, each tried against every other word: for a document that lists one place
// under two terms, which the runs cannot hold.
std::uint32_t PhraseMatcher::count_directly(const std::vector<std::vector<std::uint32_t>>& positions) const {
    std::uint32_t found = 0;
    for (auto start : positions[slots_[0]]) {
        bool ok = true;
        for (std::size_t k = 1; k < slots_.size() && ok; ++k) {
            const auto& ps = positions[slots_[k]];
            const std::int64_t at = static_cast<std::int64_t>(start) + offsets_[k] - offsets_[0];
            ok =
                at >= 0 && at <= UINT32_MAX && std::binary_search(ps.begin(), ps.end(), static_cast<std::uint32_t>(at));
        }
        found += ok;
    }
    return found;
}

std::uint32_t PhraseMatcher::count(const std::vector<std::vector<std::uint32_t>>& positions) {
    if (slots_.empty()) return 0;
    // Few places to try, as in most documents: trying each costs less than the runs' setup.
    std::size_t listed = 0;
    for (const auto& p : positions) listed += p.size();
    if (shared_place_ || positions[slots_[0]].size() * slots_.size() <= 4 * listed + 64)
        return count_directly(positions);
    // The document's positions of the phrase's terms, in order, each with its term.
    merged_.clear();
    for (std::uint32_t t = 0; t < positions.size(); ++t)
        for (auto p : positions[t]) merged_.push_back(std::uint64_t{p} << 32 | t);
    if (positions.size() > 1) std::sort(merged_.begin(), merged_.end());
    for (std::size_t i = 1; i < merged_.size(); ++i)
        if ((merged_[i] >> 32) == (merged_[i - 1] >> 32)) return count_directly(positions);
    // Each kind's places, by KMP over the runs of consecutive positions.
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
        const auto& pat = kinds_[k];
        const auto& fail = fail_[k];
        auto& out = starts_[k];
        out.clear();
        std::size_t j = 0;
        for (std::size_t i = 0; i < merged_.size(); ++i) {
            const std::uint64_t pos = merged_[i] >> 32;
            const auto term = static_cast<std::uint32_t>(merged_[i]);
            if (i > 0 && (merged_[i - 1] >> 32) + 1 != pos) j = 0;  // a new run
            while (j > 0 && pat[j] != term) j = fail[j - 1];
            if (pat[j] == term) ++j;
            if (j == pat.size()) {
                out.push_back(static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(pat.size() - 1));
                j = fail[j - 1];
            }
        }
    }
    if (pieces_.size() == 1) return static_cast<std::uint32_t>(starts_[pieces_[0].kind].size());
    // Places where every piece starts at its offset: the rarest piece's, each sought in the others.
    std::size_t lead = 0;
    for (std::size_t p = 1; p < pieces_.size(); ++p)
        if (starts_[pieces_[p].kind].size() < starts_[pieces_[lead].kind].size()) lead = p;
    std::vector<std::size_t> at(pieces_.size(), 0);
    std::uint32_t found = 0;
    for (auto q : starts_[pieces_[lead].kind]) {
        const std::int64_t s = q - pieces_[lead].offset;
        bool ok = true;
        for (std::size_t p = 0; p < pieces_.size() && ok; ++p) {
            if (p == lead) continue;
            const auto& list = starts_[pieces_[p].kind];
            const std::int64_t want = s + pieces_[p].offset;
            auto& i = at[p];
            while (i < list.size() && list[i] < want) ++i;
            ok = i < list.size() && list[i] == want;
        }
        found += ok;
    }
    return found;
}

}  // namespace tantivy_client::query
