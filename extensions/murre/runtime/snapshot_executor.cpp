/*
 * Runs submitted tasks one at a time on a single worker thread. Submit queues a task under the
 * mutex and wakes the worker, Run takes tasks in order and executes them with the mutex released,
 * and Stop takes the waiting tasks away and joins the worker. The mutex guards the queue, the
 * counters and the stopping flag together, so `queued` matches the queue's length whenever the
 * mutex is free.
 */
#include "extensions/murre/runtime/snapshot_executor.hpp"

#include <cstdio>
#include <exception>

namespace duckdb {

struct MurreMultiRaftSnapshotExecutor::Impl {
    struct Task {
        std::function<void()> work;
        std::function<void()> on_drop;
    };
    std::uint64_t capacity = 1;
    std::mutex mutex;
    std::condition_variable wakeup;
    std::deque<Task> tasks;
    MurreSnapshotExecutorCounters counters;
    bool stopping = false;
    std::thread worker;

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wakeup.wait(lock, [&] { return stopping || !tasks.empty(); });
            // An empty queue after the wait can only mean stopping, so the worker ends here.
            if (tasks.empty()) return;
            Task task = std::move(tasks.front());
            tasks.pop_front();
            --counters.queued;
            ++counters.active;
            counters.peak_active = std::max(counters.peak_active, counters.active);
            lock.unlock();
            // An exception that left the thread's function would end the process through
            // std::terminate, so it is logged and the loop goes on.
            try {
                task.work();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "multi-raft snapshot executor swallowed escaped exception: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "multi-raft snapshot executor swallowed unknown escaped exception\n");
            }
            // Destroys the task's captures while the mutex is free, and before the task stops
            // counting as active.
            task = Task{};
            lock.lock();
            --counters.active;
        }
    }
};

MurreMultiRaftSnapshotExecutor::MurreMultiRaftSnapshotExecutor(std::uint64_t capacity)
    : impl_(std::make_shared<Impl>()) {
    impl_->capacity = capacity < 2 ? 1 : capacity;
    Impl* impl = impl_.get();
    impl_->worker = std::thread([impl] { impl->Run(); });
}

MurreMultiRaftSnapshotExecutor::~MurreMultiRaftSnapshotExecutor() {
    Stop();
}

bool MurreMultiRaftSnapshotExecutor::Submit(std::function<void()> work, std::function<void()> on_drop) {
    if (!impl_ || !work) return false;
    std::lock_guard lock(impl_->mutex);
    // The bound covers waiting tasks only: with capacity 1, one task can run while a second waits,
    // and a third is refused.
    if (impl_->stopping || impl_->counters.queued >= impl_->capacity) {
        ++impl_->counters.rejected;
        return false;
    }
    impl_->tasks.push_back({std::move(work), std::move(on_drop)});
    ++impl_->counters.queued;
    impl_->counters.peak_queued = std::max(impl_->counters.peak_queued, impl_->counters.queued);
    ++impl_->counters.submitted;
    impl_->wakeup.notify_one();
    return true;
}

void MurreMultiRaftSnapshotExecutor::Stop() {
    if (!impl_) return;
    std::deque<Impl::Task> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
        // Swapped out so that the `on_drop` callbacks run without the mutex and may call Counters
        // or Submit.
        dropped.swap(impl_->tasks);
        impl_->counters.queued = 0;
        impl_->wakeup.notify_all();
    }
    for (auto& task : dropped) {
        if (!task.on_drop) continue;
        try {
            task.on_drop();
        } catch (...) {
        }
    }
    // A task may call Stop on the worker itself, and a thread cannot join itself.
    if (impl_->worker.joinable() && impl_->worker.get_id() != std::this_thread::get_id()) impl_->worker.join();
}

MurreSnapshotExecutorCounters MurreMultiRaftSnapshotExecutor::Counters() {
    if (!impl_) return {};
    std::lock_guard lock(impl_->mutex);
    return impl_->counters;
}

}  // namespace duckdb
