#include "src/mcp/json_rpc.hpp"

#include "common/json_located.hpp"

namespace mcp {

using nlohmann::json;

namespace {

// `at(name)` is the byte offset to name in a fault of that field.
template <class At>
qm::Result<JsonRpcRequest> from_fields(const json* jsonrpc, const json* id, const json* method, const json* params,
                                       At at) {
    auto where = [&](const char* name) { return " at byte " + std::to_string(at(name)); };
    if (!jsonrpc) return qm::fail("missing field `jsonrpc`" + where("jsonrpc"));
    if (!jsonrpc->is_string())
        return qm::fail("invalid type for `jsonrpc`: expected a string, found " + std::string(jsonrpc->type_name()) +
                        where("jsonrpc"));
    if (!method) return qm::fail("missing field `method`" + where("method"));
    if (!method->is_string())
        return qm::fail("invalid type for `method`: expected a string, found " + std::string(method->type_name()) +
                        where("method"));
    JsonRpcRequest r;
    r.id = id ? *id : json(nullptr);
    r.method = method->get<std::string>();
    if (params && !params->is_null()) r.params = *params;
    return r;
}

}  // namespace

qm::Result<JsonRpcRequest> parse_request(std::string_view line) {
    auto parsed = qm::json::parse_located(line, kMaxRequestDepth);
    if (!parsed) return std::unexpected(parsed.error());
    const json& v = parsed->value;
    if (v.is_object()) {
        auto field = [&](const char* k) -> const json* {
            auto it = v.find(k);
            return it == v.end() ? nullptr : &*it;
        };
        auto at = [&](const char* k) {
            auto it = parsed->key_offsets.find(k);
            return it == parsed->key_offsets.end() ? line.size() : it->second;
        };
        return from_fields(field("jsonrpc"), field("id"), field("method"), field("params"), at);
    }
    if (v.is_array()) {
        if (v.size() != 4)
            return qm::fail("expected an object or an array of 4 elements, found an array of " +
                            std::to_string(v.size()) + " at byte 0");
        return from_fields(&v[0], &v[1], &v[2], &v[3], [](const char*) { return std::size_t{0}; });
    }
    return qm::fail(std::string("expected an object, found ") + v.type_name() + " at byte 0");
}

JsonRpcResponse error_response(json id, std::int64_t code, std::string message) {
    return JsonRpcResponse{std::move(id), std::nullopt, std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse result_response(json id, json result) {
    return JsonRpcResponse{std::move(id), std::nullopt, std::move(result), std::nullopt};
}

std::string serialize(const JsonRpcResponse& r) {
    auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + (r.id_text && r.id.is_number_float() ? *r.id_text : dump(r.id));
    if (r.error) {
        json e = json::object();
        e["code"] = r.error->code;
        e["message"] = r.error->message;
        out += ",\"error\":" + dump(e);
    } else {
        out += ",\"result\":" + dump(r.result ? *r.result : json(nullptr));
    }
    out += '}';
    return out;
}

}  // namespace mcp
