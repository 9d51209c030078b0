#include "common/thread_pool.hpp"

namespace qm {

ThreadPool::ThreadPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    } catch (...) {
        // A thread that cannot start leaves the pool unmade: the started ones are joined, not abandoned.
        stop_and_join();
        throw;
    }
}

void ThreadPool::stop_and_join() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
        for (auto* w : idle_) w->cv.notify_one();
        idle_.clear();
    }
    for (auto& w : workers_) w.join();
}

ThreadPool::~ThreadPool() {
    stop_and_join();
}

void ThreadPool::submit(std::function<void()> task) {
    Idle* w = nullptr;
    {
        std::lock_guard lk(mu_);
        tasks_.push_back(std::move(task));
        if (idle_.empty()) return;
        w = idle_.back();
        idle_.pop_back();
        w->woken = true;
    }
    // Woken outside the lock, which the worker takes first. Its Idle lives as long as the worker,
    // and workers end only once the pool stops, after every submit.
    w->cv.notify_one();
}

void ThreadPool::run() {
    Idle self;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(mu_);
            while (!stopping_ && tasks_.empty()) {
                self.woken = false;
                idle_.push_back(&self);
                self.cv.wait(lk, [&] { return self.woken || stopping_; });
            }
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace qm
