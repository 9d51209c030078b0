#include "extensions/murre/cluster/lifecycle_coordinator.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/brief_spin.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {

namespace {

struct JoinProbe {
    std::mutex mutex;
    std::string catalog_group;
    std::string marker_path;
    std::atomic<bool> armed{false};
};

JoinProbe& TheJoinProbe() {
    static JoinProbe probe;
    return probe;
}

void RunJoinProbe(const std::string& catalog_group) {
    auto& probe = TheJoinProbe();
    if (!probe.armed.load(std::memory_order_acquire)) return;
    std::string path;
    {
        std::lock_guard lock(probe.mutex);
        if (probe.catalog_group == catalog_group) path = probe.marker_path;
    }
    if (path.empty()) return;
    if (FILE* f = std::fopen((path + ".entered").c_str(), "wb")) {
        std::fwrite("entered\n", 1, 8, f);
        std::fclose(f);
    }
}

}  // namespace

struct MurreCatalogGroupLifecycleCoordinator::State {
    struct Attempt {
        std::uint64_t generation = 0;
        bool resident = false;
        bool done = false;
        bool stopped = false;
        std::string result;
        std::condition_variable completed;
        // Mirrors `done` for a waiter that watches it briefly before sleeping on `completed`.
        std::atomic<bool> done_hint{false};
        // The worker running it (inline or taken from the queue); -1 while queued.
        int runner = -1;
    };
    struct Work {
        std::string catalog_group;
        std::shared_ptr<Attempt> attempt;
        Action action;
        Deadline deadline;
    };

    std::mutex mutex;
    std::condition_variable work_available;
    std::unordered_map<std::string, std::shared_ptr<Attempt>> in_flight;
    std::deque<Work> queue;
    std::uint64_t running = 0;
    bool stopping = false;
    // Workers watching `queued` before they sleep on `work_available`; a submission they will
    // see needs no wake-up.
    std::uint64_t spinning = 0;
    // Mirrors the queue's size and `stopping` for those workers.
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> stop_hint{false};
    // The attempt each worker is waiting for in a nested `Run`, for the deadlock check.
    Attempt* waiting_for[kWorkers] = {};
    std::atomic<std::uint64_t> attempts{0};
    std::atomic<std::uint64_t> joined{0};
    std::atomic<std::uint64_t> superseded{0};
    std::atomic<std::uint64_t> capacity_rejections{0};
};

