#pragma once
// Verdicts of replicated apply: the result of one entry, the caller's transaction counters, the
// refusal every replica reaches alike with its rejection record, and the rule that turns such a
// refusal into a stored outcome.
#include <cstdint>
#include <functional>
#include <string>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace duckdb {

struct MurreReplicatedApplyResult {
    MurreMultiRaftApplyOutcome outcome = MurreMultiRaftApplyOutcome::ok;
    std::string message;
};

struct MurreReplicatedApplyTransactionMetrics {
    uint64_t committed_transactions = 0;
    uint64_t rolled_back_transactions = 0;
    std::function<void()> before_commit;
    std::function<void()> after_failed_commit;
};

// {format, kind, reason, error type, detail}. Kind 1: a decision of the apply itself (reason says
// which); kind 2: a refused schema statement; kind 3: a refused row change.
struct MurreDeterministicApplyRecord {
    uint32_t format = 1;
    uint8_t kind = 0;
    uint8_t reason = 0;
    uint8_t error_type = 0;
    uint8_t detail = 0;
};

// Details of kind 2 and 3 records.
constexpr uint8_t kMurreRefusalMissingEntry = 1;
constexpr uint8_t kMurreRefusalEntryExists = 2;
constexpr uint8_t kMurreRefusalConstraint = 3;
// Any other refusal of the engine every replica reaches alike (an undecodable payload has type 0).
constexpr uint8_t kMurreRefusalEngine = 4;

class MurreDeterministicApplyException : public InvalidInputException {
   public:
    MurreDeterministicApplyException(const MurreDeterministicApplyRecord& record, const std::string& message)
        : InvalidInputException(message), record(record) {}
    MurreDeterministicApplyRecord record;
};

// True with the outcome when the refusal is stored rather than failing the apply. Entries of
// cluster ABI 6 or lower never classify.
bool MurreClassifyApplyFailureOutcome(uint32_t required_cluster_abi_version,
                                      const MurreDeterministicApplyRecord& record, MurreMultiRaftApplyOutcome& outcome);

}  // namespace duckdb
