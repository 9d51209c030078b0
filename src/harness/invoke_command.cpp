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
#include "src/shell/command_table.hpp"

namespace {

class StderrAppHandle : public app::AppHandle {
   public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::fprintf(stderr, "EVENT %.*s %s\n", static_cast<int>(event.size()), event.data(),
                     qm::json::dump(payload).c_str());
    }
};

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
    StderrAppHandle app;
    commands::CommandResult result;
    const shell::CommandSpec* spec = shell::find_command(args[0]);
    // The web view's checks first, as the window would make them.
    if (spec) {
        if (auto ok = shell::check_args(*spec, call_args, false); !ok)
            result = std::unexpected(ok.error());
        else if (!commands::has_command(args[0]))
            result = std::unexpected(args[0] + " is not available in this build");
    }
    if (result.has_value() && spec && spec->mode == shell::RunMode::inline_call) {
        // The shell's own commands touch no database, and a refused reset must write nothing.
        commands::Context ctx{{}, &app};
        result = commands::invoke(args[0], call_args, ctx);
    } else if (result.has_value()) {
        std::error_code ec;
        std::filesystem::create_directories(config::data_dir(), ec);
        commands::Context ctx{db::start_worker(config::database_path()), &app};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!db::BOOTSTRAP_DONE.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result = commands::invoke(args[0], call_args, ctx);
    }
    db::wait_for_workers();  // the worker ends with its last sender
    if (!result) {
        std::printf("%s\n", qm::json::dump(nlohmann::json(result.error())).c_str());
        return 1;
    }
    std::printf("%s\n", qm::json::dump(*result).c_str());
    return 0;
}

const harness::Registrar reg_invoke("invoke", "COMMAND [JSON]", invoke_cmd);

}  // namespace
