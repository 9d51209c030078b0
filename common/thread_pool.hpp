#pragma once
// A small fixed pool of threads for command tasks. Tasks run in the order given; an idle worker
// is woken last-idle first, so that a trickle of tasks keeps a few workers busy, with their
// caches and their allocator's memory, rather than spreading over all of them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class ThreadPool {
   public:
    explicit ThreadPool(std::size_t threads);
    ~ThreadPool();  // runs what is queued, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void submit(std::function<void()> task);

   private:
    struct Idle {
        std::condition_variable cv;
        bool woken = false;
    };
    void run();
    void stop_and_join();
    std::mutex mu_;
    std::vector<Idle*> idle_;  // waiting workers, the last to wait at the back
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace qm
