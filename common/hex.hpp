#pragma once
// Lowercase hexadecimal text for bytes, and back.
#include <optional>
#include <string>
#include <string_view>

namespace qm::hex {

inline std::string encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline std::string encode(const void* data, std::size_t size) {
    return encode(std::string_view(static_cast<const char*>(data), size));
}

// Empty on an odd length or a character that is not a hex digit (either case).
inline std::optional<std::string> decode(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2) return std::nullopt;
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

// As decode, with white space between digits skipped (hex pasted or wrapped over lines).
inline std::optional<std::string> decode_spaced(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') digits.push_back(c);
    return decode(digits);
}

}  // namespace qm::hex
