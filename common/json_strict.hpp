#pragma once
// Strict JSON reading over nlohmann::json: whole-text parses and typed member access
// with clear error texts. Every parse stops at a nesting depth, so that no later recursive
// walk (dump, compare, copy) of a hostile document can exhaust the stack.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qm::json {

using Json = nlohmann::json;

// Containers nested deeper than this are refused by every parse below.
constexpr std::size_t kMaxDepth = 512;

// Parses one JSON value; trailing text, invalid UTF-8, a syntax error, nesting beyond
// kMaxDepth or a key repeated within one object is an error.
Result<Json> parse(std::string_view text);

// As parse, with arrays and objects nested at most `max_depth` deep.
Result<Json> parse_bounded(std::string_view text, int max_depth);

// A lenient parse for log lines, without exceptions: a repeated key keeps its last value;
// empty on any failure (nesting beyond kMaxDepth included).
std::optional<Json> try_parse(std::string_view text);

// Which repeated keys a reporting parse notes.
struct Repeats {
    enum class Scope { none, top_level, any };
    Scope scope = Scope::any;
    // Only keys it accepts count (every key when empty).
    std::function<bool(std::string_view key)> counted;
};
struct Reported {
    Json value;                               // a repeated key keeps its last value
    std::optional<std::string> repeated_key;  // the first one noted
};
struct ParseFailure {
    std::string message;   // the library's text, or why the nesting was refused
    std::size_t byte = 0;  // bytes read when it stopped
};
// A whole-text parse for readers that word their own errors: a syntax error or nesting
// beyond kMaxDepth fails; a repeated key is noted and the parse goes on.
std::expected<Reported, ParseFailure> parse_reporting(std::string_view text, const Repeats& repeats = {});

// Whether `text` opens more than `max_depth` arrays or objects at once, counted outside
// strings. A cheap look that needs no parse.
bool nesting_exceeds(std::string_view text, std::size_t max_depth = kMaxDepth);

// About the bytes a parse of `text` allocates for its tree, counted from the text's tokens
// without building anything: a small value may cost fifty times its text ("{}" takes a map),
// so a reader can refuse a costly document before it takes the memory.
std::size_t tree_bytes(std::string_view text);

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

// The text with every \u escape of an unpaired UTF-16 surrogate written as \ufffd, or
// nothing when it has none. The grammar allows such escapes, but the parsers refuse them;
// JavaScript writes them when it cuts a string inside a pair.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

// Compact text, invalid UTF-8 replaced by U+FFFD rather than throwing.
std::string dump(const Json& j);

}  // namespace qm::json
