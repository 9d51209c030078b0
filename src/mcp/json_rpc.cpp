#include "src/mcp/json_rpc.hpp"

#include "common/json_located.hpp"

namespace mcp {

using nlohmann::json;

namespace {

// JSON-RPC 2.0 ids: a string, a number or null.
bool valid_id(const json& id) {
    return id.is_string() || id.is_number() || id.is_null();
}

JsonRpcResponse invalid_request(json id, const std::string& why) {
    return error_response(std::move(id), -32600, "Invalid Request: " + why);
}

// A message may take a few times its text to read, and a little more; a costlier one is refused
// before its tree is built.
constexpr std::size_t kTreeBytesPerTextByte = 4;
constexpr std::size_t kTreeBytesBeyond = 8u << 20;

std::string wrong_type(const char* field, const json& v) {
    return std::string("invalid type for `") + field + "`: expected a string, found " + v.type_name();
}

}  // namespace

LineMessage read_message(std::string_view line) {
    LineMessage out;
    const std::size_t cost = qm::json::tree_bytes(line);
    if (const std::size_t budget = kTreeBytesPerTextByte * line.size() + kTreeBytesBeyond; cost > budget) {
        out.answer = error_response(nullptr, -32700,
                                    std::string(kParseError) + "message too costly to read: about " +
                                        std::to_string(cost >> 20) + " MiB for " + std::to_string(line.size() >> 10) +
                                        " KiB of text, at most " + std::to_string(budget >> 20) + " MiB");
        return out;
    }
    auto parsed = qm::json::parse_located(line, kMaxRequestDepth);
    if (!parsed) {
        out.answer = error_response(nullptr, -32700, std::string(kParseError) + parsed.error().message);
        return out;
    }
    json& v = parsed->value;
    // The protocol this server speaks (MCP 2024-11-05) has no batches.
    if (v.is_array()) {
        out.answer = invalid_request(nullptr, "batches are not supported");
        return out;
    }
    if (!v.is_object()) {
        out.answer = invalid_request(nullptr, std::string("expected an object, found ") + v.type_name());
        return out;
    }
    auto field = [&](const char* k) -> json* {
        auto it = v.find(k);
        return it == v.end() ? nullptr : &*it;
    };
    const json* jsonrpc = field("jsonrpc");
    const json* id = field("id");
    const json* method = field("method");
    json* params = field("params");
    if (!method && (field("result") || field("error"))) return out;
    if (id && !valid_id(*id)) {
        out.answer = invalid_request(nullptr, "id must be a string, a number or null");
        return out;
    }
    std::optional<std::string> id_text;
    if (auto it = parsed->float_texts.find("id"); id && it != parsed->float_texts.end()) id_text = it->second;
    json answer_id = id ? *id : json(nullptr);
    std::optional<std::string> why;
    if (!jsonrpc)
        why = "missing field `jsonrpc`";
    else if (!jsonrpc->is_string())
        why = wrong_type("jsonrpc", *jsonrpc);
    else if (*jsonrpc != "2.0")
        why = "jsonrpc must be \"2.0\"";
    else if (!method)
        why = "missing field `method`";
    else if (!method->is_string())
        why = wrong_type("method", *method);
    else if (id && id->is_null())
        why = "id must not be null: a notification has none";
    if (why) {
        out.answer = invalid_request(std::move(answer_id), *why);
        out.answer->id_text = std::move(id_text);
        return out;
    }
    JsonRpcRequest r;
    r.id = std::move(answer_id);
    r.id_text = std::move(id_text);
    r.method = method->get<std::string>();
    if (params && !params->is_null()) r.params = std::move(*params);
    out.request = std::move(r);
    return out;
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
