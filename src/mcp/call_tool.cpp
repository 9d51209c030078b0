/*
 * Answers one `tools/call` request. `call_tool` checks the parameters and the tool name,
 * `run_tool` does the work on the view files in the data directory, and the resulting text is
 * wrapped as MCP content. Changes are also announced as events when there is an app handle. A tool
 * reports failure only through its wording, which `tool_failed` recognises, so a changed message
 * must be matched there.
 */
#include <sys/stat.h>

#include "src/mcp/tools.hpp"
#include "src/query_check/query_check.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/nav_pins.hpp"
#include "src/views/view_store.hpp"

namespace mcp {

namespace fs = std::filesystem;
using nlohmann::json;

// The notebook's reply tool lives with the session store.
std::string reply_tool(const json& args, app::AppHandle* app, const fs::path& data_dir);

namespace {

// Holds a reference, so the JSON must outlive it; in `call_tool` the arguments are a local that
// lasts until the tool returns.
struct Args {
    const json& obj;
    // A value of the wrong type reads as missing.
    std::string text(const char* key, const char* fallback = "") const {
        const json* v = find(key);
        return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
    }
    // Returns a copy, which callers may extend without touching the request.
    json object(const char* key) const {
        const json* v = find(key);
        return v && v->is_object() ? *v : json::object();
    }
    const json* find(const char* key) const {
        // The arguments may be of any JSON type, since `call_tool` passes them on unchecked;
        // anything but an object has no fields.
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
};

void emit(app::AppHandle* app, std::string_view event, const json& payload) {
    // Without a handle nobody is told, but the change on disk stands.
    if (app) app->emit(event, payload);
}

std::string pretty(const json& j) {
    // By default `dump` throws on invalid UTF-8; with `replace` the bad bytes become replacement
    // characters.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string in_quotes(const std::string& id) {
    return "\"" + id + "\"";
}

// Saves, reads back, announces, then words the answer. `verb` is more than wording: only "updated"
// looks for an earlier copy to overwrite.
std::string save_view_tool(const Args& a, app::AppHandle* app, const fs::path& data_dir, const char* verb) {
    std::string view_id = a.text("view_id");
    json config = a.object("config");
    // An id already in the config is left as it is, even when it differs from `view_id`.
    if (!config.contains("id")) config["id"] = view_id;
    const json* layout = Args{config}.find("layout");
    const json* components = Args{config}.find("components");
    // Refused before anything is stored, so an incomplete config cannot replace a saved view.
    if (!layout || !layout->is_object() || !components || !components->is_object())
        return "View save rejected: config must include object layout and components.";
    // An update of a built-in view changes the copy an earlier save of it made, rather than
    // adding one more copy of the same title each time; a create always makes a new one.
    std::optional<std::string> copy;
    if (std::string_view(verb) == "updated") copy = view_store::latest_copy(data_dir, view_id);
    // The id actually used may differ from the one asked for, so everything after this relies on
    // `*stored`.
    auto stored = view_store::save_view(data_dir, copy ? *copy : view_id, config);
    if (!stored) return "View save failed: " + stored.error().message;
    // The event carries the document as stored; the config sent in is used only when reading it
    // back fails.
    auto back = view_store::load_view(data_dir, *stored);
    emit(app, "view-updated",
         {{"config", back ? *back : config},
          {"copied", *stored != view_id},
          {"original_id", view_id},
          {"view_id", *stored}});
    if (*stored == view_id) return "View " + in_quotes(view_id) + " " + verb + ". SPA will hot-reload.";
    return "View " + in_quotes(view_id) + " was a built-in; saved as " + in_quotes(*stored) + ". SPA will hot-reload.";
}

// No widget query comes near this; a larger text would only cost memory to parse.
constexpr std::size_t kMaxQueryBytes = 1u << 20;

// The last branch has no name test: whatever is not matched above runs as `compile_page`. The
// caller must therefore refuse unknown names, and a new tool needs its branch here as well as its
// entry in `kToolNames`.
std::string run_tool(const std::string& name, const Args& a, app::AppHandle* app, const fs::path& data_dir) {
    if (name == "reply") return reply_tool(a.obj, app, data_dir);
    if (name == "validate_query") {
        std::string query = a.text("query");
        // A query that is absent or not a string also ends here, because `text` gives "" for it.
        if (query.empty()) return "Query validation failed: empty query";
        // A query of exactly 1048576 bytes still passes; the message shows the limit as 1024 KiB.
        if (query.size() > kMaxQueryBytes)
            return "Query validation failed: query longer than " + std::to_string(kMaxQueryBytes >> 10) + " KiB";
        return query_check::validate_widget_query(query);
    }
    if (name == "list_views") return view_store::view_list_json(view_store::list_views(data_dir));
    if (name == "get_view") {
        std::string view_id = a.text("view_id");
        auto doc = view_store::load_view(data_dir, view_id);
        return doc ? pretty(*doc) : "View " + in_quotes(view_id) + " not found";
    }
    if (name == "update_view") return save_view_tool(a, app, data_dir, "updated");
    if (name == "create_view") return save_view_tool(a, app, data_dir, "created");
    if (name == "delete_view") {
        std::string view_id = a.text("view_id");
        struct stat st {};
        // The id is checked before it becomes part of a path; the order of the two conditions
        // matters.
        bool has_file =
            view_store::names_a_file(view_id) && ::stat((data_dir / "views" / (view_id + ".json")).c_str(), &st) == 0;
        // A built-in view with a file of its own in the data directory may be deleted; without one
        // there is nothing to remove.
        if (builtin_views::is_builtin_view(view_id) && !has_file)
            return "Cannot delete " + in_quotes(view_id) + " because it is a built-in view.";
        if (!view_store::delete_view(data_dir, view_id)) return "View " + in_quotes(view_id) + " not found.";
        emit(app, "view-deleted", {{"view_id", view_id}});
        return "View " + in_quotes(view_id) + " deleted.";
    }
    if (name == "reset_view") {
        std::string view_id = a.text("view_id");
        if (!builtin_views::is_builtin_view(view_id))
            return "Cannot reset " + in_quotes(view_id) + " because it is not a built-in view.";
        if (!view_store::reset_view(data_dir, view_id)) return "View " + in_quotes(view_id) + " reset failed.";
        // When the view cannot be read back, no event is sent, yet the answer still reports the
        // reset.
        if (auto doc = view_store::load_view(data_dir, view_id))
            emit(app, "view-updated", {{"config", *doc}, {"view_id", view_id}});
        return "View " + in_quotes(view_id) + " reset to default.";
    }
    if (name == "update_nav") {
        // A config of the wrong type would replace the navigation with nothing.
        if (const json* given = a.find("config"); !given || !given->is_object())
            return "Navigation save failed: config must be an object";
        // Stored and shown as every reader will see it: built-in tabs left out come back.
        const json config = a.object("config");
        const auto kept = view_store::builtin_tabs_left_out(config);
        // When no built-in tab is missing, the config is stored just as it was given.
        const json nav = kept.empty() ? config : view_store::reconciled_nav(config);
        if (auto w = view_store::save_nav(data_dir, nav); !w) return "Navigation save failed: " + w.error().message;
        emit(app, "nav-updated", {{"config", nav}});
        std::string text = "Navigation config updated. SPA will hot-reload.";
        if (!kept.empty()) {
            text += " Built-in tabs cannot be removed; kept:";
            // Two kept tabs a and b add ` "a", "b"`: a space after the colon, then commas between
            // names.
            for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? ", " : " ") + in_quotes(kept[i]);
            text += " (a tab with \"visible\": false is hidden).";
        }
        return text;
    }
    // compile_page
    std::string view_id = a.text("view_id");
    // The default replaces a missing or non-text title; an empty string stays empty.
    std::string title = a.text("title", "Untitled");
    json components = a.object("components");
    // Unlike `save_view_tool`, this accepts missing or mistyped components and layout, as empty
    // objects.
    json page = {{"components", components}, {"id", view_id}, {"layout", a.object("layout")}, {"title", title}};
    auto stored = view_store::save_view(data_dir, view_id, page);
    if (!stored) return "View save failed: " + stored.error().message;
    auto back = view_store::load_view(data_dir, *stored);
    emit(app, "page-compiled", {{"config", back ? *back : page}, {"view_id", *stored}});
    // Counts the entries of the `components` object that was sent, so a missing one gives 0.
    return "Page \"" + title + "\" compiled with " + std::to_string(components.size()) + " widgets";
}

// The tools answer in words; these openings and endings are how each of them says it failed.
bool tool_failed(std::string_view text) {
    static constexpr std::string_view kStarts[] = {
        "Query validation failed", "View save rejected",  "View save failed", "Cannot delete", "Cannot reset",
        "Navigation save failed",  "Invalid reply blocks"};
    for (auto start : kStarts)
        if (text.starts_with(start)) return true;
    static constexpr std::string_view kEnds[] = {" not found", " not found.", " reset failed.",
                                                 " was not found for persistence."};
    // A view printed as a JSON object ends in a brace, so words inside it cannot match an ending.
    for (auto end : kEnds)
        if (text.ends_with(end)) return true;
    // Both parts are needed: a text that opens with "Sent " but has no " failed: " counts as
    // success.
    return text.starts_with("Sent ") && text.find(" failed: ") != std::string_view::npos;
}

// The names `call_tool` lets through to `run_tool`.
const char* const kToolNames[] = {"reply",       "validate_query", "list_views", "get_view",   "update_view",
                                  "create_view", "delete_view",    "reset_view", "update_nav", "compile_page"};

}  // namespace

JsonRpcResponse text_result(const json& id, const std::string& text) {
    // `json::array` is spelled out because nlohmann would otherwise guess from the nested braces
    // whether a list or an object is meant.
    return result_response(id, {{"content", json::array({{{"text", text}, {"type", "text"}}})}});
}

JsonRpcResponse call_tool(const json& id, const std::optional<json>& params, app::AppHandle* app,
                          const fs::path& data_dir) {
    std::string name;
    json arguments = json::object();
    // Absent params are let through here and end as an unknown tool with an empty name, as does a
    // name that is not a string.
    if (params && !params->is_object())
        return error_response(id, -32602,
                              std::string("Invalid params: tools/call takes an object, found ") + params->type_name());
    if (params) {
        if (auto it = params->find("name"); it != params->end() && it->is_string()) name = it->get<std::string>();
        if (auto it = params->find("arguments"); it != params->end()) arguments = *it;
    }
    bool known = false;
    for (const char* t : kToolNames) known = known || name == t;
    // A wrong name is a JSON-RPC error, whereas a failure inside a tool is a normal result marked
    // `isError`.
    if (!known) return error_response(id, -32602, "Unknown tool: " + name);
    std::string text = run_tool(name, Args{arguments}, app, data_dir);
    JsonRpcResponse r = text_result(id, text);
    // `text_result` always fills `result`, so it can be dereferenced here.
    if (tool_failed(text)) (*r.result)["isError"] = true;
    return r;
}

}  // namespace mcp
