/*
 * Takes a web view call through the command table, the argument check and the handler registry,
 * then runs it at once or on the pool. Errors on the way are answered through the call's reply,
 * except for an unknown name, which returns false with reply untouched. Each handler works on its
 * own copy of the base context.
 */
#include "src/shell/dispatcher.hpp"

#include "src/shell/command_table.hpp"

namespace shell {

Dispatcher::Dispatcher(commands::Context base, app::AppHandle* app, std::size_t threads)
    : base_(std::move(base)), app_(app), pool_(threads) {}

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
        commands::Context ctx = base_;
        ctx.app = app_;
        ctx.window = inv.window;
        inv.reply(commands::invoke(inv.name, inv.args, ctx));
        return true;
    }
    // The task owns the call and its context, but app and window are raw pointers that must
    // outlive it.
    pool_.submit([inv = std::move(inv), ctx = base_, app = app_]() mutable {
        ctx.app = app;
        ctx.window = inv.window;
        inv.reply(commands::invoke(inv.name, inv.args, ctx));
    });
    return true;
}

}  // namespace shell
