// quillmarsh-desktop: installs logging, reads the configuration, prepares the data
// directory and starts the database worker.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "common/logging.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/db.hpp"
#include "src/mcp/server.hpp"
#include "src/views/view_store.hpp"

namespace {

// Until the window exists, events of the MCP tools are only logged.
class LoggingAppHandle : public app::AppHandle {
   public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        qm::log::debug("quillmarsh_desktop", "event", {{"name", event}, {"payload", payload.dump()}});
    }
};

}  // namespace

int main() {
    // An MCP client reads every line of standard output as a message: answers get a private
    // copy of it, and descriptor 1 goes to standard error before anything else can write.
    const bool serve_mcp = !::isatty(STDIN_FILENO);
    const int mcp_out = serve_mcp ? mcp::take_stdout_for_answers() : -1;
    qm::log::install({"QUILLMARSH_LOG", "quillmarsh_desktop=warn,duckdb_ffi=warn", qm::log::Stream::stderr_stream, ""});
    commands::register_all();
    config::AppConfig cfg = config::load_config();
    qm::log::info("quillmarsh_desktop", "starting", {{"mode", cfg.mode()}});

    std::string data_dir = config::data_dir();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(data_dir) / "sessions", ec);
    std::filesystem::create_directories(std::filesystem::path(data_dir) / "views", ec);

    // Wait for an interrupt or termination while the worker serves.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    db::Worker worker = db::start_worker(config::database_path());
    // Before any command can serve a stale copy that shadows a built-in view.
    view_store::remove_stale_builtin_copies(data_dir);

    static LoggingAppHandle app;
    if (serve_mcp)
        std::thread([mcp_out, data_dir] { mcp::run_stdio_server(&app, STDIN_FILENO, mcp_out, data_dir); }).detach();
    int sig = 0;
    sigwait(&set, &sig);
    qm::log::info("quillmarsh_desktop", "exiting", {{"signal", sig}});
    return 0;  // the worker ends with its last sender, before main returns
}
