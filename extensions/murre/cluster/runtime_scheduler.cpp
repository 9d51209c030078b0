/*
 * Runs the runtime's periodic work on one background thread. The thread waits up to 50 ms, or less
 * when a reconcile is requested, then runs a tick that reconciles, refreshes admission, applies
 * tuning, evaluates quiescing and converges leaders, in that order. An exception ends its tick but
 * not the thread. scheduler_mutex_ guards starting, stopping and waiting, while mutex_ guards the
 * registry, the admission and the tick number, which a tick copies before it works. Counters are
 * atomics, so metrics are read without either lock.
 */
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>

#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {

namespace {

// Read without synchronisation, once per tick.
volatile bool g_runtime_tuning_pressure = false;

constexpr auto kSchedulerWait = std::chrono::milliseconds(50);
constexpr std::uint64_t kReconcileEveryTicks = 5;

// Measures CPU time of the calling thread, so waiting does not count. 2 s and 500000 ns give
// 2000500 microseconds.
bool ThreadCpuMicros(std::uint64_t& out) {
    timespec ts{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return false;
    out = static_cast<std::uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000ULL;
    return true;
}

bool SameKnobs(const MurreTuningKnobs& a, const MurreTuningKnobs& b) {
    return a.batch_size == b.batch_size && a.coalescing_window_us == b.coalescing_window_us &&
           a.pipeline_depth == b.pipeline_depth && a.group_commit_window_us == b.group_commit_window_us;
}

// Each distinct failure text at most once a minute, process-wide.
void ReportTickFailure(const std::string& text) {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> last;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        auto it = last.find(text);
        if (it != last.end() && now - it->second < std::chrono::minutes(1)) return;
        // Bounds the map when failure texts vary without end: it is emptied once it holds 257
        // entries, before the new one is added.
        if (last.size() > 256) last.clear();
        last[text] = now;
    }
    std::fprintf(stderr, "murre runtime scheduler tick failed: %s\n", text.c_str());
}

}  // namespace

void MurreSetRuntimeTuningPressureForTesting(bool enabled) {
    g_runtime_tuning_pressure = enabled;
}

void MurreMultiGroupRuntimeActivation::StartRuntimeScheduler() {
    std::unique_lock lock(scheduler_mutex_);
    // A second start is a no-op while a thread is still unjoined, since assigning over a joinable
    // std::thread would terminate the process.
    if (scheduler_.joinable()) return;
    scheduler_stop_ = false;
    try {
        // The thread holds no reference: the teardown joins it before anything it uses goes.
        scheduler_ = std::thread([this] { RuntimeSchedulerMain(); });
    } catch (const std::system_error&) {
        lock.unlock();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread constructor failed");
    }
}

void MurreMultiGroupRuntimeActivation::RuntimeSchedulerMain() {
    for (;;) {
        {
            std::unique_lock lock(scheduler_mutex_);
            const auto deadline = std::chrono::steady_clock::now() + kSchedulerWait;
            // The deadline is fixed before the loop, so spurious wakeups do not lengthen the wait.
            // The request flag is only looked at here; RunTick clears it. A stop wins over a
            // pending request.
            while (!scheduler_stop_ && !reconcile_requested_.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() < deadline) {
                scheduler_cv_.wait_until(lock, deadline);
            }
            if (scheduler_stop_) return;
        }
        RunGuardedTick();
    }
}

void MurreMultiGroupRuntimeActivation::RunRuntimeSchedulerTickForTesting() {
    RunGuardedTick();
}

void MurreMultiGroupRuntimeActivation::RunGuardedTick() {
    // An exception leaving the thread's function would terminate the process, so it is reported
    // here and the next tick starts afresh.
    try {
        RunTick();
    } catch (const std::exception& e) {
        ReportTickFailure(e.what());
    } catch (...) {
        ReportTickFailure("unknown error");
    }
}

std::uint64_t MurreMultiGroupRuntimeActivation::SchedulerTickSequence() {
    std::lock_guard lock(mutex_);
    return tick_sequence_;
}

