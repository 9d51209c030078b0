#pragma once
// Timer tasks and the scheduler that runs them.
#include <atomic>
#include <cstdint>
#include <functional>

#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

enum delayed_task_type : std::int32_t {
    election_timer = 1,
    heartbeat_timer = 2,
};

class delayed_task {
   public:
    explicit delayed_task(std::int32_t type = 0) : type_(type) {}
    virtual ~delayed_task() = default;
    delayed_task(const delayed_task&) = delete;
    delayed_task& operator=(const delayed_task&) = delete;

    std::int32_t get_type() const { return type_; }
    // Runs the task unless it was cancelled.
    void execute() {
        if (!cancelled_.load(std::memory_order_acquire)) exec();
    }
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    void reset() { cancelled_.store(false, std::memory_order_release); }
    bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

   protected:
    virtual void exec() = 0;

   private:
    std::int32_t type_;
    std::atomic<bool> cancelled_{false};
};

// A delayed task that runs a callback.
class timer_task : public delayed_task {
   public:
    timer_task(std::function<void()> fn, std::int32_t type) : delayed_task(type), fn_(std::move(fn)) {}

   protected:
    void exec() override {
        if (fn_) fn_();
    }

   private:
    std::function<void()> fn_;
};

class delayed_task_scheduler {
   public:
    virtual ~delayed_task_scheduler() = default;
    virtual void schedule(ptr<delayed_task>& task, std::int32_t milliseconds) = 0;
    // The scheduler forgets the task first, then the task is marked cancelled.
    void cancel(ptr<delayed_task>& task) {
        cancel_impl(task);
        if (task) task->cancel();
    }

   protected:
    virtual void cancel_impl(ptr<delayed_task>& task) = 0;
};

}  // namespace nuraft
