#pragma once
// Outside text (file names, hook event names, server messages) as it may appear in a log
// line or on a terminal: control characters, DEL and invalid UTF-8 are written as escapes,
// so that such text can neither forge a line nor drive the terminal.
#include <string>
#include <string_view>

namespace sessionferry {

std::string log_safe(std::string_view text);

}  // namespace sessionferry
