#include "sessionferry/src/json_out.hpp"

namespace sessionferry::json_out {

namespace {

// dump(2) of a nested value, re-indented to sit at `level`.
std::string nested(const nlohmann::json& v, int level) {
    std::string s = v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string pad(static_cast<std::size_t>(level) * 2, ' ');
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        out.push_back(c);
        if (c == '\n') out.append(pad);
    }
    return out;
}

}  // namespace

std::string Object::pretty() const {
    if (members_.empty()) return "{}";
    std::string out = "{\n";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        out += "  " + nlohmann::json(members_[i].first).dump() + ": " + nested(members_[i].second, 1);
        out += i + 1 < members_.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

const char* type_name(const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    switch (j.type()) {
        case T::null:
            return "null";
        case T::boolean:
            return "boolean";
        case T::string:
            return "string";
        case T::array:
            return "sequence";
        case T::object:
            return "map";
        case T::number_float:
            return "floating point";
        default:
            return "integer";
    }
}

std::string pretty(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sessionferry::json_out