namespace {

using State = MurreCatalogGroupLifecycleCoordinator::State;
using Attempt = State::Attempt;
using Work = State::Work;
using Clock = MurreCatalogGroupLifecycleCoordinator::Clock;
using Deadline = MurreCatalogGroupLifecycleCoordinator::Deadline;

// How long an idle worker watches for new work, and a caller for its attempt's result, before
// sleeping: back-to-back attempts then pass between threads without a kernel wake-up.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr auto kWaiterSpin = std::chrono::microseconds(50);

thread_local State* t_state = nullptr;
thread_local int t_worker = -1;

bool HasDeadline(Deadline d) {
    return d != Deadline{};
}
bool Reached(Deadline d) {
    return HasDeadline(d) && Clock::now() >= d;
}

std::string TimeoutText(const std::string& cg) {
    return "dynamic_group_lifecycle_timeout," + cg;
}
std::string StoppedText(const std::string& cg) {
    return "dynamic_group_lifecycle_stopped," + cg;
}
std::string BusyText(const std::string& cg) {
    return "dynamic_group_lifecycle_busy," + cg;
}

// Worker step 3: the action's result, exceptions turned into texts.
std::string Execute(Work& work) {
    const std::string& cg = work.catalog_group;
    if (Reached(work.deadline)) return TimeoutText(cg);
    try {
        try {
            return work.action();
        } catch (const std::exception& e) {
            return "dynamic_group_lifecycle_failed," + cg + "," + ErrorData(e).RawMessage();
        } catch (...) {
            return "dynamic_group_lifecycle_failed," + cg + ",unknown";
        }
    } catch (...) {
        return {};
    }
}

// With the state mutex held and the attempt done.
std::string Outcome(const Attempt& attempt, const std::string& cg, Deadline deadline) {
    if (attempt.stopped) return StoppedText(cg);
    if (Reached(deadline)) return TimeoutText(cg);
    if (attempt.result.empty()) return "dynamic_group_lifecycle_failed," + cg + ",worker_failed";
    return attempt.result;
}

std::string Wait(State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Attempt>& attempt,
                 const std::string& cg, Deadline deadline) {
    Attempt* const previous = t_state == &s ? s.waiting_for[t_worker] : nullptr;
    if (t_state == &s) s.waiting_for[t_worker] = attempt.get();
    if (!attempt->done) {
        // A short attempt finishes before a sleeping waiter would even be woken.
        lock.unlock();
        qm::SpinUntil([&] { return attempt->done_hint.load(std::memory_order_acquire); }, kWaiterSpin);
        qm::RelockAfterBriefSpin(lock);
    }
    if (!HasDeadline(deadline)) {
        attempt->completed.wait(lock, [&] { return attempt->done; });
    } else {
        attempt->completed.wait_until(lock, deadline, [&] { return attempt->done; });
    }
    if (t_state == &s) s.waiting_for[t_worker] = previous;
    if (!attempt->done) return TimeoutText(cg);
    return Outcome(*attempt, cg, deadline);
}

// On a worker: would waiting for `attempt` wait, through other workers' waits, for an attempt
// this worker itself is running?
bool WaitWouldDeadlock(const State& s, const Attempt* attempt) {
    for (std::size_t hops = 0; attempt && hops <= MurreCatalogGroupLifecycleCoordinator::kWorkers; ++hops) {
        if (attempt->runner < 0) return false;
        if (attempt->runner == t_worker) return true;
        attempt = s.waiting_for[attempt->runner];
    }
    return false;
}

// With the state mutex held; the attempt becomes final and leaves `in_flight`. The caller wakes
// its waiters.
void Complete(State& s, const std::string& cg, const std::shared_ptr<Attempt>& attempt, std::string result,
              bool taken_from_queue) {
    attempt->result = std::move(result);
    attempt->done = true;
    attempt->done_hint.store(true, std::memory_order_release);
    auto it = s.in_flight.find(cg);
    if (it != s.in_flight.end() && it->second == attempt) s.in_flight.erase(it);
    if (taken_from_queue && s.running > 0) --s.running;
}

// Runs `work` on the calling worker; the mutex is released around the action.
void RunInline(State& s, std::unique_lock<std::mutex>& lock, Work work) {
    work.attempt->runner = t_worker;
    lock.unlock();
    std::string result = Execute(work);
    work.action = nullptr;
    lock.lock();
    Complete(s, work.catalog_group, work.attempt, std::move(result), false);
    work.attempt->completed.notify_all();
}

void WorkerMain(std::shared_ptr<State> state, int index) {
    State& s = *state;
    t_state = &s;
    t_worker = index;
    for (;;) {
        std::unique_lock lock(s.mutex);
        if (s.queue.empty() && !s.stopping) {
            ++s.spinning;
            lock.unlock();
            qm::SpinUntil(
                [&] {
                    return s.queued.load(std::memory_order_acquire) != 0 || s.stop_hint.load(std::memory_order_acquire);
                },
                kWorkerSpin);
            qm::RelockAfterBriefSpin(lock);
            --s.spinning;
        }
        s.work_available.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
        if (s.queue.empty()) return;
        Work work = std::move(s.queue.front());
        s.queue.pop_front();
        s.queued.store(s.queue.size(), std::memory_order_release);
        // A submission that skipped its wake-up for a spinning worker is passed on here.
        const bool more = !s.queue.empty();
        ++s.running;
        work.attempt->runner = index;
        lock.unlock();
        if (more) s.work_available.notify_one();
        std::string result = Execute(work);
        // The action may own the last reference to whatever stops this coordinator; release it
        // outside the mutex.
        work.action = nullptr;
        qm::RelockAfterBriefSpin(lock);
        Complete(s, work.catalog_group, work.attempt, std::move(result), true);
        lock.unlock();
        // Woken outside the mutex, so the waiter does not wake only to block on it.
        work.attempt->completed.notify_all();
    }
}

}  // namespace

MurreCatalogGroupLifecycleCoordinator::MurreCatalogGroupLifecycleCoordinator() : state_(std::make_shared<State>()) {
    try {
        for (std::size_t i = 0; i < kWorkers; ++i) workers_.emplace_back(WorkerMain, state_, static_cast<int>(i));
    } catch (...) {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
            state_->stop_hint.store(true, std::memory_order_release);
        }
        state_->work_available.notify_all();
        for (auto& w : workers_)
            if (w.joinable()) w.join();
        throw;
    }
}

MurreCatalogGroupLifecycleCoordinator::~MurreCatalogGroupLifecycleCoordinator() {
    Stop();
}

bool MurreCatalogGroupLifecycleCoordinator::OnWorkerThread() {
    return t_state != nullptr;
}

