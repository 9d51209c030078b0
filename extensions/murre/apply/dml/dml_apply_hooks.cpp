#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/seams/murre_test_holds.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

std::atomic<uint64_t> reconcile_pause_after{0};
std::atomic<uint64_t> reconcile_completed{0};
std::atomic<bool> reconcile_reached{false};
std::atomic<uint64_t> evicted_lookup_failures{0};

const char* const kDmlCrashPointNames[MURRE_DML_CRASH_POINT_COUNT] = {
    "dml-begin",        "dml-statement",   "dml-pre-commit",   "dml-committed",
    "snapshot-written", "snapshot-closed", "snapshot-renamed", "snapshot-opened"};

struct DmlCrashPlan {
    bool armed = false;
    int point = 0;
    uint64_t nth = 0;
    std::atomic<uint64_t> passages{0};
};

DmlCrashPlan& DmlPlan() {
    static DmlCrashPlan* plan = [] {
        auto* made = new DmlCrashPlan();
        const char* probes = std::getenv("MURRE_ENABLE_TEST_PROBES");
        const char* at = std::getenv("MURRE_APPLY_CRASH_AT");
        if (!probes || std::strcmp(probes, "1") != 0 || !at) return made;
        std::string plan_text(at);
        auto colon = plan_text.rfind(':');
        if (colon == std::string::npos) return made;
        char* end = nullptr;
        auto nth = std::strtoull(plan_text.c_str() + colon + 1, &end, 10);
        if (!end || *end != '\0' || nth == 0) return made;
        auto name = plan_text.substr(0, colon);
        for (int i = 0; i < MURRE_DML_CRASH_POINT_COUNT; i++) {
            if (name == kDmlCrashPointNames[i]) {
                made->point = i;
                made->nth = nth;
                made->armed = true;
            }
        }
        return made;
    }();
    return *plan;
}

}  // namespace

std::string MurreFormatTypedMutationApplyResponse(uint32_t payload_type, const std::string& payload,
                                                  const std::string& outcome_code, const std::string& result_metadata) {
    if (outcome_code == "ok") return "ok";
    if (MurreTypedMutationIsCommittedNoop(payload_type, payload, outcome_code, result_metadata)) {
        return "ok,precondition_noop";
    }
    MurreRejectionDetail reason{"reason", result_metadata};
    return MurreEncodeRejection(6, &reason, 1);
}

void MurreSetMembershipReconcilePauseForTesting(uint64_t after_groups) {
    if (after_groups != 0) {
        reconcile_completed.store(0);
        reconcile_reached.store(false);
    }
    reconcile_pause_after.store(after_groups);
}

std::string MurreMembershipReconcilePauseStatusForTesting() {
    return "after_groups=" + std::to_string(reconcile_pause_after.load()) +
           ",completed_groups=" + std::to_string(reconcile_completed.load()) +
           ",reached=" + (reconcile_reached.load() ? "true" : "false");
}

void MurreSetEvictedDuplicateLookupFailuresForTesting(uint64_t count) {
    evicted_lookup_failures.store(count);
}

void MurreMembershipReconcileGroupCompleted() {
    auto after = reconcile_pause_after.load();
    if (after == 0) return;
    if (reconcile_completed.fetch_add(1) + 1 != after) return;
    reconcile_reached.store(true);
    MurreTestHoldPause(std::chrono::milliseconds(kMurreTestHoldLongestMs),
                       [] { return reconcile_pause_after.load() == 0; });
}

bool MurreConsumeEvictedDuplicateLookupFailure() {
    auto current = evicted_lookup_failures.load();
    while (current != 0) {
        if (evicted_lookup_failures.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
}

const char* MurreDmlCrashPointName(MurreDmlCrashPoint point) {
    return kDmlCrashPointNames[static_cast<int>(point)];
}

void MurreDmlCrashPointPassage(MurreDmlCrashPoint point) {
    auto& plan = DmlPlan();
    if (!plan.armed || plan.point != static_cast<int>(point)) return;
    if (plan.passages.fetch_add(1) + 1 == plan.nth) ::kill(::getpid(), SIGKILL);
}

}  // namespace duckdb
