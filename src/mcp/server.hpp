#pragma once
// The MCP server over standard input and output: one JSON-RPC message per line, answered in
// order on the calling thread.
#include <filesystem>
#include <optional>
#include <string_view>

#include "src/app_handle.hpp"
#include "src/mcp/json_rpc.hpp"

namespace mcp {

// Answers one request that carries an id.
JsonRpcResponse handle_request(const JsonRpcRequest& request, app::AppHandle* app,
                               const std::filesystem::path& data_dir);

// The answer to one input line (without its line feed), or none for a blank line or a
// notification.
std::optional<JsonRpcResponse> answer_line(std::string_view line, app::AppHandle* app,
                                           const std::filesystem::path& data_dir);

// Moves the process's standard output to a private descriptor that only answers use, and
// points descriptor 1 at standard error, so that a stray write cannot break the stream.
// Returns the private descriptor; call it once, before other threads start.
int take_stdout_for_answers();

// One line and a line feed on `out_fd`, under the output lock.
qm::Result<void> write_response(int out_fd, const JsonRpcResponse& response);

// Reads lines from `in_fd` until end of input, a failed read or write, or `stop_fd` (when
// given) turns readable.
void run_stdio_server(app::AppHandle* app, int in_fd, int out_fd, const std::filesystem::path& data_dir,
                      int stop_fd = -1);

}  // namespace mcp
