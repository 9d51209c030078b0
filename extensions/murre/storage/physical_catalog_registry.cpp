/*
 * Attaches one DuckDB database file per Raft group to a running instance and detaches it once
 * neither the apply side nor a reader needs it. PrepareCatalog publishes a group's state under
 * mutex_ and attaches its file under that state's lock, OpenApplyCatalog then opens it to readers,
 * and AcquireReadCatalog hands out leases until a close. Lookups probe an atomic hash index
 * without a lock, and published states stay in it until the registry goes. Closers and readers
 * meet through the state's flags and its striped reader count, so whichever comes last does the
 * detach. Lock order is state lock first, then attachment_lock.
 */
#include "extensions/murre/storage/physical_catalog_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/brief_spin.hpp"
#include "common/fnv1a.hpp"
#include "common/sql_quote.hpp"
#include "duckdb.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/storage/file_swap_recovery.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {

namespace {

// Must be a power of two: lookups mask the hash with capacity - 1, and growth only doubles, so
// later capacities keep this property.
constexpr std::uint64_t kPhysicalFirstIndexCapacity = 16;
constexpr std::uint64_t kPhysicalMaxPrepareHoldMs = 1000;

// Process-wide state of the test hold. A hash of 0 means disarmed, a delay of 0 means the hold was
// already taken, and a changed generation tells a paused preparation to go on.
struct PhysicalPrepareHoldState {
    std::atomic<std::uint64_t> hash{0};
    std::atomic<std::uint64_t> delay_ms{0};
    std::atomic<bool> active{false};
    std::atomic<std::uint64_t> generation{0};
};

PhysicalPrepareHoldState& PhysicalPrepareHold() {
    static PhysicalPrepareHoldState hold;
    return hold;
}

// The preparation of the armed group pauses before it takes the registry's lock, until the hold
// is armed again (or disarmed) or its time is up.
void RunPrepareHold(const std::string& group_id) {
    auto& hold = PhysicalPrepareHold();
    if (hold.hash.load() == 0 || hold.hash.load() != qm::fnv1a64(group_id)) return;
    // The exchange makes the hold one-shot: of two preparations of the armed group that arrive
    // together, one gets the delay and the other reads 0 and goes on at once.
    const auto delay = hold.delay_ms.exchange(0);
    if (delay == 0) return;
    const auto generation = hold.generation.load();
    hold.active.store(true);
    // The pause is capped, so an armed delay of 5000 still waits at most 1000.
    runtime_test_hooks::PauseHold(std::min(delay, kPhysicalMaxPrepareHoldMs),
                                  [&] { return hold.generation.load() != generation; });
    hold.active.store(false);
    hold.hash.store(0);
}

// Number of coming detaches that DetachIfUnusedLocked must report as failed; 0 leaves detaches
// alone.
std::atomic<std::uint64_t>& PhysicalInjectedDetachFailures() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

// Runs one statement; no result or an error fails with the step's label.
void RunPhysicalStep(Connection& connection, const std::string& label, const std::string& sql) {
    auto result = connection.Query(sql);
    if (!result) throw IOException("physical catalog %s failed: %s", label, std::string("no result"));
    if (result->HasError()) throw IOException("physical catalog %s failed: %s", label, result->GetError());
}

// A group database's commits are not synced one by one: the group's Raft log already holds what
// they apply, a node that lost some replays them from it at start, and the apply target syncs
// the database before a snapshot lets the log go.
std::string PhysicalAttachStatement(const MurrePhysicalCatalogState& state) {
    return "ATTACH " + qm::sql::literal(state.database_path) + " AS " + qm::sql::identifier(state.alias) +
           " (STORAGE_VERSION 'latest', COMMIT_SYNC false)";
}

std::string PhysicalDetachStatement(const std::string& alias) {
    return "DETACH " + qm::sql::identifier(alias);
}

// Sets the path on the client data instead of running a USE statement. SET_DIRECTLY skips the
// check that the schema exists.
void SetPhysicalSearchPath(Connection& connection, const std::string& catalog, const std::string& schema) {
    ClientData::Get(*connection.context)
        .catalog_search_path->Set(vector<CatalogSearchEntry>{CatalogSearchEntry(catalog, schema)},
                                  CatalogSetPathType::SET_DIRECTLY);
}

}  // namespace

