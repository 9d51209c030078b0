#pragma once
// What the notebook agent uses of the dashboard views: the view store, the built-in ids,
// the dashboard filters, the placeholder filling of widget queries and the two reference
// documents of the prompt. Bound once at start-up by the views module.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace agent_runner {

struct ViewAccess {
    using Json = nlohmann::json;
    using Path = std::filesystem::path;
    std::function<std::optional<Json>(const Path&, std::string_view id)> load_view;
    // Answers the id used: a built-in id is stored as its copy.
    std::function<qm::Result<std::string>(const Path&, std::string_view id, Json doc)> save_view;
    std::function<bool(const Path&, std::string_view id)> delete_view;
    std::function<qm::Result<void>(const Path&, const Json& nav)> save_nav;
    std::function<bool(std::string_view id)> is_builtin_view;
    // A widget query with its placeholders filled as the web view would.
    std::function<std::string(std::string_view sql)> fill_placeholders;
    std::function<Json()> current_filters;
    std::function<std::string()> schema_document;
    std::function<std::string()> component_document;
};

// Until something binds them, views are missing, writes fail and the texts are empty.
ViewAccess& view_access();
// Binds view_access to the view store, the filters, the placeholders and the MCP documents.
void bind_view_access();

}  // namespace agent_runner
