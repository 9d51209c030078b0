#pragma once
// Session transcript lines: conversation, tool-call and session-start records.
#include "sessionferry/src/parser/json.hpp"
#include "sessionferry/src/records.hpp"
#include "sessionferry/src/traits.hpp"

#include <string_view>
#include <vector>

namespace sessionferry::parser {

inline constexpr std::size_t kMaxContentBytes = 32768;
inline constexpr std::size_t kMaxToolInputBytes = 4096;
inline constexpr std::size_t kMaxToolResultBytes = 2048;

// Parses one line and updates `ctx`; tool calls wait in ctx.pending_tool_calls until their
// result line arrives.
std::vector<records::ParsedRecord> parse_session_line(std::string_view line, SessionContext& ctx);

// The line's "timestamp", or the Unix epoch when it is missing or unreadable.
records::UtcTime parse_timestamp(json::Element line);

// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string truncate(std::string_view text, std::size_t max_bytes);

}  // namespace sessionferry::parser
