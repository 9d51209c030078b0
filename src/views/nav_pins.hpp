#pragma once
// What the window's page does to its navigation when a view appears or goes, for a copy of the
// program that changes views while no window runs: its next start shows them as the window
// would have.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/views/view_store.hpp"

namespace view_store {

// `nav` with `id` added to the pinned views when spaces are used and it stands in no space and
// is not pinned yet; nothing when that changes nothing.
std::optional<nlohmann::json> pin_view(const nlohmann::json& nav, std::string_view id);

// `nav` without `id` in its spaces, tabs and pinned views; nothing when it held it nowhere.
std::optional<nlohmann::json> drop_view(const nlohmann::json& nav, std::string_view id);

// The built-in tabs of the default navigation that `nav` holds nowhere (in no space and not in
// its flat tab list), in the default's order: a navigation cannot drop them.
std::vector<std::string> builtin_tabs_left_out(const nlohmann::json& nav);
// `nav` reconciled with the default navigation, as a reader of the stored one gets it.
nlohmann::json reconciled_nav(const nlohmann::json& nav);

// Applies `change` to the stored navigation (the default one where none can be read) and writes
// what it answers, under the lock held; true when nav.json was written.
using NavChange = std::function<std::optional<nlohmann::json>(const nlohmann::json&)>;
qm::Result<bool> change_nav(const std::filesystem::path& data_dir, const NavLock& held, const NavChange& change);

}  // namespace view_store
