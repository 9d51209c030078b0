#pragma once
// Preferred leaders of catalog groups: every node picks the same voter by rendezvous hashing of
// the catalog group with each peer, and the leader hands leadership to it once the group has
// been stable for ten looks. A sweep looks at up to four tracked groups.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/murre/runtime/group_runtime.hpp"

namespace duckdb {

struct MurrePreferredLeaderConvergenceMetrics;

// The voter with the largest FNV-1a of "cg|node_id|raft_id"; ties go to the smaller raft id,
// then the smaller node id. Learners, empty node ids and raft id 0 never qualify.
std::optional<MurreMultiRaftPeer> MurrePreferredLeaderPeer(const std::string& catalog_group,
                                                           const std::vector<MurreMultiRaftPeer>& peers);

class MurrePreferredLeaderTracker {
   public:
    using Observe = std::function<MurrePreferredLeadershipObservation(const std::string& raft_group_id)>;
    using Request = std::function<MurrePreferredLeadershipRequestResult(const std::string& raft_group_id,
                                                                        const MurrePreferredLeadershipFence& fence)>;

    static constexpr std::uint64_t kGroupsPerSweep = 4;
    static constexpr std::uint64_t kStableLooks = 10;
    static constexpr std::uint64_t kRequestSpacingTicks = 10;

    // Tracking again restarts the stability count.
    void Track(const std::string& raft_group_id, const std::string& catalog_group);
    void Forget(const std::string& raft_group_id);
    // Returns the last hand-off result code (0 when nothing was requested). Registry errors
    // propagate; the cursor has already moved on.
    int Sweep(const Observe& observe, const Request& request, std::uint64_t tick);
    std::string SetHold(const std::string& catalog_group, bool held);
    MurrePreferredLeaderConvergenceMetrics Metrics() const;
    // Test view of the order of tracked ids.
    std::vector<std::string> OrderForTesting() const;

   private:
    struct Entry {
        std::string catalog_group;
        MurrePreferredLeadershipFence last_fence;
        std::uint64_t last_request_tick = 0;
        std::uint64_t eligible_streak = 0;
        bool converged = false;
    };
    void SetConvergedLocked(Entry& e, bool converged);
    void SetConverged(const std::string& raft_group_id, bool converged);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> tracker_;
    std::vector<std::string> order_;
    std::unordered_map<std::string, std::size_t> index_;
    std::uint64_t cursor_ = 0;
    std::set<std::string> holds_;
    std::atomic<std::uint64_t> checks_{0}, attempts_{0}, accepted_{0}, refused_{0}, fence_changed_{0},
        target_unavailable_{0}, converged_{0}, held_{0}, rate_limited_{0};
};

}  // namespace duckdb