// A null slot means free and ends a probe, so the slots must be cleared before use. Relaxed stores
// are enough because other threads see the index only after it is stored in index_ with release
// order.
MurrePhysicalCatalogRegistry::CatalogIndex::CatalogIndex(std::uint64_t slot_count)
    : capacity(slot_count), slots(new std::atomic<CatalogIndexEntry*>[slot_count]) {
    for (std::uint64_t i = 0; i < capacity; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
}

// Publishes an empty index first, so lookups find one from the start, then asks the instance for
// its current catalog. An error, an empty result and a NULL all leave control_catalog_ empty and
// end in the same exception below.
MurrePhysicalCatalogRegistry::MurrePhysicalCatalogRegistry(DatabaseInstance& db) : db_(db) {
    indexes_.push_back(std::make_unique<CatalogIndex>(kPhysicalFirstIndexCapacity));
    index_.store(indexes_.back().get(), std::memory_order_release);
    try {
        Connection connection(db_);
        auto result = connection.Query("SELECT system.main.current_catalog()");
        if (result && !result->HasError()) {
            auto chunk = result->Fetch();
            if (chunk && chunk->size() == 1) {
                auto value = chunk->GetValue(0, 0);
                if (!value.IsNull()) control_catalog_ = value.ToString();
            }
        }
    } catch (std::exception&) {
        control_catalog_.clear();
    }
    if (control_catalog_.empty()) {
        throw IOException("physical catalog registry could not resolve the in-memory control catalog");
    }
}

// Closes what is still attached: it drops the apply flag, marks the detach as pending and tries it
// once. A state that still counts readers stays attached, and an exception from one state does not
// keep the others from their turn.
MurrePhysicalCatalogRegistry::~MurrePhysicalCatalogRegistry() {
    auto* index = index_.load(std::memory_order_acquire);
    std::vector<std::shared_ptr<MurrePhysicalCatalogState>> states;
    for (std::uint64_t i = 0; index && i < index->capacity; ++i) {
        if (auto* entry = index->slots[i].load(std::memory_order_acquire)) states.push_back(entry->state);
    }
    for (auto& state : states) {
        try {
            std::lock_guard<std::mutex> guard(state->lock);
            auto flags = state->flags.load(std::memory_order_acquire);
            if (flags & MurrePhysicalCatalogState::kAttached) {
                state->flags.store(
                    (flags & ~MurrePhysicalCatalogState::kApplyOpen) | MurrePhysicalCatalogState::kDetachPending,
                    std::memory_order_seq_cst);
            }
            DetachIfUnusedLocked(*state);
        } catch (std::exception&) {
            // The database may already be shutting down; nothing is left to report to.
        }
    }
}

std::string MurrePhysicalCatalogRegistry::CatalogDigestForGroup(const std::string& group_id) {
    // Sixteen hex digits plus the terminator. Zero padding keeps the length fixed: a hash of 0x1f
    // becomes 000000000000001f.
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016" PRIx64, qm::fnv1a64(group_id));
    return std::string(hex, 16);
}

// The alias is always 28 characters, a prefix of 12 and a digest of 16. Two ids with the same hash
// get the same alias, which PrepareCatalog refuses as a collision.
std::string MurrePhysicalCatalogRegistry::CatalogAliasForGroup(const std::string& group_id) {
    if (group_id.empty()) throw InvalidInputException("physical catalog alias requires a non-empty Raft group id");
    return "murre_group_" + CatalogDigestForGroup(group_id);
}

std::string MurrePhysicalCatalogRegistry::CatalogPathForGroup(FileSystem& fs, const std::string& root,
                                                              const std::string& group_id) {
    if (root.empty() || group_id.empty()) {
        throw InvalidInputException("physical catalog path requires a root directory and Raft group id");
    }
    // Only the digest of the id reaches the file name, so no id can steer the path.
    return fs.JoinPath(root, "catalog-group-" + CatalogDigestForGroup(group_id) + ".duckdb");
}

// The same hash the index probes with and the prepare hold compares, so a test can pass it to
// ArmPrepareHoldForTesting.
std::uint64_t MurrePhysicalCatalogRegistry::GroupHash(const std::string& group_id) {
    return qm::fnv1a64(group_id);
}

// Linear probing from the hash's home slot. With capacity 16 and a hash ending in 0x2f, the mask
// 15 gives slot 15, and if that is taken the probe wraps to slot 0. Writers must be serialized by
// the caller, since finding a free slot and filling it are two separate steps.
void MurrePhysicalCatalogRegistry::InsertCatalogIndexEntry(CatalogIndex& index, CatalogIndexEntry* entry,
                                                           std::memory_order order) {
    auto mask = index.capacity - 1;
    // Release order is for an index that readers already probe. A grown index is still private
    // while it is filled, so its entries go in relaxed and the later store to index_ publishes
    // them together.
    bool release = order == std::memory_order_release || order == std::memory_order_seq_cst;
    for (std::uint64_t i = 0; i < index.capacity; ++i) {
        auto& slot = index.slots[(entry->hash + i) & mask];
        if (slot.load(std::memory_order_relaxed) != nullptr) continue;
        slot.store(entry, release ? std::memory_order_release : std::memory_order_relaxed);
        return;
    }
    // Never an internal error: that would invalidate the whole database.
    throw IOException("physical catalog index is full");
}

// Takes no lock, so it may run beside a publication. It then sees the index either with or without
// the new entry, and PrepareCatalog repeats the lookup under mutex_ before it trusts a miss.
const MurrePhysicalCatalogRegistry::CatalogIndexEntry* MurrePhysicalCatalogRegistry::FindEntry(
    const std::string& group_id) const {
    auto* index = index_.load(std::memory_order_acquire);
    if (!index) return nullptr;
    auto hash = qm::fnv1a64(group_id);
    auto mask = index->capacity - 1;
    for (std::uint64_t i = 0; i < index->capacity; ++i) {
        auto* entry = index->slots[(hash + i) & mask].load(std::memory_order_acquire);
        // Entries are never removed and an insert takes the first free slot on its path, so a null
        // slot proves that the group is not further along.
        if (!entry) return nullptr;
        // The hash comparison is the cheap filter; the id comparison decides, because different
        // ids can share a hash.
        if (entry->hash == hash && entry->state->group_id == group_id) return entry;
    }
    return nullptr;
}

std::shared_ptr<MurrePhysicalCatalogState> MurrePhysicalCatalogRegistry::FindCatalog(
    const std::string& group_id) const {
    auto* entry = FindEntry(group_id);
    return entry ? entry->state : nullptr;
}

// The registry keeps every state it published until it is destroyed, so a caller that holds
// the registry may use the state without a reference of its own.
MurrePhysicalCatalogState* MurrePhysicalCatalogRegistry::FindState(const std::string& group_id) const {
    auto* entry = FindEntry(group_id);
    return entry ? entry->state.get() : nullptr;
}

std::uint64_t MurrePhysicalCatalogRegistry::IndexCapacity() const {
    return index_.load(std::memory_order_acquire)->capacity;
}

// The caller holds mutex_, which makes this the one writer of the index, entries_ and aliases_.
void MurrePhysicalCatalogRegistry::PublishCatalogLocked(const std::shared_ptr<MurrePhysicalCatalogState>& state) {
    if (aliases_.count(state->alias)) {
        throw IOException("physical catalog alias publication raced for group '%s'", state->group_id);
    }
    auto entry = std::make_unique<CatalogIndexEntry>();
    entry->hash = qm::fnv1a64(state->group_id);
    entry->state = state;
    auto published = static_cast<std::uint64_t>(entries_.size());
    auto* current = index_.load(std::memory_order_acquire);
    std::unique_ptr<CatalogIndex> grown;
    // Keeps the index at most half full, so probes stay short and reach a null slot. With capacity
    // 16 the eighth entry still fits (2 * 7 + 2 = 16), while the ninth needs 18 and doubles the
    // capacity to 32.
    if (!current || current->capacity < 2 * published + 2) {
        auto capacity = current ? current->capacity * 2 : kPhysicalFirstIndexCapacity;
        while (capacity < 2 * published + 2) capacity *= 2;
        // The larger index is built and filled before the alias and entry are recorded, so a
        // failure here leaves the registry as it was.
        grown = std::make_unique<CatalogIndex>(capacity);
        for (auto& existing : entries_) InsertCatalogIndexEntry(*grown, existing.get(), std::memory_order_relaxed);
        InsertCatalogIndexEntry(*grown, entry.get(), std::memory_order_relaxed);
    }
    aliases_.emplace(state->alias, state->group_id);
    auto* raw = entry.get();
    entries_.push_back(std::move(entry));
    if (grown) {
        // The replaced index stays in indexes_, because a lookup that loaded it earlier may still
        // be probing it without a lock.
        indexes_.push_back(std::move(grown));
        index_.store(indexes_.back().get(), std::memory_order_release);
    } else {
        // Release pairs with the acquire load in FindEntry: whoever sees the pointer also sees the
        // entry's hash and state.
        InsertCatalogIndexEntry(*current, raw, std::memory_order_release);
    }
}

// Safe to repeat: a known group keeps its state, and AttachCatalog returns at once when it is
// attached. If the attach fails, the state stays published but detached, and the next call tries
// the attach again.
MurrePhysicalCatalogBinding MurrePhysicalCatalogRegistry::PrepareCatalog(const MurreMultiRaftApplyTargetRef& ref) {
    if (ref.group_id.empty() || ref.physical_catalog_alias.empty() || ref.database_path.empty()) {
        throw InvalidInputException("physical apply catalog requires group, alias, and database path");
    }
    std::shared_ptr<MurrePhysicalCatalogState> state;
    // Pauses only for a group that is not published yet, and before mutex_ is taken, so a held
    // preparation does not block those of other groups.
    if (!FindCatalog(ref.group_id)) RunPrepareHold(ref.group_id);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Looked up again under the lock, since another thread may have published the group after
        // the check above; a second state for one group would split its flags and reader count.
        state = FindCatalog(ref.group_id);
        if (!state) {
            auto owner = aliases_.find(ref.physical_catalog_alias);
            if (owner != aliases_.end() && owner->second != ref.group_id) {
                throw IOException("physical catalog alias collision between groups '%s' and '%s'", owner->second,
                                  ref.group_id);
            }
            state = std::make_shared<MurrePhysicalCatalogState>(ref.group_id, ref.physical_catalog_alias,
                                                                ref.database_path);
            PublishCatalogLocked(state);
        }
    }
    // A state outlives its detach, so this also holds for a group that was closed: it can come
    // back only under its first alias and path.
    if (state->alias != ref.physical_catalog_alias || state->database_path != ref.database_path) {
        throw IOException("physical catalog group '%s' was reopened with a different alias or path", ref.group_id);
    }
    // The attach runs under the group's own lock after mutex_ is released, so slow file work for
    // one group does not hold up the publication of another.
    std::lock_guard<std::mutex> guard(state->lock);
    AttachCatalog(*state);
    return state->Binding();
}

