/*
 * Decides which bytes form well-formed UTF-8 and builds decoding, repair, truncation and error
 * texts on that decision. sequence_length is the one judge of validity; decode, first_invalid,
 * lossy and truncate_chars step through text by its answer. Where it says 0, invalid_subpart tells
 * how many bytes belong to the same fault, which sets the step in lossy and the wording in
 * describe_error. No state is shared, and the views returned point into the caller's text.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qm::utf8 {

// Requires i < s.size(), since the lead byte is read unchecked; the bytes after it are
// bounds-checked.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 1 >= n) return 0;
        unsigned char c1 = b(i + 1);
        // A smaller second byte would spell a code point below U+0800, which has a shorter form.
        if (c == 0xE0 && c1 < 0xA0) return 0;
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return cont(i + 1) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 1 >= n) return 0;
        unsigned char c1 = b(i + 1);
        // Below 0x90 is an overlong form of something under U+10000; after F4, above 0x8F would
        // pass U+10FFFF.
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 > 0x8F) return 0;
        return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

Decoded decode(std::string_view s, std::size_t i) {
    std::size_t len = i < s.size() ? sequence_length(s, i) : 0;
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 0:
            return {};
        case 1:
            return {b(0), 1};
        case 2:
            // C3 9F gives (3 << 6) | 0x1F, which is U+00DF.
            return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
        case 3:
            return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
        default:
            return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    }
}

std::optional<std::size_t> first_invalid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast paths over ASCII: eight bytes at a time, then one.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // A set top bit in one of the eight bytes means non-ASCII; the steps below then find
            // it.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = sequence_length(s, i);
        if (len == 0) return i;
        i += len;
    }
    return std::nullopt;
}

// Bytes of the maximal invalid subpart that starts at s[i] (at least 1).
static std::size_t invalid_subpart(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    unsigned char c = b(i);
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 1 >= s.size()) return 1;
        unsigned char c1 = b(i + 1);
        bool ok = (c1 & 0xC0) == 0x80 && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
        // Two is the most here: with a good third byte the sequence would have been valid and
        // never reached this function.
        return ok ? 2 : 1;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 1 >= s.size()) return 1;
        unsigned char c1 = b(i + 1);
        bool ok = (c1 & 0xC0) == 0x80 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
        if (!ok) return 1;
        return cont(i + 2) ? 3 : 2;
    }
    return 1;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = sequence_length(s, i);
        if (len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // E2 82 41 gives one replacement and then "A". A single bad byte grows to three, so
            // the result can be longer than the input.
            out.append("\xEF\xBF\xBD");
            i += invalid_subpart(s, i);
        }
    }
    return out;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte cut off. For 61 C3 9F and a limit of 2 it is 9F, a continuation
    // byte, so the cut moves back to 1.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0, chars = 0;
    while (i < s.size() && chars < max_chars) {
        std::size_t len = sequence_length(s, i);
        // An invalid byte counts as one character, which also keeps the loop moving.
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::optional<std::string> describe_error(std::string_view s) {
    auto at = first_invalid(s);
    if (!at) return std::nullopt;
    std::size_t len = invalid_subpart(s, *at);
    auto lead = static_cast<unsigned char>(s[*at]);
    // The fault is a cut-off sequence only if its bytes run to the end of the text: 61 E2 82 is
    // incomplete from index 1.
    if (lead >= 0xC2 && lead <= 0xF4 && *at + len == s.size())
        return "incomplete utf-8 byte sequence from index " + std::to_string(*at);
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(*at);
}

}  // namespace qm::utf8
