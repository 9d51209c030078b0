/*
 * Keeps process-wide switches that make the group runtime fail, pause or misreport on demand.
 * Setters called by tests arm a switch, and the runtime calls the consumer side at the matching
 * point of its work. Injected failures are counters that lose one per use, plain flags stay on
 * until cleared, and holds stall the caller for a bounded time. A hold's generation number tells
 * its own end from that of a later one. Each mutex guards the group or prefix stored with it, and
 * no hold waits with one of these mutexes taken.
 */
#include "extensions/murre/runtime/test_hooks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "extensions/murre/seams/murre_test_holds.hpp"

namespace duckdb {
namespace {

std::atomic<std::uint64_t> g_worker_start_failures{0};
std::atomic<std::uint64_t> g_teardown_failures{0};

// Guards the group and count as a pair: the count is above zero only while a group is named.
std::mutex g_flush_mutex;
std::string g_flush_group;
std::uint64_t g_flush_count = 0;

std::mutex g_hold_mutex;
std::string g_hold_group;
std::uint64_t g_hold_ms = 0;
// Grows with each hold begun. The two counts below it run for the life of the process, unlike the
// hibernation ones, which restart at each arming.
std::uint64_t g_hold_generation = 0;
std::uint64_t g_holds_started = 0;
std::uint64_t g_holds_completed = 0;

std::mutex g_residency_mutex;
std::string g_residency_prefix;
// Lets the unarmed path return without taking the mutex that guards the prefix.
std::atomic<bool> g_residency_armed{false};
std::atomic<bool> g_ack_drop{false};
std::atomic<bool> g_warm_unknown{false};
std::atomic<std::uint64_t> g_warm_unknown_observations{0};
std::atomic<std::int64_t> g_freshness_delta{0};
std::atomic<bool> g_freshness_enabled{false};

std::mutex g_hib_mutex;
bool g_hib_armed = false;
std::string g_hib_group;
std::uint64_t g_hib_ms = 0;
std::uint64_t g_hib_generation = 0;
std::uint64_t g_hib_started = 0;
std::uint64_t g_hib_completed = 0;

// Takes one from the counter unless it is zero. A failed exchange reloads `cur`, so the zero test
// runs again and the counter can't wrap below zero: with 2 armed, two callers get true and the
// third false.
bool TakeOne(std::atomic<std::uint64_t>& counter) {
    std::uint64_t cur = counter.load(std::memory_order_acquire);
    while (cur > 0) {
        if (counter.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

}  // namespace

std::uint64_t MurreSetProposalWorkerStartFailuresForTesting(std::uint64_t count) {
    return g_worker_start_failures.exchange(count);
}
std::uint64_t MurreSetResidentTeardownFailuresForTesting(std::uint64_t count) {
    return g_teardown_failures.exchange(count);
}
bool MurreTakeProposalWorkerStartFailure() {
    return TakeOne(g_worker_start_failures);
}
bool MurreTakeResidentTeardownFailure() {
    return TakeOne(g_teardown_failures);
}

// Only one group is armed at a time, so the count returned may have belonged to another group. A
// zero count or an empty group disarms.
std::uint64_t MurreSetProposalWorkerFlushFailuresForTesting(const std::string& raft_group_id, std::uint64_t count) {
    std::lock_guard lock(g_flush_mutex);
    const std::uint64_t previous = g_flush_count;
    const bool armed = count != 0 && !raft_group_id.empty();
    g_flush_group = armed ? raft_group_id : std::string();
    g_flush_count = armed ? count : 0;
    return previous;
}

bool MurreTakeProposalWorkerFlushFailure(const std::string& raft_group_id) {
    std::lock_guard lock(g_flush_mutex);
    if (g_flush_count == 0 || g_flush_group != raft_group_id) return false;
    if (--g_flush_count == 0) g_flush_group.clear();
    return true;
}

std::string MurreSetGroupHibernationHoldForTesting(const std::string& raft_group_id, std::uint64_t hold_ms) {
    std::lock_guard lock(g_hib_mutex);
    // Raised on disarming too, since a changed generation is what ends a pause already running.
    ++g_hib_generation;
    g_hib_group = raft_group_id;
    // The stored time is capped: 60000 becomes 30000.
    g_hib_ms = std::min<std::uint64_t>(hold_ms, 30000);
    g_hib_started = g_hib_completed = 0;
    g_hib_armed = hold_ms != 0 && !raft_group_id.empty();
    return "group=" + g_hib_group + ",hold_ms=" + std::to_string(g_hib_ms) +
           ",armed=" + (g_hib_armed ? "true" : "false") + ",generation=" + std::to_string(g_hib_generation);
}

std::string MurreGroupRuntimeMutexHoldStatusForTesting() {
    std::lock_guard lock(g_hold_mutex);
    return "group=" + g_hold_group + ",hold_ms=" + std::to_string(g_hold_ms) +
           ",generation=" + std::to_string(g_hold_generation) + ",entered=" + std::to_string(g_holds_started) +
           ",completed=" + std::to_string(g_holds_completed);
}

std::string MurreGroupHibernationHoldStatusForTesting() {
    std::lock_guard lock(g_hib_mutex);
    return "group=" + g_hib_group + ",hold_ms=" + std::to_string(g_hib_ms) +
           ",armed=" + (g_hib_armed ? "true" : "false") + ",generation=" + std::to_string(g_hib_generation) +
           ",entered=" + std::to_string(g_hib_started) + ",completed=" + std::to_string(g_hib_completed);
}

void MurreSetDynamicGroupResidencyProposalHoldForTesting(const std::string& path_prefix) {
    std::lock_guard lock(g_residency_mutex);
    g_residency_prefix = path_prefix;
    // Clearing the flag also releases a batch that is already waiting, because its wait tests the
    // flag.
    g_residency_armed.store(!path_prefix.empty(), std::memory_order_release);
}

bool MurreSetFollowerReadLeaseRevocationAckDropForTesting(bool drop) {
    return g_ack_drop.exchange(drop);
}
bool MurreFollowerReadLeaseRevocationAckDropForTesting() {
    return g_ack_drop.load(std::memory_order_acquire);
}

bool MurreSetWarmAdmissionLeaderUnknownForTesting(bool unknown) {
    // Reset before the flag goes on, so the count covers this arming alone. Turning the flag off
    // leaves the count readable.
    if (unknown) g_warm_unknown_observations.store(0);
    return g_warm_unknown.exchange(unknown);
}
std::uint64_t MurreWarmAdmissionLeaderUnknownObservationsForTesting() {
    return g_warm_unknown_observations.load();
}

std::string MurreSetReadLeasePeerFreshnessDeltaForTesting(std::int64_t delta_micros, bool enabled) {
    // Stored before the enabling flag, so a reader that sees this enabling also sees its delta.
    g_freshness_delta.store(delta_micros, std::memory_order_release);
    g_freshness_enabled.store(enabled, std::memory_order_release);
    char buf[128];
    std::snprintf(buf, sizeof buf, "enabled=%s,delta_micros=%lld", enabled ? "true" : "false",
                  static_cast<long long>(delta_micros));
    return buf;
}

bool MurreReadLeasePeerFreshnessDeltaForTesting(std::int64_t& delta_micros) {
    // When disabled, the caller's `delta_micros` stays untouched.
    if (!g_freshness_enabled.load(std::memory_order_acquire)) return false;
    delta_micros = g_freshness_delta.load(std::memory_order_acquire);
    return true;
}

namespace runtime_test_hooks {

std::uint64_t BeginMutexHold(const std::string& group, std::uint64_t hold_ms) {
    std::lock_guard lock(g_hold_mutex);
    g_hold_group = group;
    g_hold_ms = hold_ms;
    ++g_holds_started;
    return ++g_hold_generation;
}

void EndMutexHold(std::uint64_t generation) {
    std::lock_guard lock(g_hold_mutex);
    // If hold 2 began before hold 1 ended, the end of hold 1 isn't counted.
    if (generation == g_hold_generation) ++g_holds_completed;
}

void RunHibernationHold(const std::string& group) {
    std::uint64_t ms = 0, generation = 0;
    {
        std::lock_guard lock(g_hib_mutex);
        if (!g_hib_armed || g_hib_group != group) return;
        // Disarmed before the pause, so one arming stalls one hibernation.
        g_hib_armed = false;
        ++g_hib_started;
        ms = g_hib_ms;
        generation = g_hib_generation;
    }
    // Disarming or arming again (a new generation) ends the pause, as a server's stop does.
    PauseHold(ms, [&] {
        std::lock_guard lock(g_hib_mutex);
        return g_hib_generation != generation;
    });
    std::lock_guard lock(g_hib_mutex);
    // A pause cut short by a new arming isn't counted, as the setter has already restarted the
    // counts for its own generation.
    if (generation == g_hib_generation) ++g_hib_completed;
}

void RunResidencyProposalHold() {
    if (!g_residency_armed.load(std::memory_order_acquire)) return;
    std::string prefix;
    {
        std::lock_guard lock(g_residency_mutex);
        // Copied so that the file work and the wait run without the mutex.
        prefix = g_residency_prefix;
    }
    if (prefix.empty()) return;
    if (std::FILE* f = std::fopen((prefix + ".entered").c_str(), "wb")) {
        std::fputs("entered\n", f);
        std::fclose(f);
    }
    // Bounded, like every test hold: a test that dies armed never parks a group for good.
    MurreTestHoldPause(std::chrono::milliseconds(kMurreTestHoldLongestMs), [&] {
        if (!g_residency_armed.load(std::memory_order_acquire)) return true;
        // Being able to open the file is the whole signal; its content isn't read.
        std::FILE* f = std::fopen((prefix + ".release").c_str(), "rb");
        if (f) std::fclose(f);
        return f != nullptr;
    });
}

bool ObserveWarmAdmissionLeaderUnknown() {
    if (!g_warm_unknown.load()) return false;
    g_warm_unknown_observations.fetch_add(1);
    return true;
}

}  // namespace runtime_test_hooks
}  // namespace duckdb
