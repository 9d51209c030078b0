#pragma once
// Custom view documents (views/<id>.json) and the navigation (nav.json) in the data
// directory, merged with the built-in documents. Every write is a temporary file beside the
// target and one rename, so readers see the old or the new file whole.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file_lock.hpp"

namespace view_store {

// Bounds of what a client may store as a view.
inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr std::size_t kMaxViewBytes = 4u << 20;

struct ViewSummary {
    std::string id;
    std::string title;
    bool is_builtin = false;
};

// {"id", "title", "is_builtin"} in this order, pretty-printed with two-space indentation.
std::string view_list_json(const std::vector<ViewSummary>& views);

// Whether an id is one file-name component (not empty, ".", "..", no "/" or NUL).
bool names_a_file(std::string_view id);

void ensure_views_dir(const std::filesystem::path& data_dir);

// Built-in views first, then custom views in folder order.
std::vector<ViewSummary> list_views(const std::filesystem::path& data_dir);

std::optional<nlohmann::json> load_view(const std::filesystem::path& data_dir, std::string_view id);

bool view_exists(const std::filesystem::path& data_dir, std::string_view id);

// Stores the document under `id`, or under a copy id when `id` is built in, and answers the
// id used. A failed write is logged and returned as the cause.
qm::Result<std::string> save_view(const std::filesystem::path& data_dir, std::string_view id, nlohmann::json doc);

// The copy of the built-in view `id` that a save under `id` made last (the highest-numbered
// "<id>-copy", "<id>-copy-2", … there is), or nothing.
std::optional<std::string> latest_copy(const std::filesystem::path& data_dir, std::string_view id);

// True only when views/<id>.json existed and was removed.
bool delete_view(const std::filesystem::path& data_dir, std::string_view id);

// For a built-in id: removes a stray file; false when that removal fails. False for other ids.
bool reset_view(const std::filesystem::path& data_dir, std::string_view id);

// Every process changes nav.json under this lock (an flock on .nav.lock in the data directory),
// so that a read, its change and its write are one step: the window's page and a copy of the
// program without a window never lose each other's entries.
using NavLock = qm::FileLock;
qm::Result<NavLock> lock_nav(const std::filesystem::path& data_dir);

// The stored navigation reconciled with the default; rewritten when reconciling changed it.
// Empty when nav.json is missing, unreadable or not JSON. The first form takes the lock.
std::optional<nlohmann::json> load_nav(const std::filesystem::path& data_dir);
std::optional<nlohmann::json> load_nav(const std::filesystem::path& data_dir, const NavLock& held);
// The same without the lock and without writing: for a thread that must not wait on it.
std::optional<nlohmann::json> peek_nav(const std::filesystem::path& data_dir);

struct Reconciled {
    nlohmann::json nav;
    bool changed = false;
};
Reconciled reconcile_nav(const nlohmann::json& stored, const nlohmann::json& default_nav);

// A failed write is logged and returned as the cause. The first form takes the lock.
qm::Result<void> save_nav(const std::filesystem::path& data_dir, const nlohmann::json& doc);
qm::Result<void> save_nav(const std::filesystem::path& data_dir, const nlohmann::json& doc, const NavLock& held);

// Pretty-printed JSON through ".<name>.<pid>.<sequence>.tmp" and a rename. On failure the
// temporary file is removed.
qm::Result<void> write_atomic(const std::filesystem::path& path, const nlohmann::json& doc);

// ".<name>.<pid>.<sequence>.tmp" beside `target`; "tmp" stands for a name that is not UTF-8.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t sequence);

// Removes every views/ file whose document claims a built-in id.
void remove_stale_builtin_copies(const std::filesystem::path& data_dir);

}  // namespace view_store
