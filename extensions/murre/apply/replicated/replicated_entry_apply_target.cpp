/*
 * Connects the Raft log of one group to its database: it checks each committed command against the
 * opened group, applies it through the apply functions, and exports and installs snapshots of the
 * result. One connection and the index counters are shared under `mutex_`, and Open must come
 * before any apply or snapshot. Readers that do not take the mutex follow a sequence number
 * instead, which is odd while a commit or an install may be changing what they see.
 * PrepareSnapshot does its part under the mutex, and the returned object's Export runs later under
 * the snapshot mutex alone. The two test holds pause an apply before its transaction or just
 * before its commit.
 */
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/decimal_digits.hpp"
#include "duckdb.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

using Type = MurreReplicatedPayloadType;

[[noreturn]] void FailRunner(const char* message) {
    throw std::runtime_error(message);
}

constexpr const char* kRunnerClosed = "replicated-entry apply target is closed";
constexpr const char* kRunnerNeedsIndex = "replicated-entry apply target requires a log/applied index";
constexpr const char* kRunnerNotOpenedGroup = "replicated-entry apply target command does not match opened group";
constexpr const char* kRunnerNoSnapshots = "replicated-entry apply target has no snapshot filesystem";

// Prefers the log index and falls back to the applied index. Zero means that the command carries
// neither, which the callers refuse.
uint64_t RunnerCommandIndex(const MurreMultiRaftAppliedCommand& command) {
    return command.log_index != 0 ? command.log_index : command.applied_index;
}

// ---- test holds ----------------------------------------------------------------------------

struct RunnerGroupHold {
    std::mutex mutex;
    std::string group;
    uint64_t hold_ms = 0;
    bool armed = false;
    // A copy of `armed` that can be read without the mutex, so that an apply with no hold set
    // costs one load.
    std::atomic<bool> armed_flag{false};
    // Goes up at every arming or disarming; a paused passage compares it to learn that its hold
    // has been replaced.
    uint64_t generation = 0;
    uint64_t entered = 0;
    uint64_t completed = 0;
    // True while a passage is paused; kept only for holds passed with `track_active`.
    bool active = false;
    uint64_t armed_before_stops = 0;  // the server-stop count when it was armed
};

RunnerGroupHold& RunnerApplyHold() {
    static RunnerGroupHold hold;
    return hold;
}

RunnerGroupHold& RunnerPreCommitHold() {
    static RunnerGroupHold hold;
    return hold;
}

const char* HoldBool(bool value) {
    return value ? "true" : "false";
}

// Pauses the first matching passage after an arming and lets later ones through. A passage of
// another group leaves the hold armed.
void PassRunnerHold(RunnerGroupHold& hold, const std::string& group, bool track_active) {
    if (!hold.armed_flag.load(std::memory_order_acquire)) return;
    std::unique_lock lock(hold.mutex);
    if (!hold.armed || hold.group != group) return;
    // Disarmed before the pause, so a second apply of the group that arrives meanwhile does not
    // stop as well.
    hold.armed = false;
    hold.armed_flag.store(false, std::memory_order_release);
    // Armed before a server stopped: the test that armed it is gone.
    if (hold.armed_before_stops != MurreTestHoldStopCount()) return;
    hold.entered++;
    if (track_active) hold.active = true;
    auto generation = hold.generation;
    auto ms = hold.hold_ms;
    // The pause runs unlocked because its own predicate, the arming calls and the status calls all
    // take this mutex.
    lock.unlock();
    // Disarming or arming again (a new generation) ends the pause.
    MurreTestHoldPause(std::chrono::milliseconds(ms), [&] {
        std::lock_guard guard(hold.mutex);
        return hold.generation != generation;
    });
    lock.lock();
    // An arming during the pause has reset the counters for its own generation. If this passage
    // began under generation 4 and 5 is now set, it must not add to the new `completed` or clear
    // the new `active`.
    if (hold.generation == generation) {
        hold.completed++;
        if (track_active) hold.active = false;
    }
}

// A zero time or an empty group disarms. Either way the generation moves on, which ends a pause
// under way, and the counters start again from 0.
std::string ArmRunnerHold(RunnerGroupHold& hold, const std::string& group, uint64_t hold_ms) {
    std::lock_guard lock(hold.mutex);
    hold.generation++;
    hold.group = group;
    hold.hold_ms = std::min(hold_ms, kMurreTestHoldLongestMs);
    hold.armed_before_stops = MurreTestHoldStopCount();
    hold.entered = 0;
    hold.completed = 0;
    hold.active = false;
    hold.armed = hold_ms != 0 && !group.empty();
    hold.armed_flag.store(hold.armed, std::memory_order_release);
    return StringUtil::Format("group=%s,hold_ms=%s,armed=%s,generation=%llu", group, std::to_string(hold.hold_ms),
                              HoldBool(hold.armed), static_cast<unsigned long long>(hold.generation));
}

// ---- snapshots -----------------------------------------------------------------------------

void RemoveSnapshotDirectoryIfPresent(FileSystem& fs, const std::string& path) {
    if (fs.DirectoryExists(path)) fs.RemoveDirectory(path);
}

