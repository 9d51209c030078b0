#pragma once
// Temporary HOME and data directory for tests that start the database worker.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/testing/scoped.hpp"
#include "src/db.hpp"

namespace qm_test {

using qm::testing::ScopedEnv;

// A fresh folder with home/ and data/ below it, set as HOME and QUILLMARSH_DATA_DIR.
class DesktopSandbox {
   public:
    DesktopSandbox() : home_env_("HOME", home().string()), data_env_("QUILLMARSH_DATA_DIR", data().string()) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(data());
        db::reset_bootstrap_for_testing();
    }
    ~DesktopSandbox() {
        // Senders of the test are gone by now; let the workers close their databases
        // before the folder goes.
        db::wait_for_workers();
    }
    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path data() const { return root() / "data"; }
    std::string db_path() const { return (data() / "quillmarsh.duckdb").string(); }

    static bool wait_for_bootstrap(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!db::BOOTSTRAP_DONE.load()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

   private:
    qm::testing::TempDir root_{"qm-desktop"};
    ScopedEnv home_env_;
    ScopedEnv data_env_;
};

}  // namespace qm_test
