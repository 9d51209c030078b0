/*
 * Runs tasks on a small shared pool and counts the unfinished ones, so that a caller can block
 * until the count is back at zero. The mutex guards the count, and the last task to end wakes the
 * waiters.
 */
#include "src/notebook/background_tasks.hpp"

#include <condition_variable>
#include <mutex>

#include "common/thread_pool.hpp"

namespace agent_runner {

namespace {

constexpr std::size_t kThreads = 4;

struct Tasks {
    std::mutex mu;
    std::condition_variable idle;
    std::size_t running = 0;
    qm::ThreadPool pool{kThreads};
};

// Never destroyed: a run still waiting on its CLI must not hold the program's exit.
Tasks& tasks() {
    static auto* t = new Tasks;
    return *t;
}

}  // namespace

void spawn_task(std::function<void()> task) {
    auto& t = tasks();
    {
        std::lock_guard lk(t.mu);
        // Counted before the submit, so a queued task already holds back a waiter.
        ++t.running;
    }
    t.pool.submit([task = std::move(task), &t] {
        // An exception must not skip the decrement below, or waiters would never wake.
        try {
            task();
        } catch (...) {
        }
        std::lock_guard lk(t.mu);
        if (--t.running == 0) t.idle.notify_all();
    });
}

void wait_for_background_tasks() {
    auto& t = tasks();
    std::unique_lock lk(t.mu);
    t.idle.wait(lk, [&] { return t.running == 0; });
}

}  // namespace agent_runner
