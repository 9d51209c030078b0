// invoke COMMAND JSON: runs one web-view command against the database worker of the data
// directory, once its bootstrap is over. Events go to standard error as `EVENT name json`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/json_strict.hpp"
#include "src/app_handle.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/db.hpp"
#include "src/harness/harness.hpp"
#include "src/harness/stderr_app_handle.hpp"
#include "src/notebook/background_tasks.hpp"
#include "src/shell/command_table.hpp"
#include "src/shell/data_dir_guard.hpp"

namespace {

int invoke_cmd(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return 2;
    commands::register_all();
    nlohmann::json call_args = nlohmann::json::object();
    if (args.size() == 2) {
        auto parsed = qm::json::parse(args[1]);
        if (!parsed) {
            std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
            return 2;
        }
        call_args = std::move(*parsed);
    }
    harness::StderrAppHandle app;
    commands::CommandResult result;
    const shell::CommandSpec* spec = shell::find_command(args[0]);
    // The web view's checks first, as the window would make them.
    if (spec) {
        if (auto ok = shell::check_args(*spec, call_args, false); !ok)
            result = std::unexpected(ok.error());
        else if (!commands::has_command(args[0]))
            result = qm::fail(args[0] + " is not available in this build");
    }
    if (result.has_value() && spec && spec->mode == shell::RunMode::inline_call) {
        // The shell's own commands touch no database, and a refused reset must write nothing.
        commands::Context ctx;
        ctx.app = &app;
        result = commands::invoke(args[0], call_args, ctx);
    } else if (result.has_value()) {
        std::error_code ec;
        std::filesystem::create_directories(config::data_dir(), ec);
        config::make_data_private(config::data_dir());
        db::Worker worker = db::start_worker(config::database_path());
        commands::Context ctx{worker.sender(), &app, worker.bootstrap()};
        ctx.explorer = worker.explorer();
        (void)worker.bootstrap().done().wait_for(std::chrono::minutes(10));
        result = commands::invoke(args[0], call_args, ctx);
    }  // the worker ends with its last sender, once background tasks are done with it
    agent_runner::wait_for_background_tasks();  // a question is answered after the command returns
    if (!result) {
        std::printf("%s\n", qm::json::dump(nlohmann::json(result.error().message)).c_str());
        return 1;
    }
    std::printf("%s\n", result->dump().c_str());
    return 0;
}

}  // namespace

namespace harness {

void register_invoke_command() {
    register_command("invoke", "COMMAND [JSON]", invoke_cmd);
}

}  // namespace harness
