#include "extensions/murre/runtime/adapter/task_scheduler.hpp"

#include <chrono>

namespace duckdb {

namespace {
constexpr std::int32_t kHeartbeatType = nuraft::heartbeat_timer;
}

std::int64_t MurreMultiRaftTaskScheduler::NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

MurreMultiRaftTaskScheduler::MurreMultiRaftTaskScheduler() : thread_([this] { Run(); }) {}

MurreMultiRaftTaskScheduler::~MurreMultiRaftTaskScheduler() {
    Stop();
    Join();
}

void MurreMultiRaftTaskScheduler::schedule(nuraft::ptr<nuraft::delayed_task>& task, std::int32_t milliseconds) {
    if (!task) return;
    std::lock_guard lock(mutex_);
    if (stopped_) {
        task->cancel();
        return;
    }
    const std::uint64_t generation = ++generations_[task.get()];
    task->reset();
    const std::int64_t now = NowNanos();
    if (heartbeats_paused_ && task->get_type() == kHeartbeatType) {
        parked_heartbeats_[task.get()] = Parked{now, task, generation};
        return;
    }
    const std::int64_t delay = milliseconds > 0 ? static_cast<std::int64_t>(milliseconds) * 1000000 : 0;
    queue_.push_back(Entry{now + delay, task, generation});
    wakeup_.notify_all();
}

void MurreMultiRaftTaskScheduler::cancel_impl(nuraft::ptr<nuraft::delayed_task>& task) {
    if (!task) return;
    std::lock_guard lock(mutex_);
    task->cancel();
    ++generations_[task.get()];
    parked_heartbeats_.erase(task.get());
    wakeup_.notify_all();
}

void MurreMultiRaftTaskScheduler::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wakeup_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        const std::int64_t now = NowNanos();
        auto best = queue_.begin();
        for (auto it = queue_.begin(); it != queue_.end(); ++it)
            if (it->deadline_ns < best->deadline_ns) best = it;
        if (now < best->deadline_ns) {
            wakeup_.wait_for(lock, std::chrono::nanoseconds(best->deadline_ns - now));
            continue;
        }
        Entry entry = std::move(*best);
        queue_.erase(best);
        auto g = generations_.find(entry.task.get());
        if (g == generations_.end() || g->second != entry.generation) continue;
        if (heartbeats_paused_ && entry.task->get_type() == kHeartbeatType) {
            parked_heartbeats_[entry.task.get()] = Parked{now, entry.task, entry.generation};
            continue;
        }
        lock.unlock();
        entry.task->execute();
        entry.task.reset();
        lock.lock();
    }
}

void MurreMultiRaftTaskScheduler::Stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& e : queue_) e.task->cancel();
    for (auto& [key, p] : parked_heartbeats_) p.task->cancel();
    parked_heartbeats_.clear();
    wakeup_.notify_all();
}

void MurreMultiRaftTaskScheduler::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool MurreMultiRaftTaskScheduler::Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void MurreMultiRaftTaskScheduler::SetHeartbeatPause(bool paused) {
    std::lock_guard lock(mutex_);
    if (stopped_ || heartbeats_paused_ == paused) return;
    heartbeats_paused_ = paused;
    if (!paused) {
        const std::int64_t now = NowNanos();
        for (auto& [key, p] : parked_heartbeats_) queue_.push_back(Entry{now, std::move(p.task), p.generation});
        parked_heartbeats_.clear();
    }
    wakeup_.notify_all();
}

bool MurreMultiRaftTaskScheduler::HeartbeatPaused() {
    std::lock_guard lock(mutex_);
    return heartbeats_paused_;
}

void MurreMultiRaftTaskScheduler::ExpediteHeartbeats() {
    std::lock_guard lock(mutex_);
    if (stopped_ || heartbeats_paused_) return;
    const std::int64_t now = NowNanos();
    bool changed = false;
    for (auto& e : queue_)
        if (e.task->get_type() == kHeartbeatType && e.deadline_ns > now) {
            e.deadline_ns = now;
            changed = true;
        }
    if (changed) wakeup_.notify_all();
}

}  // namespace duckdb