// What a node killed in the middle of an install or an export leaves beside its Raft log:
// "<index>" (an install's staging folder, `install` only), "<index>.tmp.<n>" (an export's
// staging folder) and "<index>.package.<pid>.<n>" (a package's scratch file).
bool IsCutSnapshotWork(const std::string& rest, bool install, bool is_directory) {
    uint64_t number = 0;
    const auto dot = rest.find('.');
    // Without a dot, substr takes the whole rest. "42" is an install's staging folder, but under
    // the export prefix the same "42" is a finished artifact and is kept.
    if (!qm::ParseDecimalDigits(rest.substr(0, dot), number)) return false;
    if (dot == std::string::npos) return install && is_directory;
    const auto tail = rest.substr(dot + 1);
    // For folders only "42.tmp.3" qualifies, and for files only the form "42.package.812.5", with
    // digits in both of the last places. Other names are left alone.
    if (is_directory) return tail.compare(0, 4, "tmp.") == 0 && qm::ParseDecimalDigits(tail.substr(4), number);
    if (tail.compare(0, 8, "package.") != 0) return false;
    const auto parts = tail.substr(8);
    const auto second = parts.find('.');
    return second != std::string::npos && qm::ParseDecimalDigits(parts.substr(0, second), number) &&
           qm::ParseDecimalDigits(parts.substr(second + 1), number);
}

// Removes the group's cut installs and exports an earlier process left behind.
void RemoveCutSnapshotWork(FileSystem& fs, const std::string& root, const std::string& safe_group) {
    if (!fs.DirectoryExists(root)) return;
    // The prefix alone does not settle whose file it is: for group "a" it also matches a name of
    // group "a-1" such as "a-1-7". The rest is then "1-7", which fails the digit check and is
    // kept.
    const std::string install = "replicated-entry-install-" + safe_group + "-";
    const std::string exported = "replicated-entry-snapshot-" + safe_group + "-";
    // Collected first and removed afterwards, so the directory does not change while it is being
    // listed.
    std::vector<std::pair<std::string, bool>> doomed;
    fs.ListFiles(root, [&](const std::string& name, bool is_directory) {
        for (const auto* prefix : {&install, &exported}) {
            if (name.compare(0, prefix->size(), *prefix) == 0 &&
                IsCutSnapshotWork(name.substr(prefix->size()), prefix == &install, is_directory)) {
                doomed.emplace_back(fs.JoinPath(root, name), is_directory);
            }
        }
    });
    for (auto& [path, is_directory] : doomed) {
        if (is_directory)
            fs.RemoveDirectory(path);
        else
            fs.TryRemoveFile(path);
    }
}

}  // namespace

// ---- prepared snapshot ---------------------------------------------------------------------

class PreparedReplicatedEntrySnapshot final : public MurreMultiRaftPreparedSnapshot {
   public:
    PreparedReplicatedEntrySnapshot(std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> prepared,
                                    std::shared_ptr<std::mutex> snapshot_mutex, FileSystem& fs, std::string root,
                                    std::string artifact_directory, std::string safe_group, uint64_t index)
        : prepared_(std::move(prepared)),
          snapshot_mutex_(std::move(snapshot_mutex)),
          fs_(fs),
          root_(std::move(root)),
          artifact_directory_(std::move(artifact_directory)),
          safe_group_(std::move(safe_group)),
          index_(index) {}

    // Holds the snapshot mutex but not the runner's own, so entries can go on being applied while
    // the package is built.
    std::string Export() override {
        std::lock_guard lock(*snapshot_mutex_);
        try {
            // The older artifacts go only once the package exists, so a failed export leaves them
            // in place.
            auto payload = prepared_->MaterializePackage();
            RemoveOlderArtifacts();
            return payload;
        } catch (...) {
            // A failure to clean up is swallowed, so that the `throw` below passes on the error
            // that broke the export.
            try {
                RemoveSnapshotDirectoryIfPresent(fs_, artifact_directory_);
            } catch (...) {
            }
            throw;
        }
    }

   private:
    // Removes this export's own folder as well, since its content is already in the returned
    // payload. For index 42 the folders of 40 and 42 go, while 43 and an unfinished "42.tmp.1"
    // stay.
    void RemoveOlderArtifacts() {
        if (!fs_.DirectoryExists(root_)) return;
        auto prefix = "replicated-entry-snapshot-" + safe_group_ + "-";
        std::vector<std::string> doomed;
        fs_.ListFiles(root_, [&](const std::string& name, bool is_directory) {
            uint64_t number = 0;
            if (is_directory && name.compare(0, prefix.size(), prefix) == 0 &&
                qm::ParseDecimalDigits(name.substr(prefix.size()), number) && number <= index_) {
                doomed.push_back(fs_.JoinPath(root_, name));
            }
        });
        for (auto& path : doomed) fs_.RemoveDirectory(path);
    }

    std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> prepared_;
    std::shared_ptr<std::mutex> snapshot_mutex_;
    // Held by reference, so the file system must outlive the prepared snapshot.
    FileSystem& fs_;
    std::string root_;
    std::string artifact_directory_;
    std::string safe_group_;
    uint64_t index_;
};

// ---- identity ------------------------------------------------------------------------------

