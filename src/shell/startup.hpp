#pragma once
// The desktop program's start-up steps that belong to the shell: the private standard
// output, single instance, the pending reset, the setup hook and the window's event loop.
#include <functional>
#include <memory>
#include <optional>

#include "src/app_handle.hpp"
#include "src/commands/registry.hpp"
#include "src/db.hpp"
#include "src/platform/single_instance.hpp"

namespace shell {

// Gives the MCP server a private copy of descriptor 1 and points 1 at standard error, so
// that GTK, WebKit and their helper processes never write into the MCP stream. Call before
// GTK starts.
void keep_stdout_for_mcp();
// The private copy, or -1.
int mcp_stdout_fd();

// Whether standard input is a pipe or a socket: the copy an MCP client started.
bool started_by_mcp_client();
// Serves the MCP client on standard input until it ends or SIGTERM/SIGINT arrives; the exit
// status. The tools need no database (queries are checked in a private in-memory one), so the
// copy opens none and the window's data stays its own.
int run_mcp_copy();

// The single-instance lock of the data directory. A copy whose standard input is a pipe or
// a socket (an MCP client's) runs beside the others and holds none. A second copy asks the
// running one to focus and exits 0 here.
struct Instance {
    std::optional<platform::InstanceLock> lock;
    bool holds_lock() const { return lock.has_value(); }
};
Instance claim_single_instance();

// Runs the pending database reset; only the lock holder may, since another copy's files
// are open.
void reset_if_pending(const Instance& instance);

// Managed state for the commands, in the order the shell registers it.
struct ManagedState {
    db::DbSender db;                                                      // 1: the worker's request channel
    db::Bootstrap bootstrap;                                              //    and its bootstrap state
    std::shared_ptr<commands::account::AccountClient> account;            // 2: the account client
    std::shared_ptr<commands::streaming::StreamingSupervisor> streaming;  // 3: the sidecar supervisor
    db::Explorer explorer{};                                              // the SQL explorer's connection
};

// The account client and the sidecar supervisor beside the worker's channel.
ManagedState make_managed_state(db::DbSender db, db::Bootstrap bootstrap);

// Threads the setup hook starts; tests pass recorders.
struct SetupStarters {
    std::function<void(std::shared_ptr<app::AppHandle>, int mcp_out)> mcp;
    std::function<void(std::shared_ptr<app::AppHandle>, std::string claude_dir, std::string codex_dir,
                       std::uint64_t interval, db::DbSender)>
        sync;
};
// The MCP server on its own thread; watching and periodic sync once the bootstrap is over.
SetupStarters default_starters(db::Bootstrap bootstrap);

// Runs once before the event loop: the MCP server when standard input is not a terminal,
// and in local mode the thread that starts watching and periodic sync.
void setup_app(std::shared_ptr<app::AppHandle> app, db::DbSender db, const SetupStarters& start);

// Builds the window and runs the event loop until the exit request; the exit status.
int run_shell(ManagedState state, Instance instance, db::DbSender setup_db);

}  // namespace shell
