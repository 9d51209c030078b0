/*
 * Runs snapshot uploads on background threads and hands their results to whoever asks later.
 * Enqueueing registers a task and starts its thread; the thread uploads, stores the result under
 * the registry lock, sets done and wakes the waiters. A wait by id or a reap per database then
 * joins the thread and removes the entry. The registry's one mutex guards the map and the outcome
 * fields of the tasks, and waiting releases it, so code that waited must look its task up again.
 */
#include "extensions/murre/snapshots/dr_tasks.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"

namespace duckdb {

namespace {

constexpr std::size_t kMaxTasks = 64;

// The condition variable is shared by all tasks, so a wake-up says only that some task finished
// and each waiter rechecks its own done flag.
struct TaskRegistry {
    std::mutex lock;
    std::condition_variable finished;
    std::unordered_map<std::string, std::shared_ptr<DuckDBSnapshotDRAsyncTask>> tasks;
};

TaskRegistry& Registry() {
    static TaskRegistry registry;
    return registry;
}

// Atomic because ids are drawn before the registry lock is taken. A number is used up even when
// the enqueue then fails, so ids can have gaps.
std::atomic<std::uint64_t> next_task_number{1};

// Needs the registry lock. Joining under it cannot deadlock: a thread sets done in its last locked
// section and then only notifies and drops its reference. Entries stay in the map, so their
// results can still be collected.
void JoinFinished(TaskRegistry& registry) {
    for (auto& [id, task] : registry.tasks) {
        if (task->done && !task->joined && task->thread.joinable()) {
            task->thread.join();
            task->joined = true;
        }
    }
}

// Call only once done is set, with the lock held. The joinable test makes a second call harmless,
// as when two callers wait for the same task.
void Join(DuckDBSnapshotDRAsyncTask& task) {
    if (task.thread.joinable()) task.thread.join();
    task.joined = true;
}

// An upload that failed in the ordinary way leaves error empty and reports "dr_stale,<message>",
// so the prefix is tested too; rfind from position 0 matches only at the start.
bool Failed(const DuckDBSnapshotDRAsyncTask& task) {
    return task.done && (!task.error.empty() || task.result.rfind("dr_stale,", 0) == 0);
}

// reaped counts tasks that finished while the call waited, pending those still running at the
// deadline, and missing those another caller removed meanwhile. last is the result of the last one
// reaped.
struct ReapCount {
    std::uint64_t reaped = 0, pending = 0, missing = 0;
    std::string last;
};

// The deadline is one point in time for the whole call: with 500 ms and three running tasks the
// waits take about 500 ms together, not 1500. Without a deadline it waits until each task ends.
// Tasks enqueued after the scan below are not waited for.
ReapCount Reap(DatabaseInstance& db, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto& registry = Registry();
    std::unique_lock lock(registry.lock);
    JoinFinished(registry);
    // Shared pointers rather than map iterators, because the waits release the lock and other
    // callers may change the map meanwhile.
    std::vector<std::shared_ptr<DuckDBSnapshotDRAsyncTask>> running;
    for (auto it = registry.tasks.begin(); it != registry.tasks.end();) {
        if (it->second->database.get() != &db) {
            ++it;
        } else if (it->second->done) {
            // JoinFinished has already joined this thread, so dropping the entry does not block.
            // These tasks are not added to the counts.
            it = registry.tasks.erase(it);
        } else {
            running.push_back(it->second);
            ++it;
        }
    }
    ReapCount count;
    for (auto& task : running) {
        auto done = [&] { return task->done; };
        if (deadline) {
            // Once the deadline has passed this returns immediately with the current state, so the
            // remaining tasks are still checked and the finished ones collected.
            registry.finished.wait_until(lock, *deadline, done);
        } else {
            registry.finished.wait(lock, done);
        }
        auto it = registry.tasks.find(task->task_id);
        if (it == registry.tasks.end() || it->second != task) {
            count.missing++;
        } else if (task->done) {
            Join(*task);
            count.last = task->result;
            registry.tasks.erase(it);
            count.reaped++;
        } else {
            count.pending++;
        }
    }
    return count;
}

}  // namespace

DuckDBSnapshotDRAsyncTask::~DuckDBSnapshotDRAsyncTask() {
    // Destroying a std::thread that is still joinable terminates the process, and a thread cannot
    // join itself, hence the two branches.
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

// Body of the upload thread. No exception may leave it, since one escaping a thread ends the
// process, and each path must reach done = true, or a wait without a deadline would never return.
void MurreRunDuckDBSnapshotDRAsyncTask(const std::shared_ptr<DuckDBSnapshotDRAsyncTask>& task, DatabaseInstance& db,
                                       const std::string& artifact_dir, const std::string& object_prefix,
                                       const std::string& group_id, const std::string& catalog_id,
                                       const std::string& tenant_id) {
    std::string result, error;
    try {
        auto& fs = FileSystem::GetFileSystem(db);
        result = MurreUploadSnapshotObjectsAndRecordDRStatus(db, fs, artifact_dir, object_prefix, group_id, catalog_id,
                                                             tenant_id, task->encryption_key, "");
    } catch (const std::exception& e) {
        // Upload errors come back as a "dr_stale," result, so an exception here typically comes
        // from persisting the status row.
        error = MurreSingleLineErrorText(ErrorData(e).RawMessage());
        result = "async_failed," + error;
        // Persisting may fail again for the same reason; that is swallowed so the task still gets
        // marked as done, with the first error as its result.
        try {
            MurreRecordSnapshotDRFailure(object_prefix, group_id, catalog_id, tenant_id, error);
            MurrePersistSnapshotDRStatus(db, MurreGetSnapshotDRStatusRecord(group_id, catalog_id, tenant_id));
        } catch (...) {
        }
    } catch (...) {
        error = "unknown snapshot DR task exception";
        result = "async_failed," + error;
    }
    auto& registry = Registry();
    {
        // The outcome and done change in one locked step, so a waiter that sees done also sees the
        // complete result.
        std::lock_guard guard(registry.lock);
        task->result = std::move(result);
        task->error = std::move(error);
        task->finished_at_micros = MurreSnapshotDRNowMicros();
        task->done = true;
    }
    // Waiters for different tasks share the variable; waking just one could pick a waiter whose
    // task is still running.
    registry.finished.notify_all();
}

std::string MurreEnqueueDuckDBSnapshotObjectUpload(DatabaseInstance& db, const std::string& artifact_dir,
                                                   const std::string& object_prefix, const std::string& group_id,
                                                   const std::string& catalog_id, const std::string& tenant_id,
                                                   const std::string& key) {
    if (artifact_dir.empty() || object_prefix.empty() || group_id.empty() || catalog_id.empty() || tenant_id.empty() ||
        key.empty()) {
        throw InvalidInputException(
            "DuckDB async snapshot object upload requires non-empty artifact_dir, object_prefix, group_id, "
            "catalog_id, tenant_id, and encryption key");
    }
    auto task = std::make_shared<DuckDBSnapshotDRAsyncTask>();
    // The normalized key is what the upload receives, so it is checked for emptiness again.
    task->encryption_key = MurreNormalizeLogEncryptionKey(key);
    if (task->encryption_key.empty()) throw InvalidInputException("DuckDB Raft log encryption key must not be empty");
    task->task_id = "dr_upload_" + std::to_string(next_task_number.fetch_add(1));
    task->group_id = group_id;
    task->catalog_id = catalog_id;
    task->tenant_id = tenant_id;
    task->object_prefix = object_prefix;
    // Requires that the database is itself owned by a shared_ptr.
    task->database = db.shared_from_this();
    task->started_at_micros = MurreSnapshotDRNowMicros();
    auto& registry = Registry();
    // Held until the thread handle is stored. A very fast upload blocks on this lock before
    // setting done, so nobody can see a finished task whose thread member is not assigned yet.
    std::lock_guard guard(registry.lock);
    JoinFinished(registry);
    // Joining frees no slot: finished tasks count until a wait or reap removes them.
    if (registry.tasks.size() >= kMaxTasks) throw IOException("DuckDB async snapshot object upload queue is full");
    registry.tasks.emplace(task->task_id, task);
    try {
        // The lambda copies its strings and holds the task, and through it the database, so the
        // caller's arguments may go away while the upload runs.
        task->thread = std::thread(
            [task, dir = artifact_dir, prefix = object_prefix, g = group_id, c = catalog_id, t = tenant_id]() mutable {
                MurreRunDuckDBSnapshotDRAsyncTask(task, *task->database, dir, prefix, g, c, t);
                task.reset();
            });
    } catch (const std::system_error&) {
        // An entry without a thread would never finish: it leaves before the caller hears of it.
        registry.tasks.erase(task->task_id);
        throw IOException("thread constructor failed");
    }
    return "queued," + task->task_id;
}

std::string MurreWaitDuckDBSnapshotObjectUpload(const std::string& task_id, std::uint64_t timeout_ms) {
    if (task_id.empty())
        throw InvalidInputException("DuckDB async snapshot object upload wait requires non-empty task_id");
    auto& registry = Registry();
    std::unique_lock lock(registry.lock);
    auto it = registry.tasks.find(task_id);
    if (it == registry.tasks.end()) return "not_found";
    // This reference keeps the task alive if another caller erases the entry during the wait.
    auto task = it->second;
    // A timeout of 0 only polls. After "pending" the task stays registered and can be waited for
    // again.
    if (!task->done && timeout_ms > 0) {
        registry.finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return task->done; });
    }
    if (!task->done) return "pending";
    Join(*task);
    // The earlier iterator may be invalid after the wait. If two callers waited, both return the
    // result and only the first erases the entry.
    it = registry.tasks.find(task_id);
    if (it != registry.tasks.end() && it->second == task) registry.tasks.erase(it);
    return task->result;
}