bool MurreReplicatedEntryIdentityMatches(const MurreReplicatedEntry& entry,
                                         const MurreMultiRaftAppliedCommand& command) {
    // An entry counts as ordered only with both an epoch and a non-zero sequence, and its command
    // must then be version 2 and repeat both. An entry with an epoch but sequence 0 is unordered:
    // its command must be version 1, with an empty epoch and sequence 0.
    bool ordered = !entry.request_epoch.empty() && entry.request_sequence != 0;
    uint32_t version = ordered ? 2 : 1;
    return command.command_version == version && command.tenant_id == entry.tenant_id &&
           command.catalog_id == entry.catalog_id && command.shard_epoch == 1 && command.bucket_id == 0 &&
           command.shard_id == entry.group_id && command.group_id == entry.group_id &&
           command.request_id == entry.request_id &&
           command.request_epoch == (ordered ? entry.request_epoch : std::string()) &&
           command.request_sequence == (ordered ? entry.request_sequence : 0);
}

// ---- runner --------------------------------------------------------------------------------

struct MurreReplicatedEntryApplyTargetRunner::Change {
    // True from the moment the sequence turned odd until EndChangeLocked makes it even again, so
    // each path out knows whether that step is still owed.
    bool begun = false;
};

// A null mutex or null package functions are replaced by the runner's own. Passing one mutex to
// several runners makes their exports and installs take turns.
MurreReplicatedEntryApplyTargetRunner::MurreReplicatedEntryApplyTargetRunner(
    DatabaseInstance& database, FileSystem* snapshot_filesystem, std::string snapshot_root, std::string snapshot_key,
    std::shared_ptr<std::mutex> snapshot_mutex, std::shared_ptr<MurreMembershipLifecycleFence> membership_fence,
    std::string membership_owner_group, std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs,
    std::shared_ptr<MurreSnapshotPackageFunctions> package_functions)
    : database_(database),
      snapshot_filesystem_(snapshot_filesystem),
      snapshot_root_(std::move(snapshot_root)),
      snapshot_key_(std::move(snapshot_key)),
      snapshot_mutex_(snapshot_mutex ? std::move(snapshot_mutex) : std::make_shared<std::mutex>()),
      membership_fence_(std::move(membership_fence)),
      membership_owner_group_(std::move(membership_owner_group)),
      physical_catalogs_(std::move(physical_catalogs)),
      package_functions_(package_functions ? std::move(package_functions) : MurreBuildSnapshotPackageFunctions()) {}

MurreReplicatedEntryApplyTargetRunner::~MurreReplicatedEntryApplyTargetRunner() = default;

// Brings the target up from what the database itself has stored. Any failure undoes the steps
// taken so far, so Open can be called again.
void MurreReplicatedEntryApplyTargetRunner::Open(const MurreMultiRaftApplyTargetRef& ref) {
    std::lock_guard lock(mutex_);
    if (ref.group_id.empty()) FailRunner("replicated-entry apply target requires a shard/group id");
    if (connection_) FailRunner("replicated-entry apply target is already open");
    bool catalog_opened = false;
    try {
        MurrePhysicalCatalogBinding binding;
        if (physical_catalogs_) {
            binding = physical_catalogs_->OpenApplyCatalog(ref);
            // Set only after the registry call returned, so the error path closes a catalog only
            // if this call opened it.
            catalog_opened = true;
        }
        connection_ = std::make_unique<Connection>(database_);
        MurreRunOneTaskPerEventOnCaller(*connection_);
        if (physical_catalogs_) physical_catalogs_->BindInternalConnection(*connection_, binding);
        MurreRestrictConnectionCatalogScan(*connection_);
        opened_ref_ = ref;
        if (snapshot_filesystem_ && !snapshot_root_.empty()) {
            // Taken while `mutex_` is held, the same order as in InstallSnapshot; reversing it in
            // one place could deadlock. It also keeps the cleanup away from an export running
            // under the same mutex.
            std::lock_guard snapshot_lock(*snapshot_mutex_);
            RemoveCutSnapshotWork(*snapshot_filesystem_, snapshot_root_, SafeGroupNameLocked());
        }
        MurreEnsureReplicatedApplySchema(*connection_);
        uint64_t index = 0;
        // The return value can be ignored, because `index` is set to 0 when the table is missing.
        MurreTryReadReplicatedAppliedIndex(*connection_, ref.group_id, index);
        applied_index_ = index;
        published_applied_index_.store(index, std::memory_order_release);
        data_applied_index_ = index;
        visible_data_index_.store(index, std::memory_order_relaxed);
        // Adding 2 keeps the number even, meaning no change under way, yet gives it a new value,
        // so a read that began before the open does not match and is tried again.
        visibility_sequence_.fetch_add(2, std::memory_order_release);
        open_ = true;
        if (!membership_owner_group_.empty() && membership_owner_group_ == ref.group_id) RefreshFenceLocked();
    } catch (...) {
        open_ = false;
        // The connection goes before the catalog is closed, in the same order as in Close.
        connection_.reset();
        if (catalog_opened) {
            try {
                physical_catalogs_->CloseApplyCatalog(ref.group_id);
            } catch (...) {
            }
        }
        opened_ref_ = {};
        applied_index_ = 0;
        published_applied_index_.store(0, std::memory_order_release);
        data_applied_index_ = 0;
        visible_data_index_.store(0, std::memory_order_relaxed);
        if (visibility_sequence_.load() % 2 == 0) visibility_sequence_.fetch_add(2, std::memory_order_release);
        throw;
    }
}

