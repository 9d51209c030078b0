#pragma once
// One MCP message per line: the request as read, the answer as written.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mcp {

struct JsonRpcRequest {
    nlohmann::json id;  // null when absent: a notification
    // The id as written when it is a number that `id` would print otherwise (see the response).
    std::optional<std::string> id_text;
    std::string method;
    std::optional<nlohmann::json> params;  // absent or null
};

struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
};

struct JsonRpcResponse {
    nlohmann::json id;
    // The request's id as it was written, when it is a number that `id` would print
    // otherwise (an integer beyond 64 bits, a fraction): an answer repeats the id exactly.
    std::optional<std::string> id_text;
    std::optional<nlohmann::json> result;
    std::optional<JsonRpcError> error;
};

// Containers nested deeper than this make a line unreadable.
constexpr int kMaxRequestDepth = 128;

// How the answer to an unreadable line begins; the reader's description of the fault follows.
constexpr std::string_view kParseError = "Parse error: ";

// One line read as a JSON-RPC 2.0 message: a request (or notification) to handle, or the error
// answer of a line that is none (-32700 when it is not one JSON value, -32600 when it is no
// request object, with the id when one could be read), or neither: a response the client sent.
struct LineMessage {
    std::optional<JsonRpcRequest> request;
    std::optional<JsonRpcResponse> answer;
};
LineMessage read_message(std::string_view line);

JsonRpcResponse error_response(nlohmann::json id, std::int64_t code, std::string message);
JsonRpcResponse result_response(nlohmann::json id, nlohmann::json result);

// Compact, keys jsonrpc, id, then result or error; no line feed.
std::string serialize(const JsonRpcResponse& response);

}  // namespace mcp
