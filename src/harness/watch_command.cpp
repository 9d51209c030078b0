// watch DIR [SECONDS]: a file watcher on DIR whose sync requests run real ingestion passes
// (DIR as the Claude Code folder) on a private in-memory database. Events go to standard
// error as `EVENT name json`; without SECONDS it runs until it is killed.
#include <cstdio>
#include <memory>
#include <thread>

#include "common/json_strict.hpp"
#include "common/stop_token.hpp"
#include "duckdb-ffi/database.hpp"
#include "src/app_handle.hpp"
#include "src/db.hpp"
#include "src/harness/harness.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/watcher.hpp"

namespace {

class StderrEvents : public app::AppHandle {
   public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::fprintf(stderr, "EVENT %.*s %s\n", static_cast<int>(event.size()), event.data(),
                     qm::json::dump(payload).c_str());
        std::fflush(stderr);
    }
};

// Serves the watcher's requests the way the database worker does, on its own connection.
void serve(qm::Receiver<db::DbRequest> rx, std::string dir) {
    auto database = duckdb_ffi::Database::open(":memory:");
    if (!database) {
        std::fprintf(stderr, "cannot open an in-memory database\n");
        return;
    }
    (void)database->conn().execute("SET TimeZone = 'UTC'");
    db::serve(database->conn(), ingest::orchestrator::SyncInputs{dir, std::nullopt, "local"}, rx);
}

int watch_cmd(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return 2;
    std::optional<int> seconds;
    if (args.size() == 2) {
        try {
            seconds = std::stoi(args[1]);
        } catch (const std::exception&) {
            return 2;
        }
    }
    auto [tx, rx] = qm::channel<db::DbRequest>(db::kChannelCapacity);
    std::thread worker(serve, std::move(rx), args[0]);

    qm::StopSource stop;
    auto app = std::make_shared<StderrEvents>();
    std::thread watcher([&, tx = tx] { watcher::file_watcher_main(app, args[0], tx, stop.get_token()); });
    tx.reset();
    if (seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(*seconds));
        stop.request_stop();
    }
    watcher.join();  // the watcher's sender goes with it, which ends the worker
    worker.join();
    return 0;
}

}  // namespace

namespace harness {

void register_watch_command() {
    register_command("watch", "DIR [SECONDS]", watch_cmd);
}

}  // namespace harness
