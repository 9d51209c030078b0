// Reading the filter request: strict about what the engine's writer sends (duplicate keys,
// missing members, kinds of numbers), lenient about members it does not know.
#include <set>

#include "tantivy-client/src/filter/filter.hpp"

namespace tantivy_client::filter {

namespace {

using nlohmann::json;

constexpr int kMaxFilterDepth = 127;

struct Refusal {
    std::string text;
};

[[noreturn]] void refuse(std::string text) {
    throw Refusal{std::move(text)};
}

const std::vector<std::pair<const char*, FilterType>>& type_names() {
    static const std::vector<std::pair<const char*, FilterType>> names = {
        {"equal", FilterType::Equal},
        {"not_equal", FilterType::NotEqual},
        {"greater_than", FilterType::GreaterThan},
        {"greater_than_or_equal", FilterType::GreaterThanOrEqual},
        {"less_than", FilterType::LessThan},
        {"less_than_or_equal", FilterType::LessThanOrEqual},
        {"in", FilterType::In},
        {"is_null", FilterType::IsNull},
        {"exists", FilterType::IsNotNull},
        {"is_not_null", FilterType::IsNotNull},
        {"like_term", FilterType::LikeTerm},
        {"like_all_terms", FilterType::LikeAllTerms},
        {"like_prefix", FilterType::LikePrefix},
        {"or", FilterType::Or},
    };
    return names;
}

FilterType type_of(const json& j) {
    std::string name;
    if (j.is_string()) {
        name = j.get<std::string>();
    } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
        name = j.begin().key();
    } else {
        refuse("invalid type: " + j.dump() + ", expected a filter type name");
    }
    for (const auto& [n, t] : type_names())
        if (name == n) return t;
    std::string all;
    for (const auto& [n, t] : type_names()) all += std::string(all.empty() ? "" : ", ") + "`" + n + "`";
    refuse("unknown variant `" + name + "`, expected one of " + all);
}

// Members of an object by name, or of the array form by position.
struct Members {
    const json& j;
    std::vector<const char*> order;
    const json* get(const char* key) const {
        if (j.is_object()) {
            auto it = j.find(key);
            return it == j.end() ? nullptr : &*it;
        }
        for (std::size_t i = 0; i < order.size(); ++i)
            if (std::string_view(order[i]) == key) return i < j.size() ? &j[i] : nullptr;
        return nullptr;
    }
    const json& required(const char* key) const {
        const json* v = get(key);
        if (!v) refuse(std::string("missing field `") + key + "`");
        return *v;
    }
};

Members members(const json& j, std::vector<const char*> order, const char* what) {
    if (!j.is_object() && !j.is_array()) refuse("invalid type: " + j.dump() + ", expected " + what);
    if (j.is_array() && j.size() > order.size())
        refuse("invalid length " + std::to_string(j.size()) + ", expected at most " + std::to_string(order.size()) +
               " elements");
    return Members{j, std::move(order)};
}

std::optional<json> present(const json* v) {
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

FilterEntry entry_of(const json& j) {
    auto m = members(j, {"field", "type", "value", "values", "filters", "json_path"}, "a filter entry");
    FilterEntry e;
    const json& field = m.required("field");
    if (!field.is_string()) refuse("invalid type: " + field.dump() + ", expected a string");
    e.field = field.get<std::string>();
    e.type = type_of(m.required("type"));
    e.value = present(m.get("value"));
    if (auto v = present(m.get("values"))) {
        if (!v->is_array()) refuse("invalid type: " + v->dump() + ", expected a sequence");
        e.values.emplace(v->begin(), v->end());
    }
    if (auto f = present(m.get("filters"))) {
        if (!f->is_array()) refuse("invalid type: " + f->dump() + ", expected a sequence");
        e.filters.emplace();
        for (const auto& c : *f) e.filters->push_back(entry_of(c));
    }
    if (auto p = present(m.get("json_path"))) {
        if (!p->is_array()) refuse("invalid type: " + p->dump() + ", expected a sequence");
        e.json_path.emplace();
        for (const auto& s : *p) {
            if (!s.is_string()) refuse("invalid type: " + s.dump() + ", expected a string");
            e.json_path->push_back(s.get<std::string>());
        }
    }
    return e;
}

}  // namespace

fts::LibResult<FilterDescriptor> FilterDescriptor::from_json(std::string_view text) {
    auto fail = [](const std::string& why) { return fts::invalid_argument("invalid filter JSON: " + why); };
    try {
        std::vector<std::set<std::string>> keys;
        int depth = 0;
        json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
            switch (event) {
                case json::parse_event_t::object_start:
                case json::parse_event_t::array_start:
                    if (++depth > kMaxFilterDepth) refuse("recursion limit exceeded");
                    if (event == json::parse_event_t::object_start) keys.emplace_back();
                    break;
                case json::parse_event_t::object_end:
                    keys.pop_back();
                    --depth;
                    break;
                case json::parse_event_t::array_end:
                    --depth;
                    break;
                case json::parse_event_t::key:
                    if (!keys.back().insert(parsed.get<std::string>()).second)
                        refuse("duplicate field `" + parsed.get<std::string>() + "`");
                    break;
                default:
                    break;
            }
            return true;
        };
        json j = json::parse(text.begin(), text.end(), check);
        auto m = members(j, {"filters", "limit", "count_only"}, "a filter request");
        FilterDescriptor d;
        const json& filters = m.required("filters");
        if (!filters.is_array()) refuse("invalid type: " + filters.dump() + ", expected a sequence");
        for (const auto& e : filters) d.filters.push_back(entry_of(e));
        if (auto limit = present(m.get("limit"))) {
            if (!limit->is_number_unsigned() && !(limit->is_number_integer() && limit->get<std::int64_t>() >= 0))
                refuse("invalid value: " + limit->dump() + ", expected u64");
            d.limit = limit->get<std::uint64_t>();
        }
        if (auto c = present(m.get("count_only"))) {
            if (!c->is_boolean()) refuse("invalid type: " + c->dump() + ", expected a boolean");
            d.count_only = c->get<bool>();
        }
        return d;
    } catch (const Refusal& r) {
        return fail(r.text);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace tantivy_client::filter
