#include "sessionferry/src/hooks/installer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/json_strict.hpp"
#include "common/local_user.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/fs_util.hpp"
#include "sessionferry/src/hooks/routes.hpp"
#include "sessionferry/src/json_out.hpp"

namespace sessionferry::hooks {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The collector's own entries for one event: the address it writes, and the "localhost" form
// that earlier installs wrote and users copy by hand.
std::vector<std::string> own_urls(std::uint16_t port, std::string_view route_path) {
    return {hook_url(port, route_path), "http://localhost:" + std::to_string(port) + std::string(route_path)};
}

bool group_has_url(const json& group, const std::vector<std::string>& urls) {
    if (!group.is_object()) return false;
    auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) return false;
    for (const auto& entry : *hooks) {
        if (!entry.is_object()) continue;
        auto u = entry.find("url");
        if (u != entry.end() && u->is_string() && std::ranges::find(urls, u->get<std::string>()) != urls.end())
            return true;
    }
    return false;
}

qm::Result<json> read_settings(const fs::path& path) {
    auto text = fs_util::read_bytes(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = qm::json::parse_reporting(*text, {qm::json::Repeats::Scope::none, {}});
    if (!parsed) return qm::fail(parsed.error().message);
    return std::move(parsed->value);
}

qm::Result<void> write_settings(const fs::path& path, const json& doc) {
    // settings.json is often a link into a dotfiles repository and may be private: the file
    // behind the link is replaced, with its mode and owner.
    return qm::write_file_atomic(path, json_out::pretty(doc));
}

}  // namespace

std::string hook_url(std::uint16_t port, std::string_view route_path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(route_path);
}

qm::Result<fs::path> settings_path() {
    auto home = qm::local_user::home_dir();
    if (!home) return qm::fail("Could not determine home directory");
    return *home / ".claude" / "settings.json";
}

qm::Result<void> install_hooks(std::uint16_t port) {
    auto p = settings_path();
    if (!p) return std::unexpected(p.error());
    return install_hooks_to_path(port, *p);
}

qm::Result<void> uninstall_hooks(std::uint16_t port) {
    auto p = settings_path();
    if (!p) return std::unexpected(p.error());
    return uninstall_hooks_from_path(port, *p);
}

qm::Result<void> install_hooks_to_path(std::uint16_t port, const fs::path& path) {
    json doc = json::object();
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec) {
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path(), ec);
            if (ec) return qm::fail(ec.message());
        }
    } else {
        auto parsed = read_settings(path);
        if (!parsed) return std::unexpected(parsed.error());
        doc = std::move(*parsed);
        if (!doc.is_object()) return qm::fail("settings.json root is not a JSON object");
    }
    if (!doc.contains("hooks")) doc["hooks"] = json::object();
    json& hooks = doc["hooks"];
    if (!hooks.is_object()) return qm::fail("settings.json 'hooks' is not a JSON object");
    for (const auto& route : kHookRoutes) {
        std::string key(route.event);
        auto urls = own_urls(port, route.path);
        if (!hooks.contains(key)) hooks[key] = json::array();
        json& groups = hooks[key];
        if (!groups.is_array()) return qm::fail("hooks." + key + " is not an array");
        bool installed = false;
        for (const auto& g : groups) installed = installed || group_has_url(g, urls);
        if (!installed)
            groups.push_back(
                json{{"matcher", ""},
                     {"hooks", json::array({json{{"type", "http"}, {"url", urls.front()}, {"timeout", 1000}}})}});
    }
    return write_settings(path, doc);
}

qm::Result<void> uninstall_hooks_from_path(std::uint16_t port, const fs::path& path) {
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec) return {};
    auto parsed = read_settings(path);
    if (!parsed) return std::unexpected(parsed.error());
    json doc = std::move(*parsed);
    if (!doc.is_object() || !doc.contains("hooks") || !doc["hooks"].is_object()) return {};
    json& hooks = doc["hooks"];
    for (const auto& route : kHookRoutes) {
        auto it = hooks.find(route.event);
        if (it == hooks.end() || !it->is_array()) continue;
        auto urls = own_urls(port, route.path);
        json kept = json::array();
        for (auto& g : *it)
            if (!group_has_url(g, urls)) kept.push_back(std::move(g));
        *it = std::move(kept);
    }
    return write_settings(path, doc);
}

}  // namespace sessionferry::hooks
