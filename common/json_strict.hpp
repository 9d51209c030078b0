#pragma once
// Strict JSON reading over nlohmann::json: whole-text parses and typed member access
// with clear error texts.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qm::json {

using Json = nlohmann::json;

// Parses one JSON value; trailing text, invalid UTF-8 or a syntax error is an error.
Result<Json> parse(std::string_view text);

// As parse, with arrays and objects nested at most `max_depth` deep.
Result<Json> parse_bounded(std::string_view text, int max_depth);

// Parse without exceptions; empty on any failure.
std::optional<Json> try_parse(std::string_view text);

// Typed members of an object. A missing or null member gives empty; a member of another
// type gives an error naming the key.
Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key);
Result<std::optional<std::int64_t>> opt_int(const Json& obj, std::string_view key);
Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key);
Result<std::string> req_string(const Json& obj, std::string_view key);

// Lenient readers for log lines: the value when it has the wanted type, else empty.
std::optional<std::string> get_string(const Json& obj, std::string_view key);
std::optional<std::int64_t> get_int(const Json& obj, std::string_view key);
std::optional<double> get_number(const Json& obj, std::string_view key);
std::optional<bool> get_bool(const Json& obj, std::string_view key);
const Json* get(const Json& obj, std::string_view key);  // null when absent or not an object

// Compact text, invalid UTF-8 replaced by U+FFFD rather than throwing.
std::string dump(const Json& j);

}  // namespace qm::json
