#include "src/watcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "common/recursive_watcher.hpp"
#include "common/utf8.hpp"
#include "src/config.hpp"

namespace watcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatcherTarget = "quillmarsh_desktop::watcher";
constexpr const char* kWatcherEvent = "sync-progress";

// True when the whole time passed without a stop request.
template <class D>
bool sleep_unless_stopped(const qm::StopToken& stop, D d) {
    qm::sleep_for(stop, d);
    return !stop.stop_requested();
}

void emit(const AppPtr& app, nlohmann::json payload) {
    if (app) app->emit(kWatcherEvent, payload);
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
    switch (r.error().code) {
        case db::kNotSent:
            return {SyncAnswer::Kind::send_failed, 0, r.error().message};
        case db::kNoReply:
            return {SyncAnswer::Kind::dropped, 0, r.error().message};
        default:
            return {SyncAnswer::Kind::failed, 0, r.error().message};
    }
}

// Changed files since the last pass: a bounded set, so that a flood of notifications never
// grows memory or blocks the notification thread.
class ChangedPaths {
   public:
    explicit ChangedPaths(std::size_t capacity) : capacity_(capacity) {}

    void add(std::string path) {
        {
            std::lock_guard lk(mu_);
            if (paths_.size() < capacity_) paths_.insert(std::move(path));
            any_ = true;
        }
        cv_.notify_all();
    }
    // Waits for a first change; false on stop.
    bool wait_any(const qm::StopToken& stop) {
        std::unique_lock lk(mu_);
        return cv_.wait(lk, stop, [&] { return any_; });
    }
    // The files so far, sorted; the set starts again empty.
    std::vector<std::string> take() {
        std::lock_guard lk(mu_);
        std::vector<std::string> out(paths_.begin(), paths_.end());
        paths_.clear();
        any_ = false;
        return out;
    }

   private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::set<std::string> paths_;
    bool any_ = false;  // also when every path was past the capacity
};

}  // namespace

bool is_jsonl_path(const std::string& path) {
    // fs::path::extension() gives no extension for a name whose only dot is its first.
    return fs::path(path).filename().extension() == ".jsonl";
}

SyncThreads::SyncThreads(const qm::StopToken& outer) {
    if (outer.stop_possible())
        forward_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            outer, std::function<void()>([stop = stop_]() mutable { stop.request_stop(); }));
}

SyncThreads::~SyncThreads() {
    stop_.request_stop();
    threads_.clear();  // joins
}

void SyncThreads::spawn(const char* name, const char* failure, std::function<void()> body) {
    try {
        threads_.emplace_back([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name);
            body();
        });
    } catch (const std::system_error& e) {
        qm::log::error(kWatcherTarget, failure, {{"error", e.what()}});
    }
}

SyncThreads start_sync_threads(AppPtr app, std::string claude_dir, std::string codex_dir,
                               std::uint64_t auto_sync_interval, db::DbSender tx, const qm::Completion<>& bootstrapped,
                               qm::StopToken stop) {
    SyncThreads threads(stop);
    qm::StopToken token = threads.stop_token();
    while (!bootstrapped.wait_for(std::chrono::milliseconds(200))) {
        if (token.stop_requested()) return threads;
    }

    auto watch = [&](const std::string& folder) {
        std::string dir = config::configured_folder(folder);
        threads.spawn("file-watcher", "Failed to spawn file watcher thread",
                      [app, dir, tx, token] { file_watcher_main(app, dir, tx, token); });
    };
    // Both folders are watched, also one that does not exist yet: a user told to run Claude
    // Code or Codex sees its logs once it has run.
    watch(codex_dir);

    if (auto_sync_interval > 0) {
        std::uint64_t interval = std::max(auto_sync_interval, kMinPeriodicInterval);
        threads.spawn("periodic-sync", "Failed to spawn periodic sync thread",
                      [app, interval, tx, token] { periodic_sync_main(app, interval, tx, token); });
    } else {
        qm::log::info(kWatcherTarget, "periodic sync disabled (auto_sync_interval = 0)");
    }

    watch(claude_dir);
    return threads;
}