// The caller holds state.lock. kAttached is set last, after the identity check, so a failure on
// the way leaves the flags as they were and the group counts as detached.
void MurrePhysicalCatalogRegistry::AttachCatalog(MurrePhysicalCatalogState& state) {
    if (state.flags.load(std::memory_order_acquire) & MurrePhysicalCatalogState::kAttached) return;
    // A snapshot file swap stopped mid-way leaves the old file under a replaced name; attaching
    // the path then would create an empty catalog in its place.
    MurreRecoverInterruptedFileSwap(FileSystem::GetFileSystem(db_), state.database_path);
    Connection connection(db_);
    std::error_code ignored;
    // Must be read before the ATTACH, which creates a missing file; the cleanup below may remove
    // an empty file only if it was not there before.
    bool existed = std::filesystem::exists(state.database_path, ignored);
    try {
        RunPhysicalStep(connection, "ATTACH catalog group", PhysicalAttachStatement(state));
    } catch (...) {
        // An attach that failed on a full disk can leave the empty file it created, which every
        // later attach would refuse as not a database; an empty file holds nothing to keep.
        if (!existed && std::filesystem::is_regular_file(state.database_path, ignored) &&
            std::filesystem::file_size(state.database_path, ignored) == 0) {
            std::filesystem::remove(state.database_path, ignored);
        }
        throw;
    }
    {
        // The attachment is a weak reference, so it does not keep the database alive; it lets
        // VerifyAttachment tell this attachment from a later one under the same alias. It has its
        // own lock because VerifyAttachment also runs without state.lock.
        std::lock_guard<std::mutex> guard(state.attachment_lock);
        state.attachment = DatabaseManager::Get(db_).GetDatabase(state.alias);
    }
    try {
        ValidatePhysicalIdentity(state);
    } catch (...) {
        {
            std::lock_guard<std::mutex> guard(state.attachment_lock);
            state.attachment.reset();
        }
        // Frees the alias again after a failed identity check. An error of the DETACH is dropped
        // so that the caller gets the identity error.
        try {
            connection.Query(PhysicalDetachStatement(state.alias));
        } catch (std::exception&) {
        }
        throw;
    }
    auto flags = state.flags.load(std::memory_order_acquire);
    // A pending detach must not carry over to the new attachment, since AcquireReadCatalog refuses
    // a group with that bit set. The flag stores in this code are made under state.lock, so a load
    // followed by a store loses no update.
    state.flags.store((flags | MurrePhysicalCatalogState::kAttached) & ~MurrePhysicalCatalogState::kDetachPending,
                      std::memory_order_seq_cst);
    state.attach_count.fetch_add(1, std::memory_order_relaxed);
}

