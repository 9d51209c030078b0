#pragma once
// The state machine of one group: committed "MMRB1" batches go to the apply target one entry at
// a time, their outcomes wait in a window until the proposer collects them, and an entry that
// cannot be applied latches the group into apply quarantine. Snapshots are the target's export
// in an "MMRSM1" envelope, made on the node's snapshot executor when the target can prepare one,
// sent in 1 MiB objects and installed through the target.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/murre/raft/log/multiraft_log_engine.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

class MurreMultiRaftLifecyclePublication;
class MurreMultiRaftSnapshotExecutor;

inline constexpr std::uint64_t MURRE_SNAPSHOT_OBJECT_BYTES = 1048576;
inline constexpr std::uint64_t MURRE_FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;

using MurreSnapshotDoneFn = nuraft::async_result<bool>::handler_type;

// Shared by the state machine, its export task and the adapter.
struct MurreMultiRaftSnapshotState {
    std::mutex apply_mutex;  // commit, snapshot export and install, one at a time
    std::mutex flight_lock;  // everything below but the atomics
    std::condition_variable completion;
    // The last created or installed envelope; a send in progress keeps the one it started with.
    std::shared_ptr<const std::string> bytes;
    std::string last_error;
    nuraft::ptr<nuraft::snapshot> last_snapshot;
    bool in_flight = false;
    bool stopping = false;
    std::uint64_t in_flight_index = 0;
    std::uint64_t generation = 0;
    std::uint64_t completions_in_progress = 0;
    std::vector<MurreSnapshotDoneFn> pending;
    std::atomic<std::uint64_t> retry_fence{0};
    std::atomic<std::uint64_t> retry_distance{1};
};

using MurreSnapshotPersistenceHook = std::function<std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence>(
    std::uint64_t, std::uint64_t, const std::string&)>;
using MurreClusterConfigHook = std::function<void(const nuraft::ptr<nuraft::cluster_config>&)>;

// "MMRSM1", the index (u64 little-endian), then group id, shard id and payload length-prefixed.
std::string MurreBuildSnapshotPayload(std::uint64_t index, const std::string& group_id, const std::string& shard_id,
                                      const std::string& payload);
struct MurreDecodedSnapshotPayload {
    std::uint64_t index = 0;
    std::string group_id;
    std::string shard_id;
    std::string payload;
};
bool MurreDecodeSnapshotPayload(std::string_view bytes, MurreDecodedSnapshotPayload& out);

// Answers the handlers in order; one that throws is reported and the rest still run. Then
// lowers the completions in progress (when the list was not empty) and wakes the adapter.
void MurreCompleteSnapshotRequests(MurreMultiRaftSnapshotState& state, std::vector<MurreSnapshotDoneFn> requests,
                                   bool success, nuraft::ptr<std::exception> error);
// Ends the creation in flight for every handler waiting on it.
void MurreCompleteSnapshotFlight(MurreMultiRaftSnapshotState& state, bool success, nuraft::ptr<std::exception> error);

// Raises or lowers the process-wide count when the latch changes.
void MurreExchangeApplyQuarantineLatch(std::atomic<bool>& latch, bool value);

class MurreMultiRaftStateMachine final : public nuraft::state_machine {
   public:
    MurreMultiRaftStateMachine(std::string group_id, std::string shard_id,
                               std::shared_ptr<MurreMultiRaftApplyTarget> apply_target,
                               nuraft::ptr<nuraft::log_store> log_store,
                               std::shared_ptr<MurreMultiRaftLogEngine> log_engine,
                               std::shared_ptr<std::atomic<bool>> quarantine_latch,
                               std::shared_ptr<MurreMultiRaftSnapshotExecutor> snapshot_executor,
                               std::shared_ptr<std::atomic<std::uint64_t>> committed_index,
                               std::shared_ptr<MurreMultiRaftLifecyclePublication> lifecycle);

    nuraft::ptr<nuraft::buffer> commit(std::uint64_t log_idx, nuraft::buffer& data) override;
    void commit_config(std::uint64_t log_idx, nuraft::ptr<nuraft::cluster_config>& new_conf) override;
    void save_logical_snp_obj(nuraft::snapshot& s, std::uint64_t& obj_id, nuraft::buffer& data, bool is_first_obj,
                              bool is_last_obj) override;
    bool apply_snapshot(nuraft::snapshot& s) override;
    int read_logical_snp_obj(nuraft::snapshot& s, void*& user_snp_ctx, std::uint64_t obj_id,
                             nuraft::ptr<nuraft::buffer>& data_out, bool& is_last_obj) override;
    void free_user_snp_ctx(void*& user_snp_ctx) override;
    nuraft::ptr<nuraft::snapshot> last_snapshot() override;
    std::uint64_t last_commit_index() override;
    void create_snapshot(nuraft::snapshot& s, MurreSnapshotDoneFn& when_done) override;
    bool chk_create_snapshot() override;

