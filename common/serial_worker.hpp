#pragma once
// One background thread that runs submitted jobs in submission order, with a bounded queue so a
// fast producer waits for a slow consumer. The first exception a job throws is kept; later jobs
// are skipped and `wait` rethrows it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace qm {

class SerialWorker {
   public:
    explicit SerialWorker(std::size_t max_queued = 4) : max_queued_(max_queued ? max_queued : 1) {
        thread_ = std::thread([this] { run(); });
    }
    ~SerialWorker() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Blocks while `max_queued` jobs wait.
    void submit(std::function<void()> job) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return queue_.size() < max_queued_; });
        queue_.push_back(std::move(job));
        cv_.notify_all();
    }

    // Returns once every submitted job ran; rethrows the first failure (and clears it).
    void wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
        if (error_) {
            auto error = std::exchange(error_, nullptr);
            std::rethrow_exception(error);
        }
    }

   private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            const bool skip = error_ != nullptr;
            cv_.notify_all();
            lk.unlock();
            std::exception_ptr failure;
            if (!skip) {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            job = nullptr;  // what the job holds goes before the producer hears it is done
            lk.lock();
            if (failure && !error_) error_ = failure;
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_queued_;
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace qm
