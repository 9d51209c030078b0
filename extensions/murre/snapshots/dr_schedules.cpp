/*
 * Uploads snapshots to an object prefix at intervals, with one worker thread for each registered
 * schedule. Registration puts the schedule into a process-wide registry and starts its worker,
 * which alternates between pausing and making an attempt until it is told to stop. An attempt
 * lists its target groups, uploads them without holding the registry lock, then publishes results
 * and counters under that lock and wakes the waiters. The wait, stop and status functions read
 * those same fields, so they take the lock too. A worker sets `done` in its last locked section,
 * and from then on it can be joined by a thread that holds the lock.
 */
#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/object_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {

namespace {

// Finished schedules count towards this limit as well, because they stay in the registry until a
// stop call erases them.
constexpr std::size_t kMaxSchedules = 64;
// Caps the delay after failures. An interval above one minute is still used as given while
// attempts succeed.
constexpr std::uint64_t kMaxDelayMs = 60000;
using Clock = std::chrono::steady_clock;
using Schedule = DuckDBSnapshotDRSchedule;

// Shared by the schedules of all databases in the process. There is one condition variable for
// everything, so a waiter can be woken by another schedule's progress and has to test its own
// condition again.
struct ScheduleRegistry {
    std::mutex lock;
    std::condition_variable changed;
    std::unordered_map<std::string, std::shared_ptr<Schedule>> schedules;
};

ScheduleRegistry& Registry() {
    static ScheduleRegistry registry;
    return registry;
}

// Ids are not reused within a process. They start at 1 again after a restart, which is why object
// prefixes and work directories also carry a timestamp.
std::atomic<std::uint64_t> next_schedule_number{1};

std::string Message(const std::exception& e) {
    return MurreSingleLineErrorText(ErrorData(e).RawMessage());
}

bool Stopping(const Schedule& s) {
    return s.stop_requested.load(std::memory_order_acquire);
}

// Joins workers that ended by themselves but leaves their entries, so that their results stay
// readable. The caller holds the registry lock; joining under it is possible because a worker
// takes no lock after setting `done`.
void JoinFinished(ScheduleRegistry& registry) {
    for (auto& [id, s] : registry.schedules) {
        if (s->done && !s->joined && s->worker.joinable()) {
            s->worker.join();
            s->joined = true;
        }
    }
}

// Call with the registry lock held and after seeing `done`; a worker still running may need that
// lock and would block the join. The worker may already have been joined by JoinFinished, hence
// the joinable test.
void Join(Schedule& s) {
    if (s.worker.joinable()) s.worker.join();
    s.joined = true;
}

// Reached attempts, and for a retaining export schedule a full retention window per target.
bool ReachedAttempts(const Schedule& s, std::uint64_t wanted) {
    if (s.attempts < wanted) return false;
    if (!s.export_ || s.retention_count == 0) return true;
    // With a retention of 3 and two groups, a wait for one attempt goes on until both groups hold
    // 3 prefixes and the latest round ended in "ok,". The caller holds the registry lock.
    if (s.last_result.rfind("ok,", 0) != 0 || s.active_target_groups.empty()) return false;
    for (auto& g : s.active_target_groups) {
        auto it = s.retained_prefixes.find(g);
        if (it == s.retained_prefixes.end() || it->second.size() < s.retention_count) return false;
    }
    return true;
}

// Gives for example "ready,3,ok,...". The last result may contain commas itself, so it has to stay
// the final field; before the first attempt it is empty and the text ends in a comma.
std::string Summary(const char* word, const Schedule& s) {
    return std::string(word) + "," + std::to_string(s.attempts) + "," + s.last_result;
}

// One group to upload in an attempt. The target holds its lease, and the target list lives until
// Attempt returns, so the leases outlast the exports made from those catalogs.
struct Target {
    std::string group_id, catalog_id, tenant_id, object_prefix;
    bool group_scoped = false;
    std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
};

std::string LeaseAlias(const Target& t) {
    return t.lease && t.lease->State() ? t.lease->State()->alias : std::string();
}

// Tells whether the catalog has applied at least one entry for this group. Query errors and
// exceptions also give false, so the export is put off to a later attempt instead of running on a
// catalog that cannot be read.
bool TargetReady(DatabaseInstance& db, const Target& t) {
    try {
        Connection connection(db);
        ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
        auto bound = MurreBindSnapshotCatalogReadLease(connection, LeaseAlias(t));
        auto tables = connection.Query(
            "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_schema = 'murre_internal' AND "
            "table_name = 'raft_applied_state'");
        if (!tables || tables->HasError() || tables->RowCount() == 0 || tables->GetValue(0, 0).IsNull() ||
            tables->GetValue(0, 0).GetValue<uint64_t>() == 0) {
            return false;
        }
        // A group without a row yields 0 through coalesce, and 0 counts as not ready.
        auto applied = connection.Query(
            "SELECT coalesce(max(applied_index), 0)::UBIGINT FROM murre_internal.raft_applied_state WHERE group_id = "
            "$1",
            t.group_id);
        if (!applied || applied->HasError()) return false;
        auto chunk = applied->Fetch();
        return chunk && chunk->size() > 0 && !chunk->GetValue(0, 0).IsNull() &&
               chunk->GetValue(0, 0).GetValue<uint64_t>() != 0;
    } catch (...) {
        return false;
    }
}

void RemoveLocalTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The schedule's own group comes first; further groups are added when both providers are set. An
// exception here fails the whole round, since Attempt then drops the targets collected so far.
std::vector<Target> BuildTargets(const Schedule& s, std::uint64_t& skipped) {
    std::vector<Target> targets;
    targets.push_back(
        {s.group_id, s.catalog_id, s.tenant_id, s.object_prefix, static_cast<bool>(s.group_provider), s.lease});
    if (!s.group_provider || !s.lease_provider) return targets;
    auto groups = s.group_provider();
    // Sorting and removing duplicates keeps a group named twice by the provider from being
    // uploaded twice in one round.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (auto& g : groups) {
        if (g.empty() || g == s.group_id) continue;
        auto lease = s.lease_provider(g);
        // No lease means that the group is passed over and counted as skipped, not as failed.
        if (!lease) {
            skipped++;
            continue;
        }
        const auto leased = lease->State() ? lease->State()->group_id : std::string();
        // A lease for another group would export that group's catalog under this group's name and
        // prefix.
        if (leased != g) {
            throw IOException("snapshot DR catalog lease addresses group '%s', expected '%s'", leased, g);
        }
        // Further groups carry the group scope name in place of a catalog and tenant id, and their
        // prefix is derived from the schedule's own prefix and identity.
        targets.push_back(
            {g, MurreGroupScopeName(), MurreGroupScopeName(),
             MurreGroupScopedSnapshotObjectPrefix(s.object_prefix, s.group_id, s.catalog_id, s.tenant_id, g), true,
             std::move(lease)});
    }
    return targets;
}

