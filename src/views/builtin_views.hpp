#pragma once
// The ten read-only dashboards and the default navigation that ship inside the program.
#include <nlohmann/json.hpp>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace builtin_views {

// One document as bundled at build time: its entry name and its JSON text.
struct BundledText {
    std::string_view entry;
    std::string_view text;
};

// The ten documents in table order.
std::span<const BundledText> bundled_views();

// The default navigation, byte for byte as bundled.
std::string_view default_nav_text();

// Built-in view id to its document; parsed once, on first use.
const std::map<std::string, nlohmann::json>& builtin_views();

const std::unordered_set<std::string>& builtin_view_ids();

// Exact, case-sensitive membership of the id set.
bool is_builtin_view(std::string_view id);

}  // namespace builtin_views
