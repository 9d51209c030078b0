// invoke COMMAND JSON: runs one web-view command against the database worker of the data
// directory, once its bootstrap is over. Events go to standard error as `EVENT name json`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/json_strict.hpp"
#include "src/app_handle.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/db.hpp"
#include "src/harness/harness.hpp"
#include "src/notebook/background_tasks.hpp"

namespace {

int invoke_cmd(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return 2;
    nlohmann::json call_args = nlohmann::json::object();
    if (args.size() == 2) {
        auto parsed = qm::json::parse(args[1]);
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
            return 2;
        }
        call_args = std::move(*parsed);
    }
    std::error_code ec;
    std::filesystem::create_directories(config::data_dir(), ec);
    harness::StderrAppHandle app;
    commands::CommandResult result;
    {
        commands::Context ctx{db::start_worker(config::database_path()), &app};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!db::BOOTSTRAP_DONE.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result = commands::invoke(args[0], call_args, ctx);
    }
    agent_runner::wait_for_background_tasks();  // a question is answered after the command returns
    db::wait_for_workers();                     // the worker ends with its last sender
    if (!result) {
        std::printf("%s\n", qm::json::dump(nlohmann::json(result.error())).c_str());
        return 1;
    }
    std::printf("%s\n", qm::json::dump(*result).c_str());
    return 0;
}

const harness::Registrar reg_invoke("invoke", "COMMAND [JSON]", invoke_cmd);

}  // namespace