std::string UploadTarget(const Schedule& s, DatabaseInstance& db, const Target& t, std::uint64_t attempt,
                         const std::string& upload_prefix) {
    auto& fs = FileSystem::GetFileSystem(db);
    if (!s.export_) {
        return MurreUploadSnapshotObjectsAndRecordDRStatus(db, fs, s.artifact_dir, upload_prefix, t.group_id,
                                                           t.catalog_id, t.tenant_id, s.encryption_key,
                                                           t.object_prefix);
    }
    // This result does not begin with "ok,", so Attempt counts it as a failure and lengthens the
    // delay, though no exception was thrown.
    if (!TargetReady(db, t)) return "snapshot_not_ready,0";
    // The group id enters the path as a hash, so its characters cannot change the path. Attempt
    // number and time give each export a directory of its own.
    const auto dir =
        fs.JoinPath(s.snapshot_work_dir,
                    "scheduled_artifact_" + s.schedule_id + "_" + std::to_string(MurreStableHash64(t.group_id)) + "_" +
                        std::to_string(attempt) + "_" + std::to_string(MurreSnapshotDRNowMicros()));
    RemoveLocalTree(dir);
    // Removes the exported files on return and on a throw alike. The destructor runs after the
    // return expression has been evaluated, so the upload has finished reading the directory by
    // then.
    struct RemoveAfter {
        std::string path;
        ~RemoveAfter() { RemoveLocalTree(path); }
    } remove_after{dir};
    const auto alias = LeaseAlias(t);
    if (t.group_scoped) {
        MurreExportGroupSnapshot(db, fs, dir, t.group_id, 0, 0, alias, t.catalog_id, t.tenant_id);
    } else {
        MurreExportDuckDBSnapshotArtifacts(db, fs, dir, t.group_id, t.catalog_id, t.tenant_id, 0, 0, alias);
    }
    return MurreUploadSnapshotObjectsAndRecordDRStatus(db, fs, dir, upload_prefix, t.group_id, t.catalog_id,
                                                       t.tenant_id, s.encryption_key, t.object_prefix);
}

