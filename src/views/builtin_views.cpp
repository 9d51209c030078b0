#include "src/views/builtin_views.hpp"

#include "common/json_strict.hpp"
#include "common/logging.hpp"

namespace builtin_views {

// Generated at build time from the JSON files in builtin/.
namespace bundled {
extern const BundledText kViews[10];
extern const std::string_view kDefaultNav;
}  // namespace bundled

std::span<const BundledText> bundled_views() {
    return bundled::kViews;
}

std::string_view default_nav_text() {
    return bundled::kDefaultNav;
}

const std::map<std::string, nlohmann::json>& builtin_views() {
    static const std::map<std::string, nlohmann::json> views = [] {
        std::map<std::string, nlohmann::json> m;
        for (const auto& b : bundled_views()) {
            auto doc = qm::json::parse(b.text);
            if (!doc) {
                // The texts are fixed at build time: only a broken build gets here, and the
                // other views stay usable.
                qm::log::error("quillmarsh_desktop", "bundled view failed to parse",
                               {{"entry", b.entry}, {"error", doc.error().message}});
                continue;
            }
            auto id = qm::json::get_string(*doc, "id");
            m[id ? *id : std::string(b.entry)] = std::move(*doc);
        }
        return m;
    }();
    return views;
}

const std::unordered_set<std::string>& builtin_view_ids() {
    static const std::unordered_set<std::string> ids = [] {
        std::unordered_set<std::string> s;
        for (const auto& [id, doc] : builtin_views()) s.insert(id);
        return s;
    }();
    return ids;
}

bool is_builtin_view(std::string_view id) {
    const auto& ids = builtin_view_ids();
    return ids.find(std::string(id)) != ids.end();
}

}  // namespace builtin_views
