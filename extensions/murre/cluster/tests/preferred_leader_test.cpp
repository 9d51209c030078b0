/*
 * Checks how a preferred leader is chosen for a catalog group, and how a tracker asks for
 * leadership to move there. The choice is a plain function over a peer list. The tracker reaches
 * the outside only through two callbacks, one to observe a group and one to request a transfer,
 * and FakeGroups supplies both from a map and a log. A test sets the observation, calls Sweep with
 * a tick, then reads the logged requests and the metrics. The tracker remembers earlier looks and
 * requests, so the number, order and ticks of the sweeps decide each result.
 */
#include "extensions/murre/cluster/preferred_leader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "extensions/murre/cluster/activation.hpp"

namespace duckdb {
namespace preferred_leader_test {

using Result = MurrePreferredLeadershipRequestResult;

MurreMultiRaftPeer Peer(std::string node, std::uint64_t raft_id, bool learner = false) {
    MurreMultiRaftPeer p;
    // The URI is built from the member, because the parameter has already been moved from.
    p.node_id = std::move(node);
    p.uri = "murre://" + p.node_id + ":1";
    p.raft_id = raft_id;
    p.learner = learner;
    return p;
}

const std::vector<MurreMultiRaftPeer> kVoters = {Peer("n1", 1), Peer("n2", 2), Peer("n3", 3)};
// Each of these would win the hash for some catalog group below if it qualified.
const std::vector<MurreMultiRaftPeer> kNeverPreferred = {Peer("n4", 4, true), Peer("", 5), Peer("n6", 0)};

TEST(PreferredLeaderChoice, RendezvousHashOverVotersOnly) {
    // Expected winners computed with python3: max over voters of FNV-1a-64("cg|node|raftid").
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sales", "n2"}, {"Sales Data!", "n1"}, {"a", "n1"}, {"c", "n3"}, {"d", "n2"}};
    // The unusable peers come first and the voters follow in reverse, so the result may depend
    // neither on the order of the list nor on who else is in it.
    std::vector<MurreMultiRaftPeer> all = kNeverPreferred;
    all.insert(all.end(), kVoters.rbegin(), kVoters.rend());
    for (const auto& [cg, winner] : cases) {
        SCOPED_TRACE(cg);
        const auto chosen = MurrePreferredLeaderPeer(cg, all);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->node_id, winner);
        EXPECT_EQ(MurrePreferredLeaderPeer(cg, kVoters)->node_id, winner);
    }
    // With no qualifying voter, or no peers at all, there is no choice and the result is empty.
    EXPECT_FALSE(MurrePreferredLeaderPeer("sales", kNeverPreferred));
    EXPECT_FALSE(MurrePreferredLeaderPeer("sales", {}));
    // The same identity twice hashes equally; either copy gives the same answer.
    const auto twice = MurrePreferredLeaderPeer("sales", {Peer("n2", 2), Peer("n2", 2), Peer("n1", 1)});
    EXPECT_EQ(twice->node_id, "n2");
}

// A fake registry: one observation per group, every request logged.
struct FakeGroups {
    // A group without an entry is observed as a default-constructed value. The turn-taking test
    // uses this, as it only cares about which ids were looked at.
    std::map<std::string, MurrePreferredLeadershipObservation> obs;
    std::vector<std::string> looked;
    std::vector<std::pair<std::string, MurrePreferredLeadershipFence>> requests;
    Result answer = Result::accepted;