// Runs on the schedule's worker. Uploads and deletions happen without the registry lock, so wait,
// stop and status calls are not held up by slow storage.
void Attempt(const std::shared_ptr<Schedule>& s, DatabaseInstance& db) {
    MurreSnapshotDRScheduleAttemptHoldPoint(s->group_id);
    auto& registry = Registry();
    std::uint64_t attempt = 0;
    {
        std::lock_guard guard(registry.lock);
        // The worker is the one thread that changes `attempts`, so the number stays valid after
        // the lock is released. It is stored together with the results, so whoever sees attempt 5
        // also sees its outcome.
        attempt = s->attempts + 1;
    }
    std::uint64_t skipped = 0, attempted = 0, failed = 0;
    bool build_failed = false;
    std::string first_error, last_prefix, latest_ok, single_result;
    std::vector<Target> targets;
    try {
        targets = BuildTargets(*s, skipped);
    } catch (const std::exception& e) {
        targets.clear();
        first_error = Message(e);
        build_failed = true;
    }
    std::vector<std::pair<std::string, std::string>> retain;
    for (auto& t : targets) {
        // A stop takes effect between targets; an upload already running is finished first.
        if (Stopping(*s)) break;
        attempted++;
        // Each upload gets a prefix of its own, since retention later deletes whole prefixes and a
        // shared one would take newer objects along.
        const auto upload_prefix = t.object_prefix + "/scheduled_" + s->schedule_id + "_" + std::to_string(attempt) +
                                   "_" + std::to_string(MurreSnapshotDRNowMicros());
        last_prefix = upload_prefix;
        std::string result, error;
        try {
            result = UploadTarget(*s, db, t, attempt, upload_prefix);
        } catch (const std::exception& e) {
            error = Message(e);
            result = "async_failed," + error;
        }
        if (error.empty() && result.rfind("ok,", 0) == 0) {
            latest_ok = result;
            if (s->export_ && s->retention_count > 0) retain.emplace_back(t.group_id, upload_prefix);
            continue;
        }
        failed++;
        // A schedule with one target keeps that target's own result, such as
        // "snapshot_not_ready,0". With several targets the summary becomes "async_failed," and the
        // first error.
        if (targets.size() == 1) single_result = result;
        const auto recorded = error.empty() ? result : error;
        if (first_error.empty()) first_error = recorded;
        // Recording the failure is best effort: an error in the status store must not keep the
        // remaining targets from being uploaded.
        try {
            MurreRecordSnapshotDRFailure(upload_prefix, t.group_id, t.catalog_id, t.tenant_id, recorded);
            MurrePersistSnapshotDRStatus(db, MurreGetSnapshotDRStatusRecord(t.group_id, t.catalog_id, t.tenant_id));
        } catch (...) {
        }
    }
    std::vector<std::string> deletions;
    {
        std::lock_guard guard(registry.lock);
        s->attempts = attempt;
        s->target_attempts += attempted;
        s->target_failures += failed;
        s->active_targets = targets.size();
        s->active_target_groups.clear();
        for (auto& t : targets) s->active_target_groups.push_back(t.group_id);
        s->nonresident_targets_skipped += skipped;
        s->last_attempt_at_micros = MurreSnapshotDRNowMicros();
        s->last_object_prefix = last_prefix;
        if (failed > 0 || build_failed) {
            s->last_result = !single_result.empty() ? single_result : "async_failed," + first_error;
            s->last_error = first_error;
        } else {
            s->last_result = latest_ok;
            s->last_error.clear();
        }
        // A round is good when no target failed and at least one returned "ok,". A bad round adds
        // one to `failures` however many targets failed; `target_failures` counts those singly.
        if (failed == 0 && !build_failed && !latest_ok.empty()) {
            s->consecutive_failures = 0;
        } else {
            s->failures++;
            s->consecutive_failures++;
        }
        // With a retention of 2 and p1 and p2 queued, a new p3 moves p1 to the deletions.
        // Successful uploads alone enter the queue, which lives in this schedule object, so
        // prefixes from an earlier schedule are not touched.
        for (auto& [group, prefix] : retain) {
            auto& queue = s->retained_prefixes[group];
            queue.push_back(prefix);
            while (queue.size() > s->retention_count) {
                deletions.push_back(queue.front());
                queue.pop_front();
            }
        }
        s->next_delay_ms = MurreSnapshotDRScheduleDelayMs(s->interval_ms, s->consecutive_failures);
    }
    registry.changed.notify_all();
    // The new results are already published here, so a slow deletion does not delay a waiter. A
    // failed deletion leaves the attempt's result as it is and shows in the retention counters and
    // error text.
    for (auto& prefix : deletions) {
        std::string error;
        try {
            RemoveSnapshotObjectPrefixRecursive(FileSystem::GetFileSystem(db), prefix);
        } catch (const std::exception& e) {
            error = Message(e);
        }
        {
            std::lock_guard guard(registry.lock);
            if (error.empty()) {
                s->retention_deleted++;
            } else {
                s->retention_failures++;
                s->retention_last_error = error;
            }
        }
        registry.changed.notify_all();
    }
}

