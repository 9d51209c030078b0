#pragma once
// Unsigned decimal text: digits only (no sign, space or empty text), false on overflow.
#include <cstdint>
#include <string_view>

namespace qm {

inline bool ParseDecimalDigits(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    std::uint64_t parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (parsed > (UINT64_MAX - digit) / 10) return false;
        parsed = parsed * 10 + digit;
    }
    value = parsed;
    return true;
}

}  // namespace qm
