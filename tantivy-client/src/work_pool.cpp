#include "tantivy-client/src/work_pool.hpp"

#include <algorithm>
#include <thread>

#include "tantivy-client/src/file_access.hpp"

namespace tantivy_client {

WorkPool& WorkPool::global() {
    // Never destroyed: background prefetches may still be queued when the process exits.
    static WorkPool* pool = new WorkPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16));
    return *pool;
}

void TaskGroup::run(const std::shared_ptr<Task>& t, const std::shared_ptr<State>& st) {
    {
        std::lock_guard lk(t->claim);
        if (t->claimed) return;
        t->claimed = true;
    }
    try {
        t->fn();
    } catch (...) {
        t->fault = std::current_exception();
    }
    t->fn = nullptr;
    {
        std::lock_guard lk(st->mu);
        t->done = true;
    }
    st->cv.notify_all();
}

std::size_t TaskGroup::spawn(std::function<void()> fn) {
    auto t = std::make_shared<Task>();
    // The task sees the file access of the thread that spawned it.
    t->fn = [fn = std::move(fn), access = current_file_access()] {
        ScopedFileAccess scope(access);
        fn();
    };
    tasks_.push_back(t);
    pool_.submit([t, st = state_] { run(t, st); });
    return tasks_.size() - 1;
}

void TaskGroup::wait() {
    for (const auto& t : tasks_) run(t, state_);
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk,
                    [&] { return std::all_of(tasks_.begin(), tasks_.end(), [](const auto& t) { return t->done; }); });
}

}  // namespace tantivy_client
