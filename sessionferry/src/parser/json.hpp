#pragma once
// JSON reading for the parsers: typed lookups that treat a wrong type as absent, over
// simdjson's DOM (the transcript lines are the hot loop of the sidecar).
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sessionferry::parser::json {

using Element = simdjson::dom::element;

// Parses `text` with this thread's parser; the element lives until the next parse on the thread.
std::optional<Element> parse(std::string_view text);
// The same, for whole files; a second parser so a file parse never clobbers a line in use.
std::optional<Element> parse_document(std::string_view text);

// Member `key` of an object; absent when `e` is not an object or has no such member.
std::optional<Element> member(Element e, std::string_view key);
inline bool has(Element e, std::string_view key) {
    return member(e, key).has_value();
}

std::optional<std::string_view> as_str(Element e);
std::optional<std::string_view> str(Element e, std::string_view key);
std::optional<std::string> text(Element e, std::string_view key);  // owned copy
// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> i64(Element e, std::string_view key);
std::optional<bool> boolean(Element e, std::string_view key);

// Compact JSON text (no spaces, object members in byte order of their keys).
std::string compact(Element e);

}  // namespace sessionferry::parser::json