// The counters are reset and the sequence moved before the connection is dropped. Since the
// connection is then null, the target can be opened again.
void MurreReplicatedEntryApplyTargetRunner::Close() {
    std::lock_guard lock(mutex_);
    auto group = opened_ref_.group_id;
    open_ = false;
    applied_index_ = 0;
    published_applied_index_.store(0, std::memory_order_release);
    data_applied_index_ = 0;
    visible_data_index_.store(0, std::memory_order_relaxed);
    visibility_sequence_.fetch_add(2, std::memory_order_release);
    connection_.reset();
    // The opened reference is kept when the detach is still pending, so another Close asks the
    // registry again for the same group and PhysicalMetrics can still report its state.
    if (physical_catalogs_ && !group.empty() && !physical_catalogs_->CloseApplyCatalog(group)) {
        FailRunner("replicated-entry apply target physical catalog detach is still pending");
    }
}

// Returns the decoded entry only when the command's envelope, the entry and the opened group
// agree. It writes nothing, so a mismatch leaves the database as it was.
std::shared_ptr<const MurreReplicatedEntry> MurreReplicatedEntryApplyTargetRunner::DecodeCommandLocked(
    const MurreMultiRaftAppliedCommand& command, uint64_t& log_index) {
    if (!open_) FailRunner(kRunnerClosed);
    if (command.payload_type != MURRE_REPLICATED_ENTRY_PAYLOAD_KIND) {
        FailRunner("replicated-entry apply target received unexpected payload type");
    }
    if (command.payload.empty()) FailRunner("replicated-entry apply target received empty payload");
    // A command that was decoded earlier brings its entry along, which saves parsing the payload
    // twice.
    auto decoded = command.decoded
                       ? command.decoded
                       : std::make_shared<const MurreReplicatedEntry>(MurreDecodeReplicatedEntry(command.payload));
    const auto& entry = *decoded;
    if (entry.group_id != command.group_id) FailRunner("replicated-entry apply target group mismatch");
    if (!command.shard_id.empty() && command.shard_id != entry.group_id) {
        FailRunner("replicated-entry apply target shard mismatch");
    }
    if (entry.group_id != opened_ref_.group_id) FailRunner(kRunnerNotOpenedGroup);
    // A target opened without a catalog group still has to accept the entry that binds one, so
    // only this payload type may name a group the target does not have.
    bool binding_without_group = entry.payload_type == static_cast<uint32_t>(Type::CATALOG_SCOPE_BINDING) &&
                                 opened_ref_.catalog_group_id.empty();
    if (entry.catalog_group != opened_ref_.catalog_group_id && !binding_without_group) {
        FailRunner("replicated-entry apply target catalog-group identity mismatch");
    }
    if (!command.request_id.empty() && command.request_id != entry.request_id) {
        FailRunner("replicated-entry apply target request id mismatch");
    }
    if (!command.catalog_id.empty() && command.catalog_id != entry.catalog_id) {
        FailRunner("replicated-entry apply target catalog id mismatch");
    }
    if (!command.tenant_id.empty() && command.tenant_id != entry.tenant_id) {
        FailRunner("replicated-entry apply target tenant id mismatch");
    }
    // The checks above pass over empty command fields and give the more exact message. This one
    // compares every field, so a command with an empty request id gets past them and is refused
    // here unless the entry's is empty too.
    if (!MurreReplicatedEntryIdentityMatches(entry, command))
        FailRunner("replicated-entry apply target ordered envelope mismatch");
    log_index = RunnerCommandIndex(command);
    if (log_index == 0) FailRunner(kRunnerNeedsIndex);
    return decoded;
}

void MurreReplicatedEntryApplyTargetRunner::RefreshFenceLocked() {
    MurreRefreshMembershipLifecycleFence(*connection_, membership_owner_group_, membership_fence_);
}

// Applies one entry and then moves the in-memory indexes. They move only after the apply returned,
// so an error leaves them at the last index known to be applied.
MurreReplicatedApplyResult MurreReplicatedEntryApplyTargetRunner::ApplyDecodedEntryLocked(
    const MurreReplicatedEntry& entry, uint64_t index, uint64_t term, MurreReplicatedApplyTransactionMetrics* metrics) {
    if (!open_) FailRunner(kRunnerClosed);
    if (entry.group_id != opened_ref_.group_id) FailRunner(kRunnerNotOpenedGroup);
    if (index == 0) FailRunner(kRunnerNeedsIndex);
    // Stands in when the caller passes no metrics, so that the totals are still counted.
    MurreReplicatedApplyTransactionMetrics local;
    auto& m = metrics ? *metrics : local;
    MurreReplicatedApplyResult result;
    auto add_totals = [&] {
        committed_transactions_total_.fetch_add(m.committed_transactions, std::memory_order_relaxed);
        rolled_back_transactions_total_.fetch_add(m.rolled_back_transactions, std::memory_order_relaxed);
    };
    try {
        result = MurreApplyReplicatedEntryAtIndexWithOutcome(*connection_, entry, index, term, &m);
    } catch (...) {
        // Attempts that rolled back before the error count too, so the totals are updated on both
        // paths.
        add_totals();
        throw;
    }
    add_totals();
    // An entry at or below the stored index was skipped, and the maximum keeps it from moving the
    // index backwards.
    applied_index_ = std::max(applied_index_, index);
    published_applied_index_.store(applied_index_, std::memory_order_release);
    // A barrier advances the applied index but not the data index. After data at 7 and a barrier
    // at 8 the two read 8 and 7.
    if (entry.payload_type != static_cast<uint32_t>(Type::READ_BARRIER)) {
        data_applied_index_ = std::max(data_applied_index_.load(), index);
        // A refused intent is left out, so the fence is read again only after one that was
        // accepted.
        if (entry.payload_type == static_cast<uint32_t>(Type::CLUSTER_MEMBERSHIP_INTENT) &&
            result.outcome == MurreMultiRaftApplyOutcome::ok) {
            RefreshFenceLocked();
        }
    }
    return result;
}

