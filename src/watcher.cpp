#include "src/watcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "common/logging.hpp"
#include "common/recursive_watcher.hpp"
#include "common/utf8.hpp"
#include "src/config.hpp"

namespace watcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "quillmarsh_desktop::watcher";
constexpr const char* kEvent = "sync-progress";

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Starts a detached thread with a name; a failure to create it ends the program.
template <class F>
void spawn_named(const char* name, const char* failure, F body) {
    try {
        std::thread t([name, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name);
            body();
        });
        t.detach();
    } catch (const std::system_error&) {
        fatal(failure);
    }
}

// True when the whole time passed without a stop request.
template <class D>
bool sleep_unless_stopped(const qm::StopToken& stop, D d) {
    qm::sleep_for(stop, d);
    return !stop.stop_requested();
}

void emit(const AppPtr& app, nlohmann::json payload) {
    if (app) app->emit(kEvent, payload);
}

// One round trip of a sync request. The worker answers with a record count or an error text.
struct SyncAnswer {
    enum class Kind { send_failed, records, failed, dropped } kind;
    std::uint64_t records = 0;
    std::string error;
};

SyncAnswer request_sync(const db::DbSender& tx) {
    auto r = db::sync(tx);
    if (r) return {SyncAnswer::Kind::records, *r, {}};
    switch (r.error().kind) {
        case db::RoundTripError::Kind::send:
            return {SyncAnswer::Kind::send_failed, 0, r.error().text};
        case db::RoundTripError::Kind::recv:
            return {SyncAnswer::Kind::dropped, 0, r.error().text};
        default:
            return {SyncAnswer::Kind::failed, 0, r.error().text};
    }
}

using PathList = std::vector<std::string>;

}  // namespace

bool is_jsonl_path(const std::string& path) {
    // fs::path::extension() gives no extension for a name whose only dot is its first.
    return fs::path(path).filename().extension() == ".jsonl";
}

void start_sync_threads(AppPtr app, std::string claude_dir, std::string codex_dir, std::uint64_t auto_sync_interval,
                        db::DbSender tx, qm::StopToken stop) {
    while (!db::BOOTSTRAP_DONE.load()) {
        if (!sleep_unless_stopped(stop, std::chrono::milliseconds(200))) return;
    }

    std::string codex = config::configured_folder(codex_dir);
    std::error_code ec;
    auto st = fs::status(codex, ec);
    if (!ec && fs::exists(st)) spawn_file_watcher(app, codex, tx, stop);

    if (auto_sync_interval > 0) {
        std::uint64_t interval = std::max(auto_sync_interval, kMinPeriodicInterval);
        spawn_named("periodic-sync", "Failed to spawn periodic sync thread",
                    [app, interval, tx, stop] { periodic_sync_main(app, interval, tx, stop); });
    } else {
        qm::log::info(kTarget, "periodic sync disabled (auto_sync_interval = 0)");
    }

    spawn_file_watcher(app, claude_dir, tx, stop);
}

void spawn_file_watcher(AppPtr app, const std::string& folder, db::DbSender tx, qm::StopToken stop) {
    std::string dir = config::configured_folder(folder);
    spawn_named("file-watcher", "Failed to spawn file watcher thread",
                [app, dir, tx, stop] { file_watcher_main(app, dir, tx, stop); });
}

void file_watcher_main(AppPtr app, std::string folder, db::DbSender tx, qm::StopToken stop) {
    // Unbounded: the notification thread must never wait on this one.
    auto [events_tx, events_rx] = qm::channel<PathList>(std::numeric_limits<std::size_t>::max());

    auto handler = [events_tx](const qm::WatchEvent& ev) mutable {
        using Kind = qm::WatchEvent::Kind;
        // Overflow is left to the periodic sync; errors are dropped.
        if (ev.kind != Kind::created && ev.kind != Kind::modified && ev.kind != Kind::moved_in) return;
        std::string path = qm::utf8::lossy(ev.path.native());
        if (!is_jsonl_path(path)) return;
        events_tx.send(PathList{std::move(path)});
    };
    auto started = qm::RecursiveWatcher::start(folder, handler);
    if (!started) {
        qm::log::error(kTarget, "failed to watch directory", {{"path", folder}, {"error", started.error().message}});
        return;
    }
    std::unique_ptr<qm::RecursiveWatcher> fs_watcher = std::move(*started);
    qm::log::info(kTarget, "file watcher started", {{"dir", folder}});

    // An empty list only wakes the loop so that it sees the stop request.
    std::stop_callback on_stop(stop, [wake = events_tx]() mutable { wake.try_send(PathList{}); });
    events_tx.reset();

    while (!stop.stop_requested()) {
        auto first = events_rx.recv();
        if (!first) break;
        if (first->empty()) continue;

        PathList gathered = std::move(*first);
        auto deadline = std::chrono::steady_clock::now() + kGatherWindow;
        while (!stop.stop_requested()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto next = events_rx.recv_for(deadline - now);
            if (next) {
                gathered.insert(gathered.end(), next->begin(), next->end());
            } else if (events_rx.closed()) {
                break;
            }
        }
        if (stop.stop_requested()) break;

        std::sort(gathered.begin(), gathered.end());
        gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
        emit(app, {{"stage", "sync_started"}, {"files", gathered}});

        SyncAnswer answer = request_sync(tx);
        switch (answer.kind) {
            case SyncAnswer::Kind::send_failed:
                qm::log::error(kTarget, "Failed to send sync request to DB", {{"error", answer.error}});
                break;
            case SyncAnswer::Kind::records:
                qm::log::info(kTarget, "Incremental sync complete", {{"records", answer.records}});
                emit(app, {{"stage", "sync_complete"}, {"records", answer.records}});
                break;
            case SyncAnswer::Kind::failed:
                qm::log::error(kTarget, "Incremental sync failed", {{"error", answer.error}});
                emit(app, {{"stage", "sync_error"}, {"error", answer.error}});
                break;
            case SyncAnswer::Kind::dropped:
                qm::log::error(kTarget, "Sync reply channel error", {{"error", answer.error}});
                break;
        }
    }
    fs_watcher->stop();
}

void periodic_sync_main(AppPtr app, std::uint64_t interval_secs, db::DbSender tx, qm::StopToken stop) {
    qm::log::info(kTarget, "periodic sync started", {{"interval_secs", interval_secs}});
    while (sleep_unless_stopped(stop, std::chrono::seconds(interval_secs))) {
        SyncAnswer answer = request_sync(tx);
        if (answer.kind == SyncAnswer::Kind::send_failed) {
            qm::log::info(kTarget, "periodic sync stopping: DB channel closed");
            return;
        }
        if (answer.kind == SyncAnswer::Kind::records && answer.records > 0) {
            qm::log::info(kTarget, "Periodic sync picked up missed changes", {{"records", answer.records}});
            emit(app, {{"stage", "sync_complete"}, {"records", answer.records}});
        } else if (answer.kind == SyncAnswer::Kind::failed) {
            qm::log::warn(kTarget, "Periodic sync failed", {{"error", answer.error}});
        } else if (answer.kind == SyncAnswer::Kind::dropped) {
            qm::log::warn(kTarget, "Periodic sync reply channel error", {{"error", answer.error}});
        }
    }
}

}  // namespace watcher
