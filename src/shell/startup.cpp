#include "src/shell/startup.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/json_strict.hpp"
#include "common/logging.hpp"
#include "common/thread_group.hpp"
#include "src/account/account_state.hpp"
#include "src/config.hpp"
#include "src/mcp/resources.hpp"
#include "src/mcp/server.hpp"
#include "src/notebook/active_questions.hpp"
#include "src/shell/copy_events.hpp"
#include "src/shell/data_dir_guard.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/shell/shell_context.hpp"
#include "src/shell/web_window.hpp"
#include "src/streaming/supervisor.hpp"
#include "src/updater/updater.hpp"
#include "src/views/view_commands.hpp"
#include "src/watcher.hpp"

namespace shell {
namespace fs = std::filesystem;

namespace {

int g_mcp_stdout = -1;

// Events of a program without a window are only logged.
class LoggingAppHandle : public app::AppHandle {
   public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        qm::log::debug("quillmarsh_desktop", "event", {{"name", event}, {"payload", payload.dump()}});
    }
};

// A path with its symbolic links resolved, as far as it exists.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? fs::absolute(p).lexically_normal() : out;
}

// The single-instance key: the data directory as the running copy resolved it.
fs::path instance_key() {
    return resolved(config::data_dir());
}

// An MCP client's copy: what its tools change reaches the window running on the same data
// directory, or, without one, the navigation the next window reads.
class ForwardingAppHandle final : public LoggingAppHandle {
   public:
    explicit ForwardingAppHandle(copy_events::Forwarder::Tell tell) : forwarder_(config::data_dir(), std::move(tell)) {}
    void emit(std::string_view event, const nlohmann::json& payload) override {
        LoggingAppHandle::emit(event, payload);
        forwarder_.forward(event, payload);
    }

   private:
    copy_events::Forwarder forwarder_;
};

// A window answers from its main loop at once; one that does not within this has no page that
// would take the news, and the copy writes the navigation itself.
constexpr auto kWindowAnswerWait = std::chrono::seconds(2);
copy_events::Forwarder::Tell tell_window() {
    return [key = instance_key()](std::string_view line) {
        bool taken = platform::send_instance_event(key, line, kWindowAnswerWait);
        if (!taken) qm::log::debug("quillmarsh_desktop", "no window took the event", {{"line", line}});
        return taken;
    };
}

