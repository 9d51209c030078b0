/*
 * Chooses a preferred leader for a group by hashing its peers, and asks for leadership to move
 * there from a sweep over the tracked groups. Track and Forget keep the entry map, the sweep order
 * and the index into that order in step under mutex_. Sweep copies a batch of ids under the lock,
 * then observes and requests with the lock released, so it looks each entry up again whenever it
 * retakes the lock. The event counters are relaxed atomics, which lets Metrics read them without
 * the lock.
 */
#include "extensions/murre/cluster/preferred_leader.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/fnv1a.hpp"
#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {

namespace {

// Two fences match only if all four fields agree; Sweep uses this to tell a repeated request from
// one made under changed conditions.
bool SameFence(const MurrePreferredLeadershipFence& a, const MurrePreferredLeadershipFence& b) {
    return a.target_raft_id == b.target_raft_id && a.membership_config_index == b.membership_config_index &&
           a.lifecycle_generation == b.lifecycle_generation && a.membership_fence_word == b.membership_fence_word;
}

}  // namespace

// Rendezvous hashing: each eligible peer is hashed together with the group name and the highest
// hash wins. Nodes that see the same peers agree without talking to each other, and removing a
// peer that did not win leaves the choice unchanged. Learners, peers without a node id and raft id
// 0 cannot win; with nobody left the result is nullopt.
std::optional<MurreMultiRaftPeer> MurrePreferredLeaderPeer(const std::string& catalog_group,
                                                           const std::vector<MurreMultiRaftPeer>& peers) {
    std::vector<const MurreMultiRaftPeer*> candidates;
    for (const auto& p : peers)
        if (!p.learner && !p.node_id.empty() && p.raft_id != 0) candidates.push_back(&p);
    if (candidates.empty()) return std::nullopt;
    // Sorting makes the result independent of the order of `peers`, even when two hashes tie.
    std::sort(candidates.begin(), candidates.end(), [](const auto* a, const auto* b) {
        return a->raft_id != b->raft_id ? a->raft_id < b->raft_id : a->node_id < b->node_id;
    });
    const MurreMultiRaftPeer* best = nullptr;
    std::uint64_t best_hash = 0;
    for (const auto* c : candidates) {
        // For group "g", node "n2" and raft id 2 the hashed text is "g|n2|2". Changing this format
        // on some nodes only would make them prefer different leaders.
        const std::uint64_t h = qm::fnv1a64(catalog_group + "|" + c->node_id + "|" + std::to_string(c->raft_id));
        // Candidates come in (raft id, node id) order, so only a strictly larger hash wins.
        if (!best || h > best_hash) best = c, best_hash = h;
    }
    return *best;
}

// Call with mutex_ held. The counter moves only when the flag changes, so converged_ stays the
// number of entries whose flag is set, however often the same state is reported.
void MurrePreferredLeaderTracker::SetConvergedLocked(Entry& e, bool converged) {
    if (e.converged == converged) return;
    e.converged = converged;
    if (converged)
        converged_.fetch_add(1, std::memory_order_relaxed);
    else
        converged_.fetch_sub(1, std::memory_order_relaxed);
}

// Locking variant for Sweep, which calls it after releasing the lock; a group forgotten in the
// meantime is ignored.
void MurrePreferredLeaderTracker::SetConverged(const std::string& raft_group_id, bool converged) {
    std::lock_guard lock(mutex_);
    auto it = tracker_.find(raft_group_id);
    if (it != tracker_.end()) SetConvergedLocked(it->second, converged);
}

void MurrePreferredLeaderTracker::Track(const std::string& raft_group_id, const std::string& catalog_group) {
    if (raft_group_id.empty() || catalog_group.empty()) return;
    std::lock_guard lock(mutex_);
    if (auto it = tracker_.find(raft_group_id); it != tracker_.end()) {
        // Lowers the counter before the entry is overwritten; the assignment below clears the flag
        // without touching the counter.
        SetConvergedLocked(it->second, false);
        // Tracking a known group again resets its streak, fence and request tick but keeps its
        // place in the sweep order.
        it->second = Entry{catalog_group, {}, 0, 0, false};
        return;
    }
    tracker_.emplace(raft_group_id, Entry{catalog_group, {}, 0, 0, false});
    try {
        order_.push_back(raft_group_id);
    } catch (...) {
        // Undoes the map insertion, so a failed append does not leave an entry that the sweep
        // order lacks.
        tracker_.erase(raft_group_id);
        throw;
    }
    if (!index_.emplace(raft_group_id, order_.size() - 1).second) {
        order_.pop_back();
        tracker_.erase(raft_group_id);
        throw std::logic_error("preferred-leader convergence tracker index is inconsistent");
    }
}

