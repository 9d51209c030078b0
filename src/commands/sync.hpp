#pragma once
// The `sync_data` command: one ingestion pass on demand, reported as "sync-progress".
#include "src/commands/registry.hpp"

namespace commands::sync {

// Emits "starting", asks the worker for a pass, then emits "complete" with the records or
// "sync_error" with the error text. Answers {"ok": true, "records": n} or the error text.
CommandResult sync_data(const db::DbSender& db, app::AppHandle* app);

void register_sync_commands();

}  // namespace commands::sync
