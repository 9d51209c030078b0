#pragma once
// Asynchronous object uploads: each runs one recorded upload attempt on a thread of its own and
// is collected later by id. A process-wide registry holds at most 64 tasks, finished or not.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "duckdb/common/shared_ptr.hpp"

namespace duckdb {

class DatabaseInstance;

struct DuckDBSnapshotDRAsyncTask {
    DuckDBSnapshotDRAsyncTask() = default;
    DuckDBSnapshotDRAsyncTask(const DuckDBSnapshotDRAsyncTask&) = delete;
    DuckDBSnapshotDRAsyncTask& operator=(const DuckDBSnapshotDRAsyncTask&) = delete;
    // Joins the thread, or detaches it when the last reference goes on that thread itself.
    ~DuckDBSnapshotDRAsyncTask();

    std::string task_id;
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string object_prefix;
    std::string encryption_key;
    std::string result;
    std::string error;
    // Held, not borrowed: a database closed while the task runs stays alive until it ends.
    duckdb::shared_ptr<DatabaseInstance> database;
    std::uint64_t started_at_micros = 0;
    std::uint64_t finished_at_micros = 0;
    bool done = false;
    bool joined = false;
    std::thread thread;
};

void MurreRunDuckDBSnapshotDRAsyncTask(const std::shared_ptr<DuckDBSnapshotDRAsyncTask>& task, DatabaseInstance& db,
                                       const std::string& artifact_dir, const std::string& object_prefix,
                                       const std::string& group_id, const std::string& catalog_id,
                                       const std::string& tenant_id);

// "queued,<task id>".
std::string MurreEnqueueDuckDBSnapshotObjectUpload(DatabaseInstance& db, const std::string& artifact_dir,
                                                   const std::string& object_prefix, const std::string& group_id,
                                                   const std::string& catalog_id, const std::string& tenant_id,
                                                   const std::string& key);
// "not_found", "pending" or the task's result; a returned result removes the task.
std::string MurreWaitDuckDBSnapshotObjectUpload(const std::string& task_id, std::uint64_t timeout_ms);
// "reaped_async,<reaped>,<pending>,<missing>,<last result>".
std::string MurreReapDuckDBSnapshotObjectUploadsForDatabase(DatabaseInstance& db, std::uint64_t timeout_ms);
// Waits for every task of the database, however long they run, and removes them.
void MurreReapAllSnapshotObjectUploadsForDatabase(DatabaseInstance& db);

std::vector<std::pair<std::string, std::string>> MurreSnapshotDRAsyncTaskRows();

}  // namespace duckdb
