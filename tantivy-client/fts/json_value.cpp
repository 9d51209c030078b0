/*
 * Turns JSON text into a JsonObject tree, and such trees into tagged bytes and back. An encoded
 * value is a code byte and its content: nothing for null, one byte for a bool, eight for a number,
 * and a varint length or count ahead of text, arrays and objects. decode_at mirrors
 * encode_json_value, so the two must change together. Nesting is bounded on both ways in, because
 * converting and decoding recurse once per level.
 */
#include "tantivy-client/fts/json_value.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tantivy-client/fts/store_codes.hpp"
#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::fts {

namespace {

// Deepest nesting of arrays and objects, counted outside strings; the parser itself has no limit.
std::size_t nesting_depth(std::string_view t) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string and brackets
            // after it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // For {"a":[1]} the object makes depth 1 and the array 2, so the result is 2.
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Declared ahead because convert and convert_object call each other.
JsonValue convert(const nlohmann::json& j);

JsonObject convert_object(const nlohmann::json& j) {
    JsonObject o;
    o.reserve(j.size());
    // The parser's map keeps keys in byte order, holding the last of doubled keys.
    for (const auto& [k, v] : j.items()) o.emplace_back(k, convert(v));
    return o;
}

// The parser's number type decides the alternative: 5 becomes uint64, -5 int64 and 5.0 double.
// Null falls to the default and gives the empty value.
JsonValue convert(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::string:
            return {j.get_ref<const std::string&>()};
        case nlohmann::json::value_t::number_unsigned:
            return {j.get<std::uint64_t>()};
        case nlohmann::json::value_t::number_integer:
            return {j.get<std::int64_t>()};
        case nlohmann::json::value_t::number_float:
            return {j.get<double>()};
        case nlohmann::json::value_t::boolean:
            return {j.get<bool>()};
        case nlohmann::json::value_t::array: {
            JsonArray a;
            a.reserve(j.size());
            for (const auto& e : j) a.push_back(convert(e));
            return {std::move(a)};
        }
        case nlohmann::json::value_t::object:
            return {convert_object(j)};
        default:
            return {};
    }
}

}  // namespace

std::optional<JsonObject> parse_json_cell(std::string_view text) {
    // Empty text and a bare "{}" both count as no value, the same result as text that fails to
    // parse.
    if (text.empty() || text == "{}") return std::nullopt;
    auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
    // Has to run before convert_object, whose recursion follows the nesting of the text.
    if (nesting_depth(text) > kMaxJsonDepth) return std::nullopt;
    auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return convert_object(j);
}

void encode_json_object(Bytes& out, const JsonObject& object) {
    out.push_back(store_code::kObject);
    // Counts keys and values separately, so three pairs write 6; decode_at refuses an odd count
    // and halves it.
    put_varint(out, 2 * object.size());
    for (const auto& [k, v] : object) {
        out.push_back(store_code::kText);
        put_varint(out, k.size());
        out.insert(out.end(), k.begin(), k.end());
        encode_json_value(out, v);
    }
}

void encode_json_value(Bytes& out, const JsonValue& value) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.push_back(store_code::kNull);
            } else if constexpr (std::is_same_v<T, std::string>) {
                out.push_back(store_code::kText);
                put_varint(out, x.size());
                out.insert(out.end(), x.begin(), x.end());
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                out.push_back(store_code::kU64);
                put_u64_le(out, x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out.push_back(store_code::kI64);
                // The cast keeps the bit pattern, so -1 is stored as eight 0xFF bytes and the
                // decoder's cast back restores it.
                put_u64_le(out, static_cast<std::uint64_t>(x));
            } else if constexpr (std::is_same_v<T, double>) {
                out.push_back(store_code::kF64);
                // Stored in the mapped form, not as raw double bits; decoding must go through
                // sortable_to_f64.
                put_u64_le(out, f64_to_sortable(x));
            } else if constexpr (std::is_same_v<T, bool>) {
                out.push_back(store_code::kBool);
                out.push_back(x ? 1 : 0);
            } else if constexpr (std::is_same_v<T, JsonArray>) {
                out.push_back(store_code::kArray);
                put_varint(out, x.size());
                for (const auto& e : x) encode_json_value(out, e);
            } else {
                encode_json_object(out, x);
            }
        },
        value.v);
}

namespace {

std::optional<std::string> decode_text(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    auto len = get_varint(data, size, pos);
    // Compares the length with the bytes left instead of adding it to pos, since a huge length
    // could wrap the sum.
    if (!len || *len > size - pos) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(data + pos), *len);
    pos += *len;
    return s;
}

std::optional<JsonValue> decode_at(const std::uint8_t* data, std::size_t size, std::size_t& pos, std::size_t depth) {
    // Whatever parse_json_cell accepts fits this bound: with nesting 3, the containers sit at
    // depths 0 to 2 and the innermost values at 3.
    if (pos >= size || depth > kMaxJsonDepth + 1) return std::nullopt;
    std::uint8_t code = data[pos++];
    // Reads eight little-endian bytes and moves pos only when all of them are there.
    auto fixed8 = [&]() -> std::optional<std::uint64_t> {
        if (size - pos < 8) return std::nullopt;
        auto v = get_u64_le(data + pos);
        pos += 8;
        return v;
    };
    switch (code) {
        case store_code::kNull:
            return JsonValue{};
        case store_code::kText:
            if (auto s = decode_text(data, size, pos)) return JsonValue{std::move(*s)};
            return std::nullopt;
        case store_code::kU64:
            if (auto v = fixed8()) return JsonValue{*v};
            return std::nullopt;
        case store_code::kI64:
            if (auto v = fixed8()) return JsonValue{static_cast<std::int64_t>(*v)};
            return std::nullopt;
        case store_code::kF64:
            if (auto v = fixed8()) return JsonValue{sortable_to_f64(*v)};
            return std::nullopt;
        case store_code::kBool:
            if (pos >= size) return std::nullopt;
            return JsonValue{data[pos++] != 0};
        case store_code::kArray: {
            auto n = get_varint(data, size, pos);
            // Every element takes at least its code byte, so a count above the bytes left cannot
            // be met; refusing it here bounds the loop.
            if (!n || *n > size - pos) return std::nullopt;
            JsonArray a;
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto e = decode_at(data, size, pos, depth + 1);
                if (!e) return std::nullopt;
                a.push_back(std::move(*e));
            }
            return JsonValue{std::move(a)};
        }
        case store_code::kObject: {
            auto n = get_varint(data, size, pos);
            if (!n || *n % 2 != 0 || *n > size - pos) return std::nullopt;
            JsonObject o;
            for (std::uint64_t i = 0; i < *n / 2; ++i) {
                // The key's code byte is consumed here because decode_text starts at the length; a
                // key of another type fails the whole object.
                if (pos >= size || data[pos++] != store_code::kText) return std::nullopt;
                auto k = decode_text(data, size, pos);
                if (!k) return std::nullopt;
                auto v = decode_at(data, size, pos, depth + 1);
                if (!v) return std::nullopt;
                o.emplace_back(std::move(*k), std::move(*v));
            }
            return JsonValue{std::move(o)};
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// On success pos stands just after the value, and further bytes are left to the caller. On failure
// it may have stopped partway, so decoding cannot resume from it.
std::optional<JsonValue> decode_json_value(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    return decode_at(data, size, pos, 0);
}

}  // namespace tantivy_client::fts
