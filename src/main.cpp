// quillmarsh-desktop: installs logging, reads the configuration, prepares the data
// directory and starts the database worker.
#include <csignal>
#include <filesystem>

#include "common/logging.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/db.hpp"

int main() {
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
    int sig = 0;
    sigwait(&set, &sig);
    qm::log::info("quillmarsh_desktop", "exiting", {{"signal", sig}});
    return 0;  // the worker ends with its last sender, before main returns
}
