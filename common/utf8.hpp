#pragma once
// UTF-8 checks and repairs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::utf8 {

// Length of the valid sequence starting at s[i], or 0 when it is not valid UTF-8.
std::size_t sequence_length(std::string_view s, std::size_t i);

// The code point of the valid sequence at s[i] and its length; length 0 when invalid.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;
};
Decoded decode(std::string_view s, std::size_t i);

// Offset of the first byte that does not start a valid sequence; empty when all is valid.
std::optional<std::size_t> first_invalid(std::string_view s);
inline bool is_valid(std::string_view s) {
    return !first_invalid(s).has_value();
}

// Why text is not UTF-8, in the wording of a strict decoder: "invalid utf-8 sequence of N bytes
// from index I", or "incomplete utf-8 byte sequence from index I" when the text ends inside a
// sequence; empty when it is valid.
std::optional<std::string> describe_error(std::string_view s);

// Invalid sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);

// The first `max_chars` code points of valid UTF-8 text.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);

// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view s);

}  // namespace qm::utf8
