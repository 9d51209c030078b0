/*
 * Classifies white space and trims it by narrowing views, so nothing is copied and results live
 * only as long as the caller's text. The Unicode functions go through utf8::decode one character
 * at a time, while the ASCII and header variants share trim_bytes and test single bytes.
 */
#include "common/white_space.hpp"

#include "common/utf8.hpp"

namespace qm::text {

namespace {

template <class Pred>
std::string_view trim_bytes(std::string_view s, Pred space) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
    auto d = utf8::decode(s, i);
    return d.length != 0 && is_white_space(d.code_point) ? d.length : 0;
}

std::string_view trim_start(std::string_view s) {
    // Moves by whole characters and stops at the end of the text, where decoding yields length 0.
    std::size_t b = 0;
    while (std::size_t n = white_space_at(s, b)) b += n;
    return s.substr(b);
}

std::string_view trim_end(std::string_view s) {
    // White space is at most three bytes long; the first length that decodes is the only one.
    for (;;) {
        std::size_t n = 0;
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            // U+3000 is E3 80 80: lengths 1 and 2 start on a continuation byte and fail, length 3
            // decodes. A four-byte character never matches, so n stays 0 and trimming ends.
            if (utf8::decode(s, s.size() - len).length == len) {
                n = white_space_at(s, s.size() - len);
                break;
            }
        }
        if (n == 0) return s;
        s.remove_suffix(n);
    }
}

std::string_view trim_ascii(std::string_view s) {
    return trim_bytes(s, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::string_view trim_ows(std::string_view s) {
    return trim_bytes(s, [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace qm::text