// Sleeps until `delay` has passed or a stop is requested, waking at least every 100 ms.
void Pause(const std::shared_ptr<Schedule>& s, std::chrono::milliseconds delay) {
    auto& registry = Registry();
    const auto until = Clock::now() + delay;
    std::unique_lock lock(registry.lock);
    while (!Stopping(*s) && Clock::now() < until) {
        // The 100 ms limit matters because a stop flag can be set without the lock. Its
        // notification may fall between the test above and this wait and be missed; the worker
        // then sees the flag at the next wake-up.
        registry.changed.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    }
}

// An exception that escapes Attempt ends the worker but leaves the schedule registered with its
// error, so a wait or stop call can still report it.
void RunSchedule(const std::shared_ptr<Schedule>& s, DatabaseInstance& db) {
    auto& registry = Registry();
    try {
        // The first attempt comes after at least 2 seconds, even with a shorter interval. Later
        // pauses use the delay computed by the attempt and start when that attempt ends, so
        // attempts of one schedule do not overlap.
        Pause(s, std::chrono::milliseconds(std::max<std::uint64_t>(s->interval_ms, 2000)));
        while (!Stopping(*s)) {
            Attempt(s, db);
            std::uint64_t delay = 0;
            {
                std::lock_guard guard(registry.lock);
                delay = s->next_delay_ms;
            }
            Pause(s, std::chrono::milliseconds(delay));
        }
    } catch (const std::exception& e) {
        std::lock_guard guard(registry.lock);
        s->failures++;
        s->consecutive_failures++;
        s->last_result = "async_failed,worker_exception";
        s->last_error = Message(e);
    } catch (...) {
        std::lock_guard guard(registry.lock);
        s->failures++;
        s->consecutive_failures++;
        s->last_result = "async_failed,unknown_worker_exception";
        s->last_error = "unknown snapshot DR worker exception";
    }
    {
        // This must be the worker's last use of the registry lock: other threads join it while
        // holding the lock once they see `done`.
        std::lock_guard guard(registry.lock);
        s->finished_at_micros = MurreSnapshotDRNowMicros();
        s->done = true;
    }
    registry.changed.notify_all();
}

// The caller holds the registry lock. The returned pointer keeps the schedule alive even if
// another thread erases the entry during a wait.
std::shared_ptr<Schedule> Find(ScheduleRegistry& registry, const std::string& id) {
    auto it = registry.schedules.find(id);
    return it == registry.schedules.end() ? nullptr : it->second;
}

// A wait releases the lock, so another stop call may have removed the entry meanwhile. Comparing
// the pointer makes sure that the entry erased is the one the caller holds.
void EraseIfSame(ScheduleRegistry& registry, const std::shared_ptr<Schedule>& s, bool* erased = nullptr) {
    auto it = registry.schedules.find(s->schedule_id);
    const bool same = it != registry.schedules.end() && it->second == s;
    if (same) registry.schedules.erase(it);
    if (erased) *erased = same;
}

bool Addresses(const std::shared_ptr<MurrePhysicalCatalogReadLease>& lease, const std::string& group_id) {
    return lease && lease->State() && lease->State()->group_id == group_id;
}

}  // namespace

DuckDBSnapshotDRSchedule::~DuckDBSnapshotDRSchedule() {
    stop_requested.store(true);
    if (!worker.joinable()) return;
    // The worker's own reference can be the last one, and the destructor then runs on the worker
    // itself. A thread cannot join itself, and destroying a joinable std::thread ends the process,
    // so it is detached.
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
    } else {
        worker.join();
    }
}

