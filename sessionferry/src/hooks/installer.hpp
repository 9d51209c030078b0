#pragma once
// Adds and removes the collector's HTTP hook entries in Claude Code's settings.json,
// leaving every entry that is not its own untouched.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace sessionferry::hooks {

// "http://127.0.0.1:{port}{path}": the address the collector binds ("localhost" may
// resolve to ::1 first). Entries of the "http://localhost:{port}{path}" form count as the
// collector's own too: install adds none beside them, uninstall removes them.
std::string hook_url(std::uint16_t port, std::string_view route_path);

qm::Result<std::filesystem::path> settings_path();
qm::Result<void> install_hooks(std::uint16_t port);
qm::Result<void> uninstall_hooks(std::uint16_t port);
qm::Result<void> install_hooks_to_path(std::uint16_t port, const std::filesystem::path& path);
qm::Result<void> uninstall_hooks_from_path(std::uint16_t port, const std::filesystem::path& path);

}  // namespace sessionferry::hooks