// The running window keeps the filters it shows; ours stand in without one.
constexpr auto kFiltersWait = std::chrono::seconds(2);
nlohmann::json window_filters() {
    if (auto line = platform::ask_instance_filters(instance_key(), kFiltersWait))
        if (auto parsed = qm::json::parse(*line)) return *parsed;
    return commands::views::current_filters();
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "quillmarsh-desktop: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The shell's helper threads: the MCP server, which blocks on standard input until told to
// stop, and the updater's calls. They are joined on exit, for a bounded time, so that a
// download in flight cannot hold the exit up.
constexpr auto kJoinOnExit = std::chrono::seconds(2);

qm::ThreadGroup& helper_threads() {
    static qm::ThreadGroup threads;
    return threads;
}

void spawn_helper(std::function<void(const qm::StopSignal&)> fn) {
    if (!helper_threads().spawn(std::move(fn))) fatal("failed to spawn thread");
}

[[noreturn]] void exit_process(int status) {
    if (!helper_threads().stop_and_join(kJoinOnExit))
        qm::log::warn("quillmarsh_desktop", "a helper thread was still running at exit");
    std::fflush(nullptr);
    std::_Exit(status);
}

// The shell context is built on a thread with an 8 MiB stack, as the platform's own
// context construction expects.
ShellContext build_context_on_big_stack() {
    struct Job {
        ShellContext ctx;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t t;
    auto body = [](void* p) -> void* {
        static_cast<Job*>(p)->ctx = build_shell_context();
        return nullptr;
    };
    if (pthread_create(&t, &attr, body, &job) != 0) fatal("failed to spawn the shell context thread");
    pthread_attr_destroy(&attr);
    pthread_join(t, nullptr);
    return job.ctx;
}

// A page saves its last changes in a few milliseconds; one that hangs does not hold the close up.
constexpr auto kPageSettleWait = std::chrono::seconds(2);

// The updater plugin's state between its commands.
struct UpdaterState {
    std::mutex mu;
    std::optional<updater::Offer> offer;
    std::optional<std::string> package;
};

struct Shell {
    ManagedState state;
    Instance instance;
    std::unique_ptr<WebWindow> window;
    std::unique_ptr<Dispatcher> dispatcher;
    UpdaterState updates;
    bool exiting = false;

    // The exit request: let the page save what it has pending (a change of its navigation made
    // a moment ago), stop the sidecar, then end or re-execute the program.
    void request_exit(bool restart) {
        if (exiting) return;
        exiting = true;
        window->settle_page(kPageSettleWait, [this, restart] { finish_exit(restart); });
    }

    void finish_exit(bool restart) {
        // No agent CLI and no sidecar outlive the program.
        agent_runner::cancel_all_questions();
        if (state.streaming) commands::streaming::stop_sidecar(*state.streaming);
        if (restart) {
            if (g_mcp_stdout >= 0) ::dup2(g_mcp_stdout, 1);
            char name[] = "quillmarsh-desktop";
            char* argv[] = {name, nullptr};
            ::execv("/proc/self/exe", argv);
            qm::log::error("quillmarsh_desktop", "restart failed", {{"error", std::strerror(errno)}});
        }
        gtk_main_quit();
    }

    void updater_call(const std::string& which, std::function<void(commands::CommandResult)> reply) {
        spawn_helper([this, which, reply = std::move(reply)](const qm::StopSignal&) {
            const updater::Settings settings = updater::build_settings();
            auto do_download = [&]() -> std::expected<void, std::string> {
                std::optional<updater::Offer> offer;
                {
                    std::lock_guard lk(updates.mu);
                    offer = updates.offer;
                }
                if (!offer) {
                    auto checked = updater::check(settings);
                    if (!checked) return std::unexpected(checked.error());
                    if (!*checked) return std::unexpected("No newer version is available");
                    offer = *checked;
                }
                auto package = updater::download(settings, *offer);
                if (!package) return std::unexpected(package.error());
                std::lock_guard lk(updates.mu);
                updates.package = std::move(*package);
                return {};
            };
            auto do_install = [&]() -> std::expected<void, std::string> {
                std::optional<std::string> package;
                {
                    std::lock_guard lk(updates.mu);
                    package = std::move(updates.package);
                    updates.package.reset();
                }
                if (!package) return std::unexpected("No verified update has been downloaded");
                return updater::install(settings, *package);
            };
            if (which == "check") {
                auto checked = updater::check(settings);
                if (!checked) return reply(std::unexpected(checked.error()));
                std::lock_guard lk(updates.mu);
                updates.offer = *checked;
                if (!*checked) return reply(nlohmann::json(nullptr));
                return reply(nlohmann::json{{"notes", (*checked)->notes}, {"version", (*checked)->version}});
            }
            std::expected<void, std::string> done;
            if (which == "download" || which == "download_and_install") done = do_download();
            if (done && (which == "install" || which == "download_and_install")) done = do_install();
            if (!done) return reply(std::unexpected(done.error()));
            reply(nlohmann::json(nullptr));
        });
    }

    void plugin_call(Call call) {
        if (!plugin_allowed(call.name)) return call.reply(std::unexpected("Command " + call.name + " not allowed"));
        const std::string_view name = call.name;
        const std::string_view command = name.substr(name.find('|') + 1);
        if (name.starts_with("plugin:updater|")) return updater_call(std::string(command), std::move(call.reply));
        if (name == "plugin:process|restart") {
            call.reply(nlohmann::json(nullptr));
            run_on_main([this] { request_exit(true); });
            return;
        }
        if (name == "plugin:webview|set_zoom") {
            auto v = call.args.is_object() ? call.args.find("value") : call.args.end();
            if (v == call.args.end() || !v->is_number())
                return call.reply(std::unexpected("invalid args `value` for command `set_zoom`: expected a number"));
            window->set_zoom(v->get<double>());
            return call.reply(nlohmann::json(nullptr));
        }
        if (auto answer = window->window_query(command)) return call.reply(*answer);
        call.reply(std::unexpected("Command " + call.name + " not found"));
    }

    void on_call(Call call) {
        if (call.name.starts_with("plugin:")) return plugin_call(std::move(call));
        auto reply = call.reply;
        Invocation inv{call.name, std::move(call.args), call.raw, window.get(), std::move(call.reply)};
        if (!dispatcher->handle_invoke(std::move(inv))) reply(std::unexpected(Dispatcher::not_found(call.name)));
    }
};

gboolean on_exit_signal(gpointer shell) {
    static_cast<Shell*>(shell)->request_exit(false);
    return G_SOURCE_CONTINUE;
}

void handle_instance_request(Shell& shell, const platform::InstanceRequest& request) {
    switch (request.kind) {
        case platform::InstanceRequest::Kind::focus:
            shell.window->focus();
            break;
        case platform::InstanceRequest::Kind::filters:
            platform::answer_instance_request(request, commands::views::current_filters().dump());
            break;
        case platform::InstanceRequest::Kind::event:
            if (auto e = copy_events::from_line(request.body, config::data_dir()))
                shell.window->emit(e->name, e->payload);
            platform::answer_instance_event(request, commands::views::page_keeps_nav());
            break;
    }
}

// One connection of another copy, read on the main loop as its bytes come, and dropped when its
// request is not whole in time: the window never waits on it.
struct InstanceConnection {
    Shell* shell;
    platform::PendingRequest pending;
    guint watch = 0;
    guint timer = 0;

    void finish() {
        if (watch) g_source_remove(watch);
        if (timer) g_source_remove(timer);
        delete this;
    }
    static gboolean on_readable(gint, GIOCondition, gpointer data) {
        auto* c = static_cast<InstanceConnection*>(data);
        switch (c->pending.read_available()) {
            case platform::PendingRequest::Progress::more:
                return G_SOURCE_CONTINUE;
            case platform::PendingRequest::Progress::done:
                handle_instance_request(*c->shell, c->pending.take());
                break;
            case platform::PendingRequest::Progress::refused:
                break;
        }
        c->watch = 0;  // removed by the return below
        c->finish();
        return G_SOURCE_REMOVE;
    }
    static gboolean on_timeout(gpointer data) {
        auto* c = static_cast<InstanceConnection*>(data);
        c->timer = 0;
        c->finish();
        return G_SOURCE_REMOVE;
    }
};

gboolean on_instance_connection(gint listener, GIOCondition, gpointer data) {
    auto pending = platform::PendingRequest::accept(listener);
    if (!pending) return G_SOURCE_CONTINUE;
    auto* c = new InstanceConnection{static_cast<Shell*>(data), std::move(*pending)};
    c->watch = g_unix_fd_add(c->pending.fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             InstanceConnection::on_readable, c);
    c->timer =
        g_timeout_add(static_cast<guint>(platform::kInstanceRequestWait.count()), InstanceConnection::on_timeout, c);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void keep_stdout_for_mcp() {
    g_mcp_stdout = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(2, 1);
}

int mcp_stdout_fd() {
    return g_mcp_stdout;
}

bool started_by_mcp_client() {
    return platform::stdin_is_pipe_or_socket();
}

namespace {
int g_stop_write = -1;
void on_stop_signal(int) {
    char one = 1;
    (void)!::write(g_stop_write, &one, 1);
}
}  // namespace

int run_mcp_copy() {
    // Whichever thread takes SIGTERM or SIGINT, the server sees its stop descriptor turn readable.
    int stop[2] = {-1, -1};
    int stop_fd = -1;
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_stop_write = stop[1];
        stop_fd = stop[0];
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
    }
    qm::log::info("quillmarsh_desktop", "stdin is a pipe — starting MCP stdio server");
    static ForwardingAppHandle events(tell_window());
    mcp::set_filters_source(window_filters);
    mcp::run_stdio_server(&events, STDIN_FILENO, g_mcp_stdout, config::data_dir(), stop_fd);
    std::fflush(nullptr);
    std::_Exit(0);
}

Instance claim_single_instance() {
    Instance out;
    if (platform::stdin_is_pipe_or_socket()) return out;
    std::error_code ec;
    fs::create_directories(config::data_dir(), ec);
    out.lock = platform::claim_instance(instance_key(), resolved(config::database_path()));
    if (!out.lock) {
        qm::log::info("quillmarsh_desktop",
                      "another copy runs on this data directory or its database file; it was asked to focus");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return out;
}

void reset_if_pending(const Instance& instance) {
    if (!instance.holds_lock()) return;
    if (auto dir = config::ensure_data_dir()) config::apply_pending_db_reset(*dir);
}

ManagedState make_managed_state(db::DbSender db, db::Bootstrap bootstrap) {
    return ManagedState{std::move(db), std::move(bootstrap), commands::account::AccountClient::create(),
                        std::make_shared<commands::streaming::StreamingSupervisor>()};
}

SetupStarters default_starters(db::Bootstrap bootstrap) {
    SetupStarters s;
    s.mcp = [](std::shared_ptr<app::AppHandle> app, int mcp_out) {
        spawn_helper([app = std::move(app), mcp_out](const qm::StopSignal& stop) {
            mcp::run_stdio_server(app.get(), STDIN_FILENO, mcp_out, config::data_dir(), stop.fd);
        });
    };
    s.sync = [bootstrap = std::move(bootstrap)](std::shared_ptr<app::AppHandle> app, std::string claude,
                                                std::string codex, std::uint64_t interval, db::DbSender db) {
        // The start waits for the bootstrap, which may wait for a database another program
        // holds: on a thread of its own, so that the window shows meanwhile.
        try {
            std::thread([=, app = std::move(app), db = std::move(db)]() mutable {
                // Kept for the life of the process, which ends with _Exit.
                static std::optional<watcher::SyncThreads> threads;
                threads.emplace(watcher::start_sync_threads(std::move(app), std::move(claude), std::move(codex),
                                                            interval, std::move(db), bootstrap.done()));
            }).detach();
        } catch (const std::system_error&) {
            fatal("failed to spawn thread");
        }
    };
    return s;
}

void setup_app(std::shared_ptr<app::AppHandle> app, db::DbSender db, const SetupStarters& start) {
    if (!::isatty(0)) {
        qm::log::info("quillmarsh_desktop", "stdin is a pipe — starting MCP stdio server");
        start.mcp(app, g_mcp_stdout);
    }
    config::AppConfig cfg = config::load_config();
    if (cfg.server) return;  // no watching or periodic sync in server mode
    start.sync(std::move(app), cfg.local.claude_dir, cfg.local.codex_dir, cfg.local.auto_sync_interval, std::move(db));
}

int run_shell(ManagedState state, Instance instance, db::DbSender setup_db) {
    gtk_disable_setlocale();  // set by main before the database worker started
    if (!gtk_init_check(nullptr, nullptr)) {
        if (!::isatty(0)) {
            // An MCP client outside a desktop session: its server runs without a window.
            qm::log::info("quillmarsh_desktop", "no display; serving MCP without a window");
            // This process holds the instance: no window runs beside it.
            static ForwardingAppHandle events([](std::string_view) { return false; });
            mcp::run_stdio_server(&events, STDIN_FILENO, g_mcp_stdout, config::data_dir());
            std::fflush(nullptr);
            std::_Exit(0);
        }
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "quillmarsh-desktop: cannot open the display %s; run it inside a desktop session (DISPLAY or "
                     "WAYLAND_DISPLAY)\n",
                     display && *display ? display : "(none set)");
        std::fflush(stderr);
        std::_Exit(1);
    }
    ShellContext ctx = build_context_on_big_stack();

    static Shell shell;  // lives until the process ends
    shell.state = std::move(state);
    shell.instance = std::move(instance);
    shell.window = std::make_unique<WebWindow>(
        ctx, [](Call c) { shell.on_call(std::move(c)); }, [] { shell.request_exit(false); });
    commands::Context base;
    base.db = shell.state.db;
    base.bootstrap = shell.state.bootstrap;
    base.explorer = shell.state.explorer;
    base.account = shell.state.account;
    base.streaming = shell.state.streaming;
    shell.dispatcher = std::make_unique<Dispatcher>(std::move(base), shell.window.get(), 4);

    shell.window->on_page_start([] { commands::views::page_reloading(); });
    g_unix_signal_add(SIGINT, on_exit_signal, &shell);
    g_unix_signal_add(SIGTERM, on_exit_signal, &shell);
    if (shell.instance.lock && shell.instance.lock->listener.get() >= 0)
        g_unix_fd_add(shell.instance.lock->listener.get(), G_IO_IN, on_instance_connection, &shell);

    std::shared_ptr<app::AppHandle> handle(std::shared_ptr<app::AppHandle>{}, shell.window.get());
    setup_app(handle, std::move(setup_db), default_starters(shell.state.bootstrap));
    shell.window->show();
    gtk_main();

    // The worker and the sync threads end with the process; the database survives that
    // through its write-ahead log.
    exit_process(0);
}

}  // namespace shell