// Opens the window in which lock-free readers must not trust what they see. An odd number here
// means that another change is still open, and a second increment would make it look finished.
void MurreReplicatedEntryApplyTargetRunner::BeginReadVisibilityChangeLocked() {
    auto before = visibility_sequence_.load(std::memory_order_relaxed);
    if (before % 2 != 0) throw std::runtime_error("replicated apply visibility publication has overlapping writers");
    visibility_sequence_.store(before + 1, std::memory_order_relaxed);
    // The odd sequence is visible before any later store of the change.
    std::atomic_thread_fence(std::memory_order_release);
}

// Ends a change whether it succeeded or failed; after a failure the data index has not moved, so
// the same value is published again. One commit takes the sequence from 10 to 11 and then 12.
void MurreReplicatedEntryApplyTargetRunner::EndChangeLocked(Change& change) {
    visible_data_index_.store(data_applied_index_, std::memory_order_relaxed);
    // The release order makes the visible index stored above readable by anyone who sees this new
    // number.
    visibility_sequence_.fetch_add(1, std::memory_order_release);
    // Keeps a later check from ending the change twice, which would leave the sequence odd.
    change.begun = false;
}

// The callbacks hold `change` by reference, so it must outlive the returned metrics; the callers
// declare it first in the same scope.
MurreReplicatedApplyTransactionMetrics MurreReplicatedEntryApplyTargetRunner::MetricsFor(const std::string& group,
                                                                                         Change& change) {
    MurreReplicatedApplyTransactionMetrics metrics;
    // Runs just before COMMIT, the step that makes the new rows visible to other connections, so
    // the window covers the commit and not the whole transaction.
    metrics.before_commit = [this, group, &change] {
        BeginReadVisibilityChangeLocked();
        change.begun = true;
        PassRunnerHold(RunnerPreCommitHold(), group, true);
    };
    // Closes the window before a retry. Without it the next attempt's before_commit would find the
    // sequence odd and raise the overlapping-writers error.
    metrics.after_failed_commit = [this, &change] {
        if (change.begun) EndChangeLocked(change);
    };
    return metrics;
}

// A skipped entry does not reach before_commit, so `begun` stays false and the sequence is not
// touched.
void MurreReplicatedEntryApplyTargetRunner::ApplyEntryLocked(const MurreReplicatedEntry& entry, uint64_t index,
                                                             uint64_t term) {
    // Pauses with `mutex_` held, so the other locked methods of this runner wait as well.
    PassRunnerHold(RunnerApplyHold(), entry.group_id, false);
    Change change;
    auto metrics = MetricsFor(entry.group_id, change);
    try {
        ApplyDecodedEntryLocked(entry, index, term, &metrics);
    } catch (...) {
        if (change.begun) EndChangeLocked(change);
        throw;
    }
    if (change.begun) EndChangeLocked(change);
    MurreApplyCrashPointPassage(MurreApplyCrashPoint::published);
}

// A refusal is not written back to the command here; ApplyBatch does that.
void MurreReplicatedEntryApplyTargetRunner::Apply(MurreMultiRaftAppliedCommand& command) {
    std::lock_guard lock(mutex_);
    uint64_t index = 0;
    auto entry = DecodeCommandLocked(command, index);
    ApplyEntryLocked(*entry, index, command.term);
}

// Takes the bytes without a command, so the envelope checks do not run; the group and the index
// are still checked before the apply. The decode needs no shared state and runs before the lock.
bool MurreReplicatedEntryApplyTargetRunner::TryApplyEncodedPayloadAtIndex(const std::string& encoded, uint64_t index,
                                                                          uint64_t term) {
    MurreReplicatedEntry entry;
    try {
        entry = MurreDecodeReplicatedEntry(encoded);
    } catch (const Exception&) {
        return false;
    }
    std::lock_guard lock(mutex_);
    ApplyEntryLocked(entry, index, term);
    return true;
}