// Doubles the interval for each failure in a row, up to six doublings and 60000 ms: 5000 becomes
// 10000, 20000, 40000 and then 60000. An interval of 500 levels off at 32000. Testing against the
// shifted limit first keeps the left shift from overflowing on a large interval.
std::uint64_t MurreSnapshotDRScheduleDelayMs(std::uint64_t interval_ms, std::uint64_t consecutive_failures) {
    if (consecutive_failures == 0) return interval_ms;
    const auto shift = std::min<std::uint64_t>(consecutive_failures, 6);
    if (interval_ms > (kMaxDelayMs >> shift)) return kMaxDelayMs;
    return std::min(interval_ms << shift, kMaxDelayMs);
}

// The other scheduling functions end here. With `export_` the work directory is needed and
// artifact_dir is not used; without it the files in artifact_dir are uploaded again at each
// attempt.
std::string MurreRegisterDuckDBSnapshotDRSchedule(
    DatabaseInstance& db, const std::string& artifact_dir, const std::string& snapshot_work_dir,
    const std::string& object_prefix, const std::string& group_id, const std::string& catalog_id,
    const std::string& tenant_id, const std::string& key, std::uint64_t interval_ms, bool export_,
    std::uint64_t retention_count, std::shared_ptr<MurrePhysicalCatalogReadLease> lease,
    MurreSnapshotDRGroupProvider group_provider, MurreSnapshotDRLeaseProvider lease_provider) {
    if (object_prefix.empty() || group_id.empty() || catalog_id.empty() || tenant_id.empty() || key.empty()) {
        throw InvalidInputException(
            "DuckDB scheduled snapshot object upload requires non-empty object_prefix, group_id, catalog_id, "
            "tenant_id, and encryption key");
    }
    if (export_) {
        if (snapshot_work_dir.empty()) {
            throw InvalidInputException("DuckDB scheduled snapshot export upload requires non-empty snapshot_work_dir");
        }
        if (MurreIsRemoteObjectStorePath(snapshot_work_dir)) {
            throw InvalidInputException("DuckDB scheduled snapshot export upload work directory must be local storage");
        }
    } else if (artifact_dir.empty()) {
        throw InvalidInputException("DuckDB scheduled snapshot object upload requires non-empty artifact_dir");
    }
    if (interval_ms == 0) {
        throw InvalidInputException("DuckDB scheduled snapshot object upload interval_ms must be greater than zero");
    }
    MurreRequireSnapshotObjectPrefixScope(object_prefix, group_id, catalog_id, tenant_id);
    if (export_) {
        // Creating the directory now lets an unusable path fail the registration, where the caller
        // sees it, and not a later attempt on the worker.
        std::error_code error;
        std::filesystem::create_directories(snapshot_work_dir, error);
        if (error) {
            throw IOException("DuckDB scheduled snapshot export upload work directory %s: %s", snapshot_work_dir,
                              error.message());
        }
    }
    auto s = std::make_shared<Schedule>();
    s->encryption_key = MurreNormalizeLogEncryptionKey(key);
    // Tested again because the key could be non-empty before normalization and empty after it.
    if (s->encryption_key.empty()) throw InvalidInputException("DuckDB Raft log encryption key must not be empty");
    s->group_id = group_id;
    s->catalog_id = catalog_id;
    s->tenant_id = tenant_id;
    s->artifact_dir = artifact_dir;
    s->snapshot_work_dir = snapshot_work_dir;
    s->object_prefix = object_prefix;
    s->lease = std::move(lease);
    s->group_provider = std::move(group_provider);
    s->lease_provider = std::move(lease_provider);
    // The schedule shares ownership of the database, so the instance stays alive for the worker
    // and as long as the registry holds the entry.
    s->database = db.shared_from_this();
    s->interval_ms = interval_ms;
    s->retention_count = retention_count;
    s->export_ = export_;
    s->started_at_micros = MurreSnapshotDRNowMicros();
    s->schedule_id = "dr_schedule_" + std::to_string(next_schedule_number.fetch_add(1));
    auto& registry = Registry();
    // Held until the worker member is assigned. The new thread needs this lock for its first
    // pause, so neither it nor a stop call can meet a half-registered schedule.
    std::lock_guard guard(registry.lock);
    JoinFinished(registry);
    if (registry.schedules.size() >= kMaxSchedules) {
        throw IOException("DuckDB scheduled snapshot object upload registry is full");
    }
    registry.schedules.emplace(s->schedule_id, s);
    try {
        // The lambda holds its own reference, so erasing the registry entry does not destroy the
        // schedule under the running worker. The reset drops it on the worker thread, the case the
        // destructor handles with detach.
        s->worker = std::thread([s]() mutable {
            RunSchedule(s, *s->database);
            s.reset();
        });
    } catch (const std::system_error&) {
        // A stop would wait forever on an entry without a worker: it leaves before the caller hears.
        registry.schedules.erase(s->schedule_id);
        throw IOException("thread constructor failed");
    }
    return "scheduled," + s->schedule_id;
}

