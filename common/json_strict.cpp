#include "common/json_strict.hpp"

namespace qm::json {

Result<Json> parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return fail("invalid JSON", e.what());
    }
}

Result<Json> parse_bounded(std::string_view text, int max_depth) {
    struct too_deep {};
    try {
        // The parser reports the depth of every value it opens; deeper ones stop it before
        // they are built.
        auto limit = [max_depth](int depth, Json::parse_event_t event, Json&) {
            if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
                depth >= max_depth)
                throw too_deep{};
            return true;
        };
        return Json::parse(text.begin(), text.end(), limit);
    } catch (const too_deep&) {
        return fail("invalid JSON", "nested more than " + std::to_string(max_depth) + " levels deep");
    } catch (const Json::exception& e) {
        return fail("invalid JSON", e.what());
    }
}

std::optional<Json> try_parse(std::string_view text) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

const Json* get(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

static Error type_error(std::string_view key, std::string_view want) {
    return Error("invalid type for \"" + std::string(key) + "\": expected " + std::string(want));
}

Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(type_error(key, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::int64_t>> opt_int(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(type_error(key, "an integer"));
        return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    if (!v->is_number_integer()) return std::unexpected(type_error(key, "an integer"));
    return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(type_error(key, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

Result<std::string> req_string(const Json& obj, std::string_view key) {
    auto r = opt_string(obj, key);
    if (!r) return std::unexpected(r.error());
    if (!*r) return fail("missing field \"" + std::string(key) + "\"");
    return std::move(**r);
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> get_int(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> get_number(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qm::json