// Splits the commands into runs of equal index and applies each run in one transaction. Indexes 5,
// 5 and 6 give a run of two and a run of one. If the second run throws, 5 stays committed, and a
// repeated delivery of it is skipped by the stored index.
void MurreReplicatedEntryApplyTargetRunner::ApplyBatch(std::vector<MurreMultiRaftAppliedCommand>& commands) {
    std::lock_guard lock(mutex_);
    size_t start = 0;
    while (start < commands.size()) {
        uint64_t index = 0;
        std::vector<std::shared_ptr<const MurreReplicatedEntry>> decoded;
        decoded.push_back(DecodeCommandLocked(commands[start], index));
        auto term = commands[start].term;
        size_t end = start + 1;
        while (end < commands.size()) {
            auto next = RunnerCommandIndex(commands[end]);
            // Indexes may repeat or grow within a batch but not fall. The whole run is decoded and
            // checked before any of it is applied.
            if (next == 0) FailRunner(kRunnerNeedsIndex);
            if (next < index) FailRunner("replicated-entry apply target received out-of-order log index");
            if (next > index) break;
            uint64_t ignored = 0;
            decoded.push_back(DecodeCommandLocked(commands[end], ignored));
            // A Raft log index belongs to one term, and the run stores a single term along with
            // its index.
            if (commands[end].term != term) {
                FailRunner("replicated-entry apply target received one log index with multiple terms");
            }
            end++;
        }
        const auto& first = *decoded.front();
        PassRunnerHold(RunnerApplyHold(), first.group_id, false);
        Change change;
        auto metrics = MetricsFor(first.group_id, change);
        try {
            if (decoded.size() == 1) {
                auto result = ApplyDecodedEntryLocked(first, index, term, &metrics);
                // Only outcomes other than ok are written, so the commands of applied entries keep
                // the values they came with.
                if (result.outcome != MurreMultiRaftApplyOutcome::ok) {
                    commands[start].outcome = result.outcome;
                    commands[start].outcome_message = result.message;
                }
            } else {
                std::vector<MurreReplicatedEntry> entries;
                for (auto& entry : decoded) entries.push_back(*entry);
                auto results =
                    MurreApplyReplicatedEntriesAtIndexWithOutcomes(*connection_, entries, index, term, &metrics);
                committed_transactions_total_.fetch_add(metrics.committed_transactions, std::memory_order_relaxed);
                rolled_back_transactions_total_.fetch_add(metrics.rolled_back_transactions, std::memory_order_relaxed);
                applied_index_ = std::max(applied_index_, index);
                published_applied_index_.store(applied_index_, std::memory_order_release);
                bool data = false;
                bool membership = false;
                for (auto& entry : entries) {
                    // One entry that is not a barrier is enough to move the data index for the
                    // whole run.
                    data = data || entry.payload_type != static_cast<uint32_t>(Type::READ_BARRIER);
                    membership =
                        membership || entry.payload_type == static_cast<uint32_t>(Type::CLUSTER_MEMBERSHIP_INTENT);
                }
                if (data) data_applied_index_ = std::max(data_applied_index_.load(), index);
                // Results are in the order of the run, so result i belongs to command start + i;
                // for a run starting at 3, result 1 goes to command 4.
                for (size_t i = 0; i < results.size() && start + i < end; i++) {
                    if (results[i].outcome != MurreMultiRaftApplyOutcome::ok) {
                        commands[start + i].outcome = results[i].outcome;
                        commands[start + i].outcome_message = results[i].message;
                    }
                }
                // Done for any intent in the run, whatever its outcome.
                if (membership) RefreshFenceLocked();
            }
        } catch (...) {
            if (change.begun) EndChangeLocked(change);
            throw;
        }
        // Closed once the indexes have moved, so readers find the new data index together with the
        // even number.
        if (change.begun) EndChangeLocked(change);
        MurreApplyCrashPointPassage(MurreApplyCrashPoint::published);
        start = end;
    }
}

// Takes no lock, so it also answers while an apply holds the mutex.
uint64_t MurreReplicatedEntryApplyTargetRunner::AppliedIndex() {
    return published_applied_index_.load(std::memory_order_acquire);
}

uint64_t MurreReplicatedEntryApplyTargetRunner::DataAppliedIndex() {
    return data_applied_index_.load();
}

// Returns the sequence number with the data index that was visible under it. A pair counts only if
// the number was even and unchanged around the read. After two failed tries it gives {0, 0}
// instead of waiting for the writer.
std::pair<uint64_t, uint64_t> MurreReplicatedEntryApplyTargetRunner::ReadVisibilitySnapshotLockFree() {
    for (int attempt = 0; attempt < 2; attempt++) {
        auto before = visibility_sequence_.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        auto visible = visible_data_index_.load(std::memory_order_relaxed);
        // Keeps the second read of the sequence from moving ahead of the read of the index, which
        // would let a change in between go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (visibility_sequence_.load(std::memory_order_relaxed) == before) return {before, visible};
    }
    return {0, 0};
}

// Read from the database under the mutex, so it waits for a running apply. A closed target gives
// 0.
uint64_t MurreReplicatedEntryApplyTargetRunner::AppliedTerm() {
    std::lock_guard lock(mutex_);
    if (!open_ || !connection_) return 0;
    uint64_t term = 0;
    if (!MurreTryReadReplicatedAppliedTerm(*connection_, opened_ref_.group_id, term)) return 0;
    return term;
}

