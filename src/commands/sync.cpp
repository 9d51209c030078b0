/*
 * Wraps one database worker request in progress events for the window. The call blocks until the
 * worker answers, so no event goes out while the pass itself runs.
 */
#include "src/commands/sync.hpp"

#include "common/logging.hpp"

namespace commands::sync {

namespace {
constexpr const char* kSyncEvent = "sync-progress";

void emit(app::AppHandle* app, const nlohmann::json& payload) {
    // Without an app handle the event is dropped and the command still answers.
    if (app) app->emit(kSyncEvent, payload);
}
}  // namespace

CommandResult sync_data(const db::DbSender& db, app::AppHandle* app) {
    emit(app, {{"stage", "starting"}});
    auto r = db::sync(db);
    if (!r) {
        // One text serves log, event and answer; a request that was never sent reads "DB channel
        // send error: channel closed".
        std::string error = db::command_error_text(r.error());
        qm::log::error("quillmarsh_desktop::commands", "sync_data failed", {{"error", error}});
        emit(app, {{"stage", "sync_error"}, {"error", error}});
        return qm::fail(error);
    }
    emit(app, {{"stage", "complete"}, {"records", *r}});
    return nlohmann::json{{"ok", true}, {"records", *r}};
}

void register_sync_commands() {
    register_command("sync_data",
                     [](const nlohmann::json&, Context& ctx) -> CommandResult { return sync_data(ctx.db, ctx.app); });
}

}  // namespace commands::sync
