#pragma once
// The simulation's single thread of control: one queue of events ordered by (virtual
// microsecond, insertion number). An event may belong to a node: while the node is paused
// its events wait, and after it crashes (a new incarnation) they are dropped. A node blocked in
// a call (a slow synchronous write) runs on its own time: within its event the clock reads the
// end of the wait, what it schedules counts from there, and its other events wait for it.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/inline_task.hpp"
#include "extensions/murre/testing/sim/trace.hpp"

namespace murre::sim {

class Loop {
   public:
    // Most events capture a pointer or two and a shared message: they stay out of the heap.
    using Fn = qm::InlineTask<48>;

    explicit Loop(int nodes);

    // Inside an event of a blocked node, the end of its wait.
    std::uint64_t now() const { return running_ ? std::max(now_, slots_[running_].busy_until) : now_; }
    std::uint64_t steps() const { return steps_; }
    Trace& trace() { return trace_; }

    // Node 0 is the world itself; its events are never paused or dropped.
    void at(std::uint64_t time_us, int node, Fn fn);
    void after(std::uint64_t delay_us, int node, Fn fn) { at(now() + delay_us, node, std::move(fn)); }

    // Runs the next event that may run; returns its node, or -1 when nothing is due by
    // `limit_us` (the clock then stands at the limit).
    int step(std::uint64_t limit_us);

    // The node's thread waits `us` more inside the running event; outside its own events the
    // node waits on nothing.
    void block(int node, std::uint64_t us);

    void pause(int node);
    // Due events of the pause run at once, in their order.
    void resume(int node);
    bool paused(int node) const { return slots_[node].paused; }
    // Drops every event of the node's current incarnation; a paused node is paused no more.
    void kill(int node);
    std::uint32_t incarnation(int node) const { return slots_[node].incarnation; }

   private:
    // The heap orders small keys; the work itself waits in a slab, so heap moves stay cheap.
    struct Key {
        std::uint64_t time;
        std::uint64_t seq;
        std::uint32_t slot;
    };
    struct Later {
        bool operator()(const Key& a, const Key& b) const { return a.time != b.time ? a.time > b.time : a.seq > b.seq; }
    };
    struct Work {
        int node;
        std::uint32_t incarnation;
        Fn fn;
    };
    struct Slot {
        bool paused = false;
        std::uint32_t incarnation = 0;
        std::uint64_t busy_until = 0;
        std::vector<Fn> held;
    };

    std::vector<Key> heap_;
    std::vector<Work> work_;
    std::vector<std::uint32_t> free_;
    std::vector<Slot> slots_;
    std::uint64_t now_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t steps_ = 0;
    int running_ = 0;  // the node whose event runs, 0 between events
    Trace trace_;
};

}  // namespace murre::sim
