#pragma once
// Small file helpers of the sidecar.
#include "common/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace sessionferry::fs_util {

// The whole file as text; invalid UTF-8 is an error.
qm::Result<std::string> read_text(const std::filesystem::path& path);
// The whole file as bytes.
qm::Result<std::string> read_bytes(const std::filesystem::path& path);

// Replaces the file's content in place and leaves it with mode 0600, whatever it had before.
qm::Result<void> write_owner_only(const std::filesystem::path& path, std::string_view content);

// Replaces the file's content in place (new files get 0666 before the umask).
qm::Result<void> write_replace(const std::filesystem::path& path, std::string_view content);

}  // namespace sessionferry::fs_util
