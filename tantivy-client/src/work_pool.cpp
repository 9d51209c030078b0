#include "tantivy-client/src/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

#include "tantivy-client/src/file_access.hpp"

namespace tantivy_client {

WorkPool& WorkPool::global() {
    // Never destroyed: background prefetches may still be queued when the process exits.
    static WorkPool* pool = new WorkPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16));
    return *pool;
}

namespace {

struct IndexWork {
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> helpers_to_start{0};
    const std::function<void(std::size_t)>* body = nullptr;  // valid while an index is unfinished
    FileAccessPtr access;
    WorkPool* pool = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t finished = 0;
};

void run_indexes(IndexWork& w) {
    std::size_t ran = 0;
    for (std::size_t i = w.next.fetch_add(1); i < w.n; i = w.next.fetch_add(1)) {
        (*w.body)(i);
        ++ran;
    }
    if (ran == 0) return;
    std::lock_guard lk(w.mu);
    w.finished += ran;
    if (w.finished == w.n) w.cv.notify_all();
}

void help(std::shared_ptr<IndexWork> w) {
    // Once every index is taken the caller may have returned: only the shared state is touched.
    if (w->next.load() >= w->n) return;
    // Each helper starts up to two more: all are running after a few wake-ups, not one per helper.
    for (int k = 0; k < 2 && w->helpers_to_start.fetch_sub(1) > 0; ++k) w->pool->submit([w] { help(w); });
    ScopedFileAccess scope(w->access);
    run_indexes(*w);
}

}  // namespace

void for_each_index(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& body, WorkPool& pool) {
    if (n == 0) return;
    auto w = std::make_shared<IndexWork>();
    w->n = n;
    w->body = &body;
    w->access = current_file_access();
    w->pool = &pool;
    helpers = std::min(helpers, n - 1);
    if (helpers > 0) {
        w->helpers_to_start = static_cast<std::int64_t>(helpers) - 1;
        pool.submit([w] { help(w); });
    }
    run_indexes(*w);
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->finished == n; });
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
