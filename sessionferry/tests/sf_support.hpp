#pragma once
// Shared pieces of the sidecar's own tests: temporary homes, the fixture tree, and the built
// program run as a child process.
#include "sessionferry/src/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/scoped.hpp"

namespace sf {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline fs::path fixture_claude() {
    return fs::path(QM_SOURCE_DIR) / "sessionferry/tests/fixtures/claude";
}
inline fs::path expected_counts() {
    return fs::path(QM_SOURCE_DIR) / "sessionferry/tests/fixtures/claude_expected_counts.json";
}
inline fs::path program() {
    return fs::path(QM_BUILD_DIR) / "sessionferry";
}
inline fs::path tools_dir() {
    return fs::path(QM_BUILD_DIR) / "tools";
}

// A temporary HOME for this test; removed afterwards.
class TempHome {
   public:
    explicit TempHome(bool with_fixture = false) : home_env_("HOME", dir_.path().string()) {
        if (with_fixture) fs::copy(fixture_claude(), claude(), fs::copy_options::recursive);
    }
    const fs::path& path() const { return dir_.path(); }
    fs::path claude() const { return path() / ".claude"; }
    fs::path state() const { return path() / ".sessionferry" / "state.json"; }

   private:
    qm::testing::TempDir dir_{"sf-test"};
    qm::testing::ScopedEnv home_env_;
};

// Runs the built program with the tools folder first on PATH (or with `path` as PATH).
inline sessionferry::child_process::Output run_sf(std::vector<std::string> args, const std::string* path = nullptr) {
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string new_path = path ? *path : tools_dir().string() + ":" + old_path;
    ::setenv("PATH", new_path.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    args.insert(args.begin(), program().string());
    auto r = sessionferry::child_process::run(args);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : sessionferry::child_process::Output{};
}

}  // namespace sf