// The last result may contain commas itself: "reaped_async,2,1,0,ok,42,abc" means 2 reaped, 1
// pending, 0 missing and the result "ok,42,abc", so split at the first four commas only.
std::string MurreReapDuckDBSnapshotObjectUploadsForDatabase(DatabaseInstance& db, std::uint64_t timeout_ms) {
    const auto count = Reap(db, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
    return "reaped_async," + std::to_string(count.reaped) + "," + std::to_string(count.pending) + "," +
           std::to_string(count.missing) + "," + count.last;
}

void MurreReapAllSnapshotObjectUploadsForDatabase(DatabaseInstance& db) {
    Reap(db, std::nullopt);
}

std::vector<std::pair<std::string, std::string>> MurreSnapshotDRAsyncTaskRows() {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    // Joins first, so tasks that are done also show up as joined in the counts.
    JoinFinished(registry);
    std::uint64_t pending = 0, done = 0, failed = 0, joined = 0, oldest = 0;
    for (auto& [id, task] : registry.tasks) {
        pending += !task->done;
        done += task->done;
        failed += Failed(*task);
        joined += task->joined;
        // Here 0 stands for "none seen yet", and it is also what the row shows when the registry
        // is empty. Finished but uncollected tasks take part as well.
        if (oldest == 0 || task->started_at_micros < oldest) oldest = task->started_at_micros;
    }
    return {{"dr_async_tasks_total", std::to_string(registry.tasks.size())},
            {"dr_async_tasks_pending", std::to_string(pending)},
            {"dr_async_tasks_done", std::to_string(done)},
            {"dr_async_tasks_failed", std::to_string(failed)},
            {"dr_async_tasks_joined", std::to_string(joined)},
            {"dr_async_oldest_started_at_micros", std::to_string(oldest)}};
}

}  // namespace duckdb
