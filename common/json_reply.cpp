#include "common/json_reply.hpp"

namespace qm::json {

std::string without_quoted_input(std::string_view message) {
    std::string m(message);
    if (auto p = m.find("; last read:"); p != std::string::npos) m.erase(p);
    if (auto p = m.find("[json.exception."); p != std::string::npos) {
        auto close = m.find("] ", p);
        if (close != std::string::npos) m.erase(p, close + 2 - p);
    }
    return m;
}

Result<Json> parse_reply(std::string_view text) {
    auto r = parse(text);
    if (!r) return fail(without_quoted_input(r.error().message));
    return r;
}

std::string_view type_name(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "floating point";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace qm::json
