#pragma once
// What an MCP client's copy of the program tells the running window about the views and the
// navigation its tools changed. The line names what changed; the window reads the documents
// from its own data directory, so that another process can make it show nothing the files do
// not hold.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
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

// A copy's side: tells the window what its tools changed; while no window takes it, changes the
// navigation as the window's page would have, so that its next start shows the view: one this
// copy had not seen is pinned, a deleted one leaves the navigation. The navigation stays locked
// from the question to the write, so a window that starts meanwhile reads it after the change.
class Forwarder {
   public:
    // Hands the window one line; true when its page took it and keeps the navigation itself.
    using Tell = std::function<bool(std::string_view line)>;
    Forwarder(std::filesystem::path data_dir, Tell tell);

    void forward(std::string_view event, const nlohmann::json& payload);

   private:
    std::filesystem::path data_dir_;
    Tell tell_;
    std::mutex mu_;
    std::set<std::string> known_;  // the views there at the start and those shown since
};

}  // namespace shell::copy_events
