#pragma once
// Styled console text, written only where the terminal-colour conventions allow it:
// not with NO_COLOR, not with CLICOLOR=0, and not off a terminal unless CLICOLOR_FORCE is set.
#include <string>
#include <string_view>

namespace sessionferry::console {

enum class Style { green, yellow, red, cyan, bold_cyan };

bool styles_enabled();
std::string styled(std::string_view text, Style style);

inline std::string check() {
    return styled("✓", Style::green);
}
inline std::string warn_sign() {
    return styled("⚠", Style::yellow);
}
inline std::string cross() {
    return styled("✗", Style::red);
}

}  // namespace sessionferry::console