MurrePhysicalApplyMetrics MurreReplicatedEntryApplyTargetRunner::PhysicalMetrics() {
    std::lock_guard lock(mutex_);
    MurrePhysicalApplyMetrics metrics;
    metrics.shard_id = opened_ref_.group_id;
    metrics.path = opened_ref_.database_path;
    metrics.alias = opened_ref_.physical_catalog_alias;
    metrics.open = open_;
    metrics.transaction_commit_count = committed_transactions_total_.load();
    metrics.transaction_rollback_count = rolled_back_transactions_total_.load();
    MurrePhysicalCatalogStatus status;
    // The reference survives Close, so the registry's counters can still be reported for a target
    // that is no longer open.
    if (physical_catalogs_ && !opened_ref_.group_id.empty() &&
        physical_catalogs_->TryStatus(opened_ref_.group_id, status)) {
        metrics.attached = status.attached;
        metrics.detach_pending = status.detach_pending;
        metrics.active_readers = status.active_readers;
        metrics.attach_count = status.attach_count;
        metrics.detach_count = status.detach_count;
        metrics.detach_failures = status.detach_failures;
    }
    return metrics;
}

// Lends the apply connection to the caller; nothing is applied through this runner until `work`
// returns.
void MurreReplicatedEntryApplyTargetRunner::WithApplyLock(const std::function<void(Connection&)>& work) {
    std::lock_guard lock(mutex_);
    if (!open_ || !connection_) FailRunner(kRunnerClosed);
    work(*connection_);
}

// Makes the group id usable as one path component: "a/b.c" becomes "a_b_c", so it can neither add
// a directory level nor bring in a dot.
std::string MurreReplicatedEntryApplyTargetRunner::SafeGroupNameLocked() const {
    auto name = opened_ref_.group_id;
    if (name.empty()) return "group";
    for (auto& c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!keep) c = '_';
    }
    return name;
}

std::string MurreReplicatedEntryApplyTargetRunner::JoinRoot(const std::string& name) const {
    return snapshot_filesystem_->JoinPath(snapshot_root_, name);
}

// Covers the write-ahead log as well as the database file, since committed changes may still be in
// the log only. A failed sync raises, so neither a snapshot nor an install reports success on data
// that may not be on disk.
void MurreReplicatedEntryApplyTargetRunner::SyncAppliedDatabaseLocked() {
    const auto& path = opened_ref_.database_path;
    if (path.empty()) return;
    for (const auto& file : {path + ".wal", path}) {
        auto synced = qm::sync_file_if_present(file);
        if (!synced) throw IOException("replicated-entry snapshot could not sync %s: %s", file, synced.error().message);
    }
}

// Does the part that needs the apply to stand still and leaves the packaging to the returned
// object's Export.
std::unique_ptr<MurreMultiRaftPreparedSnapshot> MurreReplicatedEntryApplyTargetRunner::PrepareSnapshot(uint64_t index) {
    std::lock_guard lock(mutex_);
    if (!open_) FailRunner(kRunnerClosed);
    if (!snapshot_filesystem_ || snapshot_root_.empty()) FailRunner(kRunnerNoSnapshots);
    // The database already holds everything up to the applied index, so a snapshot labelled with a
    // lower one would contain more than it claims.
    if (index == 0 || index < applied_index_)
        FailRunner("replicated-entry apply target snapshot index must cover applied index");
    // The group database's commits are not synced one by one: the Raft log holds what they
    // applied. This snapshot lets the log go up to its index, so what the database applied
    // reaches the disk first.
    SyncAppliedDatabaseLocked();
    auto safe = SafeGroupNameLocked();
    auto& fs = *snapshot_filesystem_;
    auto artifact = JoinRoot("replicated-entry-snapshot-" + safe + "-" + std::to_string(index));
    // A folder left by an earlier attempt at the same index would otherwise mix with the new
    // content.
    RemoveSnapshotDirectoryIfPresent(fs, artifact);
    std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
    if (physical_catalogs_) {
        // Taken before the prepare step and handed over to it, so the catalog stays retained for
        // the snapshot after this method lets go of the mutex.
        lease = physical_catalogs_->AcquireReadCatalog(opened_ref_.group_id);
        if (!lease) FailRunner("replicated-entry snapshot could not retain its addressed physical catalog");
    }
    auto prepared = package_functions_->PrepareGroupSnapshot(database_, fs, artifact, opened_ref_.group_id, index,
                                                             snapshot_key_, std::move(lease));
    return std::make_unique<PreparedReplicatedEntrySnapshot>(std::move(prepared), snapshot_mutex_, fs, snapshot_root_,
                                                             artifact, safe, index);
}

// The mutex is released between the two steps, so entries may be applied before the export runs.
std::string MurreReplicatedEntryApplyTargetRunner::ExportSnapshot(uint64_t index) {
    auto prepared = PrepareSnapshot(index);
    return prepared->Export();
}

