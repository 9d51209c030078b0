#pragma once
// Shared pieces of the sidecar's own tests: temporary homes, the fixture tree, and the built
// program run as a child process.
#include "common/child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"

namespace sf {

namespace fs = std::filesystem;

using qm::testing::read_file;
using qm::testing::write_file;

inline fs::path fixture_claude() {
    return fs::path(QM_SOURCE_DIR) / "sessionferry/tests/fixtures/claude";
}
inline fs::path expected_counts() {
    return fs::path(QM_SOURCE_DIR) / "sessionferry/tests/fixtures/claude_expected_counts.json";
}
// The fixture's counts as a delivery sends them: a tool call whose result is not in the
// fixture waits for it, and only the export writes it.
inline nlohmann::json delivered_counts() {
    auto j = nlohmann::json::parse(read_file(expected_counts()));
    auto open = j["tool_calls_without_result"].get<std::uint64_t>();
    j["total"] = j["total"].get<std::uint64_t>() - open;
    j["topics"]["claude.tool_calls"] = j["topics"]["claude.tool_calls"].get<std::uint64_t>() - open;
    return j;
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
inline qm::child_process::Output run_sf(std::vector<std::string> args, const std::string* path = nullptr) {
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    qm::child_process::Options o;
    o.env = {{"PATH", path ? *path : tools_dir().string() + ":" + old_path}, {"NO_COLOR", "1"}};
    args.insert(args.begin(), program().string());
    auto r = qm::child_process::run(args, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : qm::child_process::Output{};
}

}  // namespace sf
