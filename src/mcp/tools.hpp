#pragma once
// The tool catalogue that tools/list answers, and the execution of tools/call.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

#include "src/app_handle.hpp"
#include "src/mcp/json_rpc.hpp"

namespace mcp {

// The ten tool descriptors, from `reply` to `compile_page`.
nlohmann::json tool_definitions();

// Runs one tool on the data directory; events go through `app` (may be null).
JsonRpcResponse call_tool(const nlohmann::json& id, const std::optional<nlohmann::json>& params, app::AppHandle* app,
                          const std::filesystem::path& data_dir);

JsonRpcResponse text_result(const nlohmann::json& id, const std::string& text);

}  // namespace mcp
