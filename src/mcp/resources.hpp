#pragma once
// The four read-only resources: the schema and component documents, the current filters
// and the view list.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "src/mcp/json_rpc.hpp"

namespace mcp {

namespace docs {
extern const std::string_view kSchemas;
extern const std::string_view kComponents;
}  // namespace docs

nlohmann::json resources_list();

// The content of one resource, or the -32602 error for a URI that is not served.
JsonRpcResponse resources_read(const nlohmann::json& id, const std::optional<nlohmann::json>& params,
                               const std::filesystem::path& data_dir);

// The current filters over their nine defaults, indented.
std::string filters_text();

// Where the current filters come from: this process's own, unless a copy without a window
// reads those of the window beside it.
void set_filters_source(std::function<nlohmann::json()> source);

}  // namespace mcp
