/*
 * Carries out the tool calls found in a model's reply and writes the outcome, a sentence or a
 * query result, back into each action block. Control goes from the public loop through a dispatch
 * on the tool name to one function per tool, with a shared context for the data directory, events,
 * database and views. Expected failures come back as text, so the next block still runs. Changes
 * to views and navigation are made first and announced to the application afterwards.
 */
#include "src/notebook/agent_actions.hpp"

#include <sys/stat.h>

#include "common/json_strict.hpp"
#include "src/config.hpp"
#include "src/notebook/view_access.hpp"
#include "src/sql_policy.hpp"

namespace agent_runner {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Borrows the application, database and views, so it must not outlive the apply_action call that
// builds it.
struct Ctx {
    fs::path data_dir;
    app::AppHandle* app;
    const db::DbSender& db;
    ViewAccess& views;

    void emit(std::string_view event, const Json& payload) const {
        if (app) app->emit(event, payload);
    }
};

// A key of an object argument when it has the wanted type.
std::optional<std::string> text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    return qm::json::get_string(args, key);
}
std::optional<Json> any_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return *it;
}

std::string run_query(const Ctx& c, const Json& args, bool validate_only) {
    auto query = text_arg(args, "query");
    if (!query || query->empty()) return "Empty query.";
    // The prompt teaches the dashboard's widget queries, placeholders and all.
    std::string sql = c.views.fill_placeholders(*query);
    // Checked after the placeholders are filled, so that the policy sees the text that will run,
    // and before EXPLAIN is put in front, so that it judges the query itself.
    if (auto ok = sql_policy::validate_read_only_sql(sql); !ok) return "Query rejected: " + ok.error().message;
    if (validate_only) sql = "EXPLAIN " + sql;
    auto r = db::query_with_limit(c.db, std::move(sql), kAgentQueryLimit);
    if (!r) {
        switch (r.error().code) {
            case db::kNotSent:
                return "DB send error: " + r.error().message;
            case db::kNoReply:
                return "DB channel error: " + r.error().message;
            default:
                return "Query error: " + r.error().message;
        }
    }
    if (validate_only) return "Query is valid.";
    // An exception here would leave apply_action and skip the remaining blocks, so it becomes a
    // result text.
    try {
        return std::move(*r).serialize();
    } catch (const std::exception&) {
        return "Serialization error";
    }
}

// Stores a view document and tells the web view; the id used, or the write's failure text.
std::expected<std::string, std::string> store_view(const Ctx& c, const std::string& requested, Json doc) {
    // The id that comes back may differ from the one requested; callers report that as a copy, and
    // the event carries both ids.
    auto used = c.views.save_view(c.data_dir, requested, doc);
    if (!used) return std::unexpected("Failed to persist view: " + used.error().message);
    // Read back so that listeners get the view as stored; `doc` stands in when the read gives
    // nothing.
    Json stored = c.views.load_view(c.data_dir, *used).value_or(doc);
    c.emit("view-updated",
           {{"view_id", *used}, {"original_id", requested}, {"copied", *used != requested}, {"config", stored}});
    return *used;
}

std::string create_view(const Ctx& c, const Json& args) {
    std::string id = text_arg(args, "view_id").value_or("untitled");
    Json doc = Json::object();
    doc["id"] = id;
    doc["title"] = text_arg(args, "title").value_or("Untitled");
    doc["layout"] = any_arg(args, "layout").value_or(Json::object());
    doc["components"] = any_arg(args, "components").value_or(Json::object());
    // Both references point into `doc`, so they must not be used once it is moved into store_view.
    const Json& layout = doc["layout"];
    const Json& components = doc["components"];
    // contains() comes first because operator[] on a const object needs the key to exist. A layout
    // of {"rows": []} with one component is rejected as rows=false, components=true, before
    // anything is stored.
    bool rows = layout.is_object() && layout.contains("rows") && layout["rows"].is_array() && !layout["rows"].empty();
    bool comps = components.is_object() && !components.empty();
    if (!rows || !comps)
        return std::string("Rejected: layout must have rows[] with cells[] and components. Got rows=") +
               (rows ? "true" : "false") + ", components=" + (comps ? "true" : "false");
    auto used = store_view(c, id, std::move(doc));
    if (!used) return used.error();
    if (*used != id) return "View '" + id + "' was a built-in; saved as copy '" + *used + "'.";
    return "View '" + id + "' created.";
}

