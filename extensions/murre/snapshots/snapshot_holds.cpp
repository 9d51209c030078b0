/*
 * Lets tests stop snapshot work at chosen points, either for a bounded pause or by killing the
 * process. The state is process-wide: a setter arms a hold for one group, and the matching hold
 * point claims it under the lock, frees the lock while it waits and takes it again to count the
 * finish. The generation number ties the two together, because a pause ends early and goes
 * uncounted once another arming has raised it. The status functions print the same state as one
 * comma-separated line.
 */
#include "extensions/murre/snapshots/snapshot_holds.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/seams/murre_test_holds.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"

namespace duckdb {

namespace {

// One arming serves two hold points, each with its own pending flag and counters. `lock` guards
// the plain fields. The atomics only let an unarmed hold point return without locking; the pending
// flags decide, and they are read under the lock.
struct MaterializationHold {
    std::mutex lock;
    std::atomic<bool> fast_armed{false};
    std::atomic<bool> fast_persistence_armed{false};
    bool pending = false;
    bool persistence_pending = false;
    std::string group_id;
    std::string artifact;
    std::uint64_t hold_ms = 0;
    std::uint64_t materialized_bytes = 0;
    std::uint64_t generation = 0;
    std::uint64_t entered = 0;
    std::uint64_t completed = 0;
    std::uint64_t persistence_entered = 0;
    std::uint64_t persistence_completed = 0;
};

// Same scheme as the materialization hold, with a single hold point and therefore a single flag
// and one pair of counters.
struct ScheduleHold {
    std::mutex lock;
    std::atomic<bool> fast_armed{false};
    bool armed = false;
    std::string group_id;
    std::uint64_t hold_ms = 0;
    std::uint64_t generation = 0;
    std::uint64_t entered = 0;
    std::uint64_t completed = 0;
};

MaterializationHold& Materialization() {
    static MaterializationHold hold;
    return hold;
}

ScheduleHold& Schedule() {
    static ScheduleHold hold;
    return hold;
}

std::mutex& CrashLock() {
    static std::mutex lock;
    return lock;
}
std::string& CrashPoint() {
    static std::string point;
    return point;
}
std::atomic<bool> crash_armed{false};

// A hold's pause: arming the hold again (a new generation) ends it, as a server's stop does.
template <class Hold>
void PauseUnlessRearmed(Hold& hold, std::uint64_t generation, std::uint64_t ms,
                        const std::function<bool()>& released = nullptr) {
    // The predicate locks the hold's mutex itself, so a caller must unlock before pausing.
    // `released` is asked first and outside the lock, which keeps its file lookup from blocking a
    // status call.
    MurreTestHoldPause(std::chrono::milliseconds(ms), [&] {
        if (released && released()) return true;
        std::lock_guard<std::mutex> guard(hold.lock);
        return hold.generation != generation;
    });
}

}  // namespace

// There is one slot for the whole process: arming group B while group A is armed replaces A's
// hold.
std::string MurreSetGroupSnapshotMaterializationHoldForTesting(const std::string& group_id, std::uint64_t hold_ms) {
    if (group_id.empty() || hold_ms < 1 || hold_ms > 10000) {
        throw InvalidInputException("group snapshot materialization hold requires a group id and 1..10000 ms");
    }
    auto& hold = Materialization();
    std::lock_guard<std::mutex> guard(hold.lock);
    hold.group_id = group_id;
    hold.hold_ms = hold_ms;
    hold.artifact.clear();
    hold.materialized_bytes = 0;
    // A hold point still waiting for the earlier arming sees a different number, stops waiting and
    // leaves the counters alone, so the zeros set below belong to the new arming.
    hold.generation++;
    hold.entered = hold.completed = hold.persistence_entered = hold.persistence_completed = 0;
    hold.pending = hold.persistence_pending = true;
    hold.fast_armed = hold.fast_persistence_armed = true;
    return "armed,group=" + group_id + ",hold_ms=" + std::to_string(hold_ms);
}

std::string MurreGroupSnapshotMaterializationStatusForTesting() {
    auto& hold = Materialization();
    std::lock_guard<std::mutex> guard(hold.lock);
    return "group=" + hold.group_id + ",armed=" + std::to_string(hold.pending ? 1 : 0) +
           ",entered=" + std::to_string(hold.entered) + ",completed=" + std::to_string(hold.completed) +
           ",persistence_armed=" + std::to_string(hold.persistence_pending ? 1 : 0) +
           ",persistence_entered=" + std::to_string(hold.persistence_entered) +
           ",persistence_completed=" + std::to_string(hold.persistence_completed) +
           ",hold_ms=" + std::to_string(hold.hold_ms) +
           ",materialized_bytes=" + std::to_string(hold.materialized_bytes) + ",artifact=" + hold.artifact;
}

void MurreGroupSnapshotMaterializationHoldPoint(FileSystem& fs, const std::string& group_id,
                                                const std::string& staging_dir) {
    auto& hold = Materialization();
    if (!hold.fast_armed.load()) return;
    std::unique_lock<std::mutex> guard(hold.lock);
    // A call for another group leaves the hold armed for the group it names.
    if (!hold.pending || hold.group_id != group_id) return;
    // Cleared before the pause, so a second snapshot of the same group passes straight through.
    hold.pending = false;
    hold.fast_armed = false;
    hold.artifact = staging_dir;
    std::uint64_t bytes = 0;
    for (auto& name : CollectSnapshotArtifactFiles(fs, staging_dir)) {
        auto handle = fs.OpenFile(fs.JoinPath(staging_dir, name), FileFlags::FILE_FLAGS_READ);
        // A negative size counts as 0; cast to unsigned unchanged, -1 would add a huge number to
        // the sum.
        bytes += static_cast<std::uint64_t>(std::max<int64_t>(fs.GetFileSize(*handle), 0));
    }
    hold.materialized_bytes = bytes;
    const auto generation = hold.generation;
    hold.entered++;
    const auto ms = hold.hold_ms;
    // With the lock free during the wait, the status function can show entered=1,completed=0 and a
    // setter can re-arm.
    guard.unlock();
    PauseUnlessRearmed(hold, generation, ms);
    guard.lock();
    if (hold.generation == generation) hold.completed++;
}

void MurreSeededSnapshotPersistenceHoldPoint(FileSystem& fs, const std::string& group_id, const std::string& log_dir) {
    auto& hold = Materialization();
    if (!hold.fast_persistence_armed.load()) return;
    std::unique_lock<std::mutex> guard(hold.lock);
    if (!hold.persistence_pending || hold.group_id != group_id) return;
    hold.persistence_pending = false;
    hold.fast_persistence_armed = false;
    hold.persistence_entered++;
    const auto generation = hold.generation;
    const auto ms = hold.hold_ms;
    guard.unlock();
    const auto hold_file = fs.JoinPath(log_dir, ".murre-snapshot-persistence-hold");
    const auto release_file = fs.JoinPath(log_dir, ".murre-snapshot-persistence-release");
    // Leftovers of an earlier run go first: an old release file would end this wait at once.
    fs.TryRemoveFile(hold_file);
    fs.TryRemoveFile(release_file);
    // Published whole: whoever sees the hold file reads the group in it.
    MurreWriteSnapshotArtifactFile(fs, hold_file + ".writing", group_id);
    fs.MoveFile(hold_file + ".writing", hold_file);
    // The wait is at least 5000 ms, whatever was armed: 200 gives 5000 and 8000 stays 8000.
    // Creating the release file ends it sooner.
    PauseUnlessRearmed(hold, generation, std::max<std::uint64_t>(ms, 5000),
                       [&] { return fs.FileExists(release_file); });
    fs.TryRemoveFile(release_file);
    fs.TryRemoveFile(hold_file);
    guard.lock();
    if (hold.generation == generation) hold.persistence_completed++;
}

std::string MurreSetSnapshotDRScheduleAttemptHoldForTesting(const std::string& group_id, std::uint64_t hold_ms) {
    if (group_id.empty() || hold_ms < 1 || hold_ms > 10000) {
        throw InvalidInputException("snapshot DR schedule attempt hold requires a group id and 1..10000 ms");
    }
    auto& hold = Schedule();
    std::lock_guard<std::mutex> guard(hold.lock);
    hold.group_id = group_id;
    hold.hold_ms = hold_ms;
    hold.generation++;
    hold.entered = hold.completed = 0;
    hold.armed = true;
    // The release store pairs with the acquire load in the hold point. A hold point that sees true
    // still has to take the lock, so it reads the finished set of fields.
    hold.fast_armed.store(true, std::memory_order_release);
    return "armed,group=" + group_id + ",hold_ms=" + std::to_string(hold_ms);
}

std::string MurreSnapshotDRScheduleAttemptHoldStatusForTesting() {
    auto& hold = Schedule();
    std::lock_guard<std::mutex> guard(hold.lock);
    return "group=" + hold.group_id + ",armed=" + std::to_string(hold.armed ? 1 : 0) +
           ",entered=" + std::to_string(hold.entered) + ",completed=" + std::to_string(hold.completed) +
           ",hold_ms=" + std::to_string(hold.hold_ms);
}

void MurreSnapshotDRScheduleAttemptHoldPoint(const std::string& group_id) {
    auto& hold = Schedule();
    if (!hold.fast_armed.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> guard(hold.lock);
    if (!hold.armed || hold.group_id != group_id) return;
    hold.armed = false;
    hold.fast_armed.store(false, std::memory_order_release);
    hold.entered++;
    const auto generation = hold.generation;
    const auto ms = hold.hold_ms;
    guard.unlock();
    PauseUnlessRearmed(hold, generation, ms);
    guard.lock();
    if (hold.generation == generation) hold.completed++;
}

void MurreSetSnapshotCrashPointForTesting(const std::string& point) {
    std::lock_guard<std::mutex> guard(CrashLock());
    CrashPoint() = point;
    // Follows the string under the same lock, so that an empty point turns the check below back
    // into a single atomic load.
    crash_armed = !point.empty();
}

void MurreSnapshotCrashPoint(const char* point) {
    if (!crash_armed.load()) return;
    std::lock_guard<std::mutex> guard(CrashLock());
    // SIGKILL cannot be caught: no destructor, rollback or exit handler runs, and what is on disk
    // stays as it was at this point.
    if (CrashPoint() == point) ::kill(::getpid(), SIGKILL);
}

}  // namespace duckdb
