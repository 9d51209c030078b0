#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

namespace duckdb {

using multiraft::ToLogEntry;
using multiraft::ToLogRecord;

void MurreRaiseAtomicMax(std::atomic<std::uint64_t>& target, std::uint64_t value) {
    auto current = target.load();
    while (value > current && !target.compare_exchange_weak(current, value)) {
    }
}

std::shared_ptr<MurreMultiRaftLogEngine> MurreCreateCoreMultiRaftLogEngine(
    std::shared_ptr<multiraft::SharedBlockStore> store, MurreCoreMultiRaftLogEngine::Sleeper sleeper) {
    if (!store) throw std::invalid_argument("multi-raft shared log store is required");
    return std::make_shared<MurreCoreMultiRaftLogEngine>(std::move(store), std::move(sleeper));
}

MurreCoreMultiRaftLogEngine::MurreCoreMultiRaftLogEngine(std::shared_ptr<multiraft::SharedBlockStore> store,
                                                         Sleeper sleeper)
    : store_(std::move(store)), core_(store_.get()), sleeper_(std::move(sleeper)) {
    if (!store_) throw std::invalid_argument("multi-raft shared log store is required");
    if (!sleeper_) sleeper_ = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
}

void MurreCoreMultiRaftLogEngine::RunPauseIfArmed(const std::string& group_id) {
    if (!pause_armed_.load()) return;
    std::unique_lock lock(pause_mutex_);
    if (!pause_armed_.load() || pause_group_ != group_id) return;
    pause_armed_.store(false);
    pause_reached_ = true;
    pause_cv_.notify_all();
    pause_cv_.wait(lock, [&] { return pause_released_; });
}

MurreCoreMultiRaftLogEngine::GroupLockHolder MurreCoreMultiRaftLogEngine::AcquireGroupLock(const std::string& group_id,
                                                                                           bool register_mode) {
    for (;;) {
        std::shared_ptr<GroupLockState> state;
        bool retired = false;
        {
            multiraft::RankedLock lookup_rank(multiraft::LockRank::lock_map);
            std::shared_lock lookup(lock_map_mutex_);
            auto it = group_locks_.find(group_id);
            if (it != group_locks_.end()) {
                state = it->second;
                retired = state->retired;
            }
        }
        if (!state) {
            multiraft::RankedLock create_rank(multiraft::LockRank::lock_map);
            std::unique_lock create(lock_map_mutex_);
            auto& entry = group_locks_[group_id];
            if (!entry) entry = std::make_shared<GroupLockState>();
            state = entry;
            retired = state->retired;
        }
        if (retired) {
            if (!register_mode) throw std::runtime_error("multi-raft shared log group lock is retired: " + group_id);
            state.reset();
        }
        if (!state) {
            std::this_thread::yield();
            continue;
        }
        RunPauseIfArmed(group_id);
        GroupLockHolder holder{state, multiraft::RankedLock(multiraft::LockRank::group, group_id),
                               std::unique_lock(state->mutex)};
        {
            multiraft::RankedLock map_lock_rank(multiraft::LockRank::lock_map);
            std::shared_lock map_lock(lock_map_mutex_);
            auto it = group_locks_.find(group_id);
            if (it != group_locks_.end() && it->second == state && !state->retired) return holder;
        }
        if (!register_mode)
            throw std::runtime_error("multi-raft shared log group lock generation changed: " + group_id);
    }
}

void MurreCoreMultiRaftLogEngine::EnsureRegistered(const std::string& group_id) const {
    auto it = registered_groups_.find(group_id);
    if (it == registered_groups_.end() || !it->second)
        throw std::runtime_error("multi-raft shared log group is not registered: " + group_id);
}

// Runs a core call that changes a group's undurable entries and moves the engine-wide count by
// the group's change, also when the call throws.
template <typename Fn>
auto MurreCoreMultiRaftLogEngine::WithUndurableAccounting(const std::string& group_id, Fn&& fn) {
    const auto before = core_.UndurableEntryCount(group_id);
    struct Account {
        MurreCoreMultiRaftLogEngine& engine;
        const std::string& group_id;
        std::uint64_t before;
        ~Account() { engine.undurable_count_.fetch_add(engine.core_.UndurableEntryCountUnchecked(group_id) - before); }
    } account{*this, group_id, before};
    return fn();
}

// Runs a call on one group's log under the group, registry (shared) and core locks, in rank order.
template <typename Fn>
auto MurreCoreMultiRaftLogEngine::UnderGroupLocks(const std::string& group_id, bool registered_only, Fn&& fn) {
    auto group = AcquireGroupLock(group_id, false);
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::shared_lock registry(registry_lock_);
    multiraft::RankedLock core_rank(multiraft::LockRank::core);
    std::lock_guard core(core_mutex_);
    if (registered_only) EnsureRegistered(group_id);
    return fn();
}

// Runs a change to one group's durable state under the maintenance, group and registry (shared)
// locks, in rank order; false when it fails.
template <typename Fn>
bool MurreCoreMultiRaftLogEngine::UnderMaintenanceLocks(const std::string& group_id, Fn&& fn) {
    try {
        multiraft::RankedLock maintenance_rank(multiraft::LockRank::maintenance);
        std::lock_guard maintenance(maintenance_mutex_);
        auto group = AcquireGroupLock(group_id, false);
        multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
        std::shared_lock registry(registry_lock_);
        return fn();
    } catch (...) {
        return false;
    }
}

// The same without the core mutex, for work on one group that waits for the disk. A group's log
// is its group lock's alone, and the registry lock, shared, keeps the set of groups as it is; the
// core mutex only orders reads, which would otherwise wait for this group's sync.
template <typename Fn>
auto MurreCoreMultiRaftLogEngine::UnderOwnGroupLock(const std::string& group_id, Fn&& fn) {
    auto group = AcquireGroupLock(group_id, false);
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::shared_lock registry(registry_lock_);
    EnsureRegistered(group_id);
    return fn();
}

void MurreCoreMultiRaftLogEngine::RegisterGroup(const std::string& group_id) {
    auto group = AcquireGroupLock(group_id, true);
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::unique_lock registry(registry_lock_);
    multiraft::RankedLock core_rank(multiraft::LockRank::core);
    std::lock_guard core(core_mutex_);
    core_.RegisterGroup(group_id);
    registered_groups_[group_id] = true;
}

void MurreCoreMultiRaftLogEngine::UnregisterGroup(const std::string& group_id) {
    std::shared_ptr<GroupLockState> state;
    {
        multiraft::RankedLock map_lock_rank(multiraft::LockRank::lock_map);
        std::lock_guard map_lock(lock_map_mutex_);
        auto& entry = group_locks_[group_id];
        if (!entry) entry = std::make_shared<GroupLockState>();
        entry->retired = true;
        state = entry;
    }
    multiraft::RankedLock group_rank(multiraft::LockRank::group, group_id);
    std::lock_guard group(state->mutex);
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::unique_lock registry(registry_lock_);
    multiraft::RankedLock core_rank(multiraft::LockRank::core);
    std::lock_guard core(core_mutex_);
    // The count is read without the quarantine test, so that a quarantined group is forgotten too
    // and its retired lock entry is always erased below (a later register never waits on it).
    if (registered_groups_.contains(group_id)) {
        undurable_count_.fetch_sub(core_.UndurableEntryCountUnchecked(group_id));
        registered_groups_.erase(group_id);
    }
    core_.UnregisterGroup(group_id);
    std::exception_ptr drop_error;
    try {
        store_->DropStagedGroup(group_id);
    } catch (...) {
        drop_error = std::current_exception();
    }
    {
        multiraft::RankedLock map_lock_rank(multiraft::LockRank::lock_map);
        std::lock_guard map_lock(lock_map_mutex_);
        auto it = group_locks_.find(group_id);
        if (it != group_locks_.end() && it->second == state) group_locks_.erase(it);
    }
    if (drop_error) std::rethrow_exception(drop_error);
}

std::uint64_t MurreCoreMultiRaftLogEngine::Append(const std::string& group_id, const EntryPtr& entry) {
    auto group = AcquireGroupLock(group_id, false);
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::shared_lock registry(registry_lock_);
    EnsureRegistered(group_id);
    auto record = ToLogRecord(entry);
    return WithUndurableAccounting(group_id, [&] {
        MurreRaiseAtomicMax(append_max_concurrency_, appends_in_flight_.fetch_add(1) + 1);
        struct InFlight {
            std::atomic<std::uint64_t>& count;
            ~InFlight() { count.fetch_sub(1); }
        } in_flight{appends_in_flight_};
        return core_.Append(group_id, record);
    });
}

void MurreCoreMultiRaftLogEngine::WriteAt(const std::string& group_id, std::uint64_t index, const EntryPtr& entry) {
    auto group = AcquireGroupLock(group_id, false);
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::shared_lock registry(registry_lock_);
    EnsureRegistered(group_id);
    auto record = ToLogRecord(entry);
    WithUndurableAccounting(group_id, [&] {
        MurreRaiseAtomicMax(append_max_concurrency_, appends_in_flight_.fetch_add(1) + 1);
        struct InFlight {
            std::atomic<std::uint64_t>& count;
            ~InFlight() { count.fetch_sub(1); }
        } in_flight{appends_in_flight_};
        core_.WriteAt(group_id, index, record);
        return 0;
    });
}

std::pair<bool, std::uint64_t> MurreCoreMultiRaftLogEngine::Flush(const std::string& group_id) {
    std::uint64_t next_slot = 0;
    std::uint64_t durable = 0;
    {
        auto group = AcquireGroupLock(group_id, false);
        multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
        std::shared_lock registry(registry_lock_);
        EnsureRegistered(group_id);
        next_slot = core_.NextSlot(group_id);
        durable = core_.DurableIndex(group_id);
    }
    const auto target = next_slot == 0 ? 0 : next_slot - 1;
    if (durable >= target) return {true, durable};

    auto waiter = std::make_shared<CommitWaiter>();
    waiter->group_id = group_id;
    waiter->target = target;
    waiter->enqueued = std::chrono::steady_clock::now();
    multiraft::RankedLock lock_rank(multiraft::LockRank::commit);
    std::unique_lock lock(commit_mutex_);
    pending_waiters_.push_back(waiter);
    waiters_.fetch_add(1);
    while (!waiter->done) {
        if (coordinator_active_) {
            commit_cv_.wait(lock);
            continue;
        }
        coordinator_active_ = true;
        lock.unlock();
        lock_rank.Release();
        RunGroupCommitCycle();
        lock_rank.Retake();
        lock.lock();
    }
    if (waiter->error) std::rethrow_exception(waiter->error);
    return {waiter->ok, waiter->durable};
}

// The current lock generation of each group, created where missing; a retired one fails the cycle.
std::vector<std::pair<std::string, std::shared_ptr<MurreCoreMultiRaftLogEngine::GroupLockState>>>
MurreCoreMultiRaftLogEngine::CycleGenerations(const std::set<std::string>& ids) {
    std::vector<std::pair<std::string, std::shared_ptr<GroupLockState>>> states;
    multiraft::RankedLock map_lock_rank(multiraft::LockRank::lock_map);
    std::lock_guard map_lock(lock_map_mutex_);
    for (const auto& id : ids) {
        auto& entry = group_locks_[id];
        if (!entry) entry = std::make_shared<GroupLockState>();
        if (entry->retired) throw std::runtime_error("multi-raft shared log group lock is retired: " + id);
        states.emplace_back(id, entry);
    }
    return states;
}

// Locks the generations in group-id order. A generation that is no longer current fails the cycle
// when `strict`; otherwise it is left unlocked and its group's slot in `current` stays false.
void MurreCoreMultiRaftLogEngine::LockCycleGroups(
    const std::vector<std::pair<std::string, std::shared_ptr<GroupLockState>>>& states, bool strict,
    CycleGroupLocks& held, std::vector<bool>& current) {
    current.assign(states.size(), false);
    for (std::size_t i = 0; i < states.size(); ++i) {
        const auto& [id, state] = states[i];
        multiraft::RankedLock rank(multiraft::LockRank::group, id);
        std::unique_lock lock(state->mutex);
        bool same = false;
        {
            multiraft::RankedLock map_lock_rank(multiraft::LockRank::lock_map);
            std::lock_guard map_lock(lock_map_mutex_);
            auto it = group_locks_.find(id);
            same = it != group_locks_.end() && it->second == state && !state->retired;
        }
        if (!same) {
            if (strict) throw std::runtime_error("multi-raft shared log group lock generation changed: " + id);
            continue;  // unlocked here, so that an unregister waiting for it goes on
        }
        current[i] = true;
        held.ranks.push_back(std::move(rank));
        held.locks.push_back(std::move(lock));
    }
}

// The physical flush runs without the group locks and the core mutex, so that reads and appends
// of every group go on during its transaction and sync; the maintenance mutex stays held, so no
// compaction, snapshot floor, recovery or quarantine comes between. Each flushed group counts
// durable only what it held when the flush was noted, less what was rewritten meanwhile.
bool MurreCoreMultiRaftLogEngine::GathersGroups() {
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::shared_lock registry(registry_lock_);
    return registered_groups_.size() > 1;
}

void MurreCoreMultiRaftLogEngine::RunGroupCommitCycle() {
    std::vector<std::shared_ptr<CommitWaiter>> taken;
    struct Outcome {
        std::uint64_t durable = 0;
        // The highest index the flush could count durable. A waiter that asked for more asked
        // for entries rewritten since, and is satisfied here.
        std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        std::exception_ptr error;  // the group went away during the flush
    };
    std::map<std::string, Outcome> outcomes;
    std::exception_ptr error;
    try {
        // The window gathers the flushes of several groups into one. With one group registered
        // there is nothing to gather: its later appends go with the next cycle, which starts as
        // soon as this one ends.
        if (GathersGroups()) {
            sleeper_(std::chrono::microseconds(std::max<std::uint64_t>(1, GroupCommitWindowMicros())));
        }
        {
            multiraft::RankedLock lock_rank(multiraft::LockRank::commit);
            std::lock_guard lock(commit_mutex_);
            taken.swap(pending_waiters_);
        }
        std::set<std::string> ids;
        for (const auto& w : taken) ids.insert(w->group_id);

        multiraft::RankedLock maintenance_rank(multiraft::LockRank::maintenance);
        std::lock_guard maintenance(maintenance_mutex_);
        const auto states = CycleGenerations(ids);
        std::vector<bool> current;
        std::vector<std::string> flush_list;
        {
            CycleGroupLocks held;
            LockCycleGroups(states, true, held, current);
            multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
            std::shared_lock registry(registry_lock_);
            multiraft::RankedLock core_rank(multiraft::LockRank::core);
            std::lock_guard core(core_mutex_);
            for (const auto& id : ids) {
                EnsureRegistered(id);
                if (core_.UndurableEntryCount(id) > 0) flush_list.push_back(id);
            }
            for (const auto& id : flush_list) core_.BeginFlush(id);
            if (flush_list.empty()) {
                for (const auto& id : ids) outcomes[id].durable = core_.DurableIndex(id);
            }
        }
        if (!flush_list.empty()) {
            std::exception_ptr flush_error;
            try {
                store_->PhysicalFlush(flush_list);
            } catch (...) {
                flush_error = std::current_exception();
            }
            CycleGroupLocks held;
            LockCycleGroups(states, false, held, current);
            multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
            std::shared_lock registry(registry_lock_);
            multiraft::RankedLock core_rank(multiraft::LockRank::core);
            std::lock_guard core(core_mutex_);
            std::size_t i = 0;
            for (const auto& id : ids) {
                auto& outcome = outcomes[id];
                const bool flushed = std::binary_search(flush_list.begin(), flush_list.end(), id);
                try {
                    if (!current[i++])
                        throw std::runtime_error("multi-raft shared log group lock generation changed: " + id);
                    EnsureRegistered(id);
                    if (flushed && flush_error) {
                        core_.AbortFlush(id);
                    } else if (flushed) {
                        const auto before = core_.UndurableEntryCountUnchecked(id);
                        outcome.limit = core_.FinishFlush(id);
                        undurable_count_.fetch_sub(before - core_.UndurableEntryCountUnchecked(id));
                    }
                    outcome.durable = core_.DurableIndex(id);
                } catch (...) {
                    outcome.error = std::current_exception();
                }
            }
            if (flush_error) std::rethrow_exception(flush_error);
            batches_.fetch_add(1);
            groups_flushed_.fetch_add(flush_list.size());
            MurreRaiseAtomicMax(max_batch_groups_, flush_list.size());
        }
    } catch (...) {
        error = std::current_exception();
    }

    const auto now = std::chrono::steady_clock::now();
    {
        multiraft::RankedLock lock_rank(multiraft::LockRank::commit);
        std::lock_guard lock(commit_mutex_);
        if (error && taken.empty()) taken.swap(pending_waiters_);
        for (const auto& w : taken) {
            const auto& outcome = outcomes[w->group_id];
            if (error) {
                w->error = error;
            } else if (outcome.error) {
                w->error = outcome.error;
            } else {
                w->durable = outcome.durable;
                w->ok = w->durable >= std::min(w->target, outcome.limit);
            }
            w->done = true;
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - w->enqueued).count();
            MurreRaiseAtomicMax(max_wait_micros_, waited > 0 ? static_cast<std::uint64_t>(waited) : 0);
        }
        coordinator_active_ = false;
    }
    commit_cv_.notify_all();
}

