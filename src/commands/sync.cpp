#include "src/commands/sync.hpp"

#include "common/logging.hpp"

namespace commands::sync {

namespace {
constexpr const char* kEvent = "sync-progress";

void emit(app::AppHandle* app, const nlohmann::json& payload) {
    if (app) app->emit(kEvent, payload);
}
}  // namespace

CommandResult sync_data(const db::DbSender& db, app::AppHandle* app) {
    emit(app, {{"stage", "starting"}});
    auto r = db::sync(db);
    if (!r) {
        std::string error;
        switch (r.error().kind) {
            case db::RoundTripError::Kind::send:
                error = "DB channel send error: " + r.error().text;
                break;
            case db::RoundTripError::Kind::recv:
                error = "DB channel recv error: " + r.error().text;
                break;
            default:
                error = r.error().text;
        }
        qm::log::error("quillmarsh_desktop::commands", "sync_data failed", {{"error", error}});
        emit(app, {{"stage", "sync_error"}, {"error", error}});
        return std::unexpected(error);
    }
    emit(app, {{"stage", "complete"}, {"records", *r}});
    return nlohmann::json{{"ok", true}, {"records", *r}};
}

namespace {
const Registrar reg_sync("sync_data", [](const nlohmann::json&, Context& ctx) -> CommandResult {
    return sync_data(ctx.db, ctx.app);
});
}  // namespace

}  // namespace commands::sync