    MurrePreferredLeaderTracker::Observe Observe() {
        // The callbacks capture this object, so it has to stay alive and in place while a sweep
        // uses them.
        return [this](const std::string& id) {
            looked.push_back(id);
            auto it = obs.find(id);
            return it == obs.end() ? MurrePreferredLeadershipObservation{} : it->second;
        };
    }
    MurrePreferredLeaderTracker::Request Request() {
        return [this](const std::string& id, const MurrePreferredLeadershipFence& f) {
            requests.emplace_back(id, f);
            return answer;
        };
    }
    int Sweep(MurrePreferredLeaderTracker& t, std::uint64_t tick) { return t.Sweep(Observe(), Request(), tick); }
};

// Builds a group at rest that allows a request: node 1 is local and everything is available. With
// leader 1 the local node leads, and any other value names another peer or none.
MurrePreferredLeadershipObservation Stable(std::int64_t leader, std::vector<MurreMultiRaftPeer> peers = kVoters,
                                           std::uint64_t fence_word = 0) {
    MurrePreferredLeadershipObservation o;
    o.available = o.running = o.is_resident = o.no_work_in_flight = true;
    o.local_raft_id = 1;
    o.leader_raft_id = leader;
    o.lifecycle_generation = 7;
    o.membership_fence_word = fence_word;
    // The index is filled in before it is stored in the observation, which then shares it.
    auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
    index->membership_config_index = 42;
    index->peers = std::move(peers);
    o.committed_peers = index;
    return o;
}

TEST(PreferredLeaderSweep, FourPerTickInTurnAndForgettingSwapsTheLast) {
    MurrePreferredLeaderTracker t;
    FakeGroups g;
    EXPECT_EQ(g.Sweep(t, 1), 0);
    EXPECT_EQ(t.Metrics().checks, 0u);
    for (int i = 0; i < 6; ++i) t.Track("g" + std::to_string(i), "cg" + std::to_string(i));
    // An empty group id or an empty catalog group is ignored, so the count stays at 6.
    t.Track("", "cg");
    t.Track("g9", "");
    EXPECT_EQ(t.Metrics().groups_tracked, 6u);
    // Four looks per tick over six groups wrap around: g0 to g3, then g4, g5, g0, g1, then g2 to
    // g5. Three ticks make exactly two full rounds.
    for (std::uint64_t tick = 1; tick <= 3; ++tick) g.Sweep(t, tick);
    EXPECT_EQ(g.looked,
              (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4", "g5", "g0", "g1", "g2", "g3", "g4", "g5"}));
    EXPECT_EQ(t.Metrics().checks, 12u);
    // g5 is the last entry and simply drops off. Forgetting g1 next moves the last entry, g4, into
    // its place, so the order changes without shifting the rest.
    t.Forget("g5");
    EXPECT_EQ(t.OrderForTesting(), (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4"}));
    t.Forget("g1");
    EXPECT_EQ(t.OrderForTesting(), (std::vector<std::string>{"g0", "g4", "g2", "g3"}));
    t.Forget("absent");
    t.Track("g4", "other");  // tracked again: position kept
    EXPECT_EQ(t.OrderForTesting(), (std::vector<std::string>{"g0", "g4", "g2", "g3"}));
    for (const auto& id : t.OrderForTesting()) t.Forget(id);
    EXPECT_EQ(t.Metrics().groups_tracked, 0u);
    EXPECT_EQ(g.Sweep(t, 9), 0);
}

TEST(PreferredLeaderSweep, TenthStableLookRequestsThenRateLimitsPerFence) {
    MurrePreferredLeaderTracker t;
    FakeGroups g;
    // "sales" prefers n2 (raft id 2); this node (1) leads.
    t.Track("r", "sales");
    g.obs["r"] = Stable(1);
    std::uint64_t tick = 1;
    // Eight stable looks, ticks 1 to 8. The look without a leader at tick 9 throws them away, so
    // the count starts over at tick 10 and reaches ten at tick 19.
    for (; tick <= 8; ++tick) g.Sweep(t, tick);
    g.obs["r"] = Stable(-1);  // ninth look: no leader
    g.Sweep(t, tick++);
    g.obs["r"] = Stable(1);
    for (int i = 0; i < 9; ++i) g.Sweep(t, tick++);
    EXPECT_TRUE(g.requests.empty());
    EXPECT_EQ(g.Sweep(t, tick), 0);  // the tenth stable look in a row
    ASSERT_EQ(g.requests.size(), 1u);
    // The fence carries the target together with the config index and generation from the
    // observation, which ties the request to the state that was seen.
    const auto& f = g.requests[0].second;
    EXPECT_EQ(f.target_raft_id, 2u);
    EXPECT_EQ(f.membership_config_index, 42u);
    EXPECT_EQ(f.lifecycle_generation, 7u);
    const std::uint64_t requested_at = tick;
    // The request went out at tick 19. Ticks 20 to 28 are nine looks inside the ten-tick limit and
    // are counted as rate limited, and tick 29 may ask again.
    for (++tick; tick < requested_at + 10; ++tick) g.Sweep(t, tick);
    EXPECT_EQ(g.requests.size(), 1u);
    EXPECT_EQ(t.Metrics().rate_limited, 9u);
    g.Sweep(t, tick++);
    EXPECT_EQ(g.requests.size(), 2u);
    // A changed lifecycle generation is a new fence: requested at once.
    g.obs["r"].lifecycle_generation = 8;
    g.answer = Result::fence_changed;
    EXPECT_EQ(g.Sweep(t, tick++), 2);
    EXPECT_EQ(g.requests.size(), 3u);
    // A membership change in progress makes the group unstable again.
    g.obs["r"] = Stable(1, kVoters, 1);
    g.Sweep(t, tick++);
    g.obs["r"] = Stable(1);
    // Nine looks, ticks 32 to 40, one short of ten. The last request for this fence was at tick
    // 29, so from tick 39 on the rate limit would no longer hold a request back: the restarted
    // count does.
    for (int i = 0; i < 9; ++i) g.Sweep(t, tick++);
    EXPECT_EQ(g.requests.size(), 3u);
    const auto m = t.Metrics();
    // Three requests were logged but only two count as attempts. The one answered with
    // fence_changed appears in its own counter alone.
    EXPECT_EQ(m.attempts, 2u);
    EXPECT_EQ(m.accepted, 2u);
    EXPECT_EQ(m.fence_changed, 1u);
}

// The steps run in order on one tracker, and each builds on the state the one before it left.
TEST(PreferredLeaderSweep, HoldsConvergenceAndUnusableViews) {
    struct Step {
        const char* name;
        MurrePreferredLeadershipObservation obs;
        bool hold;
        Result answer;
        // Requests, held, refused and target_unavailable are running totals. Converged is a gauge
        // for the groups at their preferred leader now, so it falls back to 0 when another peer
        // leads.
        std::size_t requests;
        std::uint64_t converged, held, refused, target_unavailable;
    };
    auto busy = Stable(1);
    busy.no_work_in_flight = false;
    auto follower = Stable(3);
    follower.local_raft_id = 1;
    const std::vector<Step> steps = {
        {"held", Stable(1), true, Result::accepted, 0, 0, 1, 0, 0},
        {"released", Stable(1), false, Result::refused, 1, 0, 1, 1, 0},
        {"leader is preferred", Stable(2), false, Result::accepted, 1, 1, 1, 1, 0},
        {"still preferred: gauge unchanged", Stable(2), false, Result::accepted, 1, 1, 1, 1, 0},
        {"another peer leads", follower, false, Result::accepted, 1, 0, 1, 1, 0},
        {"leader with work in flight", busy, false, Result::accepted, 1, 0, 1, 1, 0},
        {"target already leads", Stable(1, kVoters, 2), false, Result::converged, 2, 1, 1, 1, 0},
        {"target unavailable", Stable(1, kVoters, 4), false, Result::target_unavailable, 3, 0, 1, 1, 1},
        {"only unusable peers", Stable(1, kNeverPreferred), false, Result::accepted, 3, 0, 1, 1, 1},
    };
    MurrePreferredLeaderTracker t;
    FakeGroups g;
    t.Track("r", "sales");
    g.obs["r"] = Stable(1);
    // Nine stable looks come first, so the first step is the tenth and would send a request if the
    // hold did not stop it.
    for (std::uint64_t tick = 1; tick <= 9; ++tick) g.Sweep(t, tick);
    std::uint64_t tick = 100;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // A hold is set on the catalog group, not on the group id "r".
        t.SetHold("sales", s.hold);
        g.obs["r"] = s.obs;
        g.answer = s.answer;
        // Steps are 20 ticks apart, beyond the ten-tick limit, so no missing request can be put
        // down to rate limiting. Work in flight blocks the request but does not restart the count,
        // as the step after it sends one at its first look.
        g.Sweep(t, tick += 20);
        const auto m = t.Metrics();
        EXPECT_EQ(g.requests.size(), s.requests);
        EXPECT_EQ(m.converged, s.converged);
        EXPECT_EQ(m.held, s.held);
        EXPECT_EQ(m.refused, s.refused);
        EXPECT_EQ(m.target_unavailable, s.target_unavailable);
    }
    g.obs["r"] = Stable(2);
    g.Sweep(t, tick += 20);
    EXPECT_EQ(t.Metrics().converged, 1u);
    // The gauge was back at 1, and forgetting the group must take its share out again.
    t.Forget("r");
    EXPECT_EQ(t.Metrics().converged, 0u);
    // An empty name is answered with an error word. A valid one is echoed unchanged, spaces and
    // all, together with the new state.
    EXPECT_EQ(t.SetHold("", true), "invalid_catalog_group");
    EXPECT_EQ(t.SetHold("Sales Data!", true), "catalog_group=Sales Data!,held=true");
    EXPECT_EQ(t.SetHold("Sales Data!", false), "catalog_group=Sales Data!,held=false");
}

TEST(PreferredLeaderSweep, ARegistryErrorEndsTheSweepAfterTheCursorMoved) {
    MurrePreferredLeaderTracker t;
    for (int i = 0; i < 6; ++i) t.Track("g" + std::to_string(i), "cg");
    std::vector<std::string> looked;
    auto throwing = [&](const std::string& id) -> MurrePreferredLeadershipObservation {
        looked.push_back(id);
        throw std::runtime_error("registry failed");
    };
    // The request callback is empty, which does no harm here because the observation throws before
    // a request could be made.
    EXPECT_THROW(t.Sweep(throwing, {}, 1), std::runtime_error);
    FakeGroups g;
    g.Sweep(t, 2);
    EXPECT_EQ(looked, std::vector<std::string>{"g0"});
    // The cursor had already moved past all four groups of the failed tick, so the next sweep
    // starts at g4. A group that keeps throwing cannot stop the others from getting their turn.
    EXPECT_EQ(g.looked, (std::vector<std::string>{"g4", "g5", "g0", "g1"}));
}

}  // namespace preferred_leader_test
}  // namespace duckdb
