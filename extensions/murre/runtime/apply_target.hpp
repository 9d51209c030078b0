#pragma once
// What a Raft group applies its committed commands to, and the records that travel between the
// group's consensus, its state machine and its apply target.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace duckdb {

enum class MurreMultiRaftProposalCode : std::uint8_t {
    accepted = 0,
    duplicate_request = 1,
    group_not_found = 2,
    group_stopped = 3,
    invalid_command = 4,
    plan_rejected = 5,
    admission_rejected = 6,
};

enum class MurreMultiRaftApplyOutcome : std::uint8_t {
    ok = 0,
    precondition_failed = 1,
    retry_window_expired = 2,
    request_identity_conflict = 3,
    apply_outcome_unknown = 4,
    bootstrap_duplicate = 5,
};

// Any value above 5 is "apply_outcome_unknown".
const char* MurreMultiRaftApplyOutcomeName(MurreMultiRaftApplyOutcome outcome);

// Thrown by `Apply` to refuse one command the same way on every replica.
class MurreMultiRaftApplyRejected : public std::runtime_error {
   public:
    explicit MurreMultiRaftApplyRejected(const std::string& message)
        : std::runtime_error(message), outcome(MurreMultiRaftApplyOutcome::precondition_failed), message(message) {}
    MurreMultiRaftApplyRejected(MurreMultiRaftApplyOutcome outcome_in, const std::string& message)
        : std::runtime_error(message),
          outcome(outcome_in == MurreMultiRaftApplyOutcome::ok ? MurreMultiRaftApplyOutcome::apply_outcome_unknown
                                                               : outcome_in),
          message(message) {}
    MurreMultiRaftApplyOutcome outcome;
    std::string message;
};

struct MurreReplicatedEntry;

struct MurreMultiRaftAppliedCommand {
    std::string group_id;
    std::string shard_id;
    std::string tenant_id;
    std::string catalog_id;
    std::string table_id;
    std::uint32_t command_version = 1;
    std::uint64_t shard_epoch = 0;
    std::uint64_t bucket_id = 0;
    std::string request_id;
    std::string request_epoch;
    std::uint64_t request_sequence = 0;
    std::uint64_t log_index = 0;
    std::uint64_t term = 0;
    std::uint64_t applied_index = 0;
    std::string payload_type;
    std::string payload;
    // `payload` as the state machine already decoded it, when it did: not decoded again.
    std::shared_ptr<const MurreReplicatedEntry> decoded;
    MurreMultiRaftApplyOutcome outcome = MurreMultiRaftApplyOutcome::ok;
    std::string outcome_message;
};

// One committed proposal as its proposer collects it. The pending-consensus results of the
// consensus adapter use the same record: their `rejection` text is `message`, their applier
// message `outcome_message`, and their three positions are the three indexes.
struct MurreMultiRaftConsensusOutcome {
    std::string request_id;
    std::uint64_t log_index = 0;
    std::uint64_t term = 0;
    std::uint64_t applied_index = 0;
    MurreMultiRaftProposalCode code = MurreMultiRaftProposalCode::accepted;
    std::string outcome;
    std::string outcome_message;
    std::string message;
};
using MurreMultiRaftConsensusResult = MurreMultiRaftConsensusOutcome;

struct MurreMultiRaftApplyTargetRef {
    std::string group_id;
    std::string catalog_group_id;
    std::string physical_catalog_alias;
    std::string database_path;
};

// The physical store's counters as the status rows show them; all zero for a target without one.
struct MurrePhysicalApplyMetrics {
    std::string shard_id;
    std::string alias;
    std::string path;
    bool open = false;
    std::uint64_t lock_wait_count = 0;
    std::uint64_t lock_wait_total_micros = 0;
    std::uint64_t lock_wait_max_micros = 0;
    std::uint64_t transaction_commit_count = 0;
    std::uint64_t transaction_rollback_count = 0;
    bool attached = false;
    bool detach_pending = false;
    std::uint64_t active_readers = 0;
    std::uint64_t attach_count = 0;
    std::uint64_t detach_count = 0;
    std::uint64_t detach_failures = 0;
    // Counters of the DML stores' per-shard apply path.
    std::uint64_t open_micros = 0;
    std::uint64_t apply_count = 0;
    std::uint64_t apply_total_micros = 0;
    std::uint64_t apply_max_micros = 0;
    std::uint64_t checkpoint_count = 0;
    std::uint64_t fd_estimate = 0;
};

class MurreMultiRaftPreparedSnapshot {
   public:
    virtual ~MurreMultiRaftPreparedSnapshot() = default;
    virtual std::string Export() = 0;
};

class MurreMultiRaftPreparedSnapshotPersistence {
   public:
    virtual ~MurreMultiRaftPreparedSnapshotPersistence() = default;
    virtual void Publish() = 0;
};

class MurreMultiRaftApplyTarget {
   public:
    virtual ~MurreMultiRaftApplyTarget() = default;
    virtual void Open(const MurreMultiRaftApplyTargetRef& ref) = 0;
    virtual void Close() = 0;
    virtual void Apply(MurreMultiRaftAppliedCommand& command) = 0;
    // A refusal of one command is written into it and the loop goes on; any other error leaves.
    virtual void ApplyBatch(std::vector<MurreMultiRaftAppliedCommand>& commands) {
        for (auto& command : commands) {
            try {
                Apply(command);
            } catch (const MurreMultiRaftApplyRejected& rejected) {
                command.outcome = rejected.outcome;
                command.outcome_message = command.outcome == MurreMultiRaftApplyOutcome::ok ? "" : rejected.message;
            }
        }
    }
    virtual std::uint64_t AppliedIndex() = 0;
    virtual std::uint64_t DataAppliedIndex() { return AppliedIndex(); }
    virtual std::pair<std::uint64_t, std::uint64_t> ReadVisibilitySnapshotLockFree() { return {0, 0}; }
    virtual std::uint64_t AppliedTerm() { return 0; }
    virtual MurrePhysicalApplyMetrics PhysicalMetrics() { return {}; }
    virtual std::string ExportSnapshot(std::uint64_t /*index*/) {
        throw std::runtime_error("multi-raft apply target does not support snapshots");
    }
    virtual std::unique_ptr<MurreMultiRaftPreparedSnapshot> PrepareSnapshot(std::uint64_t /*index*/) { return nullptr; }
    virtual void InstallSnapshot(std::uint64_t /*index*/, const std::string& /*payload*/) {
        throw std::runtime_error("multi-raft apply target does not support snapshot install");
    }
    virtual std::uint64_t AuxiliaryCounterA() { return 0; }
    // Non-zero marks the target degraded: nothing is then served from the local copy.
    virtual std::uint64_t AuxiliaryCounterB() { return 0; }
    virtual std::uint64_t AuxiliaryCounterC() { return 0; }
    virtual std::string AuxiliaryText() { return {}; }
};

inline const char* MurreMultiRaftApplyOutcomeName(MurreMultiRaftApplyOutcome outcome) {
    switch (outcome) {
        case MurreMultiRaftApplyOutcome::ok:
            return "ok";
        case MurreMultiRaftApplyOutcome::precondition_failed:
            return "precondition_failed";
        case MurreMultiRaftApplyOutcome::retry_window_expired:
            return "retry_window_expired";
        case MurreMultiRaftApplyOutcome::request_identity_conflict:
            return "request_identity_conflict";
        case MurreMultiRaftApplyOutcome::bootstrap_duplicate:
            return "bootstrap_duplicate";
        default:
            return "apply_outcome_unknown";
    }
}

}  // namespace duckdb
