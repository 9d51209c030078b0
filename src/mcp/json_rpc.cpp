/*
 * Reads one line as a JSON-RPC message and writes responses as single lines. `read_message`
 * estimates the cost of a line, parses it under a depth limit and then checks its fields. It ends
 * with a request, with an error answer, or with neither when the message is itself a response. The
 * text of a floating-point id travels beside its value, so that the answer can repeat it exactly.
 */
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
// The flat 8 MiB lets short messages through whatever their shape: 1 MiB of text may cost 4 + 8 =
// 12 MiB.
constexpr std::size_t kTreeBytesBeyond = 8u << 20;

std::string wrong_type(const char* field, const json& v) {
    return std::string("invalid type for `") + field + "`: expected a string, found " + v.type_name();
}

// The outermost "id" of a text, read in one pass that builds nothing else: for a message too
// costly to build, whose answer still names its request.
class IdReader final : public nlohmann::json_sax<json> {
   public:
    explicit IdReader(int max_depth) : max_depth_(max_depth) {}
    // Empty both when the message has no id and when its id is invalid; `bad_id` tells the two
    // apart.
    std::optional<json> id;              // the id when it is one a request may carry
    std::optional<std::string> id_text;  // as written, for a number a dump would round
    bool bad_id = false;                 // given, but no valid id

    bool null() override { return value(json(nullptr)); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
    // nlohmann also reports integers too large for 64 bits here, with their source text, so such
    // an id is not rounded in the answer.
    bool number_float(number_float_t v, const string_t& text) override { return value(json(v), &text); }
    bool string(string_t& v) override { return value(json(std::move(v))); }
    // JSON text has no binary values; the SAX interface merely requires the method.
    bool binary(binary_t&) override { return value(json()); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // Depth 1 is the outermost object. In {"params":{"id":1}} the inner key is met at depth 2
        // and ignored.
        if (depth_ != 1 || k != "id") return true;
        if (seen_id_) return false;  // a repeated key makes the message unreadable
        // `taking_id_` marks the very next value as the id, while `seen_id_` stays set to catch a
        // second one.
        seen_id_ = taking_id_ = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

   private:
    bool value(json v, const std::string* text = nullptr) {
        // Called for every scalar in the message; all but the id's are dropped at once.
        if (!taking_id_) return true;
        taking_id_ = false;
        if (!valid_id(v)) {
            bad_id = true;
        } else {
            if (text && v.is_number_float()) id_text = *text;
            id = std::move(v);
        }
        return true;
    }
    bool open() {
        // An object or array as id is invalid. Clearing the flag keeps the first scalar inside it
        // from being taken instead.
        if (taking_id_) {
            taking_id_ = false;
            bad_id = true;
        }
        // Returning false stops the parser, so text nested too deeply counts as unreadable.
        return ++depth_ <= max_depth_;
    }
    bool close() {
        --depth_;
        return true;
    }
    int max_depth_;
    int depth_ = 0;
    bool seen_id_ = false;
    bool taking_id_ = false;
};

// The refusal of a message whose tree would cost more than `budget`: an Invalid Request with
// its id when it is readable JSON, else a Parse error.
JsonRpcResponse too_costly(std::string_view line, std::size_t cost, std::size_t budget) {
    // The shifts round down: 12.9 MiB is shown as 12.
    const std::string why = "message too costly to read: about " + std::to_string(cost >> 20) + " MiB for " +
                            std::to_string(line.size() >> 10) + " KiB of text, at most " +
                            std::to_string(budget >> 20) + " MiB";
    // Uses the same depth limit as the full parse in `read_message`.
    IdReader reader(kMaxRequestDepth);
    bool readable = false;
    try {
        readable = json::sax_parse(line.begin(), line.end(), &reader);
    } catch (const json::exception&) {
        readable = false;
    }
    if (!readable) return error_response(nullptr, -32700, std::string(kParseError) + why);
    // An invalid id cannot be repeated, so the answer carries null, as it does when there was no
    // id.
    JsonRpcResponse r = invalid_request(reader.bad_id ? json(nullptr) : reader.id.value_or(json(nullptr)), why);
    if (!reader.bad_id) r.id_text = std::move(reader.id_text);
    return r;
}

}  // namespace

LineMessage read_message(std::string_view line) {
    LineMessage out;
    // Must come before the parse, since building the tree is the very cost being limited.
    const std::size_t cost = qm::json::tree_bytes(line);
    if (const std::size_t budget = kTreeBytesPerTextByte * line.size() + kTreeBytesBeyond; cost > budget) {
        out.answer = too_costly(line, cost, budget);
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
    // Returns a pointer into `v`, or null for a missing field. It is not const, so that `params`
    // can be moved out at the end.
    auto field = [&](const char* k) -> json* {
        auto it = v.find(k);
        return it == v.end() ? nullptr : &*it;
    };
    const json* jsonrpc = field("jsonrpc");
    const json* id = field("id");
    const json* method = field("method");
    json* params = field("params");
    // A result or error without a method is a response, which must not be answered. It is tested
    // before the id so that one with a bad id stays unanswered too.
    if (!method && (field("result") || field("error"))) return out;
    // A null id passes this test and is refused further down, unless another fault is found first.
    if (id && !valid_id(*id)) {
        out.answer = invalid_request(nullptr, "id must be a string, a number or null");
        return out;
    }
    std::optional<std::string> id_text;
    // Dumping the value 1.10 would give 1.1; the saved text keeps the id as the client wrote it.
    if (auto it = parsed->float_texts.find("id"); id && it != parsed->float_texts.end()) id_text = it->second;
    // Copied rather than moved, because the checks below still read `*id`.
    json answer_id = id ? *id : json(nullptr);
    std::optional<std::string> why;
    // The first failed check gives the reason. Each field is tested for presence before its type,
    // so no null pointer is followed.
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
    // An explicit null was refused above, so a null id in a request means a notification.
    r.id = std::move(answer_id);
    r.id_text = std::move(id_text);
    r.method = method->get<std::string>();
    // An explicit null is treated like absent params.
    if (params && !params->is_null()) r.params = std::move(*params);
    out.request = std::move(r);
    return out;
}

JsonRpcResponse error_response(json id, std::int64_t code, std::string message) {
    // `id_text` starts empty; a caller that has the id's source text sets it afterwards.
    return JsonRpcResponse{std::move(id), std::nullopt, std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse result_response(json id, json result) {
    return JsonRpcResponse{std::move(id), std::nullopt, std::move(result), std::nullopt};
}

// Put together by hand because the id's source text must go in unchanged, which a JSON value could
// not hold. The compact dump escapes line breaks inside strings, so the response stays on one
// line.
std::string serialize(const JsonRpcResponse& r) {
    auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    // The saved text is used only while the id is a floating-point number; any other id is dumped
    // from its value.
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + (r.id_text && r.id.is_number_float() ? *r.id_text : dump(r.id));
    if (r.error) {
        json e = json::object();
        e["code"] = r.error->code;
        e["message"] = r.error->message;
        out += ",\"error\":" + dump(e);
    } else {
        // An error takes precedence over a result, and a response with neither is written with a
        // null result.
        out += ",\"result\":" + dump(r.result ? *r.result : json(nullptr));
    }
    out += '}';
    return out;
}

}  // namespace mcp