void file_watcher_main(AppPtr app, std::string folder, db::DbSender tx, qm::StopToken stop, WatchOptions options) {
    auto changed = std::make_shared<ChangedPaths>(options.max_changed_paths);
    auto handler = [changed](const qm::WatchEvent& ev) {
        using Kind = qm::WatchEvent::Kind;
        // Overflow is left to the periodic sync; errors are dropped.
        if (ev.kind != Kind::created && ev.kind != Kind::modified && ev.kind != Kind::moved_in) return;
        std::string path = qm::utf8::lossy(ev.path.native());
        if (!is_jsonl_path(path)) return;
        changed->add(std::move(path));
    };
    // A folder that is not there yet (no agent has run) cannot be watched: it is looked for
    // until it appears, and the logs it already holds then are synced at once.
    bool waited = false;
    std::error_code ec;
    while (!fs::is_directory(folder, ec)) {
        if (!waited) qm::log::info(kWatcherTarget, "waiting for the folder to appear", {{"dir", folder}});
        waited = true;
        if (!sleep_unless_stopped(stop, options.appear_poll)) return;
    }
    auto started = qm::RecursiveWatcher::start(folder, handler);
    if (!started) {
        qm::log::error(kWatcherTarget, "failed to watch directory",
                       {{"path", folder}, {"error", started.error().message}});
        return;
    }
    std::unique_ptr<qm::RecursiveWatcher> fs_watcher = std::move(*started);
    qm::log::info(kWatcherTarget, "file watcher started", {{"dir", folder}});
    options.started.complete();
    if (waited) {
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::string path = qm::utf8::lossy(it->path().native());
            if (is_jsonl_path(path)) changed->add(std::move(path));
        }
    }

    while (changed->wait_any(stop)) {
        // The window runs from the first change; later ones join the set meanwhile.
        if (!sleep_unless_stopped(stop, options.gather_window)) break;
        std::vector<std::string> gathered = changed->take();
        emit(app, {{"stage", "sync_started"}, {"files", gathered}});

        SyncAnswer answer = request_sync(tx);
        switch (answer.kind) {
            case SyncAnswer::Kind::send_failed:
                qm::log::error(kWatcherTarget, "Failed to send sync request to DB", {{"error", answer.error}});
                break;
            case SyncAnswer::Kind::records:
                qm::log::info(kWatcherTarget, "Incremental sync complete", {{"records", answer.records}});
                emit(app, {{"stage", "sync_complete"}, {"records", answer.records}});
                break;
            case SyncAnswer::Kind::failed:
                qm::log::error(kWatcherTarget, "Incremental sync failed", {{"error", answer.error}});
                emit(app, {{"stage", "sync_error"}, {"error", answer.error}});
                break;
            case SyncAnswer::Kind::dropped:
                qm::log::error(kWatcherTarget, "Sync reply channel error", {{"error", answer.error}});
                break;
        }
    }
    fs_watcher->stop();
}

void periodic_sync_main(AppPtr app, std::uint64_t interval_secs, db::DbSender tx, qm::StopToken stop) {
    qm::log::info(kWatcherTarget, "periodic sync started", {{"interval_secs", interval_secs}});
    while (sleep_unless_stopped(stop, std::chrono::seconds(interval_secs))) {
        SyncAnswer answer = request_sync(tx);
        if (answer.kind == SyncAnswer::Kind::send_failed) {
            qm::log::info(kWatcherTarget, "periodic sync stopping: DB channel closed");
            return;
        }
        if (answer.kind == SyncAnswer::Kind::records && answer.records > 0) {
            qm::log::info(kWatcherTarget, "Periodic sync picked up missed changes", {{"records", answer.records}});
            emit(app, {{"stage", "sync_complete"}, {"records", answer.records}});
        } else if (answer.kind == SyncAnswer::Kind::failed) {
            qm::log::warn(kWatcherTarget, "Periodic sync failed", {{"error", answer.error}});
        } else if (answer.kind == SyncAnswer::Kind::dropped) {
            qm::log::warn(kWatcherTarget, "Periodic sync reply channel error", {{"error", answer.error}});
        }
    }
}

}  // namespace watcher
