#pragma once
// Support for the delivery, watcher, hook and provisioning tests: Node peers and the
// built program as child processes, temporary homes, JSON-lines logs.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/files.hpp"
#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"

namespace sf_delivery_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline fs::path source_dir() {
    return fs::path(QM_SOURCE_DIR) / "sessionferry";
}
inline fs::path program() {
    return fs::path(QM_BUILD_DIR) / "sessionferry";
}
inline fs::path peer_script(const std::string& name) {
    return source_dir() / "tests" / "peers" / name / "server.js";
}

using qm::testing::Child;
using qm::testing::eventually;
using qm::testing::read_file;
using qm::testing::ReservedPort;
using qm::testing::TempDir;
using qm::testing::write_file;

// A peer of tests/peers by its folder name.
class Peer : public qm::testing::Peer {
   public:
    Peer(const std::string& name, std::vector<std::string> args, fs::path log)
        : qm::testing::Peer(peer_script(name), std::move(args), std::move(log)) {}
};

// A home folder with the fixture's ~/.claude and a config.toml pointing at `flight_port`.
inline void make_home(const fs::path& home, int flight_port, const std::string& extra_toml = "",
                      bool with_fixture = true) {
    fs::create_directories(home);
    if (with_fixture)
        fs::copy(source_dir() / "tests" / "fixtures" / "claude", home / ".claude", fs::copy_options::recursive);
    write_file(home / ".sessionferry" / "config.toml",
               "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(flight_port) +
                   "\"\nauth_token = \"shared-token\"\n" + extra_toml);
}

struct Run {
    int status;
    std::string out;
    std::string err;
};
inline Run run_program(const fs::path& home, std::vector<std::string> args, std::chrono::seconds timeout = 60s,
                       std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    env["HOME"] = home.string();
    env["NO_COLOR"] = "1";
    fs::path err = home / ("stderr-" + std::to_string(::getpid()) + ".txt");
    std::error_code ec;
    fs::remove(err, ec);
    Child c(argv, env, err);
    std::string out = c.read_all(timeout);
    auto st = c.wait(timeout);
    return Run{st.value_or(-1), out, read_file(err)};
}

}  // namespace sf_delivery_test