// Ties the file to its group: a file without an identity row is claimed by writing the group id,
// and any other must hold exactly that id. This catches a file that reached the wrong path before
// anything is applied to it.
void MurrePhysicalCatalogRegistry::ValidatePhysicalIdentity(MurrePhysicalCatalogState& state) {
    Connection connection(db_);
    // Installed directly rather than through BindInternalConnection, which would refuse the group
    // because kAttached is not set yet.
    InstallInternalScope(connection, state.alias);
    RunPhysicalStep(connection, "bind identity catalog", "USE " + qm::sql::identifier(state.alias));
    // Schema, table and row commit together, so a failure part-way does not leave a half-claimed
    // file.
    RunPhysicalStep(connection, "begin identity transaction", "BEGIN TRANSACTION");
    try {
        RunPhysicalStep(connection, "create local identity schema", "CREATE SCHEMA IF NOT EXISTS murre_local");
        RunPhysicalStep(
            connection, "create local identity table",
            "CREATE TABLE IF NOT EXISTS murre_local.physical_catalog_identity(group_id VARCHAR PRIMARY KEY)");
        auto rows = connection.Query("SELECT group_id FROM murre_local.physical_catalog_identity");
        if (!rows) throw IOException("physical catalog identity read failed: %s", std::string("no result"));
        if (rows->HasError()) throw IOException("physical catalog identity read failed: %s", rows->GetError());
        if (rows->RowCount() == 0) {
            // The id is bound as a parameter, so quotes in it cannot change the statement.
            auto insert = connection.Prepare("INSERT INTO murre_local.physical_catalog_identity VALUES (?)");
            if (!insert) throw IOException("physical catalog identity insert failed: %s", std::string("no result"));
            if (insert->HasError())
                throw IOException("physical catalog identity insert failed: %s", insert->GetError());
            auto inserted = insert->Execute(Value(state.group_id));
            if (!inserted) throw IOException("physical catalog identity insert failed: %s", std::string("no result"));
            if (inserted->HasError()) {
                throw IOException("physical catalog identity insert failed: %s", inserted->GetError());
            }
        } else {
            auto owner = rows->GetValue(0, 0);
            // Two rows are refused even if the first one matches, because the file then names more
            // than one owner.
            if (rows->RowCount() != 1 || owner.IsNull() || owner.ToString() != state.group_id) {
                throw IOException("physical catalog file '%s' belongs to a different Raft group", state.database_path);
            }
        }
        RunPhysicalStep(connection, "commit identity transaction", "COMMIT");
    } catch (...) {
        // A failed rollback is ignored so that the first error is the one rethrown.
        try {
            connection.Query("ROLLBACK");
        } catch (std::exception&) {
        }
        throw;
    }
}

