// quillmarsh-desktop: installs logging, reads the configuration, prepares the data
// directory and starts the database worker, then hands the main thread to the window.
#include <filesystem>

#include "common/logging.hpp"
#include "src/config.hpp"
#include "src/db.hpp"
#include "src/shell/startup.hpp"

namespace {

void create_data_folders() {
    std::string data_dir = config::data_dir();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(data_dir) / "sessions", ec);
    std::filesystem::create_directories(std::filesystem::path(data_dir) / "views", ec);
}

db::DbSender start_database_worker() {
    return db::start_worker(config::database_path());
}

}  // namespace

int main() {
    qm::log::install({"QUILLMARSH_LOG", "quillmarsh_desktop=warn,duckdb_ffi=warn", qm::log::Stream::stderr_stream, ""});
    shell::keep_stdout_for_mcp();
    config::AppConfig cfg = config::load_config();
    qm::log::info("quillmarsh_desktop", "starting", {{"mode", cfg.mode()}});

    // Before anything is touched: a second copy must not reset the running copy's database.
    shell::Instance instance = shell::claim_single_instance();
    create_data_folders();
    shell::reset_if_pending(instance);
    db::DbSender db = start_database_worker();
    // Stale copies of built-in views are removed here (view store).
    shell::ManagedState state = shell::make_managed_state(db);
    return shell::run_shell(std::move(state), std::move(instance), std::move(db));
}