std::string MurreScheduleDuckDBSnapshotObjectUpload(DatabaseInstance& db, const std::string& artifact_dir,
                                                    const std::string& object_prefix, const std::string& group_id,
                                                    const std::string& catalog_id, const std::string& tenant_id,
                                                    const std::string& key, std::uint64_t interval_ms) {
    return MurreRegisterDuckDBSnapshotDRSchedule(db, artifact_dir, "", object_prefix, group_id, catalog_id, tenant_id,
                                                 key, interval_ms, false, 0, nullptr, {}, {});
}

// Exports without a lease, so the exporter gets an empty catalog alias, and with a retention of 0,
// which means that no uploaded prefix is deleted.
std::string MurreScheduleDuckDBSnapshotObjectExportUpload(DatabaseInstance& db, const std::string& snapshot_work_dir,
                                                          const std::string& object_prefix, const std::string& group_id,
                                                          const std::string& catalog_id, const std::string& tenant_id,
                                                          const std::string& key, std::uint64_t interval_ms) {
    return MurreRegisterDuckDBSnapshotDRSchedule(db, "", snapshot_work_dir, object_prefix, group_id, catalog_id,
                                                 tenant_id, key, interval_ms, true, 0, nullptr, {}, {});
}

std::string MurreScheduleDuckDBSnapshotObjectExportUpload(DatabaseInstance& db, const std::string& snapshot_work_dir,
                                                          const std::string& object_prefix, const std::string& group_id,
                                                          const std::string& catalog_id, const std::string& tenant_id,
                                                          const std::string& key, std::uint64_t interval_ms,
                                                          std::uint64_t retention_count,
                                                          std::shared_ptr<MurrePhysicalCatalogReadLease> lease) {
    // Checked before the lease is moved into the schedule: a lease on another group's catalog
    // would export the wrong data under this group's prefix.
    if (!Addresses(lease, group_id)) {
        throw InvalidInputException("DuckDB snapshot schedule requires an addressed physical catalog lease for %s",
                                    group_id);
    }
    return MurreRegisterDuckDBSnapshotDRSchedule(db, "", snapshot_work_dir, object_prefix, group_id, catalog_id,
                                                 tenant_id, key, interval_ms, true, retention_count, std::move(lease),
                                                 {}, {});
}

std::string MurreScheduleDuckDBSnapshotObjectExportUpload(
    DatabaseInstance& db, const std::string& snapshot_work_dir, const std::string& object_prefix,
    const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id, const std::string& key,
    std::uint64_t interval_ms, std::uint64_t retention_count, std::shared_ptr<MurrePhysicalCatalogReadLease> lease,
    MurreSnapshotDRGroupProvider group_provider, MurreSnapshotDRLeaseProvider lease_provider) {
    if (!Addresses(lease, group_id)) {
        throw InvalidInputException(
            "DuckDB multiplexed snapshot schedule requires an addressed base catalog lease for %s", group_id);
    }
    // Both are required, because BuildTargets falls back to the base group alone if one is
    // missing. They are called on the worker thread at each attempt, so they must work from there.
    if (!group_provider || !lease_provider) {
        throw InvalidInputException("DuckDB multiplexed snapshot schedule requires group and catalog-lease providers");
    }
    return MurreRegisterDuckDBSnapshotDRSchedule(db, "", snapshot_work_dir, object_prefix, group_id, catalog_id,
                                                 tenant_id, key, interval_ms, true, retention_count, std::move(lease),
                                                 std::move(group_provider), std::move(lease_provider));
}

