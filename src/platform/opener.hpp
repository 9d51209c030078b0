#pragma once
// Handing folders and links to the desktop's default application (xdg-open).
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

// "file://" and the percent-encoded absolute path, so that no path reads as an option or
// as another scheme.
std::string file_uri(const std::filesystem::path& absolute);

// Opens a folder in the file manager and waits for the opener, at most 10 s. The errors
// are the texts the web view shows.
std::expected<void, std::string> open_folder(const std::filesystem::path& absolute);

// Hands an http(s) link to the default browser without waiting.
void open_link_detached(const std::string& url);

}  // namespace platform
