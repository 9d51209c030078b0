#pragma once
// What an MCP client's copy of the program tells the running window about the views and the
// navigation its tools changed. The line names what changed; the window reads the documents
// from its own data directory, so that another process can make it show nothing the files do
// not hold.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell::copy_events {

// The line for the running window, for the events it shows ("view-updated", "view-deleted",
// "page-compiled", "nav-updated"); nothing for the others.
std::optional<std::string> line_for(std::string_view event, const nlohmann::json& payload);

struct Event {
    std::string name;
    nlohmann::json payload;
};
// The event to emit in the window for a line of another copy, its documents read from
// `data_dir`; nothing for a line that is not one, or names a view the folder does not hold.
std::optional<Event> from_line(std::string_view line, const std::filesystem::path& data_dir);

}  // namespace shell::copy_events