std::string MurreWaitDuckDBSnapshotObjectUploadSchedule(const std::string& schedule_id, std::uint64_t attempts,
                                                        std::uint64_t timeout_ms) {
    if (schedule_id.empty()) {
        throw InvalidInputException("DuckDB scheduled snapshot object upload wait requires non-empty schedule_id");
    }
    auto& registry = Registry();
    std::unique_lock lock(registry.lock);
    auto s = Find(registry, schedule_id);
    if (!s) return "not_found";
    // A finished worker also settles the wait, since no further attempt will come. With a timeout
    // of 0 the state is reported at once, without waiting.
    auto settled = [&] { return ReachedAttempts(*s, attempts) || s->done; };
    if (!settled() && timeout_ms > 0) {
        registry.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), settled);
    }
    if (!settled()) return Summary("pending", *s);
    // The wait is settled at this point, so too few attempts can only mean that the worker ended
    // early.
    return Summary(s->attempts < attempts ? "stopped" : "ready", *s);
}

std::string MurreStopDuckDBSnapshotObjectUploadSchedule(const std::string& schedule_id, std::uint64_t timeout_ms) {
    if (schedule_id.empty()) {
        throw InvalidInputException("DuckDB scheduled snapshot object upload stop requires non-empty schedule_id");
    }
    auto& registry = Registry();
    std::unique_lock lock(registry.lock);
    auto s = Find(registry, schedule_id);
    if (!s) return "not_found";
    s->stop_requested.store(true);
    registry.changed.notify_all();
    // A worker waiting here for itself would not end. The stop flag is already set, so the
    // schedule still winds down after the exception.
    if (s->worker.get_id() == std::this_thread::get_id()) {
        throw IOException("snapshot DR schedule stop cannot join its own worker");
    }
    if (!s->done && timeout_ms > 0) {
        registry.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s->done; });
    }
    // On a timeout the entry stays registered and the worker goes on stopping; a later call can
    // join it and erase the entry.
    if (!s->done) return Summary("stopping", *s);
    Join(*s);
    EraseIfSame(registry, s);
    return Summary("stopped", *s);
}

std::string MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(DatabaseInstance& db, std::uint64_t timeout_ms) {
    auto& registry = Registry();
    std::vector<std::shared_ptr<Schedule>> mine;
    {
        // Copies the pointers under the lock, since the map may change once it is released.
        std::lock_guard guard(registry.lock);
        for (auto& [id, s] : registry.schedules) {
            if (s->database.get() == &db) mine.push_back(s);
        }
    }
    // All workers are told to stop before the first one is waited for, so they finish side by side
    // and not one after another.
    for (auto& s : mine) s->stop_requested.store(true);
    registry.changed.notify_all();
    std::uint64_t stopped = 0, missing = 0;
    std::string last;
    for (auto& s : mine) {
        if (s->worker.get_id() == std::this_thread::get_id()) {
            throw IOException("snapshot DR database drain cannot join its own worker");
        }
        std::unique_lock lock(registry.lock);
        while (!s->done) {
            if (timeout_ms == 0) {
                registry.changed.wait(lock);
            } else {
                registry.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms));
            }
        }
        Join(*s);
        last = Summary("stopped", *s);
        bool erased = false;
        EraseIfSame(registry, s, &erased);
        (erased ? stopped : missing)++;
    }
    // The fields are the schedules erased here, a fixed 0, those whose entry was already gone, and
    // the summary of the last one. The 0 fits because the loop above is left only after a worker
    // is done. Without schedules the text is "stopped_all,0,0,0,".
    return "stopped_all," + std::to_string(stopped) + ",0," + std::to_string(missing) + "," + last;
}

std::string MurreGroupScopedSnapshotObjectPrefix(const std::string& base_prefix, const std::string& base_group_id,
                                                 const std::string& base_catalog_id, const std::string& base_tenant_id,
                                                 const std::string& group_id) {
    return MurreDeriveGroupSnapshotObjectPrefix(base_prefix, base_group_id, base_catalog_id, base_tenant_id, group_id);
}

