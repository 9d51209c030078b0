#include "sessionferry/src/log_text.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace sessionferry {

std::string log_safe(std::string_view text) {
    std::string valid = qm::utf8::lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        auto c = static_cast<unsigned char>(valid[i]);
        // C1 controls arrive as U+0080..U+009F, two bytes starting 0xC2.
        if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
            ++i;
        } else if (c < 0x20 || c == 0x7f || c == '\\') {
            out += c == '\\' ? std::string("\\\\") : fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace sessionferry
