#pragma once
// Double-quoted strings with backslash escapes, as JSON, TOML and error messages write them.
// The quote, the backslash and the control characters are escaped; every other byte, UTF-8
// included, is copied as it is. The styles differ only in which characters have a short
// form and how the others are spelled, so one loop serves them all.
#include <string>
#include <string_view>

namespace qm::string_escape {

enum class Numeric {
    u4_lower,  // \u001f
    u4_upper,  // \u001F
    braces,    // \u{1f}
};

struct Style {
    std::string_view short_forms;  // letters among b f n r t 0 that replace their control character
    bool escape_del;               // whether 0x7f counts as a control character
    Numeric numeric;               // how the other control characters are written
};

// Byte for byte what nlohmann's dump() writes for valid UTF-8.
inline constexpr Style json{"bfnrt", false, Numeric::u4_lower};
// A TOML basic string: TOML counts DEL among the characters that must be escaped.
inline constexpr Style toml_basic{"bfnrt", true, Numeric::u4_upper};
// The debug form error messages quote values in: "a\n\0\u{7f}".
inline constexpr Style debug{"nrt0", true, Numeric::braces};

void append_quoted(std::string& out, std::string_view text, const Style& style);
std::string quoted(std::string_view text, const Style& style);

}  // namespace qm::string_escape
