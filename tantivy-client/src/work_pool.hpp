#pragma once
// The library's one pool of worker threads (min(hardware threads, 16)), shared by parallel
// opening, RAM-cache fetches and background prefetches. A TaskGroup's waiter runs every task
// of its group that no worker has started yet, so work that waits for nested work cannot
// run out of threads.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/thread_pool.hpp"

namespace tantivy_client {

class WorkPool {
   public:
    explicit WorkPool(std::size_t threads) : threads_(threads ? threads : 1), pool_(threads_) {}
    static WorkPool& global();
    void submit(std::function<void()> task) { pool_.submit(std::move(task)); }
    std::size_t threads() const { return threads_; }

   private:
    std::size_t threads_;
    qm::ThreadPool pool_;
};

// Runs `body(i)` for every i in [0, n) and returns once all have run. The calling thread works
// from the start; up to `helpers` pool threads join it one after another, each started by the
// one before, so that handing out work never holds up the caller, which would often do the
// work itself sooner on a busy machine. `body` must not throw.
void for_each_index(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& body,
                    WorkPool& pool = WorkPool::global());

class TaskGroup {
   public:
    explicit TaskGroup(WorkPool& pool = WorkPool::global()) : pool_(pool), state_(std::make_shared<State>()) {}
    ~TaskGroup() { wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues the task; gives its index.
    std::size_t spawn(std::function<void()> fn);
    // Runs the tasks nobody has started on this thread, in order, then waits for the rest.
    void wait();
    // The exception a task ended with, if any; valid after wait().
    std::exception_ptr fault(std::size_t i) const { return tasks_[i]->fault; }
    std::size_t size() const { return tasks_.size(); }

   private:
    struct Task {
        std::function<void()> fn;
        std::mutex claim;
        bool claimed = false;
        bool done = false;
        std::exception_ptr fault;
    };
    struct State {
        std::mutex mu;
        std::condition_variable cv;
    };
    static void run(const std::shared_ptr<Task>& t, const std::shared_ptr<State>& st);

    WorkPool& pool_;
    std::shared_ptr<State> state_;
    std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace tantivy_client
