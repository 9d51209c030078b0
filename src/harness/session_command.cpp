// session: runs web-view commands one line at a time on one managed state, as the window
// would. A line is `COMMAND [JSON]` ($LAST in the JSON stands for the previous answer), or
// `until MS TEXT COMMAND [JSON]`, which runs the command again until its answer holds TEXT (no
// spaces) or MS milliseconds passed; each answers `ok JSON` or `err JSON`. At the end the exit
// handling stops the sidecar, as the program does when it quits.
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

// The first word of `line`, and the rest after one space.
std::pair<std::string, std::string> split_word(const std::string& line) {
    auto space = line.find(' ');
    return {line.substr(0, space), space == std::string::npos ? std::string() : line.substr(space + 1)};
}

// Runs one `COMMAND [JSON]` line; the answer line, and `last` becomes a value's JSON.
std::string run_line(const std::string& line, commands::Context& ctx, std::string& last) {
    auto [name, rest] = split_word(line);
    for (std::size_t p; (p = rest.find("$LAST")) != std::string::npos;) rest.replace(p, 5, last);
    nlohmann::json call_args = nlohmann::json::object();
    if (!rest.empty()) {
        auto parsed = qm::json::parse(rest);
        if (!parsed) return "err " + qm::json::dump(nlohmann::json(parsed.error().message));
        call_args = std::move(*parsed);
    }
    auto result = commands::invoke(name, call_args, ctx);
    if (!result) return "err " + qm::json::dump(nlohmann::json(result.error().message));
    last = result->dump();
    return "ok " + last;
}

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
        std::string answer;
        if (auto [word, rest] = split_word(line); word == "until") {
            auto [ms, after] = split_word(rest);
            auto [text, command] = split_word(after);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(ms));
            while ((answer = run_line(command, ctx, last)).find(text) == std::string::npos &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            answer = run_line(line, ctx, last);
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    commands::streaming::stop_sidecar(*ctx.streaming);
    return 0;
}

}  // namespace

void harness::register_session_command() {
    register_command("session", "< lines of COMMAND [JSON] or until MS TEXT COMMAND [JSON]", session_cmd);
}
