/*
 * Implements five web view commands on top of the configuration, platform and window code, and
 * enters them in the command registry. Where a lower call fails, its error text becomes the
 * command's error; a command with no result to report returns JSON null. By the time the
 * dispatcher runs a handler, it has checked the arguments and filled in the window.
 */
#include "src/shell/shell_commands.hpp"

#include <filesystem>

#include "common/utf8.hpp"
#include "src/commands/registry.hpp"
#include "src/config.hpp"
#include "src/db.hpp"
#include "src/platform/opener.hpp"
#include "src/shell/data_dir_guard.hpp"
#include "src/shell/window_ops.hpp"

namespace shell {
namespace fs = std::filesystem;
using commands::CommandResult;
using commands::Context;
using Json = nlohmann::json;

namespace {

// Unlike config::ensure_data_dir this accepts an empty new directory, which is enough for callers
// that only show or open it. Code that deletes must go through the guarded call.
std::expected<fs::path, std::string> created_data_dir() {
    fs::path dir = config::data_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create data_dir: " + ec.message());
    return dir;
}

CommandResult get_data_dir(const Json&, Context&) {
    auto dir = created_data_dir();
    if (!dir) return std::unexpected(dir.error());
    // A path may hold bytes that are not UTF-8, and nlohmann's dump() throws on such a string by
    // default.
    return Json(qm::utf8::lossy(dir->string()));
}

CommandResult set_window_theme(const Json& args, Context& ctx) {
    if (!ctx.window) return std::unexpected("command set_window_theme needs the calling web view's own window");
    // at() and get<bool>() throw on a missing or non-boolean value, so this line counts on the
    // argument check made before the handler runs.
    auto done = ctx.window->set_theme(args.at("dark").get<bool>());
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
}

CommandResult open_data_folder(const Json&, Context&) {
    auto dir = created_data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::path absolute = fs::canonical(*dir, ec);
    // If the links cannot be resolved, the opener still gets an absolute path, with "." and ".."
    // folded away.
    if (ec) absolute = fs::absolute(*dir).lexically_normal();
    auto opened = platform::open_folder(absolute);
    if (!opened) return std::unexpected(opened.error());
    return Json(nullptr);
}

CommandResult request_database_reset(const Json&, Context&) {
    // Deletes nothing now; it only leaves the marker for the next start.
    auto done = config::request_database_reset();
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
}

// "ready" unless the database cannot be opened: "locked" while another program holds it,
// "error" while it fails otherwise or once the worker gave it up.
std::string database_state(const db::Bootstrap& bootstrap) {
    auto st = bootstrap.status();
    if (st && st->phase == db::kPhaseLocked) return "locked";
    if (st && st->phase == db::kPhaseUnavailable) return "error";
    // A missing status is no failure by itself: while the bootstrap is still running the answer is
    // "ready", and only a completed one without a status gives "error".
    if (!st && bootstrap.done().is_complete()) return "error";
    return "ready";
}

CommandResult get_status(const Json&, Context& ctx) {
    // Keys in byte order; the configuration is read afresh at every call. The agent folders let
    // a page without data say where the logs are looked for.
    const config::AppConfig cfg = config::load_config();
    Json out = Json::object();
    out["agent_folders"] = {{"claude", config::configured_folder(cfg.local.claude_dir)},
                            {"codex", config::configured_folder(cfg.local.codex_dir)}};
    out["duckdb"] = database_state(ctx.bootstrap);
    out["mode"] = cfg.mode();
    out["team_analysis_available"] = false;
    return out;
}

}  // namespace

void register_shell_commands() {
    // The names must match the command table's: the dispatcher turns away a name the table lacks,
    // and answers "not available in this build" for a table entry without a handler.
    commands::register_command("get_data_dir", get_data_dir);
    commands::register_command("set_window_theme", set_window_theme);
    commands::register_command("open_data_folder", open_data_folder);
    commands::register_command("request_database_reset", request_database_reset);
    commands::register_command("get_status", get_status);
}

}  // namespace shell
