#include "src/shell/dispatcher.hpp"

#include "src/shell/command_table.hpp"

namespace shell {

Dispatcher::Dispatcher(db::DbSender db, app::AppHandle* app, std::size_t threads)
    : db_(std::move(db)), app_(app), pool_(threads) {}

bool Dispatcher::handle_invoke(Invocation inv) {
    const CommandSpec* spec = find_command(inv.name);
    if (!spec) return false;
    if (auto ok = check_args(*spec, inv.args, inv.raw); !ok) {
        inv.reply(std::unexpected(ok.error()));
        return true;
    }
    if (!commands::has_command(inv.name)) {
        inv.reply(std::unexpected(inv.name + " is not available in this build"));
        return true;
    }
    if (spec->mode == RunMode::inline_call) {
        commands::Context ctx{db_, app_, inv.window};
        inv.reply(commands::invoke(inv.name, inv.args, ctx));
        return true;
    }
    pool_.submit([inv = std::move(inv), db = db_, app = app_]() mutable {
        commands::Context ctx{std::move(db), app, inv.window};
        inv.reply(commands::invoke(inv.name, inv.args, ctx));
    });
    return true;
}

}  // namespace shell
