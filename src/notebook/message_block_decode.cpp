// Strict decoding of reply blocks, in two shapes: objects tagged by "type", and arrays whose
// first element names the variant. The error texts are the ones MCP clients already read.
#include <charconv>
#include <cmath>

#include "common/string_escape.hpp"
#include "fmt/format.h"
#include "src/notebook/session_store.hpp"

namespace session_store {

namespace {

using Error = std::string;

// Carries a finished error text out of any depth of the decoding helpers.
// MessageBlock::deserialize catches it and turns it into the error value, so callers never see the
// exception.
struct Failed {
    Error text;
};

// Writes the shortest digits that read back as the same number, without an exponent and with a
// decimal point: 2.0 is first written "2" and then becomes "2.0", so it cannot be mistaken for an
// integer in a message.
std::string float_text(double d) {
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
    // Even the largest and the tiniest doubles need fewer than 400 characters in this form, which
    // is why the result's error code is not looked at.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// The "what was found" half of an invalid type message. Scalars show their value, such as "integer
// `3`", while arrays and objects are named by kind alone, so a large value does not flood the
// text.
std::string kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "unit value";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string:
            return "string " + qm::string_escape::quoted(v.get<std::string>(), qm::string_escape::debug);
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// For the number 5 where text is needed, this gives "invalid type: integer `5`, expected a
// string".
[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
    throw Failed{fmt::format("invalid type: {}, expected {}", kind(v), expected)};
}
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected) {
    throw Failed{fmt::format("invalid length {}, expected {}", n, expected)};
}
[[noreturn]] void missing_field(std::string_view name) {
    throw Failed{fmt::format("missing field `{}`", name)};
}

std::string as_string(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

// A null result is the same as none, so an action that has not produced anything may carry
// "result": null.
std::optional<std::string> as_result(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return as_string(v);
}

// Accepts {"type", "props", "data"} or the three values as an array in that order. Unknown keys
// are ignored. Any JSON value will do for props and data, null included, which is why presence is
// tracked by flags and not by looking at the values.
ComponentConfig decode_config(const Json& v) {
    ComponentConfig c;
    if (v.is_object()) {
        // Keys are visited in the document's (sorted) order, so a wrong type is met in that order.
        bool has_type = false, has_props = false, has_data = false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "type")
                c.type = as_string(*it), has_type = true;
            else if (it.key() == "props")
                c.props = *it, has_props = true;
            else if (it.key() == "data")
                c.data = *it, has_data = true;
        }
        // Missing fields are reported only after the walk, so {"type": 5} fails for its integer
        // and not for the absent props. If several are missing, the first in this order is named.
        if (!has_type) missing_field("type");
        if (!has_props) missing_field("props");
        if (!has_data) missing_field("data");
        return c;
    }
    if (v.is_array()) {
        // The type is decoded before the length is judged: [5] reports the integer, ["chart"]
        // reports length 1, and [] reports length 0.
        if (v.size() > 0) c.type = as_string(v[0]);
        if (v.size() < 3) invalid_length(v.size(), "struct ComponentConfig with 3 elements");
        if (v.size() > 3) invalid_length(v.size(), "3 elements in sequence");
        c.props = v[1];
        c.data = v[2];
        return c;
    }
    invalid_type(v, "struct ComponentConfig");
}

enum class Variant { text, widget, action };

// Names are matched exactly, so "Text" is an unknown variant. A new variant needs its name here
// and in the error text below, and a case in both decode_object and decode_array.
Variant variant_of(const Json& name) {
    if (!name.is_string()) invalid_type(name, "variant identifier");
    const auto& s = name.get_ref<const std::string&>();
    if (s == "text") return Variant::text;
    if (s == "widget") return Variant::widget;
    if (s == "action") return Variant::action;
    throw Failed{fmt::format("unknown variant `{}`, expected one of `text`, `widget`, `action`", s)};
}

MessageBlock decode_object(const Json& v) {
    auto tag = v.find("type");
    if (tag == v.end()) missing_field("type");
    switch (variant_of(*tag)) {
        case Variant::text: {
            auto it = v.find("content");
            if (it == v.end()) missing_field("content");
            return {MessageBlock::Text{as_string(*it)}};
        }
        case Variant::widget: {
            auto it = v.find("config");
            if (it == v.end()) missing_field("config");
            return {MessageBlock::Widget{decode_config(*it)}};
        }
        case Variant::action: {
            MessageBlock::Action a;
            bool has_tool = false, has_args = false;
            // Walked in key order like the config, so args, result and tool are met in that order:
            // with "result": 1 and "tool": 2 the error names integer `1`. An absent result simply
            // stays empty.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (it.key() == "tool")
                    a.tool = as_string(*it), has_tool = true;
                else if (it.key() == "args")
                    a.args = *it, has_args = true;
                else if (it.key() == "result")
                    a.result = as_result(*it);
            }
            if (!has_tool) missing_field("tool");
            if (!has_args) missing_field("args");
            return {std::move(a)};
        }
    }
    // Each case above returns or throws; this ends the path that the language still allows after
    // the switch.
    throw Failed{"unreachable"};
}

MessageBlock decode_array(const Json& v) {
    if (v.empty()) missing_field("type");
    Variant which = variant_of(v[0]);
    // The tag is not counted in the lengths that messages show: ["text"] is reported as length 0.
    std::size_t fields = v.size() - 1;
    switch (which) {
        case Variant::text:
        case Variant::widget: {
            if (fields == 0)
                invalid_length(0, which == Variant::text ? "struct variant MessageBlock::Text with 1 element"
                                                         : "struct variant MessageBlock::Widget with 1 element");
            // The field is decoded before surplus elements are refused: ["text", 1, 2] reports
            // integer `1`, while ["text", "a", "b"] reports invalid length 2.
            MessageBlock b = which == Variant::text ? MessageBlock{MessageBlock::Text{as_string(v[1])}}
                                                    : MessageBlock{MessageBlock::Widget{decode_config(v[1])}};
            if (fields > 1) invalid_length(fields, "1 element in sequence");
            return b;
        }
        case Variant::action: {
            MessageBlock::Action a;
            // Elements that are present are decoded first, then the count is judged. Unlike the
            // object form, the array form must include the result: ["action", "run", {}] fails
            // with length 2, and ["action", "run", {}, null] decodes with no result.
            if (fields >= 1) a.tool = as_string(v[1]);
            if (fields >= 2) a.args = v[2];
            if (fields >= 3) a.result = as_result(v[3]);
            if (fields < 3) invalid_length(fields, "struct variant MessageBlock::Action with 3 elements");
            if (fields > 3) invalid_length(fields, "3 elements in sequence");
            return {std::move(a)};
        }
    }
    throw Failed{"unreachable"};
}

}  // namespace

// All or nothing: the first bad element ends the decoding, and the blocks already built are thrown
// away with it. An empty array is valid and gives an empty list.
std::expected<std::vector<MessageBlock>, std::string> MessageBlock::deserialize(const Json& value) {
    try {
        if (!value.is_array()) invalid_type(value, "a sequence");
        std::vector<MessageBlock> out;
        out.reserve(value.size());
        for (const auto& e : value) {
            if (e.is_object())
                out.push_back(decode_object(e));
            else if (e.is_array())
                out.push_back(decode_array(e));
            else
                invalid_type(e, "internally tagged enum MessageBlock");
        }
        return out;
    } catch (const Failed& f) {
        return std::unexpected(f.text);
    }
}

}  // namespace session_store
