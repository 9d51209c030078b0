#pragma once
// The response text of an applied typed mutation, the cluster service's process-wide test hooks,
// and the crash points of the DML apply path.
#include <cstdint>
#include <string>

namespace duckdb {

// "ok", "ok,precondition_noop", or a request_rejected refusal whose reason is the metadata.
std::string MurreFormatTypedMutationApplyResponse(uint32_t payload_type, const std::string& payload,
                                                  const std::string& outcome_code, const std::string& result_metadata);

void MurreSetMembershipReconcilePauseForTesting(uint64_t after_groups);
// "after_groups=%llu,completed_groups=%llu,reached=%s".
std::string MurreMembershipReconcilePauseStatusForTesting();
void MurreSetEvictedDuplicateLookupFailuresForTesting(uint64_t count);

// Used by the cluster service: after each reconciled group, holds while the pause asks for it.
void MurreMembershipReconcileGroupCompleted();
// True once per injected failure.
bool MurreConsumeEvictedDuplicateLookupFailure();

// With MURRE_ENABLE_TEST_PROBES=1 at process start, MURRE_APPLY_CRASH_AT=POINT:N kills the
// process with SIGKILL at the N-th passage of POINT.
enum class MurreDmlCrashPoint : uint8_t {
    begin,
    statement,
    pre_commit,
    committed,
    snapshot_written,
    snapshot_closed,
    snapshot_renamed,
    snapshot_opened,
};
void MurreDmlCrashPointPassage(MurreDmlCrashPoint point);
// "dml-begin", "dml-statement", ..., "snapshot-opened".
const char* MurreDmlCrashPointName(MurreDmlCrashPoint point);
constexpr int MURRE_DML_CRASH_POINT_COUNT = 8;

}  // namespace duckdb