std::uint64_t MurreCoreMultiRaftLogEngine::StartIndex(const std::string& group_id) {
    return UnderGroupLocks(group_id, true, [&] { return core_.StartIndex(group_id); });
}

std::uint64_t MurreCoreMultiRaftLogEngine::NextSlot(const std::string& group_id) {
    return UnderGroupLocks(group_id, true, [&] { return core_.NextSlot(group_id); });
}

std::uint64_t MurreCoreMultiRaftLogEngine::DurableIndex(const std::string& group_id) {
    return UnderGroupLocks(group_id, true, [&] { return core_.DurableIndex(group_id); });
}

MurreMultiRaftLogEngine::EntryPtr MurreCoreMultiRaftLogEngine::EntryAt(const std::string& group_id,
                                                                       std::uint64_t index) {
    return UnderGroupLocks(group_id, true, [&]() -> EntryPtr {
        multiraft::LogRecord record;
        if (!core_.GetEntry(group_id, index, record)) return nullptr;
        return ToLogEntry(record);
    });
}

std::uint64_t MurreCoreMultiRaftLogEngine::TermAt(const std::string& group_id, std::uint64_t index) {
    return UnderGroupLocks(group_id, true, [&] { return core_.TermAt(group_id, index); });
}

nuraft::ptr<std::vector<MurreMultiRaftLogEngine::EntryPtr>> MurreCoreMultiRaftLogEngine::LogEntries(
    const std::string& group_id, std::uint64_t start, std::uint64_t end) {
    return UnderGroupLocks(group_id, true, [&]() -> nuraft::ptr<std::vector<EntryPtr>> {
        if (end < start || start < core_.StartIndex(group_id) || end > core_.NextSlot(group_id)) return nullptr;
        auto out = std::make_shared<std::vector<EntryPtr>>();
        out->reserve(end - start);
        multiraft::LogRecord record;
        for (auto i = start; i < end; ++i) {
            if (!core_.GetEntry(group_id, i, record)) return nullptr;
            out->push_back(ToLogEntry(record));
        }
        return out;
    });
}