    // Result window: a cursor opened before an append keeps the results committed from then on.
    std::uint64_t OpenResultCursor();
    // One outcome per id in order, or fewer when they did not all arrive within `timeout_ms`.
    std::vector<MurreMultiRaftConsensusOutcome> CollectResults(std::uint64_t cursor,
                                                               const std::vector<std::string>& ids,
                                                               std::uint64_t timeout_ms = 5000);
    void ReleaseResultCursor(std::uint64_t cursor);

    void LatchApplyQuarantine(std::uint64_t log_index, const std::string& reason);

    void SetClusterConfigHook(MurreClusterConfigHook hook);
    void SetSnapshotPersistenceHook(MurreSnapshotPersistenceHook hook);
    void SetApplyLockWaitHook(std::function<void()> hook);

    // Stop: refuses every later request, cancels a queued export, answers waiting handlers.
    void StopSnapshots();
    void WaitForSnapshotCompletions();
    std::uint64_t LastSnapshotIndex();
    std::string LastSnapshotError();

    std::uint64_t AppliedCount();
    std::uint64_t AppliedDigest();
    std::uint64_t RetainedResults();
    std::uint64_t LastAppliedIndex();

    // Seeded snapshot and applied-index recovery at start (before the server exists).
    void RecoverSeededSnapshot(std::uint64_t index, std::uint64_t term, const std::string& payload,
                               const nuraft::ptr<nuraft::cluster_config>& config);
    void RecoverAppliedIndex(std::uint64_t expected_applied);

    const std::shared_ptr<MurreMultiRaftSnapshotState>& SnapshotState() const { return snapshot_; }
    const std::string& GroupId() const { return group_id_; }
    const std::string& ShardId() const { return shard_id_; }

   private:
    void TrimLocked();
    void FailSnapshotCreation(std::uint64_t index, const std::string& message);
    void PublishSnapshotLocked(std::uint64_t index, std::uint64_t term, const nuraft::ptr<nuraft::cluster_config>& conf,
                               const std::string& payload);
    void ClearReceiveLocked();
    void RaiseResidency(std::uint64_t index);
    // Starts the results over at `applied`, publishes the snapshot and lifts any quarantine.
    void AdoptSnapshot(std::uint64_t applied, std::string bytes, const nuraft::ptr<nuraft::snapshot>& descriptor);

    const std::string group_id_;
    const std::string shard_id_;
    const std::shared_ptr<MurreMultiRaftApplyTarget> apply_target_;
    const nuraft::ptr<nuraft::log_store> log_store_;
    const std::shared_ptr<MurreMultiRaftLogEngine> log_engine_;
    const std::shared_ptr<std::atomic<bool>> quarantine_;
    const std::shared_ptr<MurreMultiRaftSnapshotExecutor> executor_;
    const std::shared_ptr<MurreMultiRaftSnapshotState> snapshot_;
    const std::shared_ptr<std::atomic<std::uint64_t>> committed_index_;
    const std::shared_ptr<MurreMultiRaftLifecyclePublication> lifecycle_;

    std::mutex results_mutex_;
    std::condition_variable results_signal_;
    std::deque<MurreMultiRaftAppliedCommand> results_;
    std::uint64_t base_position_ = 0;
    std::multiset<std::uint64_t> open_cursors_;
    std::uint64_t collected_floor_ = 0;
    std::uint64_t last_applied_ = 0;
    std::uint64_t applied_count_ = 0;
    std::uint64_t digest_ = MURRE_FNV_OFFSET_BASIS;
    std::string receive_;
    std::uint64_t receive_next_ = 0;
    bool receive_final_ = false;
    bool receive_started_ = false;
    MurreClusterConfigHook config_hook_;
    MurreSnapshotPersistenceHook persistence_hook_;
    std::function<void()> apply_lock_wait_hook_;
};

// Whether an append request carries entries that followers would expose to readers.
bool MurreNuRaftAppendAdvancesFollowerVisibleData(const nuraft::req_msg& request);

}  // namespace duckdb
