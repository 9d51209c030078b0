#pragma once
// Temporary HOME and data directory for tests that start the database worker.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "src/db.hpp"

namespace qm_test {

class ScopedEnv {
   public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* o = std::getenv(name_.c_str())) old_ = o;
        setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

   private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder with home/ and data/ below it, set as HOME and QUILLMARSH_DATA_DIR.
class DesktopSandbox {
   public:
    DesktopSandbox()
        : root_(make_root()),
          home_env_("HOME", (root_ / "home").string()),
          data_env_("QUILLMARSH_DATA_DIR", (root_ / "data").string()) {
        std::filesystem::create_directories(root_ / "home");
        std::filesystem::create_directories(root_ / "data");
        db::reset_bootstrap_for_testing();
    }
    ~DesktopSandbox() {
        // Senders of the test are gone by now; let the workers close their databases.
        db::wait_for_workers();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::string db_path() const { return (root_ / "data" / "quillmarsh.duckdb").string(); }

    static bool wait_for_bootstrap(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!db::BOOTSTRAP_DONE.load()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

   private:
    static std::filesystem::path make_root() {
        static std::atomic<int> n{0};
        auto p = std::filesystem::temp_directory_path() /
                 ("qm-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
        std::filesystem::remove_all(p);
        std::filesystem::create_directories(p);
        return p;
    }
    std::filesystem::path root_;
    ScopedEnv home_env_;
    ScopedEnv data_env_;
};

}  // namespace qm_test
