/*
 * Keeps the counters, the commit hold and the commit delay that tests set, and lets the apply
 * paths consume them or wait on them. Setters and passages may run on different threads, so the
 * state is atomic, except for the hold's path and stop count, which share a mutex. Crash points
 * work apart from these: their plan is read from the environment at the first passage and stays
 * fixed for the life of the process.
 */
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace duckdb {
namespace {

std::atomic<uint64_t> apply_failures{0};
std::atomic<uint64_t> batch_child_rejections{0};
std::atomic<bool> commit_hold_armed{false};
std::atomic<uint64_t> commit_delay_ms{0};
std::atomic<bool> commit_delay_active{false};
// One more at every setting of the delay: a new setting, 0 among them, ends a delay under way.
std::atomic<uint64_t> commit_delay_generation{0};
std::atomic<uint64_t> result_cache_polls{0};
uint64_t commit_hold_stops = 0;  // under CommitHoldMutex

std::mutex& CommitHoldMutex() {
    static std::mutex m;
    return m;
}
std::string& CommitHoldPath() {
    static std::string path;
    return path;
}

// Takes one from the counter unless it is zero, so it cannot wrap. A failed exchange reloads
// `current`: with a count of 1 and two callers, one gets true and the other then sees 0 and gets
// false.
bool ConsumeOne(std::atomic<uint64_t>& counter) {
    auto current = counter.load();
    while (current != 0) {
        if (counter.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
}

// Indexed by the enum's value, so the order must follow MurreApplyCrashPoint.
const char* const kCrashPointNames[] = {
    "ensure",         "begin",         "dedup",      "dispatch",  "outcome",
    "watermark",      "applied-state", "pre-commit", "committed", "refusal-rollback",
    "refusal-commit", "batch-retry",   "published",  "install"};

struct CrashPlan {
    bool armed = false;
    MurreApplyCrashPoint point = MurreApplyCrashPoint::ensure;
    uint64_t nth = 0;
    std::atomic<uint64_t> passages{0};
};

CrashPlan& Plan() {
    // Allocated once and not deleted, so a thread that passes a crash point during process exit
    // still finds it.
    static CrashPlan* plan = [] {
        auto* made = new CrashPlan();
        const char* probes = std::getenv("MURRE_ENABLE_TEST_PROBES");
        const char* at = std::getenv("MURRE_APPLY_CRASH_AT");
        if (!probes || std::strcmp(probes, "1") != 0 || !at) return made;
        std::string spec(at);
        // "begin:3" splits into the point "begin" and the count 3. A missing colon, trailing
        // characters, a zero count or an unknown point leaves the plan unarmed.
        auto colon = spec.rfind(':');
        if (colon == std::string::npos) return made;
        char* end = nullptr;
        auto nth = std::strtoull(spec.c_str() + colon + 1, &end, 10);
        if (!end || *end != '\0' || nth == 0) return made;
        if (!MurreParseApplyCrashPoint(spec.substr(0, colon), made->point)) return made;
        made->nth = nth;
        made->armed = true;
        return made;
    }();
    return *plan;
}

}  // namespace

void MurreSetReplicatedApplyFailuresForTesting(uint64_t count) {
    apply_failures.store(count);
}
void MurreSetReplicatedBatchChildRejectionsForTesting(uint64_t count) {
    batch_child_rejections.store(count);
}

void MurreSetReplicatedApplyCommitHoldForTesting(const std::string& path) {
    std::lock_guard<std::mutex> guard(CommitHoldMutex());
    CommitHoldPath() = path;
    // The count at arming lets a later passage tell that a server has stopped in between.
    commit_hold_stops = MurreTestHoldStopCount();
    commit_hold_armed.store(!path.empty());
}

void MurreSetReplicatedApplyCommitDelayForTesting(uint64_t milliseconds) {
    // The generation first: a commit that takes this delay sees its generation.
    commit_delay_generation.fetch_add(1);
    commit_delay_ms.store(milliseconds);
}
bool MurreReplicatedApplyCommitDelayActiveForTesting() {
    return commit_delay_active.load();
}
void MurreRecordTypedMutationResultCachePollForTesting() {
    result_cache_polls.fetch_add(1);
}
uint64_t MurreTypedMutationResultCachePollCountForTesting() {
    return result_cache_polls.load();
}

bool MurreConsumeReplicatedApplyFailure() {
    return ConsumeOne(apply_failures);
}
bool MurreConsumeReplicatedBatchChildRejection() {
    return ConsumeOne(batch_child_rejections);
}

void MurrePassReplicatedApplyCommitHold() {
    if (!commit_hold_armed.load()) return;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(CommitHoldMutex());
        if (commit_hold_stops != MurreTestHoldStopCount()) {
            // Armed before a server stopped: the test that armed it is gone.
            CommitHoldPath().clear();
            commit_hold_armed.store(false);
        }
        // Copied so that the wait below runs without the mutex, which the setter needs in order to
        // disarm.
        path = CommitHoldPath();
    }
    if (path.empty()) return;
    {
        // Tells the test that a commit has arrived; creating the release file lets it go on.
        std::ofstream entered(path + ".entered", std::ios::trunc);
        entered << "entered\n";
    }
    const auto release = path + ".release";
    MurreTestHoldPause(std::chrono::milliseconds(kMurreTestHoldLongestMs),
                       [&] { return !commit_hold_armed.load() || std::ifstream(release).good(); });
}

void MurrePassReplicatedApplyCommitDelay() {
    // The exchange hands the delay to a single commit; others passing at the same time read 0 and
    // go on.
    auto delay = commit_delay_ms.exchange(0);
    if (delay == 0) return;
    const auto generation = commit_delay_generation.load();
    commit_delay_active.store(true);
    MurreTestHoldPause(std::chrono::milliseconds(std::min<uint64_t>(delay, kMurreTestHoldLongestMs)),
                       [&] { return commit_delay_generation.load() != generation; });
    commit_delay_active.store(false);
}

bool MurreParseApplyCrashPoint(const std::string& name, MurreApplyCrashPoint& point) {
    for (size_t i = 0; i < sizeof(kCrashPointNames) / sizeof(kCrashPointNames[0]); i++) {
        if (name == kCrashPointNames[i]) {
            point = static_cast<MurreApplyCrashPoint>(i);
            return true;
        }
    }
    return false;
}

void MurreApplyCrashPointPassage(MurreApplyCrashPoint point) {
    auto& plan = Plan();
    if (!plan.armed || plan.point != point) return;
    // Only the passage that brings the count to exactly N kills: with N at 2 the first returns and
    // the second stops the process. SIGKILL cannot be handled, so no destructor or buffer flush
    // runs.
    if (plan.passages.fetch_add(1) + 1 == plan.nth) ::kill(::getpid(), SIGKILL);
}

}  // namespace duckdb
