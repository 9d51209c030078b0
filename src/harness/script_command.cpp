// script FILE: runs `COMMAND [JSON]` and `sleep MS` lines in one process, against one
// database worker, printing each command's answer on its own line; then waits for the
// background work the commands started. Events go to standard error as `EVENT name json`.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json_strict.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/db.hpp"
#include "src/harness/harness.hpp"
#include "src/harness/stderr_app_handle.hpp"
#include "src/notebook/background_tasks.hpp"

namespace {

int script_cmd(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    std::ifstream in(args[0]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", args[0].c_str());
        return 2;
    }
    commands::register_all();
    std::error_code ec;
    std::filesystem::create_directories(config::data_dir(), ec);
    harness::StderrAppHandle app;
    int status = 0;
    {
        db::Worker worker = db::start_worker(config::database_path());
        commands::Context ctx{worker.sender(), &app, worker.bootstrap()};
        ctx.explorer = worker.explorer();
        (void)worker.bootstrap().done().wait_for(std::chrono::minutes(10));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto sp = line.find(' ');
            std::string name = line.substr(0, sp);
            std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
            if (name == "sleep") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
                continue;
            }
            nlohmann::json call_args = nlohmann::json::object();
            if (!rest.empty()) {
                auto parsed = qm::json::parse(rest);
                if (!parsed) {
                    std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
                    return 2;
                }
                call_args = std::move(*parsed);
            }
            auto result = commands::invoke(name, call_args, ctx);
            if (!result) status = 1;
            std::printf("%s\n",
                        (result ? result->dump() : qm::json::dump(nlohmann::json(result.error().message))).c_str());
            std::fflush(stdout);
        }
        agent_runner::wait_for_background_tasks();
    }  // the worker ends with its last sender
    return status;
}

}  // namespace

void harness::register_script_command() {
    register_command("script", "FILE", script_cmd);
}
