#pragma once
// A node's timers and executors on the simulation loop. Timer tasks keep a generation, so a
// task rescheduled or cancelled after it was queued never runs from its stale queue entry;
// under the heartbeat pause, heartbeat tasks (type 2) are parked and run together when the
// pause ends. Everything a node schedules is dropped when the node crashes.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "extensions/murre/raft/types/context.hpp"
#include "extensions/murre/testing/sim/clock.hpp"
#include "extensions/murre/testing/sim/loop.hpp"

namespace murre::sim {

class SimScheduler final : public nuraft::delayed_task_scheduler {
   public:
    SimScheduler(Loop& loop, int node, SimClock& clock) : loop_(loop), node_(node), clock_(clock) {}

    // `milliseconds` on the node's own clock; a negative delay means now.
    void schedule(nuraft::ptr<nuraft::delayed_task>& task, std::int32_t milliseconds) override;

    void set_heartbeats_paused(bool paused);
    bool heartbeats_paused() const { return heartbeats_paused_; }
    // Cancels every task; later schedules only cancel what they are given.
    void stop();

   protected:
    void cancel_impl(nuraft::ptr<nuraft::delayed_task>& task) override;

   private:
    struct Known {
        nuraft::ptr<nuraft::delayed_task> task;  // keeps the address, the map's key, unique
        std::uint64_t generation = 0;
    };
    struct Parked {
        nuraft::ptr<nuraft::delayed_task> task;
        std::uint64_t generation;
    };
    void fire(const nuraft::ptr<nuraft::delayed_task>& task, std::uint64_t generation);
    void park(const nuraft::ptr<nuraft::delayed_task>& task, std::uint64_t generation);

    Loop& loop_;
    int node_;
    SimClock& clock_;
    std::unordered_map<const nuraft::delayed_task*, Known> known_;  // looked up, never iterated
    std::vector<nuraft::ptr<nuraft::delayed_task>> order_;          // every task, in first-seen order
    std::vector<Parked> parked_;                                    // in parking order
    bool heartbeats_paused_ = false;
    bool stopped_ = false;
};

// Runs posted work as the node's next events, in posting order.
class SimExecutor final : public nuraft::task_executor {
   public:
    SimExecutor(Loop& loop, int node) : loop_(loop), node_(node) {}
    void post(std::function<void()> task) override { loop_.after(0, node_, std::move(task)); }

   private:
    Loop& loop_;
    int node_;
};

}  // namespace murre::sim
