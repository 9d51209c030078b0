#pragma once
// The web view's view, navigation and filter commands, and the process-wide dashboard
// filters that the MCP server and the notebook read.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "src/app_handle.hpp"
#include "src/commands/registry.hpp"

namespace commands::views {

// Registers list_views, get_view, save_view, reset_view, delete_view, get_nav, save_nav and
// set_filters.
void register_views_commands();

// The command bodies over one data directory; `app` may be null (no events).
nlohmann::json list_views(const std::filesystem::path& data_dir);
nlohmann::json get_view(const std::filesystem::path& data_dir, const std::string& id);
CommandResult save_view(const std::filesystem::path& data_dir, app::AppHandle* app, const std::string& id,
                        const nlohmann::json& config);
bool reset_view(const std::filesystem::path& data_dir, app::AppHandle* app, const std::string& id);
bool delete_view(const std::filesystem::path& data_dir, app::AppHandle* app, const std::string& id);
nlohmann::json get_nav(const std::filesystem::path& data_dir);
CommandResult save_nav(const std::filesystem::path& data_dir, app::AppHandle* app, const nlohmann::json& config);

// Whether this process's page has read the navigation since it last loaded, and so keeps it and
// saves its own changes: a copy's news then reaches the navigation through the page. Set under
// the navigation's lock, so that a copy holding it sees a settled answer.
bool page_keeps_nav();
void page_reloading();

// The current dashboard filters: replaced whole, never stored on disk; {} until first set.
void set_filters(nlohmann::json filters);
nlohmann::json current_filters();

}  // namespace commands::views