// Makes the caller the group's single apply owner and thereby opens the catalog to readers. A
// second open fails until CloseApplyCatalog has cleared the flag.
MurrePhysicalCatalogBinding MurrePhysicalCatalogRegistry::OpenApplyCatalog(const MurreMultiRaftApplyTargetRef& ref) {
    auto binding = PrepareCatalog(ref);
    auto state = FindCatalog(ref.group_id);
    if (!state) throw IOException("prepared physical catalog group '%s' disappeared", ref.group_id);
    std::lock_guard<std::mutex> guard(state->lock);
    auto flags = state->flags.load(std::memory_order_acquire);
    if (flags & MurrePhysicalCatalogState::kApplyOpen) {
        throw IOException("physical catalog group '%s' already has an apply owner", ref.group_id);
    }
    // PrepareCatalog released the state lock on return, so a close may have detached the group
    // before the lock was taken again here.
    if (!(flags & MurrePhysicalCatalogState::kAttached)) {
        throw IOException("physical catalog group '%s' lost its attachment before apply open", ref.group_id);
    }
    VerifyAttachment(*state, true);
    // Clearing kDetachPending also cancels an earlier close that was waiting for readers: if a
    // lease kept the group attached, reopening goes on with the same attachment and that lease's
    // release no longer detaches it.
    state->flags.store((flags | MurrePhysicalCatalogState::kApplyOpen) & ~MurrePhysicalCatalogState::kDetachPending,
                       std::memory_order_seq_cst);
    return binding;
}

// From the flag store on, new leases are refused. False means the database is still attached,
// because of a reader or a failed DETACH; the pending bit then makes a later reader release try
// again. An unknown group counts as closed.
bool MurrePhysicalCatalogRegistry::CloseApplyCatalog(const std::string& group_id) {
    auto state = FindCatalog(group_id);
    if (!state) return true;
    std::lock_guard<std::mutex> guard(state->lock);
    auto flags = state->flags.load(std::memory_order_acquire);
    // Seq_cst against the reader count: either the close sees a new reader, or the reader sees the close.
    state->flags.store((flags & ~MurrePhysicalCatalogState::kApplyOpen) | MurrePhysicalCatalogState::kDetachPending,
                       std::memory_order_seq_cst);
    return DetachIfUnusedLocked(*state);
}

// Undoes a preparation that never became an apply open. With an apply owner present it leaves the
// attachment alone and returns true; unlike CloseApplyCatalog it returns false for an unknown
// group.
bool MurrePhysicalCatalogRegistry::ClosePreparedCatalog(const std::string& group_id) {
    auto state = FindCatalog(group_id);
    if (!state) return false;
    std::lock_guard<std::mutex> guard(state->lock);
    auto flags = state->flags.load(std::memory_order_acquire);
    if (flags & MurrePhysicalCatalogState::kApplyOpen) return true;
    state->flags.store(flags | MurrePhysicalCatalogState::kDetachPending, std::memory_order_seq_cst);
    return DetachIfUnusedLocked(*state);
}

