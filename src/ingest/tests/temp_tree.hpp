/*
 * Gives a test its own directory under the system's temporary folder, filled through `write` and
 * `append` and deleted with the object.
 */
#pragma once
// A throw-away folder tree for the source parser tests.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ingest_test {

class TempTree {
   public:
    TempTree() {
        static std::atomic<int> n{0};
        // The process id keeps test processes apart that run at the same time, and the counter
        // keeps apart the trees within one process.
        root_ = std::filesystem::temp_directory_path() /
                ("qm-sources-" + std::to_string(getpid()) + "-" + std::to_string(n++));
        // Process ids are reused, so a killed run may have left a folder of this name.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~TempTree() {
        std::error_code ec;
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the program.
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

    // Writes `text` to root/rel, creating folders; returns the full path.
    std::filesystem::path write(const std::string& rel, std::string_view text) const {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
        return p;
    }
    // Unlike `write`, this creates no folders: the parent must already exist.
    std::filesystem::path append(const std::string& rel, std::string_view text) const {
        auto p = root_ / rel;
        std::ofstream(p, std::ios::binary | std::ios::app)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
        return p;
    }

   private:
    std::filesystem::path root_;
};

}  // namespace ingest_test
