#pragma once
// One read-only view over a JSON value, from simdjson's tape or from the document-tree
// library, so that the log parsers read both alike. A missing value is an empty view. A key
// repeated within an object reads as its last value, as the tree library keeps it.
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ingest {

class JsonNode {
   public:
    JsonNode() = default;
    explicit JsonNode(const nlohmann::json& j) : v_(&j) {}
    explicit JsonNode(simdjson::dom::element e) : v_(e) {}

    explicit operator bool() const { return v_.index() != 0; }
    bool is_object() const;
    bool is_array() const;
    bool is_string() const;
    // An array or object without members.
    bool empty() const;

    // Empty when this is not an object or has no such key.
    JsonNode member(std::string_view key) const;
    // The value when it has the type asked for. Integers only when they fit a signed 64-bit
    // value; a number of any kind as a double.
    std::optional<std::string> string() const;
    std::optional<std::int64_t> integer() const;
    std::optional<double> number() const;
    std::optional<bool> boolean() const;

    // Calls f(JsonNode) with each element of an array.
    template <class F>
    void each(F&& f) const {
        if (auto* j = std::get_if<const nlohmann::json*>(&v_)) {
            if ((*j)->is_array())
                for (const auto& el : **j) f(JsonNode(el));
        } else if (auto* e = std::get_if<simdjson::dom::element>(&v_)) {
            simdjson::dom::array a;
            if (e->get_array().get(a) == simdjson::SUCCESS)
                for (simdjson::dom::element el : a) f(JsonNode(el));
        }
    }

    // The tree library's compact text of the value (its key order, number forms and escapes).
    std::string compact() const;

   private:
    std::variant<std::monostate, const nlohmann::json*, simdjson::dom::element> v_;
};

// Parses one log line: simdjson first; a line it refuses (numbers beyond 64 bits, among
// others) is read by the tree library into `fallback`, whose verdict then holds. Empty when
// neither takes it. Escapes of unpaired surrogates read as U+FFFD.
class JsonLineParser {
   public:
    std::optional<JsonNode> parse(std::string_view line);
    // Whether the last line parsed had unpaired surrogates replaced.
    bool repaired() const { return repaired_; }

   private:
    simdjson::dom::parser parser_;
    nlohmann::json fallback_;
    bool repaired_ = false;
};

}  // namespace ingest