// Components are replaced or added by key, rows are appended and the title is overwritten; other
// keys of the patch are ignored. A view with rows [A] and components x and y, patched with rows
// [B] and components y and z, ends with rows [A, B], the old x, the new y and z.
Json merged_view(Json current, const Json& patch) {
    if (!patch.is_object()) return current;
    auto pc = patch.find("components");
    if (current.is_object() && current.contains("components") && current["components"].is_object() &&
        pc != patch.end() && pc->is_object() && !pc->empty())
        for (auto it = pc->begin(); it != pc->end(); ++it) current["components"][it.key()] = it.value();
    const Json* prows = nullptr;
    if (auto pl = patch.find("layout"); pl != patch.end() && pl->is_object())
        if (auto r = pl->find("rows"); r != pl->end() && r->is_array()) prows = &*r;
    // Rows are added only where the current view already has a layout with a rows array; the patch
    // does not create one.
    if (prows && current.is_object() && current.contains("layout") && current["layout"].is_object()) {
        Json& layout = current["layout"];
        if (layout.contains("rows") && layout["rows"].is_array())
            for (const auto& row : *prows) layout["rows"].push_back(row);
    }
    if (auto t = patch.find("title"); t != patch.end() && current.is_object()) current["title"] = *t;
    return current;
}

std::string update_view(const Ctx& c, const Json& args) {
    std::string id = text_arg(args, "view_id").value_or("untitled");
    Json patch = any_arg(args, "config").value_or(Json::object());
    auto current = c.views.load_view(c.data_dir, id);
    // With no view to merge into, the patch itself is stored as the whole document.
    Json doc = current ? merged_view(std::move(*current), patch) : patch;
    auto used = store_view(c, id, std::move(doc));
    if (!used) return used.error();
    if (*used != id) return "Built-in view '" + id + "' forked to '" + *used + "'.";
    return "View '" + id + "' updated (merged with existing).";
}

std::string delete_view(const Ctx& c, const Json& args) {
    std::string id = text_arg(args, "view_id").value_or("");
    struct stat st {};
    // The id is validated before it becomes part of a path, so one that fails the check does not
    // reach stat().
    bool has_file = session_store::is_valid_id(id) && ::stat((c.data_dir / "views" / (id + ".json")).c_str(), &st) == 0;
    // A built-in view is refused only while it has no file of its own under views/; with one, the
    // deletion goes ahead.
    if (c.views.is_builtin_view(id) && !has_file) return "Cannot delete '" + id + "' (built-in view).";
    if (!c.views.delete_view(c.data_dir, id)) return "Cannot delete '" + id + "' (not found).";
    c.emit("view-deleted", {{"view_id", id}});
    return "View '" + id + "' deleted.";
}

std::string update_nav(const Ctx& c, const Json& args) {
    auto nav = any_arg(args, "config");
    if (!nav) return "Missing nav config.";
    if (auto ok = c.views.save_nav(c.data_dir, *nav); !ok) return "Failed to persist navigation: " + ok.error().message;
    // Sent only after the save succeeded, so listeners are not told of a navigation that was not
    // kept.
    c.emit("nav-updated", {{"config", *nav}});
    return "Navigation updated.";
}

std::string set_filters(const Ctx& c, const Json& args) {
    // Nothing is stored here: the arguments go out unchanged as the event's payload.
    c.emit("filters-changed", args);
    return "Filters updated: " + qm::json::dump(args);
}

std::string carry_out(const Ctx& c, const std::string& tool, const Json& args) {
    if (tool == "run_query") return run_query(c, args, false);
    if (tool == "validate_query") return run_query(c, args, true);
    if (tool == "create_view") return create_view(c, args);
    if (tool == "update_view") return update_view(c, args);
    if (tool == "delete_view") return delete_view(c, args);
    if (tool == "update_nav") return update_nav(c, args);
    if (tool == "set_filters") return set_filters(c, args);
    return "Unknown tool: " + tool;
}

}  // namespace

void apply_action(std::vector<session_store::MessageBlock>& blocks, app::AppHandle* app, const db::DbSender& db) {
    Ctx c{config::data_dir(), app, db, view_access()};
    // Blocks are taken in order, so a later action works on what an earlier one stored. Blocks of
    // other kinds are left as they are.
    for (auto& b : blocks)
        if (auto* a = std::get_if<session_store::MessageBlock::Action>(&b.value))
            a->result = carry_out(c, a->tool, a->args);
}

}  // namespace agent_runner
