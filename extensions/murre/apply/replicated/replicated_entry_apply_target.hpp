#pragma once
// The apply target of a Raft group whose log carries replicated entries. It checks each
// committed command against the opened group, applies runs of one log index through the
// transaction spine, keeps the applied and data applied indexes with a lock-free read-visibility
// publication (a sequence lock whose single writer holds the runner lock), and exports, prepares
// and installs snapshots of the group's database.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/snapshot_package_functions.hpp"
#include "extensions/murre/runtime/apply_target.hpp"
#include "extensions/murre/runtime/group_records.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class Connection;
class DatabaseInstance;
class FileSystem;
class MurrePhysicalCatalogRegistry;

inline constexpr const char* MURRE_REPLICATED_ENTRY_PAYLOAD_KIND = "murre.replicated_entry.v1";

// The command's identity against the one the runtime builds from the entry (the third text is
// not compared).
bool MurreReplicatedEntryIdentityMatches(const MurreReplicatedEntry& entry,
                                         const MurreMultiRaftAppliedCommand& command);

class MurreReplicatedEntryApplyTargetRunner : public MurreMultiRaftApplyTarget {
   public:
    MurreReplicatedEntryApplyTargetRunner(DatabaseInstance& database, FileSystem* snapshot_filesystem,
                                          std::string snapshot_root, std::string snapshot_key,
                                          std::shared_ptr<std::mutex> snapshot_mutex,
                                          std::shared_ptr<MurreMembershipLifecycleFence> membership_fence,
                                          std::string membership_owner_group,
                                          std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs,
                                          std::shared_ptr<MurreSnapshotPackageFunctions> package_functions = nullptr);
    ~MurreReplicatedEntryApplyTargetRunner() override;

    void Open(const MurreMultiRaftApplyTargetRef& ref) override;
    void Close() override;
    void Apply(MurreMultiRaftAppliedCommand& command) override;
    void ApplyBatch(std::vector<MurreMultiRaftAppliedCommand>& commands) override;
    std::uint64_t AppliedIndex() override;
    std::uint64_t DataAppliedIndex() override;
    std::pair<std::uint64_t, std::uint64_t> ReadVisibilitySnapshotLockFree() override;
    std::uint64_t AppliedTerm() override;
    MurrePhysicalApplyMetrics PhysicalMetrics() override;
    std::string ExportSnapshot(std::uint64_t index) override;
    std::unique_ptr<MurreMultiRaftPreparedSnapshot> PrepareSnapshot(std::uint64_t index) override;
    void InstallSnapshot(std::uint64_t index, const std::string& payload) override;

    // False when the bytes do not decode; no command checks, only open, group and index.
    bool TryApplyEncodedPayloadAtIndex(const std::string& encoded, std::uint64_t index, std::uint64_t term);
    // Runs `work` on the apply connection with the runner lock held: no apply runs meanwhile.
    // Closed: "replicated-entry apply target is closed".
    void WithApplyLock(const std::function<void(Connection&)>& work);

    // Caller holds the runner lock.
    std::shared_ptr<const MurreReplicatedEntry> DecodeCommandLocked(const MurreMultiRaftAppliedCommand& command,
                                                                    std::uint64_t& log_index);
    MurreReplicatedApplyResult ApplyDecodedEntryLocked(const MurreReplicatedEntry& entry, std::uint64_t index,
                                                       std::uint64_t term,
                                                       MurreReplicatedApplyTransactionMetrics* metrics);
    void BeginReadVisibilityChangeLocked();

    std::uint64_t CommittedTransactionsTotal() const { return committed_transactions_total_.load(); }
    std::uint64_t RolledBackTransactionsTotal() const { return rolled_back_transactions_total_.load(); }

   private:
    friend class PreparedReplicatedEntrySnapshot;
    struct Change;
    MurreReplicatedApplyTransactionMetrics MetricsFor(const std::string& group, Change& change);
    void EndChangeLocked(Change& change);
    void ApplyEntryLocked(const MurreReplicatedEntry& entry, std::uint64_t index, std::uint64_t term);
    void RefreshFenceLocked();
    std::string SafeGroupNameLocked() const;
    // Makes the group database's file and log durable (its commits do not sync one by one).
    void SyncAppliedDatabaseLocked();
    std::string JoinRoot(const std::string& name) const;

    DatabaseInstance& database_;
    std::unique_ptr<Connection> connection_;
    FileSystem* snapshot_filesystem_;
    std::string snapshot_root_;
    std::string snapshot_key_;
    std::shared_ptr<std::mutex> snapshot_mutex_;
    std::shared_ptr<MurreMembershipLifecycleFence> membership_fence_;
    std::string membership_owner_group_;
    std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs_;
    std::shared_ptr<MurreSnapshotPackageFunctions> package_functions_;
    std::mutex mutex_;
    MurreMultiRaftApplyTargetRef opened_ref_;
    std::uint64_t applied_index_ = 0;
    std::atomic<std::uint64_t> published_applied_index_{0};
    // Written only by the lock holder between the two halves of a change; read lock-free.
    std::atomic<std::uint64_t> visible_data_index_{0};
    std::atomic<std::uint64_t> visibility_sequence_{2};
    std::atomic<std::uint64_t> committed_transactions_total_{0};
    std::atomic<std::uint64_t> rolled_back_transactions_total_{0};
    // Written under mutex_, read without it: status reads run under their group runtime's lock,
    // which an apply holding mutex_ must never wait behind.
    std::atomic<std::uint64_t> data_applied_index_{0};
    bool open_ = false;
};

std::shared_ptr<MurreReplicatedEntryApplyTargetRunner> MurreCreateReplicatedEntryApplyTargetRunner(
    DatabaseInstance& database);
std::shared_ptr<MurreReplicatedEntryApplyTargetRunner> MurreCreateReplicatedEntryApplyTargetRunner(
    DatabaseInstance& database, FileSystem* snapshot_filesystem, std::string snapshot_root, std::string snapshot_key,
    std::shared_ptr<std::mutex> snapshot_mutex, std::shared_ptr<MurreMembershipLifecycleFence> membership_fence,
    std::string membership_owner_group, std::shared_ptr<MurrePhysicalCatalogRegistry> physical_catalogs,
    std::shared_ptr<MurreSnapshotPackageFunctions> package_functions = nullptr);

// One-shot holds that pause the next apply of a group before its transaction, or inside it just
// before COMMIT with the visibility change begun. 0 ms or an empty group disarms.
std::string MurreSetTargetGroupApplyHoldForTesting(const std::string& group, std::uint64_t hold_ms);
std::string MurreTargetGroupApplyHoldStatusForTesting();
std::string MurreSetTargetGroupPreCommitHoldForTesting(const std::string& group, std::uint64_t hold_ms);
std::string MurreTargetGroupPreCommitHoldStatusForTesting();

}  // namespace duckdb