std::string MurreCatalogGroupLifecycleCoordinator::Run(const std::string& cg, std::uint64_t generation, bool resident,
                                                       Action action, Deadline deadline) {
    State& s = *state_;
    const bool on_worker = t_state == &s;
    for (;;) {
        if (Reached(deadline)) return TimeoutText(cg);
        std::unique_lock lock(s.mutex);
        if (s.stopping) return StoppedText(cg);
        if (auto it = s.in_flight.find(cg); it != s.in_flight.end()) {
            std::shared_ptr<Attempt> current = it->second;
            const bool same = current->generation == generation && current->resident == resident;
            if (same) {
                s.joined.fetch_add(1, std::memory_order_relaxed);
                RunJoinProbe(cg);
            } else {
                s.superseded.fetch_add(1, std::memory_order_relaxed);
            }
            if (on_worker && WaitWouldDeadlock(s, current.get())) return BusyText(cg);
            std::string outcome;
            if (on_worker && current->runner < 0) {
                // Queued behind busy workers: this worker takes it rather than waiting for one.
                auto q =
                    std::find_if(s.queue.begin(), s.queue.end(), [&](const Work& w) { return w.attempt == current; });
                if (q != s.queue.end()) {
                    Work work = std::move(*q);
                    s.queue.erase(q);
                    s.queued.store(s.queue.size(), std::memory_order_release);
                    RunInline(s, lock, std::move(work));
                }
                outcome = current->done ? Outcome(*current, cg, deadline) : Wait(s, lock, current, cg, deadline);
            } else {
                outcome = Wait(s, lock, current, cg, deadline);
            }
            if (same || outcome == StoppedText(cg) || outcome == TimeoutText(cg)) return outcome;
            continue;
        }
        if (s.in_flight.size() >= kInFlightLimit) {
            s.capacity_rejections.fetch_add(1, std::memory_order_relaxed);
            return BusyText(cg);
        }
        auto attempt = std::make_shared<Attempt>();
        attempt->generation = generation;
        attempt->resident = resident;
        s.in_flight.emplace(cg, attempt);
        if (on_worker) {
            s.attempts.fetch_add(1, std::memory_order_relaxed);
            RunInline(s, lock, Work{cg, attempt, std::move(action), deadline});
            return Outcome(*attempt, cg, deadline);
        }
        try {
            s.queue.push_back(Work{cg, attempt, std::move(action), deadline});
        } catch (...) {
            s.in_flight.erase(cg);
            return "dynamic_group_lifecycle_failed," + cg + ",queue_failed";
        }
        s.queued.store(s.queue.size(), std::memory_order_release);
        s.attempts.fetch_add(1, std::memory_order_relaxed);
        if (s.queue.size() > s.spinning) {
            lock.unlock();
            s.work_available.notify_one();
            qm::RelockAfterBriefSpin(lock);
        }
        return Wait(s, lock, attempt, cg, deadline);
    }
}

void MurreCatalogGroupLifecycleCoordinator::Stop() {
    State& s = *state_;
    std::deque<Work> cancelled;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mutex);
        if (!s.stopping) {
            s.stopping = true;
            s.stop_hint.store(true, std::memory_order_release);
            cancelled.swap(s.queue);
            s.queued.store(0, std::memory_order_release);
            for (auto& work : cancelled) {
                work.attempt->done = true;
                work.attempt->done_hint.store(true, std::memory_order_release);
                work.attempt->stopped = true;
                auto it = s.in_flight.find(work.catalog_group);
                if (it != s.in_flight.end() && it->second == work.attempt) s.in_flight.erase(it);
                work.attempt->completed.notify_all();
            }
        }
        workers.swap(workers_);
    }
    cancelled.clear();
    s.work_available.notify_all();
    for (auto& w : workers) {
        if (!w.joinable()) continue;
        // A worker whose action dropped the last owner of this coordinator cannot join itself;
        // it leaves once its attempt completes, holding its own share of the state.
        if (w.get_id() == std::this_thread::get_id())
            w.detach();
        else
            w.join();
    }
}

MurreCatalogGroupLifecycleMetrics MurreCatalogGroupLifecycleCoordinator::Metrics() const {
    const State& s = *state_;
    MurreCatalogGroupLifecycleMetrics m;
    m.attempts = s.attempts.load(std::memory_order_relaxed);
    m.joined = s.joined.load(std::memory_order_relaxed);
    m.superseded = s.superseded.load(std::memory_order_relaxed);
    m.capacity_refusals = s.capacity_rejections.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(state_->mutex);
        m.in_flight = s.in_flight.size();
        m.active_workers = s.running;
        m.queued = s.queue.size();
    }
    m.worker_limit = kWorkers;
    m.queue_capacity = kInFlightLimit;
    return m;
}

std::string MurreSetCatalogGroupLifecycleJoinProbeForTesting(const std::string& catalog_group,
                                                             const std::string& marker_path) {
    auto& probe = TheJoinProbe();
    {
        std::lock_guard lock(probe.mutex);
        probe.catalog_group = catalog_group;
        probe.marker_path = marker_path;
    }
    const bool armed = !catalog_group.empty() && !marker_path.empty();
    probe.armed.store(armed);
    return "catalog_group=" + catalog_group + ",join_probe=" + (armed ? "armed" : "off");
}

}  // namespace duckdb
