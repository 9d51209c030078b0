#pragma once
// White space and trimming. Three sets are in use, each for a reason: Unicode White_Space for
// text from people and logs, the C locale's isspace set for our own option texts, and HTTP's
// optional white space (space, tab) inside header fields.
#include <cstddef>
#include <string_view>

namespace qm::text {

// The Unicode White_Space property: U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Byte length of the white-space character that starts at s[i] (0 when there is none, or
// when the bytes there are not valid UTF-8).
std::size_t white_space_at(std::string_view s, std::size_t i);

// Unicode white space removed at one or both ends; invalid UTF-8 counts as text.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

// Space, tab, line feed, vertical tab, form feed and carriage return removed at both ends.
std::string_view trim_ascii(std::string_view s);

// Spaces and tabs removed at both ends (HTTP's optional white space).
std::string_view trim_ows(std::string_view s);

}  // namespace qm::text
