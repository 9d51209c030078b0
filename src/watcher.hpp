#pragma once
// The sync triggers: one file-watcher thread per agent folder and a periodic-sync thread,
// each asking the database worker for an ingestion pass and reporting "sync-progress".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/oneshot.hpp"
#include "common/stop_token.hpp"
#include "src/app_handle.hpp"
#include "src/db.hpp"

namespace watcher {

using AppPtr = std::shared_ptr<app::AppHandle>;

inline constexpr std::uint64_t kMinPeriodicInterval = 30;

struct WatchOptions {
    // Changes are gathered for this long after the first one before a pass is asked for.
    std::chrono::milliseconds gather_window{2000};
    // Changed files remembered for one pass; past it further files still make a pass (which
    // reads every changed file) but are not named in its "sync_started" event.
    std::size_t max_changed_paths = 1024;
    // Complete once the watch is in place (never when the folder cannot be watched).
    qm::Completion<> started;
    // How often a folder that is not there yet is looked for.
    std::chrono::milliseconds appear_poll{1000};
};

// The threads of start_sync_threads; the destructor stops and joins them.
class SyncThreads {
   public:
    // A stop of `outer` stops the threads too.
    explicit SyncThreads(const qm::StopToken& outer = {});
    SyncThreads(SyncThreads&&) noexcept = default;
    SyncThreads& operator=(SyncThreads&&) = delete;
    ~SyncThreads();

    std::size_t size() const { return threads_.size(); }
    qm::StopToken stop_token() const { return stop_.get_token(); }
    // Starts a named thread; a failure to start it is logged with `failure`.
    void spawn(const char* name, const char* failure, std::function<void()> body);

   private:
    qm::StopSource stop_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> forward_;
    std::vector<std::jthread> threads_;
};

// Waits for the bootstrap, then starts the watchers and the periodic sync. They run until the
// result goes or `stop` is requested; an empty result when `stop` came first.
[[nodiscard]] SyncThreads start_sync_threads(AppPtr app, std::string claude_dir, std::string codex_dir,
                                             std::uint64_t auto_sync_interval, db::DbSender tx,
                                             const qm::Completion<>& bootstrapped, qm::StopToken stop = {});

// Watches `folder` recursively and turns bursts of jsonl changes into sync requests.
void file_watcher_main(AppPtr app, std::string folder, db::DbSender tx, qm::StopToken stop = {},
                       WatchOptions options = {});

// Asks for a pass every `interval_secs` seconds until the worker is gone.
void periodic_sync_main(AppPtr app, std::uint64_t interval_secs, db::DbSender tx, qm::StopToken stop = {});

// True for a file name whose extension is exactly "jsonl".
bool is_jsonl_path(const std::string& path);

}  // namespace watcher