bool MurreCoreMultiRaftLogEngine::CompactThrough(const std::string& group_id, std::uint64_t index) {
    multiraft::RankedLock maintenance_rank(multiraft::LockRank::maintenance);
    std::lock_guard maintenance(maintenance_mutex_);
    return UnderOwnGroupLock(group_id, [&] {
        WithUndurableAccounting(group_id, [&] {
            core_.CompactThrough(group_id, index);
            return 0;
        });
        return true;
    });
}

bool MurreCoreMultiRaftLogEngine::InstallSnapshotThrough(const std::string& group_id, std::uint64_t index) {
    multiraft::RankedLock maintenance_rank(multiraft::LockRank::maintenance);
    std::lock_guard maintenance(maintenance_mutex_);
    return UnderOwnGroupLock(group_id, [&] {
        WithUndurableAccounting(group_id, [&] {
            core_.InstallSnapshotThrough(group_id, index);
            return 0;
        });
        return true;
    });
}

bool MurreCoreMultiRaftLogEngine::Recover() {
    multiraft::RankedLock maintenance_rank(multiraft::LockRank::maintenance);
    std::lock_guard maintenance(maintenance_mutex_);
    multiraft::RankedLock registry_rank(multiraft::LockRank::registry);
    std::unique_lock registry(registry_lock_);
    multiraft::RankedLock core_rank(multiraft::LockRank::core);
    std::lock_guard core(core_mutex_);
    bool ok = true;
    try {
        core_.Recover();
    } catch (...) {
        ok = false;
    }
    undurable_count_.store(core_.TotalUndurableEntryCount());
    return ok;
}