// The caller holds state.lock. True means that the registry has no attachment left for this group;
// false means it is still attached, with kDetachPending kept so that a later release or close can
// try again.
bool MurrePhysicalCatalogRegistry::DetachIfUnusedLocked(MurrePhysicalCatalogState& state) {
    constexpr std::uint8_t all = MurrePhysicalCatalogState::kAttached | MurrePhysicalCatalogState::kApplyOpen |
                                 MurrePhysicalCatalogState::kDetachPending;
    auto flags = state.flags.load(std::memory_order_seq_cst);
    if (!(flags & MurrePhysicalCatalogState::kAttached)) {
        // Nothing is attached, so a pending request is already met and its bit is cleared.
        state.flags.store(flags & ~(MurrePhysicalCatalogState::kAttached | MurrePhysicalCatalogState::kDetachPending),
                          std::memory_order_seq_cst);
        return true;
    }
    // The sum is taken after the caller's seq_cst flag store. A reader missing from it has not
    // counted yet, so its second look at the flags finds the catalog closed and it backs out.
    if ((flags & MurrePhysicalCatalogState::kApplyOpen) || state.active_readers.Sum(std::memory_order_seq_cst) != 0) {
        return false;
    }
    auto& injected = PhysicalInjectedDetachFailures();
    auto pending = injected.load();
    while (pending > 0) {
        // Takes one injected failure. A failed exchange reloads pending, so concurrent detaches
        // cannot push the count below zero. With a count of 2, two attempts fail and the third
        // goes on to the real DETACH.
        if (injected.compare_exchange_weak(pending, pending - 1)) {
            state.detach_failures.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    // An alias that names another attachment by now is not ours to detach.
    try {
        VerifyAttachment(state, true);
    } catch (std::exception&) {
        // On a mismatch VerifyAttachment has already reset the flags to 0, so the group is
        // detached as far as the registry is concerned.
        return true;
    }
    try {
        Connection connection(db_);
        auto result = connection.Query(PhysicalDetachStatement(state.alias));
        // The flags stay untouched on failure, which keeps the group marked as attached and
        // waiting for its detach.
        if (!result || result->HasError()) {
            state.detach_failures.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } catch (std::exception&) {
        state.detach_failures.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(state.attachment_lock);
        state.attachment.reset();
    }
    state.flags.store(flags & ~all, std::memory_order_seq_cst);
    state.detach_count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Checks that the alias still names the database this registry attached, by comparing object
// identity and not just the name. state_locked must say whether the caller already holds
// state.lock.
void MurrePhysicalCatalogRegistry::VerifyAttachment(MurrePhysicalCatalogState& state, bool state_locked) const {
    if (!(state.flags.load(std::memory_order_acquire) & MurrePhysicalCatalogState::kAttached)) {
        throw IOException("physical catalog group '%s' is not attached", state.group_id);
    }
    auto current = DatabaseManager::Get(db_).GetDatabase(state.alias);
    bool same;
    {
        std::lock_guard<std::mutex> guard(state.attachment_lock);
        auto kept = state.attachment.lock();
        same = kept && current && kept.get() == current.get();
        if (!same) state.attachment.reset();
    }
    if (same) return;
    // The registry no longer owns what the alias names: the state is Detached, and the next
    // preparation attaches again once the alias is free.
    auto forget = [&] { state.flags.store(0, std::memory_order_seq_cst); };
    // Locking the mutex again on a thread that holds it would be undefined behaviour, hence the
    // two branches. attachment_lock is already released here: other paths take it inside
    // state.lock, so the reverse order could deadlock.
    if (state_locked) {
        forget();
    } else {
        std::lock_guard<std::mutex> guard(state.lock);
        forget();
    }
    throw IOException("physical catalog group '%s' attachment was replaced", state.group_id);
}

// Gives the connection access to one group's catalog and makes that catalog's main schema its
// default. The scope is built first, so if that throws, the connection keeps its old binding.
void MurrePhysicalCatalogRegistry::InstallInternalScope(Connection& connection, const std::string& alias) {
    auto scope = CatalogAccessScope::Internal(alias);
    MurreInstallCatalogScopeGeneration(connection);
    ClientConfig::GetConfig(*connection.context).catalog_access_scope = std::move(scope);
    SetPhysicalSearchPath(connection, alias, "main");
}

void MurrePhysicalCatalogRegistry::BindInternalConnection(Connection& connection,
                                                          const MurrePhysicalCatalogBinding& binding) const {
    auto state = FindCatalog(binding.group_id);
    // The binding is a copy the caller may have kept for long, so it is compared with the
    // registered state before its alias is used.
    if (!state || state->alias != binding.alias || state->database_path != binding.database_path) {
        throw IOException("physical catalog group '%s' attachment was replaced", binding.group_id);
    }
    // False, because no state lock is held here; VerifyAttachment takes it itself if it has to
    // reset the flags.
    VerifyAttachment(*state, false);
    InstallInternalScope(connection, binding.alias);
}

// Takes no lock. The three flag values come from one load and fit together, while the counts are
// read one after another and may be slightly newer. For an unknown group it returns false and
// leaves out unchanged.
bool MurrePhysicalCatalogRegistry::TryStatus(const std::string& group_id, MurrePhysicalCatalogStatus& out) const {
    auto state = FindCatalog(group_id);
    if (!state) return false;
    auto flags = state->flags.load(std::memory_order_acquire);
    out.group_id = state->group_id;
    out.alias = state->alias;
    out.database_path = state->database_path;
    out.attached = flags & MurrePhysicalCatalogState::kAttached;
    out.apply_open = flags & MurrePhysicalCatalogState::kApplyOpen;
    out.detach_pending = flags & MurrePhysicalCatalogState::kDetachPending;
    auto readers = state->active_readers.Sum(std::memory_order_acquire);
    // A sum below zero is reported as 0, since the cast would turn -1 into a huge unsigned number.
    out.active_readers = readers > 0 ? static_cast<std::uint64_t>(readers) : 0;
    out.attach_count = state->attach_count.load(std::memory_order_relaxed);
    out.detach_count = state->detach_count.load(std::memory_order_relaxed);
    out.detach_failures = state->detach_failures.load(std::memory_order_relaxed);
    return true;
}

std::vector<MurrePhysicalCatalogStatus> MurrePhysicalCatalogRegistry::Statuses() const {
    auto* index = index_.load(std::memory_order_acquire);
    std::vector<MurrePhysicalCatalogStatus> statuses;
    for (std::uint64_t i = 0; index && i < index->capacity; ++i) {
        auto* entry = index->slots[i].load(std::memory_order_acquire);
        if (!entry) continue;
        MurrePhysicalCatalogStatus status;
        if (TryStatus(entry->state->group_id, status)) statuses.push_back(std::move(status));
    }
    // Slot order follows the hash and changes when the index grows; sorting by group id gives a
    // stable listing.
    std::sort(statuses.begin(), statuses.end(),
              [](const MurrePhysicalCatalogStatus& a, const MurrePhysicalCatalogStatus& b) {
                  return a.group_id < b.group_id;
              });
    return statuses;
}

// Returns null for a group that is unknown, not attached, without an apply owner or waiting for
// its detach. Otherwise the reader is counted before the lease is built, and each failure after
// that gives the count back.
std::shared_ptr<MurrePhysicalCatalogReadLease> MurrePhysicalCatalogRegistry::AcquireReadCatalog(
    const std::string& group_id) {
    constexpr std::uint8_t open = MurrePhysicalCatalogState::kAttached | MurrePhysicalCatalogState::kApplyOpen;
    constexpr std::uint8_t mask = open | MurrePhysicalCatalogState::kDetachPending;
    auto* state = FindState(group_id);
    if (!state) return nullptr;
    // A first look without touching the reader count, so calls for a closed group cost one load.
    if ((state->flags.load(std::memory_order_acquire) & mask) != open) return nullptr;
    // The reader counts before the second look, so a concurrent close either sees it or is seen.
    auto stripe = state->active_readers.Add(std::memory_order_seq_cst);
    if ((state->flags.load(std::memory_order_seq_cst) & mask) != open) {
        // ReleaseReader and not a bare decrement: the close may have seen this reader and left the
        // detach to it.
        ReleaseReader(*state, stripe);
        return nullptr;
    }
    try {
        auto owner = LeaseOwnerReference(stripe);
        // The state shares the owner's reference: the registry keeps its states while it lives.
        std::shared_ptr<MurrePhysicalCatalogState> leased(owner, state);
        return std::make_shared<MurrePhysicalCatalogReadLease>(std::move(owner), std::move(leased), stripe);
    } catch (...) {
        // No lease was built (or the registry is being destroyed): the reader goes again.
        ReleaseReader(*state, stripe);
        throw;
    }
}

// Held only for a copy of one shared pointer; a holder that was preempted is waited out with yields.
void MurrePhysicalCatalogRegistry::LockAnchor(StripeAnchor& anchor) {
    // The exchange returns the old value, so the loop ends for the thread that turned false into
    // true. The first 64 failed tries spin, later ones yield the processor.
    for (int spins = 0; anchor.busy.exchange(true, std::memory_order_acquire); ++spins) {
        if (spins < 64) {
            qm::CpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

// Leases on different anchors raise the counts of different boxes, so they do not contend for the
// registry's single reference count. The copy is made under the busy flag because ReleaseAnchors
// may swap the same pointer at that moment.
std::shared_ptr<MurrePhysicalCatalogRegistry> MurrePhysicalCatalogRegistry::LeaseOwnerReference(std::size_t stripe) {
    auto& anchor = anchors_[stripe % anchors_.size()];
    LockAnchor(anchor);
    auto owner = anchor.owner;
    anchor.busy.store(false, std::memory_order_release);
    if (owner) return owner;
    // Made without Create, or the owner's handle is gone: the registry's own reference count,
    // which throws bad_weak_ptr once the registry is being destroyed.
    return shared_from_this();
}

void MurrePhysicalCatalogRegistry::ReleaseAnchors() {
    for (auto& anchor : anchors_) {
        // The reference is swapped out under the busy flag but dropped after it is cleared, at the
        // end of the iteration. Callers hold a reference of their own, so the registry and its
        // anchors outlast the loop.
        std::shared_ptr<MurrePhysicalCatalogRegistry> dropped;
        LockAnchor(anchor);
        dropped.swap(anchor.owner);
        anchor.busy.store(false, std::memory_order_release);
    }
}

// Holds one reference to the registry for everything that shares this box's count; the box is
// over-aligned, so its count sits on a cache line of its own.
struct alignas(64) MurrePhysicalCatalogRegistry::AnchorBox {
    explicit AnchorBox(std::shared_ptr<MurrePhysicalCatalogRegistry> owned) : registry(std::move(owned)) {}
    std::shared_ptr<MurrePhysicalCatalogRegistry> registry;
};

// When the last copy of the owner's handle goes, the anchors let go of the registry, which then
// lives until its last lease is released.
struct MurrePhysicalCatalogRegistry::HandleBox {
    explicit HandleBox(std::shared_ptr<MurrePhysicalCatalogRegistry> owned) : registry(std::move(owned)) {}
    // The body runs before the registry member is destroyed, so the registry is still alive while
    // its anchors are released.
    ~HandleBox() { registry->ReleaseAnchors(); }
    std::shared_ptr<MurrePhysicalCatalogRegistry> registry;
};

// Builds the registry with a box per anchor and one handle box for the caller. The anchors hold
// references to the registry that contains them, a cycle that the handle box breaks when the last
// copy of the returned pointer is gone.
std::shared_ptr<MurrePhysicalCatalogRegistry> MurrePhysicalCatalogRegistry::Create(DatabaseInstance& db) {
    auto registry = std::make_shared<MurrePhysicalCatalogRegistry>(db);
    try {
        for (auto& anchor : registry->anchors_) {
            auto box = std::make_shared<AnchorBox>(registry);
            // The aliasing constructor yields a pointer to the registry that shares the box's
            // count, so copies of it leave the registry's own count alone.
            anchor.owner = std::shared_ptr<MurrePhysicalCatalogRegistry>(box, box->registry.get());
        }
        auto handle = std::make_shared<HandleBox>(registry);
        return std::shared_ptr<MurrePhysicalCatalogRegistry>(handle, handle->registry.get());
    } catch (...) {
        // The anchors would otherwise keep the registry alive for good.
        registry->ReleaseAnchors();
        throw;
    }
}

// The stripe must be the one that Add returned for this reader. While no close is pending, a
// release is one decrement and one load, without the state mutex.
void MurrePhysicalCatalogRegistry::ReleaseReader(MurrePhysicalCatalogState& state, std::size_t stripe) {
    state.active_readers.Sub(stripe, std::memory_order_seq_cst);
    // Seq_cst as the close's store: a close that saw this reader is seen here. The detach sums
    // the stripes under the state mutex, so only the last reader of a closed catalog detaches it.
    if (!(state.flags.load(std::memory_order_seq_cst) & MurrePhysicalCatalogState::kDetachPending)) return;
    std::lock_guard<std::mutex> guard(state.lock);
    // The result can be ignored: if other readers remain or the DETACH fails, kDetachPending stays
    // set for the next attempt.
    DetachIfUnusedLocked(state);
}

// Gives back a reader that has no stripe of its own; a null state is ignored. The detach check
// adds up the stripes, so it does not matter which one the decrement lands on.
void MurrePhysicalCatalogRegistry::ReleaseReadCatalog(const std::shared_ptr<MurrePhysicalCatalogState>& state) {
    if (state) ReleaseReader(*state, MurrePhysicalCatalogState::kUnleasedReaderStripe);
}

// The new generation first wakes a preparation that is still paused. The hash is stored last, so a
// preparation that matches it finds the new delay already in place.
void MurrePhysicalCatalogRegistry::ArmPrepareHoldForTesting(std::uint64_t group_hash, std::uint64_t delay_ms) {
    auto& hold = PhysicalPrepareHold();
    hold.generation.fetch_add(1);
    hold.delay_ms.store(delay_ms);
    hold.hash.store(group_hash);
}

// Lets a test wait until a preparation has really entered the pause before it goes on.
bool MurrePhysicalCatalogRegistry::PrepareHoldActiveForTesting() {
    return PhysicalPrepareHold().active.load();
}

// Replaces the remaining count instead of adding to it, so passing 0 cancels failures that were
// not used up.
void MurrePhysicalCatalogRegistry::InjectDetachFailuresForTesting(std::uint64_t count) {
    PhysicalInjectedDetachFailures().store(count);
}

}  // namespace duckdb
