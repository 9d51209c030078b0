#pragma once
// Handing folders and links to the desktop's default application (xdg-open).
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "common/thread_group.hpp"

namespace platform {

// "file://" and the percent-encoded absolute path, so that no path reads as an option or
// as another scheme.
std::string file_uri(const std::filesystem::path& absolute);

// Opens a folder in the file manager and waits for the opener, at most 10 s. The errors
// are the texts the web view shows.
std::expected<void, std::string> open_folder(const std::filesystem::path& absolute);

// Hands http(s) links to the default browser without waiting for it. Each opener runs on a
// thread the object owns; the destructor waits for those still running, which the opener's
// own time-out bounds. The opener is not killed on destruction, since a browser it started
// may live in its process group.
class LinkOpener {
   public:
    struct Options {
        std::string program = "xdg-open";
        std::chrono::milliseconds timeout = std::chrono::seconds(30);
    };
    LinkOpener() : LinkOpener(Options{}) {}
    explicit LinkOpener(Options options) : options_(std::move(options)) {}

    void open(const std::string& url);

   private:
    Options options_;
    qm::ThreadGroup threads_;
};

}  // namespace platform