bool MurreCoreMultiRaftLogEngine::RecoverGroup(const std::string& group_id) {
    return UnderMaintenanceLocks(group_id, [&] {
        WithUndurableAccounting(group_id, [&] {
            core_.RecoverGroup(group_id);
            return 0;
        });
        return true;
    });
}

void MurreCoreMultiRaftLogEngine::SetGroupCommitWindowMicros(std::uint64_t micros) {
    if (micros < 1 || micros > 1000000)
        throw std::invalid_argument("group-commit window must be in [1,1000000] microseconds");
    window_micros_.store(micros, std::memory_order_release);
}

bool MurreCoreMultiRaftLogEngine::IsGroupQuarantined(const std::string& group_id) {
    return UnderGroupLocks(group_id, false, [&] { return core_.IsGroupQuarantined(group_id); });
}

std::string MurreCoreMultiRaftLogEngine::GroupQuarantineReason(const std::string& group_id) {
    return UnderGroupLocks(group_id, false, [&] { return core_.GroupQuarantineReason(group_id); });
}

multiraft::GroupQuarantineRecord MurreCoreMultiRaftLogEngine::GroupQuarantine(const std::string& group_id) {
    return UnderGroupLocks(group_id, false, [&] { return core_.GroupQuarantine(group_id); });
}

