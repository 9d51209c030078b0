// quillmarsh-desktop: installs logging, reads the configuration, prepares the data
// directory and starts the database worker, then hands the main thread to the window.
#include <sys/stat.h>

#include <clocale>
#include <filesystem>

#include "common/logging.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/db.hpp"
#include "src/shell/data_dir_guard.hpp"
#include "src/shell/startup.hpp"
#include "src/views/view_store.hpp"

namespace {

void create_data_folders() {
    std::string data_dir = config::data_dir();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(data_dir) / "sessions", ec);
    std::filesystem::create_directories(std::filesystem::path(data_dir) / "views", ec);
}

}  // namespace

int main() {
    // The data holds every prompt and tool output: what this program creates is the owner's alone.
    ::umask(077);
    const bool mcp_copy = shell::started_by_mcp_client();
    qm::log::install({"QUILLMARSH_LOG", "quillmarsh_desktop=warn,duckdb_ffi=warn", qm::log::Stream::stderr_stream, ""});
    // An MCP client reads every line of standard output as a message: answers get a private
    // copy of it, and descriptor 1 goes to standard error before anything else can write.
    shell::keep_stdout_for_mcp();
    commands::register_all();
    config::AppConfig cfg = config::load_config();
    qm::log::info("quillmarsh_desktop", "starting", {{"mode", cfg.mode()}});
    // An MCP client's copy serves its client alone: no window, no database, no lock, so that
    // the window can start and run beside it in either order.
    if (mcp_copy) {
        create_data_folders();
        std::setlocale(LC_ALL, "");
        view_store::remove_stale_builtin_copies(config::data_dir());
        return shell::run_mcp_copy();
    }

    // Before anything is touched: a second copy must not reset the running copy's database.
    shell::Instance instance = shell::claim_single_instance();
    create_data_folders();
    config::make_data_private(config::data_dir());
    shell::reset_if_pending(instance);
    // The locale is set once, before the first thread: the engine reads it while it starts, and
    // setting it later (GTK would, from this thread) frees the names that read returns.
    std::setlocale(LC_ALL, "");
    db::Worker worker = db::start_worker(config::database_path());
    // Before any command can serve a stale copy that shadows a built-in view.
    view_store::remove_stale_builtin_copies(config::data_dir());
    shell::ManagedState state = shell::make_managed_state(worker.sender(), worker.bootstrap());
    state.explorer = worker.explorer();
    return shell::run_shell(std::move(state), std::move(instance), worker.sender());
}
