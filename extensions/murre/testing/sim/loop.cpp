/*
 * Runs the events of a simulated cluster one at a time on virtual time. Callbacks sit in reusable
 * work_ slots while a heap of small keys orders them. step() pops keys until one callback can run,
 * dropping those of killed nodes, setting aside those of paused nodes and postponing those of busy
 * ones; node 0 is exempt from all three.
 */
#include "extensions/murre/testing/sim/loop.hpp"

#include <algorithm>
#include <stdexcept>

namespace murre::sim {

Loop::Loop(int nodes) : slots_(static_cast<std::size_t>(nodes) + 1) {}

void Loop::at(std::uint64_t time_us, int node, Fn fn) {
    if (node < 0 || node >= static_cast<int>(slots_.size())) throw std::out_of_range("sim: no such node");
    std::uint32_t slot;
    if (free_.empty()) {
        slot = static_cast<std::uint32_t>(work_.size());
        work_.push_back(Work{node, slots_[node].incarnation, std::move(fn)});
    } else {
        slot = free_.back();
        free_.pop_back();
        work_[slot] = Work{node, slots_[node].incarnation, std::move(fn)};
    }
    heap_.push_back(Key{std::max(time_us, now()), seq_++, slot});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
}

int Loop::step(std::uint64_t limit_us) {
    while (!heap_.empty()) {
        if (heap_.front().time > limit_us) break;
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        const Key key = heap_.back();
        heap_.pop_back();
        // The callback is moved out and its slot freed before the call, since it may itself call
        // at(), which can reuse the slot or reallocate work_.
        Work w = std::move(work_[key.slot]);
        work_[key.slot].fn = nullptr;
        free_.push_back(key.slot);
        Slot& slot = slots_[w.node];
        if (w.node != 0 && w.incarnation != slot.incarnation) continue;
        now_ = key.time;
        if (w.node != 0 && slot.paused) {
            slot.held.push_back(std::move(w.fn));
            continue;
        }
        if (w.node != 0 && key.time < slot.busy_until) {
            // Its thread is still inside an earlier call.
            work_[key.slot] = std::move(w);
            // Takes back the slot freed above; no callback ran in between, so it is still the last
            // one in the list.
            free_.pop_back();
            heap_.push_back(Key{slot.busy_until, seq_++, key.slot});
            std::push_heap(heap_.begin(), heap_.end(), Later{});
            continue;
        }
        ++steps_;
        running_ = w.node;
        w.fn();
        running_ = 0;
        return w.node;
    }
    now_ = std::max(now_, limit_us);
    return -1;
}

void Loop::block(int node, std::uint64_t us) {
    if (node == 0 || node != running_) return;
    Slot& slot = slots_[node];
    slot.busy_until = now() + us;
}

void Loop::pause(int node) {
    slots_[node].paused = true;
}

void Loop::resume(int node) {
    Slot& slot = slots_[node];
    slot.paused = false;
    std::vector<Fn> held = std::move(slot.held);
    slot.held.clear();
    for (auto& fn : held) at(now_, node, std::move(fn));
}

// Queued events stay in the heap with the old incarnation, and step() drops them. Held ones carry
// no incarnation, so they are cleared here; otherwise resume() would queue them under the new one.
void Loop::kill(int node) {
    Slot& slot = slots_[node];
    ++slot.incarnation;
    slot.busy_until = 0;
    slot.held.clear();
    slot.paused = false;
}

}  // namespace murre::sim
