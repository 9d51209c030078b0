#pragma once
// A sandbox for runs of the notebook's CLIs: fake `claude` and `codex` programs in a folder
// that is the whole PATH and the only fixed search folder, a HOME, a data directory and a
// TMPDIR of the test's own, and the events the run sends.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/scoped.hpp"
#include "src/app_handle.hpp"
#include "src/notebook/engines.hpp"
#include "src/notebook/session_store.hpp"

namespace notebook_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline fs::path fixture(const std::string& name) {
    return fs::path(QM_SOURCE_DIR) / "src/notebook/tests/fixtures/agent" / name;
}

class Events : public app::AppHandle {
   public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lk(mu_);
        list_.emplace_back(std::string(event), payload);
        cv_.notify_all();
    }
    std::vector<std::pair<std::string, Json>> list() {
        std::lock_guard lk(mu_);
        return list_;
    }
    // "status-changed:thinking reply-block chat-error status-changed:done"
    std::string names() {
        std::string out;
        for (auto& [n, p] : list()) {
            if (!out.empty()) out += ' ';
            out += n;
            if (n == "status-changed") out += ":" + p.value("status", "");
        }
        return out;
    }
    // Until `count` events of that name came.
    bool wait_for(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20),
                  std::size_t count = 1) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] {
            return static_cast<std::size_t>(std::count_if(list_.begin(), list_.end(),
                                                          [&](const auto& e) { return e.first == name; })) >= count;
        });
    }
    Json last(const std::string& name) {
        Json out;
        for (auto& [n, p] : list())
            if (n == name) out = p;
        return out;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Json>> list_;
};

class FakeClis {
   public:
    FakeClis()
        : home_env_("HOME", home().string()),
          data_env_("QUILLMARSH_DATA_DIR", data().string()),
          path_env_("PATH", bin().string()),
          tmp_env_("TMPDIR", tmp().string()) {
        for (auto& d : {bin(), home(), data(), tmp()}) fs::create_directories(d);
        fs::create_symlink(fixture("fake_cli.sh"), bin() / "claude");
        fs::create_symlink(fixture("fake_cli.sh"), bin() / "codex");
        fs::create_symlink("/usr/bin/which", bin() / "which");
        agent_runner::set_agent_dirs({bin()});
    }
    ~FakeClis() {
        // Whatever a fake left behind goes with its group.
        for (const char* n : {"claude", "codex"}) {
            std::ifstream in(bin() / ("record." + std::string(n)) / "pgid");
            pid_t g = 0;
            if (in >> g && g > 1) ::kill(-g, SIGKILL);
        }
        agent_runner::set_agent_dirs({"/opt/homebrew/bin", "/usr/local/bin"});
    }

    fs::path root() const { return root_.path(); }
    fs::path bin() const { return root() / "bin"; }
    fs::path home() const { return root() / "home"; }
    fs::path data() const { return root() / "data"; }
    fs::path tmp() const { return root() / "tmp"; }

    void set_env(const std::string& text) { std::ofstream(bin() / "fake.env") << text; }
    void remove(const std::string& name) { fs::remove(bin() / name); }

    std::string record(const std::string& cli, const std::string& what) const {
        std::ifstream in(bin() / ("record." + cli) / what, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), {});
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::vector<std::string> argv(const std::string& cli) const {
        std::vector<std::string> out;
        std::ifstream in(bin() / ("record." + cli) / "argv", std::ios::binary);
        std::string a;
        while (std::getline(in, a, '\0')) out.push_back(a);
        return out;
    }
    // Whether any process of the fake's group is left once killed ones had time to be reaped by
    // their new parent, which a loaded machine may take a while to schedule.
    bool group_alive(const std::string& cli) const {
        pid_t g = std::stoi(record(cli, "pgid"));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::kill(-g, 0) == 0) {
            if (std::chrono::steady_clock::now() > give_up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string new_session() {
        session_store::NotebookSession s{
            "sess-1", "Session", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00", {}, std::nullopt};
        session_store::ensure_sessions_dir(data());
        session_store::save_session(data(), s);
        return s.id;
    }

   private:
    qm::testing::TempDir root_{"qm-notebook"};
    qm::testing::ScopedEnv home_env_, data_env_, path_env_, tmp_env_;
};

}  // namespace notebook_test
