#include "src/shell/copy_events.hpp"

#include "common/json_strict.hpp"
#include "common/logging.hpp"
#include "src/views/nav_pins.hpp"
#include "src/views/view_store.hpp"

namespace shell::copy_events {

using nlohmann::json;

namespace {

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
        // The window's main thread reads it: never wait on a copy that holds the lock.
        auto nav = view_store::peek_nav(data_dir);
        if (!nav) return std::nullopt;
        return Event{*event, {{"config", *nav}}};
    }
    auto id = text(*parsed, "view_id");
    if (!id) return std::nullopt;
    if (*event == "view-deleted") {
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
        payload["copied"] = copied ? *copied : json(payload["original_id"] != *id);
    }
    return Event{*event, std::move(payload)};
}

Forwarder::Forwarder(std::filesystem::path data_dir, Tell tell)
    : data_dir_(std::move(data_dir)), tell_(std::move(tell)) {
    for (const auto& v : view_store::list_views(data_dir_)) known_.insert(v.id);
}

void Forwarder::forward(std::string_view event, const json& payload) {
    auto line = line_for(event, payload);
    if (!line) return;
    auto id = text(payload, "view_id");
    const bool deleted = event == "view-deleted";
    // Only a view new to this copy or a deletion changes the navigation; a navigation changed by
    // the copy's tools is already written.
    bool changes_nav = false;
    if (id) {
        std::lock_guard lk(mu_);
        changes_nav = deleted ? (known_.erase(*id), true) : known_.insert(*id).second;
    }
    if (!changes_nav) {
        (void)tell_(*line);
        return;
    }
    auto held = view_store::lock_nav(data_dir_);
    if (tell_(*line)) return;
    if (!held) {
        qm::log::warn("quillmarsh_desktop", "navigation not updated", {{"error", held.error().message}});
        return;
    }
    auto changed = view_store::change_nav(data_dir_, *held, [&](const json& nav) {
        return deleted ? view_store::drop_view(nav, *id) : view_store::pin_view(nav, *id);
    });
    if (!changed) qm::log::warn("quillmarsh_desktop", "navigation not updated", {{"error", changed.error().message}});
}

}  // namespace shell::copy_events
