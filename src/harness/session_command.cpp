// session: runs web-view commands one line at a time on one managed state, as the window
// would. A line is `COMMAND [JSON]` ($LAST in the JSON stands for the previous answer) or
// `sleep MS`; each answers `ok JSON` or `err JSON`. At the end the exit handling stops the
// sidecar, as the program does when it quits.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "common/json_strict.hpp"
#include "src/account/account_state.hpp"
#include "src/commands/registry.hpp"
#include "src/harness/harness.hpp"
#include "src/streaming/supervisor.hpp"

namespace {

int session_cmd(const std::vector<std::string>& args) {
    if (!args.empty()) return 2;
    commands::register_all();
    commands::Context ctx;
    ctx.account = commands::account::AccountClient::create();
    ctx.streaming = std::make_shared<commands::streaming::StreamingSupervisor>();
    std::string last = "null";
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        auto space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (name == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
            continue;
        }
        for (std::size_t p; (p = rest.find("$LAST")) != std::string::npos;) rest.replace(p, 5, last);
        nlohmann::json call_args = nlohmann::json::object();
        if (!rest.empty()) {
            auto parsed = qm::json::parse(rest);
            if (!parsed) {
                std::printf("err %s\n", qm::json::dump(nlohmann::json(parsed.error().message)).c_str());
                std::fflush(stdout);
                continue;
            }
            call_args = std::move(*parsed);
        }
        auto result = commands::invoke(name, call_args, ctx);
        if (result) {
            last = result->dump();
            std::printf("ok %s\n", last.c_str());
        } else {
            std::printf("err %s\n", qm::json::dump(nlohmann::json(result.error().message)).c_str());
        }
        std::fflush(stdout);
    }
    commands::streaming::stop_sidecar(*ctx.streaming);
    return 0;
}

}  // namespace

void harness::register_session_command() {
    register_command("session", "< lines of COMMAND [JSON] or sleep MS", session_cmd);
}
