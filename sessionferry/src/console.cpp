#include "sessionferry/src/console.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sessionferry::console {

bool styles_enabled() {
    auto env = [](const char* n) -> const char* { return std::getenv(n); };
    if (const char* nc = env("NO_COLOR"); nc && *nc) return false;
    if (const char* force = env("CLICOLOR_FORCE"); force && *force && std::string_view(force) != "0") return true;
    if (const char* cc = env("CLICOLOR"); cc && std::string_view(cc) == "0") return false;
    return isatty(STDOUT_FILENO) == 1;
}

std::string styled(std::string_view text, Style style) {
    if (!styles_enabled()) return std::string(text);
    const char* code = "";
    switch (style) {
        case Style::green:
            code = "\x1b[32m";
            break;
        case Style::yellow:
            code = "\x1b[33m";
            break;
        case Style::red:
            code = "\x1b[31m";
            break;
        case Style::cyan:
            code = "\x1b[36m";
            break;
        case Style::bold_cyan:
            code = "\x1b[1;36m";
            break;
    }
    std::string out = code;
    out.append(text).append("\x1b[0m");
    return out;
}

}  // namespace sessionferry::console
