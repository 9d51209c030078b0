#pragma once
// Process-wide hooks with which tests break or pause the apply of committed entries on every
// replica alike, and the crash points a kill test stops the process at. Every hook starts off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "extensions/murre/seams/murre_test_holds.hpp"

namespace duckdb {

void MurreSetReplicatedApplyFailuresForTesting(uint64_t count);
void MurreSetReplicatedBatchChildRejectionsForTesting(uint64_t count);
// An empty path disarms the hold and ends every wait.
void MurreSetReplicatedApplyCommitHoldForTesting(const std::string& path);
void MurreSetReplicatedApplyCommitDelayForTesting(uint64_t milliseconds);
bool MurreReplicatedApplyCommitDelayActiveForTesting();
void MurreRecordTypedMutationResultCachePollForTesting();
uint64_t MurreTypedMutationResultCachePollCountForTesting();

// Used by the apply paths.
// True once for each injected count: the caller's attempt then fails.
bool MurreConsumeReplicatedApplyFailure();
bool MurreConsumeReplicatedBatchChildRejection();
// Waits while the commit hold is armed and its release file is absent, within the bound above.
void MurrePassReplicatedApplyCommitHold();
// The one-shot delay before a commit.
void MurrePassReplicatedApplyCommitDelay();

// Crash points. With MURRE_ENABLE_TEST_PROBES=1 at process start, MURRE_APPLY_CRASH_AT=POINT:N
// kills the process with SIGKILL at the N-th passage of POINT; otherwise passages cost one load.
enum class MurreApplyCrashPoint : uint8_t {
    ensure,
    begin,
    dedup,
    dispatch,
    outcome,
    watermark,
    applied_state,
    pre_commit,
    committed,
    refusal_rollback,
    refusal_commit,
    batch_retry,
    // The apply target runner: after its bookkeeping, and inside an install once visibility changes.
    published,
    install,
};
void MurreApplyCrashPointPassage(MurreApplyCrashPoint point);
// "applied-state" and the other names as the variable spells them; false for an unknown name.
bool MurreParseApplyCrashPoint(const std::string& name, MurreApplyCrashPoint& point);

}  // namespace duckdb
