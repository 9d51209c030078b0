/*
 * Turns a node's timers into loop events, converting delays from its local clock to true time.
 * Queued events are not withdrawn: scheduling or cancelling a task raises its generation, and
 * fire() ignores an event that carries an older one. Heartbeats due during a pause are parked
 * until it ends, and stop() is final.
 */
#include "extensions/murre/testing/sim/scheduler.hpp"

#include <algorithm>

namespace murre::sim {

void SimScheduler::schedule(nuraft::ptr<nuraft::delayed_task>& task, std::int32_t milliseconds) {
    if (!task) return;
    if (stopped_) {
        task->cancel();
        return;
    }
    auto [it, fresh] = known_.try_emplace(task.get(), Known{task, 0});
    if (fresh) order_.push_back(task);
    // Scheduling a task twice gives generations 1 and 2; the first event then finds 2 and does
    // nothing.
    const std::uint64_t gen = ++it->second.generation;
    task->reset();
    if (heartbeats_paused_ && task->get_type() == nuraft::heartbeat_timer) {
        park(task, gen);
        return;
    }
    // Negative delays become 0 here; cast directly they would wrap to a huge unsigned value.
    const std::uint64_t local_us = milliseconds > 0 ? static_cast<std::uint64_t>(milliseconds) * 1000 : 0;
    loop_.after(clock_.true_delay(local_us), node_, [this, task, gen] { fire(task, gen); });
}

void SimScheduler::fire(const nuraft::ptr<nuraft::delayed_task>& task, std::uint64_t generation) {
    auto it = known_.find(task.get());
    if (it == known_.end() || it->second.generation != generation) return;
    if (heartbeats_paused_ && task->get_type() == nuraft::heartbeat_timer) {
        park(task, generation);
        return;
    }
    task->execute();
}

void SimScheduler::park(const nuraft::ptr<nuraft::delayed_task>& task, std::uint64_t generation) {
    for (auto& p : parked_) {
        if (p.task == task) {
            // One slot per task, so a heartbeat rescheduled during a pause resumes once, with its
            // latest generation.
            p.generation = generation;
            return;
        }
    }
    parked_.push_back(Parked{task, generation});
}

void SimScheduler::cancel_impl(nuraft::ptr<nuraft::delayed_task>& task) {
    if (!task) return;
    task->cancel();
    auto [it, fresh] = known_.try_emplace(task.get(), Known{task, 0});
    if (fresh) order_.push_back(task);
    ++it->second.generation;
    std::erase_if(parked_, [&](const Parked& p) { return p.task == task; });
}

void SimScheduler::set_heartbeats_paused(bool paused) {
    if (stopped_ || paused == heartbeats_paused_) return;
    heartbeats_paused_ = paused;
    if (paused) return;
    std::vector<Parked> due = std::move(parked_);
    parked_.clear();
    for (auto& p : due) {
        // Resumed through the loop, so a cancel before the event runs still takes effect.
        loop_.after(0, node_, [this, task = p.task, gen = p.generation] { fire(task, gen); });
    }
}

void SimScheduler::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Cancels in order of first use, not by pointer value, which could differ between runs.
    for (auto& t : order_) t->cancel();
    parked_.clear();
}

}  // namespace murre::sim
