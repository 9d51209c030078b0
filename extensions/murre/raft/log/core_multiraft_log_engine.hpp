#pragma once
// The engine every node uses: one LogEngineCore over the node's block store, per-group lock
// generations so that NuRaft threads of different groups append at once, and group commit, which
// turns the Flush calls of many groups within one window into one physical flush.
//
// Lock levels, always taken in this order: 1 maintenance mutex, 2 group locks (several in
// byte-wise group-id order), 3 registry lock, 4 core mutex, 5 lock-map mutex (alone, or innermost
// under a group lock). The commit mutex is never held with any of them. Debug builds check the
// order on every acquisition (lock_rank.hpp). Nothing holds the core mutex or another group's
// lock while it waits for the disk: a commit cycle holds only the maintenance mutex through its
// store's physical flush, and compaction, snapshot floors, group recovery and quarantine hold the
// maintenance mutex and their own group's lock, so a slow sync stalls no other group's reads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "common/sharded_shared_mutex.hpp"
#include "extensions/murre/raft/log/lock_rank.hpp"
#include "extensions/murre/raft/log/log_engine_core.hpp"
#include "extensions/murre/raft/log/multiraft_log_engine.hpp"

namespace duckdb {

class MurreCoreMultiRaftLogEngine final : public MurreMultiRaftLogEngine {
   public:
    // How a commit cycle waits out its window; a simulator hands in its virtual clock.
    using Sleeper = std::function<void(std::chrono::microseconds)>;

    MurreCoreMultiRaftLogEngine(std::shared_ptr<multiraft::SharedBlockStore> store, Sleeper sleeper = {});

    void RegisterGroup(const std::string& group_id) override;
    void UnregisterGroup(const std::string& group_id) override;
    std::uint64_t Append(const std::string& group_id, const EntryPtr& entry) override;
    void WriteAt(const std::string& group_id, std::uint64_t index, const EntryPtr& entry) override;
    std::pair<bool, std::uint64_t> Flush(const std::string& group_id) override;
    std::uint64_t StartIndex(const std::string& group_id) override;
    std::uint64_t NextSlot(const std::string& group_id) override;
    EntryPtr EntryAt(const std::string& group_id, std::uint64_t index) override;
    nuraft::ptr<std::vector<EntryPtr>> LogEntries(const std::string& group_id, std::uint64_t start,
                                                  std::uint64_t end) override;
    std::uint64_t DurableIndex(const std::string& group_id) override;
    std::uint64_t TotalUndurableEntryCount() override { return undurable_count_.load(); }
    bool CompactThrough(const std::string& group_id, std::uint64_t index) override;
    bool InstallSnapshotThrough(const std::string& group_id, std::uint64_t index) override;
    bool Recover() override;
    bool RecoverGroup(const std::string& group_id) override;
    std::string StoreName() override { return store_->StoreName(); }
    bool Encrypted() override { return store_->Encrypted(); }
    std::string EncryptionKeyId() override { return store_->EncryptionKeyId(); }
    std::uint64_t AppenderBatches() override { return store_->AppenderBatches(); }
    std::uint64_t AppenderEntries() override { return store_->AppenderEntries(); }
    std::uint64_t AppenderTotalMicros() override { return store_->AppenderTotalMicros(); }
    std::uint64_t AppenderMaxBatchMicros() override { return store_->AppenderMaxBatchMicros(); }
    std::uint64_t PhysicalFlushes() override { return store_->PhysicalFlushes(); }
    void SetGroupCommitWindowMicros(std::uint64_t micros) override;
    std::uint64_t GroupCommitWindowMicros() override { return window_micros_.load(std::memory_order_acquire); }
    std::uint64_t GroupCommitBatches() override { return batches_.load(); }
    std::uint64_t GroupCommitWaiters() override { return waiters_.load(); }
    std::uint64_t GroupCommitGroups() override { return groups_flushed_.load(); }
    std::uint64_t GroupCommitMaxBatchGroups() override { return max_batch_groups_.load(); }
    std::uint64_t GroupCommitMaxWaitMicros() override { return max_wait_micros_.load(); }
    std::uint64_t AppendMaxConcurrency() override { return append_max_concurrency_.load(); }
    bool IsGroupQuarantined(const std::string& group_id) override;
    std::string GroupQuarantineReason(const std::string& group_id) override;
    multiraft::GroupQuarantineRecord GroupQuarantine(const std::string& group_id) override;
    bool QuarantineGroupForApplyFailure(const std::string& group_id, std::uint64_t first_index,
                                        const std::string& reason) override;
    bool LiftApplyQuarantine(const std::string& group_id) override;
    std::uint64_t TermAt(const std::string& group_id, std::uint64_t index) override;

