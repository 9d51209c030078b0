/*
 * Offers one way to read JSON held either as a tree of the nlohmann library or as an element of a
 * simdjson document. JsonLineParser tries simdjson first and turns to the tree library for a line
 * that it does not accept. The accessors answer a wrong type or an absent value with nothing
 * instead of throwing. Nodes refer to data owned elsewhere, so those from a parsed line must not
 * be used after the next parse or after the parser is gone.
 */
#include "src/ingest/json_node.hpp"

#include <algorithm>
#include <cstdint>

#include "common/json_strict.hpp"

namespace ingest {
namespace {

using Json = nlohmann::json;
namespace dom = simdjson::dom;

// The tree that the tree library would have built from the same text.
Json to_tree(dom::element e) {
    // Recursion is as deep as the nesting of the document, which the depth limit set in
    // JsonLineParser::parse bounds for its lines. Signed, unsigned and floating numbers keep their
    // kind.
    switch (e.type()) {
        case dom::element_type::OBJECT: {
            Json out = Json::object();
            // Assignment, so that a repeated key keeps its last value.
            for (dom::key_value_pair field : dom::object(e)) out[std::string(field.key)] = to_tree(field.value);
            return out;
        }
        case dom::element_type::ARRAY: {
            Json out = Json::array();
            for (dom::element el : dom::array(e)) out.push_back(to_tree(el));
            return out;
        }
        case dom::element_type::STRING:
            return std::string(std::string_view(e));
        case dom::element_type::INT64:
            return std::int64_t(e);
        case dom::element_type::UINT64:
            return std::uint64_t(e);
        case dom::element_type::DOUBLE:
            return double(e);
        case dom::element_type::BOOL:
            return bool(e);
        case dom::element_type::NULL_VALUE:
            return nullptr;
    }
    return nullptr;
}

}  // namespace

// A node that holds neither representation, such as the result of a failed member lookup, answers
// false to the type questions.
bool JsonNode::is_object() const {
    if (auto* j = std::get_if<const Json*>(&v_)) return (*j)->is_object();
    if (auto* e = std::get_if<dom::element>(&v_)) return e->is_object();
    return false;
}

bool JsonNode::is_array() const {
    if (auto* j = std::get_if<const Json*>(&v_)) return (*j)->is_array();
    if (auto* e = std::get_if<dom::element>(&v_)) return e->is_array();
    return false;
}

bool JsonNode::is_string() const {
    if (auto* j = std::get_if<const Json*>(&v_)) return (*j)->is_string();
    if (auto* e = std::get_if<dom::element>(&v_)) return e->is_string();
    return false;
}

bool JsonNode::empty() const {
    if (auto* j = std::get_if<const Json*>(&v_)) return (*j)->empty();
    if (auto* e = std::get_if<dom::element>(&v_)) {
        // Comparing the two iterators settles the question without walking the elements.
        if (e->is_array()) return dom::array(*e).begin() == dom::array(*e).end();
        if (e->is_object()) return dom::object(*e).begin() == dom::object(*e).end();
    }
    return false;
}

JsonNode JsonNode::member(std::string_view key) const {
    if (auto* j = std::get_if<const Json*>(&v_)) {
        const Json* found = qm::json::get(**j, key);
        return found ? JsonNode(*found) : JsonNode();
    }
    // The scan goes on after a match so that the last of repeated keys wins: {"a":1,"a":2} gives
    // 2, in agreement with to_tree. A missing key or a value that is no object gives an empty
    // node, on which further lookups can be chained.
    JsonNode last;
    if (auto* e = std::get_if<dom::element>(&v_); e && e->is_object())
        for (dom::key_value_pair field : dom::object(*e))
            if (field.key == key) last = JsonNode(field.value);
    return last;
}

std::optional<std::string> JsonNode::string() const {
    if (auto* j = std::get_if<const Json*>(&v_)) {
        if (!(*j)->is_string()) return std::nullopt;
        return (*j)->get<std::string>();
    }
    std::string_view s;
    // The text is copied out, so the result stays valid when the parser moves on to another line.
    if (auto* e = std::get_if<dom::element>(&v_); e && e->get_string().get(s) == simdjson::SUCCESS)
        return std::string(s);
    return std::nullopt;
}

std::optional<std::int64_t> JsonNode::integer() const {
    if (auto* j = std::get_if<const Json*>(&v_)) {
        const Json& v = **j;
        // Unsigned values need their own range check: 9223372036854775808 is one above INT64_MAX
        // and gives nothing, where a plain conversion would turn it negative.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        // A floating value such as 3.0 is not an integer here, though number() accepts it.
        if (v.is_number_integer()) return v.get<std::int64_t>();
        return std::nullopt;
    }
    if (auto* e = std::get_if<dom::element>(&v_)) {
        // UINT64 holds only values above INT64_MAX.
        if (e->type() == dom::element_type::INT64) return std::int64_t(*e);
    }
    return std::nullopt;
}

std::optional<double> JsonNode::number() const {
    if (auto* j = std::get_if<const Json*>(&v_)) {
        if (!(*j)->is_number()) return std::nullopt;
        return (*j)->get<double>();
    }
    if (auto* e = std::get_if<dom::element>(&v_)) {
        switch (e->type()) {
            case dom::element_type::INT64:
                // Integers beyond 2^53 may be rounded in the conversion to double.
                return static_cast<double>(std::int64_t(*e));
            case dom::element_type::UINT64:
                return static_cast<double>(std::uint64_t(*e));
            case dom::element_type::DOUBLE:
                return double(*e);
            default:
                break;
        }
    }
    return std::nullopt;
}

std::optional<bool> JsonNode::boolean() const {
    if (auto* j = std::get_if<const Json*>(&v_)) {
        if (!(*j)->is_boolean()) return std::nullopt;
        return (*j)->get<bool>();
    }
    bool b = false;
    if (auto* e = std::get_if<dom::element>(&v_); e && e->get_bool().get(b) == simdjson::SUCCESS) return b;
    return std::nullopt;
}

std::string JsonNode::compact() const {
    if (auto* j = std::get_if<const Json*>(&v_)) return qm::json::dump(**j);
    // Going through a tree lets both representations share one serializer, at the cost of copying
    // the whole value.
    if (auto* e = std::get_if<dom::element>(&v_)) return qm::json::dump(to_tree(*e));
    return "null";
}

std::optional<JsonNode> JsonLineParser::parse(std::string_view line) {
    // A parser sized for one huge line would keep that size for every line after it.
    constexpr std::size_t kKeptCapacity = 256 << 10;
    if (parser_.capacity() > kKeptCapacity) parser_ = dom::parser();
    // Below the tree library's depth limit: a line at the limit is left to its verdict.
    constexpr std::size_t kDepth = qm::json::kMaxDepth - 1;
    // Allocation sets the depth limit, so it is needed when the parser does not have this limit
    // yet. If it fails, the line goes to the tree library.
    const bool ready = parser_.max_depth() == kDepth ||
                       parser_.allocate(std::max<std::size_t>(line.size(), 4096), kDepth) == simdjson::SUCCESS;
    dom::element root;
    // Reset on each call, so that the flag speaks of this line alone.
    repaired_ = false;
    if (ready && parser_.parse(line.data(), line.size()).get(root) == simdjson::SUCCESS) return JsonNode(root);
    auto tree = qm::json::try_parse(line);
    if (!tree) {
        auto replaced = qm::json::replace_lone_surrogates(line);
        // The second attempt is made on changed text, and repaired_ is set only once that text has
        // parsed.
        if (!replaced || !(tree = qm::json::try_parse(*replaced))) return std::nullopt;
        repaired_ = true;
    }
    // The tree moves into the member because the returned node refers to it; a local one would be
    // gone on return.
    fallback_ = std::move(*tree);
    return JsonNode(fallback_);
}

}  // namespace ingest
