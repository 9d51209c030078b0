#pragma once
// The document value model of JSON fields and its reading rule for JSON cells: only an object
// counts, members in ascending byte order of their keys, the last of doubled keys winning.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client::fts {

struct JsonValue;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    std::variant<std::monostate, std::string, std::uint64_t, std::int64_t, double, bool, JsonArray, JsonObject> v;
};

inline constexpr std::size_t kMaxJsonDepth = 128;

// The object a JSON cell holds, or empty: for "", "{}", anything but an object, nesting deeper
// than kMaxJsonDepth, trailing text and any syntax error. Surrounding space is allowed.
std::optional<JsonObject> parse_json_cell(std::string_view text);

// Appends a value in the stored-document value encoding (code, then payload).
void encode_json_value(Bytes& out, const JsonValue& value);
void encode_json_object(Bytes& out, const JsonObject& object);

// Reads one encoded value at `pos`; empty when the bytes are damaged.
std::optional<JsonValue> decode_json_value(const std::uint8_t* data, std::size_t size, std::size_t& pos);

}  // namespace tantivy_client::fts