    // The one-shot pause of the next lock acquisition of a group (tests).
    void ArmGroupLockPause(const std::string& group_id);
    bool WaitForGroupLockPause(std::chrono::milliseconds timeout);
    void ReleaseGroupLockPause();

    multiraft::SharedBlockStore& Store() { return *store_; }

   private:
    // One per cache line: appends of different groups lock their own without sharing one.
    struct alignas(64) GroupLockState {
        std::mutex mutex;
        bool retired = false;  // under the lock-map mutex
    };
    struct GroupLockHolder {
        std::shared_ptr<GroupLockState> state;
        multiraft::RankedLock rank;  // before the lock: noted first, forgotten last
        std::unique_lock<std::mutex> lock;
    };
    struct CommitWaiter {
        std::string group_id;
        std::uint64_t target = 0;
        std::chrono::steady_clock::time_point enqueued;
        bool done = false;
        bool ok = false;
        std::uint64_t durable = 0;
        std::exception_ptr error;
    };

    // The group locks a commit cycle holds, in group-id order; the locks go before their ranks.
    struct CycleGroupLocks {
        std::vector<multiraft::RankedLock> ranks;
        std::vector<std::unique_lock<std::mutex>> locks;
    };

    GroupLockHolder AcquireGroupLock(const std::string& group_id, bool register_mode);
    std::vector<std::pair<std::string, std::shared_ptr<GroupLockState>>> CycleGenerations(
        const std::set<std::string>& ids);
    void LockCycleGroups(const std::vector<std::pair<std::string, std::shared_ptr<GroupLockState>>>& states,
                         bool strict, CycleGroupLocks& held, std::vector<bool>& current);
    void RunPauseIfArmed(const std::string& group_id);
    void EnsureRegistered(const std::string& group_id) const;
    void RunGroupCommitCycle();
    // Whether more than one group is registered, so that a cycle's window can gather flushes.
    bool GathersGroups();
    template <typename Fn>
    auto WithUndurableAccounting(const std::string& group_id, Fn&& fn);
    template <typename Fn>
    auto UnderGroupLocks(const std::string& group_id, bool registered_only, Fn&& fn);
    template <typename Fn>
    auto UnderOwnGroupLock(const std::string& group_id, Fn&& fn);
    template <typename Fn>
    bool UnderMaintenanceLocks(const std::string& group_id, Fn&& fn);

    std::shared_ptr<multiraft::SharedBlockStore> store_;
    multiraft::LogEngineCore core_;
    Sleeper sleeper_;
    std::mutex core_mutex_;
    std::mutex maintenance_mutex_;
    qm::ShardedSharedMutex registry_lock_;
    // Shared for lookups, exclusive to create, retire or erase an entry.
    qm::ShardedSharedMutex lock_map_mutex_;
    std::map<std::string, std::shared_ptr<GroupLockState>> group_locks_;
    std::map<std::string, bool> registered_groups_;

    // Every append changes these two; each has a cache line of its own.
    alignas(64) std::atomic<std::uint64_t> undurable_count_{0};
    alignas(64) std::atomic<std::uint64_t> appends_in_flight_{0};
    alignas(64) std::atomic<std::uint64_t> append_max_concurrency_{0};
    std::atomic<std::uint64_t> window_micros_{500};
    std::atomic<std::uint64_t> batches_{0};
    std::atomic<std::uint64_t> waiters_{0};
    std::atomic<std::uint64_t> groups_flushed_{0};
    std::atomic<std::uint64_t> max_batch_groups_{0};
    std::atomic<std::uint64_t> max_wait_micros_{0};

    std::mutex commit_mutex_;
    std::condition_variable commit_cv_;
    bool coordinator_active_ = false;
    std::vector<std::shared_ptr<CommitWaiter>> pending_waiters_;

    std::atomic<bool> pause_armed_{false};
    std::mutex pause_mutex_;
    std::condition_variable pause_cv_;
    std::string pause_group_;
    bool pause_reached_ = false;
    bool pause_released_ = false;
};

// Throws std::invalid_argument "multi-raft shared log store is required" for a null store.
std::shared_ptr<MurreMultiRaftLogEngine> MurreCreateCoreMultiRaftLogEngine(
    std::shared_ptr<multiraft::SharedBlockStore> store, MurreCoreMultiRaftLogEngine::Sleeper sleeper = {});

// Raises `target` to `value` if it is larger.
void MurreRaiseAtomicMax(std::atomic<std::uint64_t>& target, std::uint64_t value);

}  // namespace duckdb
