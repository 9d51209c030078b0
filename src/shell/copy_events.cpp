/*
 * Turns a change made in one copy of the program into a short JSON line, and such a line back into
 * an event for the copy that has the window. The line carries the event name, ids and a flag but
 * no document; from_line loads the view or navigation from disk, so the sender must have saved it
 * before the line goes out. A field of the wrong type counts as absent on both sides.
 */
#include "src/shell/copy_events.hpp"

#include "common/json_strict.hpp"
#include "src/views/view_store.hpp"

namespace shell::copy_events {

using nlohmann::json;

namespace {

// The result points into obj and must not outlive it.
const json* member(const json& obj, const char* key, json::value_t type) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->type() == type ? &*it : nullptr;
}

std::optional<std::string> text(const json& obj, const char* key) {
    const json* v = member(obj, key, json::value_t::string);
    return v ? std::optional(v->get<std::string>()) : std::nullopt;
}

}  // namespace

std::optional<std::string> line_for(std::string_view event, const json& payload) {
    json line{{"event", event}};
    if (event == "nav-updated") return line.dump();
    if (event != "view-updated" && event != "view-deleted" && event != "page-compiled") return std::nullopt;
    auto id = text(payload, "view_id");
    if (!id) return std::nullopt;
    line["view_id"] = *id;
    if (auto original = text(payload, "original_id")) line["original_id"] = *original;
    if (const json* copied = member(payload, "copied", json::value_t::boolean)) line["copied"] = *copied;
    return line.dump();
}

std::optional<Event> from_line(std::string_view line, const std::filesystem::path& data_dir) {
    auto parsed = qm::json::parse_bounded(line, 2);
    if (!parsed) return std::nullopt;
    auto event = text(*parsed, "event");
    if (!event) return std::nullopt;
    if (*event == "nav-updated") {
        auto nav = view_store::load_nav(data_dir);
        if (!nav) return std::nullopt;
        return Event{*event, {{"config", *nav}}};
    }
    auto id = text(*parsed, "view_id");
    if (!id) return std::nullopt;
    if (*event == "view-deleted") {
        // A deletion is passed on only when the view no longer loads, so a line cannot take a view
        // off the window while its file is still readable.
        if (!view_store::names_a_file(*id) || view_store::load_view(data_dir, *id)) return std::nullopt;
        return Event{*event, {{"view_id", *id}}};
    }
    if (*event != "view-updated" && *event != "page-compiled") return std::nullopt;
    auto doc = view_store::load_view(data_dir, *id);
    if (!doc) return std::nullopt;
    json payload{{"config", *doc}, {"view_id", *id}};
    if (*event == "view-updated") {
        payload["original_id"] = text(*parsed, "original_id").value_or(*id);
        const json* copied = member(*parsed, "copied", json::value_t::boolean);
        // Without a flag, differing ids mean a copy: view_id "b" with original_id "a" gives true,
        // while "b" alone falls back to original_id "b" and gives false.
        payload["copied"] = copied ? *copied : json(payload["original_id"] != *id);
    }
    return Event{*event, std::move(payload)};
}

}  // namespace shell::copy_events
