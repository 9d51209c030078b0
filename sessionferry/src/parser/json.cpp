#include "sessionferry/src/parser/json.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/string_escape.hpp"

namespace sessionferry::parser::json {

namespace {

std::optional<Element> parse_with(simdjson::dom::parser& p, std::string_view text) {
    Element e;
    if (p.parse(text.data(), text.size(), true).get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
}

// simdjson has checked the text as UTF-8, so the JSON library's escaping is all there is to do.
void append_escaped(std::string& out, std::string_view s) {
    qm::string_escape::append_quoted(out, s, qm::string_escape::json);
}

void append_compact(std::string& out, Element e) {
    using T = simdjson::dom::element_type;
    char buf[32];
    switch (e.type()) {
        case T::OBJECT: {
            std::vector<std::pair<std::string_view, Element>> members;
            for (auto field : simdjson::dom::object(e)) members.emplace_back(field.key, field.value);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out.push_back(',');
                append_escaped(out, members[i].first);
                out.push_back(':');
                append_compact(out, members[i].second);
            }
            out.push_back('}');
            break;
        }
        case T::ARRAY: {
            out.push_back('[');
            bool first = true;
            for (auto v : simdjson::dom::array(e)) {
                if (!first) out.push_back(',');
                first = false;
                append_compact(out, v);
            }
            out.push_back(']');
            break;
        }
        case T::STRING:
            append_escaped(out, std::string_view(e.get_string().value_unsafe()));
            break;
        case T::INT64: {
            auto r = std::to_chars(buf, buf + sizeof buf, int64_t(e.get_int64().value_unsafe()));
            out.append(buf, r.ptr);
            break;
        }
        case T::UINT64: {
            auto r = std::to_chars(buf, buf + sizeof buf, uint64_t(e.get_uint64().value_unsafe()));
            out.append(buf, r.ptr);
            break;
        }
        case T::DOUBLE: {
            auto r = std::to_chars(buf, buf + sizeof buf, double(e.get_double().value_unsafe()));
            std::string_view num(buf, static_cast<std::size_t>(r.ptr - buf));
            out.append(num);
            if (num.find_first_of(".eEn") == std::string_view::npos) out += ".0";
            break;
        }
        case T::BOOL:
            out += e.get_bool().value_unsafe() ? "true" : "false";
            break;
        case T::NULL_VALUE:
            out += "null";
            break;
    }
}

}  // namespace

std::optional<Element> parse(std::string_view text) {
    thread_local simdjson::dom::parser p;
    return parse_with(p, text);
}

std::optional<Element> parse_document(std::string_view text) {
    thread_local simdjson::dom::parser p;
    return parse_with(p, text);
}

std::optional<Element> member(Element e, std::string_view key) {
    if (!e.is_object()) return std::nullopt;
    Element v;
    if (simdjson::dom::object(e).at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
    return v;
}

std::optional<std::string_view> as_str(Element e) {
    if (!e.is_string()) return std::nullopt;
    return std::string_view(e.get_string().value_unsafe());
}

std::optional<std::string_view> str(Element e, std::string_view key) {
    auto m = member(e, key);
    if (!m) return std::nullopt;
    return as_str(*m);
}

std::optional<std::string> text(Element e, std::string_view key) {
    auto s = str(e, key);
    if (!s) return std::nullopt;
    return std::string(*s);
}

std::optional<std::int64_t> i64(Element e, std::string_view key) {
    auto m = member(e, key);
    if (!m || m->type() != simdjson::dom::element_type::INT64) return std::nullopt;
    return int64_t(m->get_int64().value_unsafe());
}

std::optional<bool> boolean(Element e, std::string_view key) {
    auto m = member(e, key);
    if (!m || !m->is_bool()) return std::nullopt;
    return m->get_bool().value_unsafe();
}

std::string compact(Element e) {
    std::string out;
    append_compact(out, e);
    return out;
}

}  // namespace sessionferry::parser::json
