/*
 * Maps token counts to one-byte codes through a table built once on first use.
 */
#include "tantivy-client/fts/fieldnorm.hpp"

#include <algorithm>
#include <cmath>

namespace tantivy_client::fts {

const std::array<std::uint32_t, 256>& fieldnorm_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        double x = 24;
        for (std::size_t c = 0; c < 256; ++c) {
            if (c < 24) {
                t[c] = static_cast<std::uint32_t>(c);
                continue;
            }
            auto v = static_cast<std::uint32_t>(std::ceil(x));
            t[c] = std::max(v, t[c - 1] + 1);
            x *= 1.08;
        }
        return t;
    }();
    return table;
}

std::uint8_t fieldnorm_code(std::uint32_t tokens) {
    const auto& t = fieldnorm_table();
    // Rounds down to the last entry not above the count: entries 25 and 26 hold 26 and 28, so 27
    // tokens give code 25. Counts past the table's end give 255.
    auto it = std::upper_bound(t.begin(), t.end(), tokens);
    return static_cast<std::uint8_t>((it - t.begin()) - 1);
}

}  // namespace tantivy_client::fts
