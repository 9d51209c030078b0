#pragma once
// The sync triggers: one file-watcher thread per agent folder and a periodic-sync thread,
// each asking the database worker for an ingestion pass and reporting "sync-progress".
#include <cstdint>
#include <memory>
#include <string>

#include "common/stop_token.hpp"
#include "src/app_handle.hpp"
#include "src/db.hpp"

namespace watcher {

using AppPtr = std::shared_ptr<app::AppHandle>;

// Changes are gathered for this long after the first one before a pass is asked for.
inline constexpr std::chrono::milliseconds kGatherWindow{2000};
inline constexpr std::uint64_t kMinPeriodicInterval = 30;

// Launcher body: waits for the bootstrap, then starts the watchers and the periodic sync.
// The stop token reaches every thread it starts (tests stop them; the program never does).
void start_sync_threads(AppPtr app, std::string claude_dir, std::string codex_dir, std::uint64_t auto_sync_interval,
                        db::DbSender tx, qm::StopToken stop = {});

// Starts a detached "file-watcher" thread on `folder` ("~" expanded).
void spawn_file_watcher(AppPtr app, const std::string& folder, db::DbSender tx, qm::StopToken stop = {});

// Watches `folder` recursively and turns bursts of jsonl changes into sync requests.
void file_watcher_main(AppPtr app, std::string folder, db::DbSender tx, qm::StopToken stop = {});

// Asks for a pass every `interval_secs` seconds until the worker is gone.
void periodic_sync_main(AppPtr app, std::uint64_t interval_secs, db::DbSender tx, qm::StopToken stop = {});

// True for a file name whose extension is exactly "jsonl".
bool is_jsonl_path(const std::string& path);

}  // namespace watcher
