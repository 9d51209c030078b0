#pragma once
// Temporary HOME and data directory for tests that start the database worker.
#include <chrono>
#include <filesystem>
#include <string>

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
    }
    std::filesystem::path root() const { return root_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path data() const { return root() / "data"; }
    std::string db_path() const { return (data() / "quillmarsh.duckdb").string(); }

    // Workers are declared after the sandbox, so that they close their databases before the
    // folder goes.
    static bool wait_for_bootstrap(const db::Worker& worker, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return worker.bootstrap().done().wait_for(limit);
    }

   private:
    qm::testing::TempDir root_{"qm-desktop"};
    ScopedEnv home_env_;
    ScopedEnv data_env_;
};

}  // namespace qm_test
