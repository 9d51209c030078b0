#pragma once
// Claude Code debug-log lines: "<time> [LEVEL] [component] message".
#include <optional>
#include <string>
#include <string_view>

#include "src/ingest/parsed_row.hpp"

namespace ingest::debug_parser {

inline constexpr std::string_view DEBUG_LINE_PATTERN =
    R"(^(\d{4}-\d{2}-\d{2}T[\d:.]+Z)\s+\[(\w+)\]\s+(?:\[([^\]]+)\]\s+)?(.*)$)";

// One row for a line that matches the pattern and carries a valid time; else nothing.
std::optional<DebugLogRow> parse_debug_line(std::string_view line, const std::string& session_id,
                                            const std::string& user_id);

}  // namespace ingest::debug_parser