bool MurreCoreMultiRaftLogEngine::QuarantineGroupForApplyFailure(const std::string& group_id, std::uint64_t first_index,
                                                                 const std::string& reason) {
    if (multiraft::ConsumeQuarantinePersistFailureForTesting()) return false;
    return UnderMaintenanceLocks(group_id, [&] {
        EnsureRegistered(group_id);
        core_.QuarantineGroup(group_id, multiraft::kApplyFailureKind, first_index, reason);
        return true;
    });
}

bool MurreCoreMultiRaftLogEngine::LiftApplyQuarantine(const std::string& group_id) {
    return UnderMaintenanceLocks(group_id, [&] { return core_.LiftApplyQuarantine(group_id); });
}

void MurreCoreMultiRaftLogEngine::ArmGroupLockPause(const std::string& group_id) {
    std::lock_guard lock(pause_mutex_);
    pause_group_ = group_id;
    pause_reached_ = false;
    pause_released_ = false;
    pause_armed_.store(true);
}

bool MurreCoreMultiRaftLogEngine::WaitForGroupLockPause(std::chrono::milliseconds timeout) {
    std::unique_lock lock(pause_mutex_);
    pause_cv_.wait_for(lock, timeout, [&] { return pause_reached_; });
    return pause_reached_;
}

void MurreCoreMultiRaftLogEngine::ReleaseGroupLockPause() {
    {
        std::lock_guard lock(pause_mutex_);
        pause_released_ = true;
    }
    pause_cv_.notify_all();
}

}  // namespace duckdb
