/*
 * Edits a navigation document when a view is pinned, deleted or compared with the bundled default.
 * The edits take the document as const, work on a copy and answer that copy, or nothing when the
 * edit would leave it as it was. change_nav ties such an edit to storage: it loads under the
 * caller's lock, passes the document through the edit and saves what comes back. The empty answer
 * therefore carries meaning, since it is what makes change_nav skip the save and answer false.
 */
#include "src/views/nav_pins.hpp"

#include <algorithm>

#include "common/json_strict.hpp"
#include "src/views/builtin_views.hpp"

namespace view_store {

using nlohmann::json;

namespace {

bool is_view(const json& tab, std::string_view id) {
    auto vid = qm::json::get_string(tab, "view_id");
    return vid && *vid == id;
}

const json* array_member(const json& doc, const char* key) {
    const json* v = qm::json::get(doc, key);
    return v && v->is_array() ? v : nullptr;
}

// Spaces count as used when the array has an entry and classic_tabs is not the JSON value true. A
// classic_tabs holding the string "true" does not switch them off, as values of different JSON
// types compare unequal.
bool spaces_used(const json& nav) {
    const json* spaces = array_member(nav, "spaces");
    const json* classic = qm::json::get(nav, "classic_tabs");
    return spaces && !spaces->empty() && !(classic && *classic == true);
}

bool in_any_space(const json& nav, std::string_view id) {
    const json* spaces = array_member(nav, "spaces");
    if (!spaces) return false;
    return std::any_of(spaces->begin(), spaces->end(), [&](const json& space) {
        const json* tabs = array_member(space, "tabs");
        return tabs && std::any_of(tabs->begin(), tabs->end(), [&](const json& t) { return is_view(t, id); });
    });
}

// Removes the tabs of `id` from `tabs`; true when there were any.
bool drop_tabs(json& tabs, std::string_view id) {
    const auto before = tabs.size();
    tabs.erase(std::remove_if(tabs.begin(), tabs.end(), [&](const json& t) { return is_view(t, id); }), tabs.end());
    return tabs.size() != before;
}

}  // namespace

std::optional<json> pin_view(const json& nav, std::string_view id) {
    if (!nav.is_object() || !spaces_used(nav) || in_any_space(nav, id)) return std::nullopt;
    const json* pinned = array_member(nav, "pinned");
    if (pinned && std::find(pinned->begin(), pinned->end(), json(id)) != pinned->end()) return std::nullopt;
    // `pinned` points into `nav`, not into this copy, so it stays valid below. A "pinned" member
    // that is no array counts as absent and is replaced by an empty list before the push.
    json out = nav;
    if (!pinned) out["pinned"] = json::array();
    out["pinned"].push_back(id);
    return out;
}

std::optional<json> drop_view(const json& nav, std::string_view id) {
    if (!nav.is_object()) return std::nullopt;
    json out = nav;
    // The results are joined with |=, which still runs its right side once `changed` is true; a
    // short-circuiting || would stop purging after the first list that held the id.
    bool changed = false;
    if (auto it = out.find("tabs"); it != out.end() && it->is_array()) changed |= drop_tabs(*it, id);
    if (auto it = out.find("spaces"); it != out.end() && it->is_array())
        for (auto& space : *it)
            if (auto tabs = space.find("tabs"); space.is_object() && tabs != space.end() && tabs->is_array())
                changed |= drop_tabs(*tabs, id);
    if (auto it = out.find("pinned"); it != out.end() && it->is_array()) {
        const auto before = it->size();
        it->erase(std::remove(it->begin(), it->end(), json(id)), it->end());
        changed |= it->size() != before;
    }
    return changed ? std::optional(std::move(out)) : std::nullopt;
}

namespace {

json default_nav() {
    // An unparsable default becomes an empty object, which has no tabs, so builtin_tabs_left_out
    // then reports nothing.
    return qm::json::parse(builtin_views::default_nav_text()).value_or(json::object());
}

// Every view id of a tab in `nav`'s spaces and flat list.
std::vector<std::string> tab_ids(const json& nav) {
    std::vector<std::string> ids;
    auto add = [&](const json* tabs) {
        if (!tabs) return;
        for (const auto& t : *tabs)
            if (auto id = qm::json::get_string(t, "view_id")) ids.push_back(*id);
    };
    add(array_member(nav, "tabs"));
    if (const json* spaces = array_member(nav, "spaces"))
        for (const auto& space : *spaces) add(array_member(space, "tabs"));
    return ids;
}

}  // namespace

std::vector<std::string> builtin_tabs_left_out(const json& nav) {
    const std::vector<std::string> held = tab_ids(nav);
    std::vector<std::string> out;
    // The default may name a view both in its flat list and in a space; the search in `out` keeps
    // the first mention, and the flat list is read first.
    for (const auto& id : tab_ids(default_nav()))
        if (std::find(held.begin(), held.end(), id) == held.end() && std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    return out;
}

json reconciled_nav(const json& nav) {
    return reconcile_nav(nav, default_nav()).nav;
}

qm::Result<bool> change_nav(const std::filesystem::path& data_dir, const NavLock& held, const NavChange& change) {
    auto nav = load_nav(data_dir, held);
    if (!nav) nav = default_nav();
    auto next = change(*nav);
    // An edit that answers nothing is a success with false; errors come from the save.
    if (!next) return false;
    QM_TRY(save_nav(data_dir, *next, held));
    return true;
}

}  // namespace view_store
