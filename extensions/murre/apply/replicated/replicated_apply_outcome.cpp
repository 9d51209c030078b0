#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"

namespace duckdb {
namespace {

// Engine errors that depend only on the entry and the committed state before it, so every replica
// meets them alike: a table a committed DROP removed, a chunk the table refuses, bad casts.
bool IsReplicaIndependentEngineError(uint8_t type) {
    switch (static_cast<ExceptionType>(type)) {
        case ExceptionType::INVALID:  // payload that does not decode
        case ExceptionType::CATALOG:
        case ExceptionType::BINDER:
        case ExceptionType::PARSER:
        case ExceptionType::CONVERSION:
        case ExceptionType::CONSTRAINT:
        case ExceptionType::MISMATCH_TYPE:
        case ExceptionType::OUT_OF_RANGE:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool MurreClassifyApplyFailureOutcome(uint32_t required_cluster_abi_version, const MurreDeterministicApplyRecord& r,
                                      MurreMultiRaftApplyOutcome& outcome) {
    if (required_cluster_abi_version <= 6 || r.format != 1) return false;
    if (r.kind == 1) {
        if (r.reason < 1 || r.reason > 4) return false;
        static const MurreMultiRaftApplyOutcome by_reason[] = {
            MurreMultiRaftApplyOutcome::precondition_failed, MurreMultiRaftApplyOutcome::retry_window_expired,
            MurreMultiRaftApplyOutcome::request_identity_conflict, MurreMultiRaftApplyOutcome::bootstrap_duplicate};
        outcome = by_reason[r.reason - 1];
        return true;
    }
    if ((r.kind != 2 && r.kind != 3) || r.reason != 0) return false;
    bool classified = false;
    if (r.detail == kMurreRefusalEngine) {
        classified = IsReplicaIndependentEngineError(r.error_type);
    } else if (r.kind == 2) {
        classified = r.error_type == static_cast<uint8_t>(ExceptionType::CATALOG) &&
                     (r.detail == kMurreRefusalMissingEntry || r.detail == kMurreRefusalEntryExists);
    } else {
        classified =
            r.error_type == static_cast<uint8_t>(ExceptionType::CONSTRAINT) && r.detail == kMurreRefusalConstraint;
    }
    if (classified) outcome = MurreMultiRaftApplyOutcome::precondition_failed;
    return classified;
}

}  // namespace duckdb