// Replaces the group's data with a package, with applies, exports and lock-free reads all held
// off. An index below the applied one is refused, as it would take the database back.
void MurreReplicatedEntryApplyTargetRunner::InstallSnapshot(uint64_t index, const std::string& payload) {
    std::lock_guard lock(mutex_);
    std::lock_guard snapshot_lock(*snapshot_mutex_);
    if (!open_) FailRunner(kRunnerClosed);
    if (!snapshot_filesystem_ || snapshot_root_.empty()) FailRunner(kRunnerNoSnapshots);
    if (index == 0 || index < applied_index_) FailRunner("replicated-entry apply target refuses a stale snapshot");
    auto& fs = *snapshot_filesystem_;
    Change change;
    // Opened before the package is touched, because an install changes data outside a transaction
    // that could announce it. Both the error path and the normal one close it.
    BeginReadVisibilityChangeLocked();
    change.begun = true;
    MurreApplyCrashPointPassage(MurreApplyCrashPoint::install);
    auto staging = JoinRoot("replicated-entry-install-" + SafeGroupNameLocked() + "-" + std::to_string(index));
    try {
        RemoveSnapshotDirectoryIfPresent(fs, staging);
        // At the index already applied there is nothing to replace, so the package is only
        // validated; a bad one still raises.
        if (index == applied_index_) {
            package_functions_->ValidatePackage(database_, payload, opened_ref_.group_id, index, snapshot_key_);
        } else {
            package_functions_->InstallPackage(database_, fs, payload, staging, opened_ref_.group_id, index,
                                               snapshot_key_, opened_ref_.physical_catalog_alias);
            // The log goes up to the snapshot's index once this returns.
            SyncAppliedDatabaseLocked();
        }
        // Moved only after the install and the sync succeeded; on an error the old indexes are
        // still in place and are what EndChangeLocked publishes.
        applied_index_ = index;
        published_applied_index_.store(index, std::memory_order_release);
        data_applied_index_ = index;
        RemoveSnapshotDirectoryIfPresent(fs, staging);
    } catch (...) {
        EndChangeLocked(change);
        try {
            // A staging folder that cannot be removed here is picked up by the cleanup in Open,
            // and its error must not hide the one being rethrown.
            RemoveSnapshotDirectoryIfPresent(fs, staging);
        } catch (...) {
        }
        throw;
    }
    EndChangeLocked(change);
    // The installed data may bring different membership state, so the owner group's fence is read
    // again from it.
    if (opened_ref_.group_id == membership_owner_group_) RefreshFenceLocked();
}

// A runner made this way can apply entries, but with no snapshot file system its PrepareSnapshot
// and InstallSnapshot fail.
std::shared_ptr<MurreReplicatedEntryApplyTargetRunner> MurreCreateReplicatedEntryApplyTargetRunner(
    DatabaseInstance& database) {
    return std::make_shared<MurreReplicatedEntryApplyTargetRunner>(database, nullptr, "", "", nullptr, nullptr, "",
                                                                   nullptr);
}

std::shared_ptr<MurreReplicatedEntryApplyTargetRunner> MurreCreateReplicatedEntryApplyTargetRunner(
    DatabaseInstance& database, FileSystem* snapshot_filesystem, std::string snapshot_root, std::string snapshot_key,
    std::shared_ptr<std::mutex> snapshot_mutex, std::shared_ptr<MurreMembershipLifecycleFence> membership_fence,
    std::string membership_owner_group, std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs,
    std::shared_ptr<MurreSnapshotPackageFunctions> package_functions) {
    return std::make_shared<MurreReplicatedEntryApplyTargetRunner>(
        database, snapshot_filesystem, std::move(snapshot_root), std::move(snapshot_key), std::move(snapshot_mutex),
        std::move(membership_fence), std::move(membership_owner_group), std::move(physical_catalogs),
        std::move(package_functions));
}

std::string MurreSetTargetGroupApplyHoldForTesting(const std::string& group, uint64_t hold_ms) {
    return ArmRunnerHold(RunnerApplyHold(), group, hold_ms);
}

std::string MurreTargetGroupApplyHoldStatusForTesting() {
    auto& hold = RunnerApplyHold();
    std::lock_guard lock(hold.mutex);
    return StringUtil::Format(
        "group=%s,hold_ms=%s,armed=%s,generation=%llu,entered=%llu,completed=%llu", hold.group,
        std::to_string(hold.hold_ms), HoldBool(hold.armed), static_cast<unsigned long long>(hold.generation),
        static_cast<unsigned long long>(hold.entered), static_cast<unsigned long long>(hold.completed));
}

// The apply stopped by this hold has already made the sequence odd, so
// ReadVisibilitySnapshotLockFree gives {0, 0} while it lasts.
std::string MurreSetTargetGroupPreCommitHoldForTesting(const std::string& group, uint64_t hold_ms) {
    return ArmRunnerHold(RunnerPreCommitHold(), group, hold_ms);
}

// `active` tells that an apply is paused at this moment, while `entered` and `completed` count
// since the last arming.
std::string MurreTargetGroupPreCommitHoldStatusForTesting() {
    auto& hold = RunnerPreCommitHold();
    std::lock_guard lock(hold.mutex);
    return StringUtil::Format("group=%s,hold_ms=%llu,armed=%s,active=%s,generation=%llu,entered=%llu,completed=%llu",
                              hold.group, static_cast<unsigned long long>(hold.hold_ms), HoldBool(hold.armed),
                              HoldBool(hold.active), static_cast<unsigned long long>(hold.generation),
                              static_cast<unsigned long long>(hold.entered),
                              static_cast<unsigned long long>(hold.completed));
}

}  // namespace duckdb
