#pragma once
// The apply target of a DML group: every committed "MMRDML" command becomes SQL on the group's
// shard of a physical store, in one transaction with the request's outcome, its dedup watermark,
// the cross-group transaction ledger and the durable applied index, so that replays and retries
// change nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/apply/cross_group_txn.hpp"
#include "extensions/murre/apply/dml/physical_apply_target.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

constexpr const char* MURRE_DML_COMMAND_V1 = "murre.dml.command.v1";
constexpr const char* MURRE_DML_FULLROW_V1 = "murre.dml.fullrow.v1";
constexpr const char* MURRE_DML_FULLROW_DELETE_V1 = "murre.dml.fullrow.delete.v1";
constexpr const char* MURRE_DML_FULLROW_REPLACE_V1 = "murre.dml.fullrow.replace.v1";
constexpr const char* MURRE_MULTIRAFT_TXN_V1 = "murre.multiraft.txn.v1";

struct MurreDurableDmlRequestOutcome {
    bool found = false;
    uint8_t outcome = 0;
    std::string message;
};

class MurreDmlApplyTargetRunner : public MurreMultiRaftApplyTarget {
   public:
    // The cache may be null: the apply-time shard fence is then off.
    MurreDmlApplyTargetRunner(std::shared_ptr<MurrePhysicalApplyTarget> physical,
                              std::shared_ptr<MurreShardCatalogCache> cache);
    ~MurreDmlApplyTargetRunner() override;

    void Open(const MurreMultiRaftApplyTargetRef& ref) override;
    void Close() override;
    void Apply(MurreMultiRaftAppliedCommand& command) override;
    void ApplyBatch(std::vector<MurreMultiRaftAppliedCommand>& commands) override;
    std::uint64_t AppliedIndex() override;
    std::uint64_t AppliedTerm() override;
    MurrePhysicalApplyMetrics PhysicalMetrics() override;
    std::string ExportSnapshot(std::uint64_t index) override;
    void InstallSnapshot(std::uint64_t index, const std::string& payload) override;

    // A copy of the cross-group transaction state, for status and tests.
    MurreMultiRaftTxnStateMachine TxnState();

    static constexpr uint64_t kDefaultRetention = 100000;

   private:
    struct BatchRequest {
        std::string payload_type;
        std::string payload_hex;
        MurreMultiRaftApplyOutcome outcome;
        std::string message;
    };
    struct BatchState;

    void RequireOpenLocked() const;
    void CheckCommandLocked(const MurreMultiRaftAppliedCommand& command) const;
    std::string CheckApplyFence(const MurreMultiRaftAppliedCommand& command);
    MurreDurableDmlRequestOutcome DurableDmlRequestOutcome(MurrePhysicalApplyTransaction& txn,
                                                           const MurreMultiRaftAppliedCommand& command);
    void AppendDmlRequestOutcomeSql(std::vector<std::string>& statements, const MurreMultiRaftAppliedCommand& command,
                                    MurreMultiRaftApplyOutcome outcome, const std::string& message);
    // Ledger pruning as it stands once `applied_index` is applied.
    std::vector<std::string> PruneStatementsAt(const std::string& group_id, uint64_t applied_index) const;
    // Sets the shard's applied-state row, inserting it when it is not there yet.
    void AppendAppliedStateSql(std::vector<std::string>& statements, uint64_t index, uint64_t term) const;
    void ReadAppliedStateLocked();

    void ApplyBatchAttempt(std::vector<MurreMultiRaftAppliedCommand>& commands,
                           const std::map<size_t, std::string>& poisoned,
                           std::map<size_t, std::string>& newly_poisoned);
    void ApplyTxnCommandLocked(MurreMultiRaftAppliedCommand& command);

    void EnsureTxnLedger();
    // Builds the request ledger's lookup index again when it misses stored rows.
    void RepairRequestLookupIndex();
    void LoadTxnLedger();
    // The entry's ledger row: an in-place update of it, then its insert when it is not there yet.
    std::string TxnLedgerUpdateSql(const MurreMultiRaftTxnEntry& entry, bool applied) const;
    std::string TxnLedgerInsertSql(const MurreMultiRaftTxnEntry& entry, bool applied) const;
    void PersistTxnEntry(const MurreMultiRaftTxnEntry& entry, bool applied,
                         const MurreMultiRaftAppliedCommand& command);

    std::shared_ptr<MurrePhysicalApplyTarget> physical_;
    std::shared_ptr<MurreShardCatalogCache> cache_;
    std::mutex mutex_;
    MurreMultiRaftTxnStateMachine txn_state_;
    std::string shard_id_;
    std::string catalog_group_id_;
    std::string physical_catalog_alias_;
    std::string database_path_;
    uint64_t applied_index_ = 0;
    uint64_t applied_term_ = 0;
    uint64_t default_retention_ = kDefaultRetention;
    bool open_ = false;
    // The shard's applied-state row exists: a batch then updates it in place.
    bool applied_row_present_ = false;
};

// The physical table of a command: its schema part mapped into the command's catalog scope.
std::string MurreDmlPhysicalTableName(const MurreMultiRaftAppliedCommand& command);
// One SQL statement for a command.v1, full-row or full-row DELETE payload.
std::string MurreDmlSqlForPayload(const std::string& table, const std::string& payload_type,
                                  const std::string& payload);
// The DELETE by old key and the INSERT of the new rows of a full-row replace payload.
std::vector<std::string> MurreFullRowReplaceSql(const std::string& table, const std::string& payload);
// lit(key) of each row, joined by ", ".
std::string MurreShardKeyListSql(const std::vector<std::string>& keys);
std::string MurreOldRowPreconditionMessage(uint64_t count);
// group id, a line feed, request id.
std::string MurreBatchRequestKey(const std::string& group_id, const std::string& request_id);
std::string MurreDmlCommandScopeKey(const MurreMultiRaftAppliedCommand& command);
// Refuses (invalid-argument) a text that is not exactly one parenthesised VALUES row of literals.
void MurreCheckDmlRowTuple(const std::string& tuple, const char* refusal);
// The same for a list of tuples, checked with one parse.
void MurreCheckDmlRowTuples(const std::vector<std::string>& tuples, const char* refusal);
// Refuses a text that is not one parenthesised list of plain column names.
void MurreCheckDmlColumnList(const std::string& list, const char* refusal);

}  // namespace duckdb