// Removes in constant time from the order by moving the last id into the gap. Forgetting b in [a,
// b, c, d] gives [a, d, c] and sets the index of d to 1.
void MurrePreferredLeaderTracker::Forget(const std::string& raft_group_id) {
    std::lock_guard lock(mutex_);
    auto it = tracker_.find(raft_group_id);
    if (it == tracker_.end()) return;
    // Must come before the erase, or converged_ would go on counting a group that is gone.
    SetConvergedLocked(it->second, false);
    const std::size_t pos = index_.at(raft_group_id);
    const std::size_t last = order_.size() - 1;
    if (pos != last) {
        order_[pos] = std::move(order_[last]);
        index_[order_[pos]] = pos;
    }
    order_.pop_back();
    index_.erase(raft_group_id);
    tracker_.erase(it);
    // Keeps the cursor inside the shortened order and avoids a modulo by zero when the last group
    // leaves.
    cursor_ = order_.empty() ? 0 : cursor_ % order_.size();
}

// Visits one batch of groups and returns the code of the last request made, or 0 if none was made.
// The callbacks run without mutex_, so they may call back into the tracker.
int MurrePreferredLeaderTracker::Sweep(const Observe& observe, const Request& request, std::uint64_t tick) {
    std::vector<std::pair<std::string, std::string>> work;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t n = order_.size();
        if (n == 0) return 0;
        const std::uint64_t batch = std::min(n, kGroupsPerSweep);
        const std::uint64_t start = cursor_ % n;
        // Walks round the ring: with 10 groups, a batch of 4 and the cursor at 8, positions 8, 9,
        // 0 and 1 are taken and the cursor moves to 2. Strings are copied because order_ may
        // change once the lock is released.
        for (std::uint64_t i = 0; i < batch; ++i) {
            const auto& id = order_[(start + i) % n];
            if (auto it = tracker_.find(id); it != tracker_.end()) work.emplace_back(id, it->second.catalog_group);
        }
        cursor_ = (start + batch) % n;
    }
    int last_code = 0;
    for (const auto& [id, cg] : work) {
        checks_.fetch_add(1, std::memory_order_relaxed);
        const MurrePreferredLeadershipObservation obs = observe(id);
        // The committed_peers pointer is tested before it is followed. A fence word with its
        // lowest bit set, such as 7, makes the group ineligible; 6 passes.
        const bool eligible = obs.available && obs.running && obs.is_resident && !obs.quarantined &&
                              obs.leader_raft_id >= 1 && obs.committed_peers && !obs.committed_peers->peers.empty() &&
                              (obs.membership_fence_word & 1) == 0;
        {
            std::lock_guard lock(mutex_);
            auto it = tracker_.find(id);
            if (it == tracker_.end()) continue;
            Entry& e = it->second;
            if (!eligible) {
                // One ineligible look restarts the count, so the looks must be consecutive.
                e.eligible_streak = 0;
                SetConvergedLocked(e, false);
                continue;
            }
            // If kStableLooks were 3, the first two eligible looks would only raise the streak to
            // 1 and 2, and the third would go on.
            if (e.eligible_streak < kStableLooks - 1) {
                ++e.eligible_streak;
                SetConvergedLocked(e, false);
                continue;
            }
            e.eligible_streak = kStableLooks;
        }
        const auto preferred = MurrePreferredLeaderPeer(cg, obs.committed_peers->peers);
        if (!preferred) {
            SetConverged(id, false);
            continue;
        }
        if (obs.leader_raft_id == static_cast<std::int64_t>(preferred->raft_id)) {
            SetConverged(id, true);
            continue;
        }
        SetConverged(id, false);
        // Only the node that currently leads the group asks for the move, and only while no work
        // is in flight. Other nodes stop here after updating their convergence flag.
        if (static_cast<std::int64_t>(obs.local_raft_id) != obs.leader_raft_id || !obs.no_work_in_flight) continue;
        const MurrePreferredLeadershipFence fence{preferred->raft_id, obs.committed_peers->membership_config_index,
                                                  obs.lifecycle_generation, obs.membership_fence_word};
        bool held = false;
        bool rate_limited = false;
        {
            std::lock_guard lock(mutex_);
            auto it = tracker_.find(id);
            if (it == tracker_.end()) continue;
            Entry& e = it->second;
            held = holds_.count(cg) != 0;
            // Spacing applies only to an unchanged fence, so a new target or membership may be
            // requested at once. Tick 0 stands for no request yet. With a spacing of 10 and a
            // request at tick 5, tick 14 is limited and 15 is not.
            rate_limited = SameFence(e.last_fence, fence) && e.last_request_tick != 0 &&
                           tick - e.last_request_tick < kRequestSpacingTicks;
            e.last_fence = fence;
            // Stamped before the request is made, so its answer does not matter: a refused request
            // also starts the spacing.
            if (!held && !rate_limited) e.last_request_tick = tick;
        }
        // A group that is both held and rate limited is counted as held only.
        if (held) {
            held_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (rate_limited) {
            rate_limited_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const auto code = request(id, fence);
        last_code = static_cast<int>(code);
        switch (code) {
            // Only accepted and refused answers count as attempts; the other outcomes have their
            // own counter or set the convergence flag.
            case MurrePreferredLeadershipRequestResult::accepted:
                attempts_.fetch_add(1, std::memory_order_relaxed);
                accepted_.fetch_add(1, std::memory_order_relaxed);
                break;
            case MurrePreferredLeadershipRequestResult::converged:
                SetConverged(id, true);
                break;
            case MurrePreferredLeadershipRequestResult::fence_changed:
                fence_changed_.fetch_add(1, std::memory_order_relaxed);
                break;
            case MurrePreferredLeadershipRequestResult::target_unavailable:
                target_unavailable_.fetch_add(1, std::memory_order_relaxed);
                break;
            case MurrePreferredLeadershipRequestResult::refused:
                attempts_.fetch_add(1, std::memory_order_relaxed);
                refused_.fetch_add(1, std::memory_order_relaxed);
                break;
        }
    }
    return last_code;
}

// A hold is kept by catalog group name, so it covers each raft group tracked under that name and
// can be set before any is tracked. It stops requests only; observation and convergence counting
// go on.
std::string MurrePreferredLeaderTracker::SetHold(const std::string& catalog_group, bool held) {
    if (catalog_group.empty()) return "invalid_catalog_group";
    {
        std::lock_guard lock(mutex_);
        if (held)
            holds_.insert(catalog_group);
        else
            holds_.erase(catalog_group);
    }
    return "catalog_group=" + catalog_group + ",held=" + (held ? "true" : "false");
}

// Only the group count is read under the lock. The other values are loaded one by one, so during a
// sweep they may not belong to the same moment. Converged can fall again, while the event counters
// only grow.
MurrePreferredLeaderConvergenceMetrics MurrePreferredLeaderTracker::Metrics() const {
    MurrePreferredLeaderConvergenceMetrics m;
    {
        std::lock_guard lock(mutex_);
        m.groups_tracked = tracker_.size();
    }
    m.checks = checks_.load(std::memory_order_relaxed);
    m.attempts = attempts_.load(std::memory_order_relaxed);
    m.accepted = accepted_.load(std::memory_order_relaxed);
    m.refused = refused_.load(std::memory_order_relaxed);
    m.fence_changed = fence_changed_.load(std::memory_order_relaxed);
    m.target_unavailable = target_unavailable_.load(std::memory_order_relaxed);
    m.converged = converged_.load(std::memory_order_relaxed);
    m.held = held_.load(std::memory_order_relaxed);
    m.rate_limited = rate_limited_.load(std::memory_order_relaxed);
    return m;
}

std::vector<std::string> MurrePreferredLeaderTracker::OrderForTesting() const {
    std::lock_guard lock(mutex_);
    return order_;
}

}  // namespace duckdb
