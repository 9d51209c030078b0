/*
 * Keeps process-wide state through which a test plants failures and delays that runtime code later
 * picks up. Setters store a budget or arm a hold, the take functions spend one failure per call,
 * and the status functions format the hold state as text for a test to read. Two budgets are plain
 * atomics; the flush failures and each kind of hold have their own mutex guarding a group name and
 * its numbers. Generations tie the end of a hold to the setting that began it, so a hold overtaken
 * by a newer one is not counted as completed.
 */
#include "extensions/murre/raft/runtime/test_hooks.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace duckdb {
namespace {

std::atomic<std::uint64_t> g_worker_start_failures{0};
std::atomic<std::uint64_t> g_teardown_failures{0};

std::mutex g_flush_mutex;
std::string g_flush_group;
std::uint64_t g_flush_count = 0;

std::mutex g_hold_mutex;
std::string g_hold_group;
std::uint64_t g_hold_ms = 0;
std::uint64_t g_hold_generation = 0;
std::uint64_t g_holds_started = 0;
std::uint64_t g_holds_completed = 0;

std::mutex g_hib_mutex;
bool g_hib_armed = false;
std::string g_hib_group;
std::uint64_t g_hib_ms = 0;
std::uint64_t g_hib_generation = 0;
std::uint64_t g_hib_started = 0;
std::uint64_t g_hib_completed = 0;

// Spends one unit unless the counter is zero. A failed exchange reloads cur, so the zero test runs
// again before each retry and the counter cannot wrap: with 1 left and two callers, one gets true
// and the other reloads 0 and gets false.
bool TakeOne(std::atomic<std::uint64_t>& counter) {
    std::uint64_t cur = counter.load(std::memory_order_acquire);
    while (cur > 0) {
        if (counter.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

}  // namespace

void MurreSetProposalWorkerStartFailuresForTesting(std::uint64_t count) {
    g_worker_start_failures.store(count, std::memory_order_release);
}
void MurreSetResidentTeardownFailuresForTesting(std::uint64_t count) {
    g_teardown_failures.store(count, std::memory_order_release);
}
bool MurreTakeProposalWorkerStartFailure() { return TakeOne(g_worker_start_failures); }
bool MurreTakeResidentTeardownFailure() { return TakeOne(g_teardown_failures); }

// One budget exists for the whole process, so a call for a second group replaces the first
// group's.
void MurreSetProposalWorkerFlushFailuresForTesting(const std::string& raft_group_id, std::uint64_t count) {
    std::lock_guard lock(g_flush_mutex);
    g_flush_group = count == 0 ? std::string() : raft_group_id;
    g_flush_count = count;
}

bool MurreTakeProposalWorkerFlushFailure(const std::string& raft_group_id) {
    std::lock_guard lock(g_flush_mutex);
    if (g_flush_count == 0 || g_flush_group != raft_group_id) return false;
    if (--g_flush_count == 0) g_flush_group.clear();
    return true;
}

void MurreSetGroupHibernationHoldForTesting(const std::string& raft_group_id, std::uint64_t hold_ms) {
    std::lock_guard lock(g_hib_mutex);
    g_hib_armed = hold_ms > 0;
    g_hib_group = raft_group_id;
    g_hib_ms = hold_ms;
    // Raised on disarming too, so a hold still asleep under the old setting ends without raising
    // g_hib_completed.
    ++g_hib_generation;
}

std::string MurreGroupRuntimeMutexHoldStatusForTesting() {
    std::lock_guard lock(g_hold_mutex);
    char buf[512];
    std::snprintf(buf, sizeof buf, "group=%s,hold_ms=%llu,generation=%llu,started=%llu,completed=%llu",
                  g_hold_group.c_str(), static_cast<unsigned long long>(g_hold_ms),
                  static_cast<unsigned long long>(g_hold_generation), static_cast<unsigned long long>(g_holds_started),
                  static_cast<unsigned long long>(g_holds_completed));
    return buf;
}

std::string MurreGroupHibernationHoldStatusForTesting() {
    std::lock_guard lock(g_hib_mutex);
    char buf[512];
    std::snprintf(buf, sizeof buf, "armed=%d,group=%s,hold_ms=%llu,started=%llu,completed=%llu", g_hib_armed ? 1 : 0,
                  g_hib_group.c_str(), static_cast<unsigned long long>(g_hib_ms),
                  static_cast<unsigned long long>(g_hib_started), static_cast<unsigned long long>(g_hib_completed));
    return buf;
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
    // With overlapping holds numbered 4 and 5, ending 4 changes nothing and ending 5 counts.
    if (generation == g_hold_generation) ++g_holds_completed;
}

void RunHibernationHold(const std::string& group) {
    std::uint64_t ms = 0, generation = 0;
    {
        std::lock_guard lock(g_hib_mutex);
        if (!g_hib_armed || g_hib_group != group) return;
        // Disarmed before the sleep, so one arming delays one caller. The values are copied
        // because the mutex is released while sleeping and a setter may change them meanwhile.
        g_hib_armed = false;
        ++g_hib_started;
        ms = g_hib_ms;
        generation = g_hib_generation;
    }
    // Bounded: a forgotten hold never parks a group for more than 10 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(ms, 10000)));
    std::lock_guard lock(g_hib_mutex);
    if (generation == g_hib_generation) ++g_hib_completed;
}

}  // namespace runtime_test_hooks
}  // namespace duckdb