// Deletes everything below the prefix and can be repeated: a local path that is already gone is no
// error. An empty prefix does nothing.
void RemoveSnapshotObjectPrefixRecursive(FileSystem& fs, const std::string& prefix) {
    if (prefix.empty()) return;
    if (!MurreIsRemoteObjectStorePath(prefix)) {
        // Local trees are walked without following links: a link inside the prefix goes as a
        // link, so retention never reaches what it points to.
        struct stat st;
        if (::lstat(prefix.c_str(), &st) != 0) return;
        // The prefix itself may be a plain file or a link; lstat does not follow it, so that entry
        // alone is removed.
        if (!S_ISDIR(st.st_mode)) {
            fs.TryRemoveFile(prefix);
            return;
        }
        // The names are collected before anything is deleted, so the directory does not change
        // while it is being read.
        std::vector<std::string> directories, files;
        for (auto& entry : std::filesystem::directory_iterator(prefix)) {
            const auto child = fs.JoinPath(prefix, entry.path().filename().string());
            (entry.is_directory() && !entry.is_symlink() ? directories : files).push_back(child);
        }
        // Contents go first because rmdir needs an empty directory. ENOENT is accepted below, as
        // another remover may have been faster; other errors throw and end the removal.
        for (auto& d : directories) RemoveSnapshotObjectPrefixRecursive(fs, d);
        for (auto& f : files) {
            if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
                throw IOException("DuckDB snapshot object prefix removal failed for %s: %s", f, strerror(errno));
            }
        }
        if (::rmdir(prefix.c_str()) != 0 && errno != ENOENT) {
            throw IOException("DuckDB snapshot object prefix removal failed for %s: %s", prefix, strerror(errno));
        }
        return;
    }
    std::vector<std::string> directories, files;
    MurreListSnapshotObjects(fs, prefix, [&](const std::string& name, bool is_dir) {
        (is_dir ? directories : files).push_back(fs.JoinPath(prefix, name));
    });
    // On a remote store the objects found are removed one by one, and nothing is done for the
    // directory names themselves.
    for (auto& d : directories) RemoveSnapshotObjectPrefixRecursive(fs, d);
    for (auto& f : files) MurreRemoveSnapshotObject(fs, f);
}

// Adds up the schedules still in the registry, so the numbers of a stopped and erased schedule
// drop out of the totals. Finished workers are joined first so that the joined count is current.
std::vector<std::pair<std::string, std::string>> MurreSnapshotDRScheduleRows() {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    JoinFinished(registry);
    std::uint64_t running = 0, stopped = 0, joined = 0, attempts = 0, failures = 0, consecutive = 0, max_delay = 0,
                  retained = 0, deleted = 0, retention_failures = 0, target_attempts = 0, target_failures = 0,
                  active = 0, skipped = 0, oldest = 0;
    std::string retention_error;
    for (auto& [id, s] : registry.schedules) {
        running += !s->done;
        stopped += s->done;
        joined += s->joined;
        attempts += s->attempts;
        failures += s->failures;
        consecutive += s->consecutive_failures;
        max_delay = std::max(max_delay, s->next_delay_ms);
        for (auto& [g, queue] : s->retained_prefixes) retained += queue.size();
        deleted += s->retention_deleted;
        retention_failures += s->retention_failures;
        target_attempts += s->target_attempts;
        target_failures += s->target_failures;
        active += s->active_targets;
        skipped += s->nonresident_targets_skipped;
        // Keeps the first non-empty error met; the map has no order, so with several failing
        // schedules it may come from either of them.
        if (retention_error.empty()) retention_error = s->retention_last_error;
        // 0 stands for no schedule seen yet, and it is what the row shows when the registry is
        // empty.
        if (oldest == 0 || s->started_at_micros < oldest) oldest = s->started_at_micros;
    }
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    return {{"dr_schedule_tasks_total", n(registry.schedules.size())},
            {"dr_schedule_tasks_running", n(running)},
            {"dr_schedule_tasks_stopped", n(stopped)},
            {"dr_schedule_tasks_joined", n(joined)},
            {"dr_schedule_attempts", n(attempts)},
            {"dr_schedule_failures", n(failures)},
            {"dr_schedule_consecutive_failures", n(consecutive)},
            {"dr_schedule_max_next_delay_ms", n(max_delay)},
            {"dr_schedule_retained_prefixes", n(retained)},
            {"dr_schedule_retention_deleted", n(deleted)},
            {"dr_schedule_retention_failures", n(retention_failures)},
            {"dr_schedule_target_attempts", n(target_attempts)},
            {"dr_schedule_target_failures", n(target_failures)},
            {"dr_schedule_active_targets", n(active)},
            {"dr_schedule_nonresident_targets_skipped", n(skipped)},
            {"dr_schedule_retention_last_error", retention_error},
            {"dr_schedule_oldest_started_at_micros", n(oldest)}};
}

}  // namespace duckdb
