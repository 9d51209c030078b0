/*
 * Answers the page's commands on views, navigation and filters. Each registered lambda checks its
 * arguments and passes them to a plain function, which for views and navigation calls view_store
 * and turns the outcome into JSON or error text. Changes to views and navigation are announced as
 * events only after the store reports success. The filters and the flag saying that the page holds
 * the navigation live in this process's memory and are shared between threads.
 */
#include "src/views/view_commands.hpp"

#include <atomic>
#include <mutex>

#include "src/config.hpp"
#include "src/views/view_store.hpp"

namespace commands::views {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Atomic because page_keeps_nav and page_reloading touch it without taking a mutex.
std::atomic<bool> g_page_keeps_nav{false};
std::mutex g_filters_mutex;
json g_filters = json::object();

void emit(app::AppHandle* app, std::string_view event, const json& payload) {
    if (app) app->emit(event, payload);
}

// A required argument of any JSON type, null included.
std::expected<json, std::string> value_arg(const json& args, const std::string& key, const std::string& command) {
    auto it = args.is_object() ? args.find(key) : args.end();
    // Arguments that are not an object take this path too, as if the key were missing.
    if (it == args.end())
        return std::unexpected("invalid args `" + key + "` for command `" + command + "`: command " + command +
                               " missing required key " + key);
    return *it;
}

}  // namespace

json list_views(const fs::path& data_dir) {
    json arr = json::array();
    for (const auto& v : view_store::list_views(data_dir))
        arr.push_back({{"id", v.id}, {"is_builtin", v.is_builtin}, {"title", v.title}});
    return arr;
}

json get_view(const fs::path& data_dir, const std::string& id) {
    auto doc = view_store::load_view(data_dir, id);
    // A view that cannot be loaded is answered with JSON null, not with an error.
    return doc ? std::move(*doc) : json(nullptr);
}

CommandResult save_view(const fs::path& data_dir, app::AppHandle* app, const std::string& id, const json& config) {
    auto stored = view_store::save_view(data_dir, id, config);
    // The user's edit would be lost while the page showed it saved.
    if (!stored) return std::unexpected("Failed to persist view: " + stored.error().message);
    auto back = view_store::load_view(data_dir, *stored);
    json payload = json::object();
    payload["view_id"] = *stored;
    payload["original_id"] = id;
    // Saving a built-in such as "sales" may store "sales-copy"; the payload then has view_id
    // "sales-copy", original_id "sales" and copied true.
    payload["copied"] = *stored != id;
    // Read back because the store writes its own id into the document; the caller's config stands
    // in only if that read fails.
    payload["config"] = back ? std::move(*back) : config;
    emit(app, "view-updated", payload);
    return json(*stored);
}

bool reset_view(const fs::path& data_dir, app::AppHandle* app, const std::string& id) {
    bool ok = view_store::reset_view(data_dir, id);
    if (ok) {
        // Success implies a built-in id, so this load yields the built-in document that the page
        // should now show. The event goes out even when there was no file to remove.
        if (auto doc = view_store::load_view(data_dir, id))
            emit(app, "view-updated", {{"config", *doc}, {"view_id", id}});
    }
    return ok;
}

bool delete_view(const fs::path& data_dir, app::AppHandle* app, const std::string& id) {
    bool ok = view_store::delete_view(data_dir, id);
    if (ok) emit(app, "view-deleted", {{"view_id", id}});
    return ok;
}

json get_nav(const fs::path& data_dir) {
    auto held = view_store::lock_nav(data_dir);
    auto nav = held ? view_store::load_nav(data_dir, *held) : view_store::peek_nav(data_dir);
    // `held` lives until the function returns, so the flag is set before the lock is released. In
    // a narrower scope, another holder could read the old answer after this page had read the
    // navigation.
    g_page_keeps_nav = true;
    return nav ? std::move(*nav) : json(nullptr);
}

bool page_keeps_nav() {
    return g_page_keeps_nav;
}

void page_reloading() {
    g_page_keeps_nav = false;
}

CommandResult save_nav(const fs::path& data_dir, app::AppHandle* app, const json& config) {
    if (auto w = view_store::save_nav(data_dir, config); !w)
        return std::unexpected("Failed to persist nav config: " + w.error().message);
    emit(app, "nav-updated", {{"config", config}});
    return json(nullptr);
}

void set_filters(json filters) {
    std::lock_guard lock(g_filters_mutex);
    g_filters = std::move(filters);
}

json current_filters() {
    std::lock_guard lock(g_filters_mutex);
    // The copy is made before the guard is destroyed, so callers never share the object that
    // set_filters replaces.
    return g_filters;
}

void register_views_commands() {
    // Asks for the folder at each command, not at registration, which the registrar runs during
    // static initialisation. The lambdas capture `dir` by value because they outlive this
    // function.
    auto dir = [] { return fs::path(config::data_dir()); };
    register_command("list_views", [dir](const json&, Context&) -> CommandResult { return list_views(dir()); });
    register_command("get_view", [dir](const json& args, Context&) -> CommandResult {
        auto id = string_arg(args, "id", "get_view");
        if (!id) return std::unexpected(id.error());
        return get_view(dir(), *id);
    });
    register_command("save_view", [dir](const json& args, Context& ctx) -> CommandResult {
        auto id = string_arg(args, "id", "save_view");
        if (!id) return std::unexpected(id.error());
        auto config = value_arg(args, "config", "save_view");
        if (!config) return std::unexpected(config.error());
        return save_view(dir(), ctx.app, *id, *config);
    });
    register_command("reset_view", [dir](const json& args, Context& ctx) -> CommandResult {
        auto id = string_arg(args, "id", "reset_view");
        if (!id) return std::unexpected(id.error());
        // A refused reset is a successful command whose result is false; only bad arguments give
        // an error.
        return json(reset_view(dir(), ctx.app, *id));
    });
    register_command("delete_view", [dir](const json& args, Context& ctx) -> CommandResult {
        auto id = string_arg(args, "id", "delete_view");
        if (!id) return std::unexpected(id.error());
        return json(delete_view(dir(), ctx.app, *id));
    });
    register_command("get_nav", [dir](const json&, Context&) -> CommandResult { return get_nav(dir()); });
    register_command("save_nav", [dir](const json& args, Context& ctx) -> CommandResult {
        auto config = value_arg(args, "config", "save_nav");
        if (!config) return std::unexpected(config.error());
        return save_nav(dir(), ctx.app, *config);
    });
    register_command("set_filters", [](const json& args, Context&) -> CommandResult {
        auto filters = value_arg(args, "filters", "set_filters");
        if (!filters) return std::unexpected(filters.error());
        set_filters(std::move(*filters));
        return json(nullptr);
    });
}

}  // namespace commands::views