void MurreMultiGroupRuntimeActivation::RunTick() {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    std::shared_ptr<const MurreRuntimeAdmission> admission;
    std::uint64_t tick = 0;
    {
        std::lock_guard lock(mutex_);
        // The shared pointers keep both objects alive for the whole tick, even if the members are
        // replaced after the lock is released.
        registry = registry_;
        admission = admission_;
        tick = ++tick_sequence_;
    }
    if (!registry) return;
    std::uint64_t cpu_start = 0;
    const bool measured = ThreadCpuMicros(cpu_start);

    // The flag is cleared before the work, so a request arriving during the reconcile survives for
    // the next tick. The exchange stands first because it must run even on ticks divisible by
    // five.
    if (reconcile_requested_.exchange(false, std::memory_order_acq_rel) || tick % kReconcileEveryTicks == 0)
        ReconcileDurableRuntimeState();

    if (admission && admission->controller && admission->refresh) {
        MurreNodePressureSample sample = registry->BuildPressureSample(MurreNodePressureSample{});
        if (g_runtime_tuning_pressure) {
            // Makes the queue look exactly full: a capacity of 64 reads as 64 of 64, and a
            // capacity of 0 as 1 of 1.
            const std::uint64_t limit = std::max<std::uint64_t>(sample.pending_proposal_capacity, 1);
            sample.pending_proposals = limit;
            sample.pending_proposal_capacity = limit;
        }
        admission->refresh(sample, tick);
        if (params_.runtime_tuning && admission->recommended_knobs) {
            const MurreTuningKnobs knobs = admission->recommended_knobs();
            group_commit_window_us_.store(knobs.group_commit_window_us, std::memory_order_relaxed);
            if (!(knobs_applied_once_ && SameKnobs(knobs, last_applied_knobs_))) {
                const auto applied = registry->ApplyTuningKnobs(knobs, true);
                // Knobs are remembered only when the registry consumed the commit window;
                // otherwise the same knobs are offered again on the next tick.
                if (applied.group_commit_window_consumed) {
                    last_applied_knobs_ = knobs;
                    knobs_applied_once_ = true;
                    tuning_applications_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    }
    registry->EvaluateQuiesce(tick);
    ConvergePreferredDynamicGroupLeaders(registry, tick);
    if (MurreApplyQuarantineLatchesInProcess() != 0) registry->YieldQuarantinedLeaders();

    std::uint64_t cpu_end = 0;
    if (measured && ThreadCpuMicros(cpu_end) && cpu_end >= cpu_start) {
        const std::uint64_t spent = cpu_end - cpu_start;
        total_cpu_micros_.fetch_add(spent, std::memory_order_relaxed);
        std::uint64_t seen = max_cpu_micros_.load(std::memory_order_relaxed);
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends as
        // soon as another thread has stored a value at least as large.
        while (spent > seen && !max_cpu_micros_.compare_exchange_weak(seen, spent, std::memory_order_relaxed)) {
        }
        cpu_clock_available_.store(true, std::memory_order_relaxed);
    }
    // Counts completed ticks, unlike tick_sequence_, which also moves for ticks that throw or find
    // no registry. The release pairs with the acquire in SchedulerMetrics, so the CPU totals read
    // after it include the ticks it reports.
    ticks_.fetch_add(1, std::memory_order_release);
}

MurreRuntimeSchedulerMetrics MurreMultiGroupRuntimeActivation::SchedulerMetrics() const {
    MurreRuntimeSchedulerMetrics m;
    m.cpu_clock_available = cpu_clock_available_.load(std::memory_order_relaxed);
    m.ticks = ticks_.load(std::memory_order_acquire);
    m.total_cpu_micros = total_cpu_micros_.load(std::memory_order_relaxed);
    m.max_cpu_micros = max_cpu_micros_.load(std::memory_order_relaxed);
    return m;
}

MurreRuntimeHotPathMetrics MurreMultiGroupRuntimeActivation::HotPathMetrics() const {
    MurreRuntimeHotPathMetrics m;
    m.immutable_config_loads = immutable_config_loads_.load(std::memory_order_relaxed);
    m.runtime_tuning_enabled = params_.runtime_tuning;
    m.tuning_applications = tuning_applications_.load(std::memory_order_relaxed);
    m.group_commit_window_us = group_commit_window_us_.load(std::memory_order_relaxed);
    return m;
}

}  // namespace duckdb
