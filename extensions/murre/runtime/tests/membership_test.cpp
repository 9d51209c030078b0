// The committed peer index and the three membership changes, with overlapping changes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "extensions/murre/runtime/tests/runtime_fixture.hpp"

namespace duckdb {
namespace {

using runtime_test::Group;

const MurreMultiRaftPeer kSelf{"n1", "raft://n1", 1, false, 1};

TEST(CommittedPeerIndex, BuildsBothMapsAndRefusesBadIdentities) {
    const MurreMultiRaftPeer a{"a", "e1", 1, false, 1}, b{"b", "e2", 2, true, 0};
    const auto index = MurreBuildCommittedPeerIndex({a, b}, 7);
    EXPECT_EQ(index->membership_config_index, 7u);
    EXPECT_EQ(index->positions_by_node_id.at("a"), 0u);
    EXPECT_EQ(index->positions_by_raft_id.at(2), 1u);
    EXPECT_TRUE(index->ByRaftId(2)->learner);
    EXPECT_TRUE(MurreBuildCommittedPeerIndex({}, 0)->peers.empty());
    const MurreMultiRaftPeer bad[] = {
        {"a", "e3", 3, false, 1}, {"c", "e3", 1, false, 1}, {"", "e3", 3, false, 1}, {"c", "e3", 0, false, 1}};
    for (const auto& third : bad) {
        try {
            MurreBuildCommittedPeerIndex({a, b, third}, 8);
            FAIL() << third.node_id << "/" << third.raft_id;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "committed Raft membership contains an invalid or duplicate identity");
        }
    }
}

TEST(Membership, ChangesFollowTheCommittedList) {
    Group g;
    auto& rt = g.Started();
    EXPECT_EQ(rt.CommittedPeers(), (std::vector<MurreMultiRaftPeer>{kSelf}));
    const MurreMultiRaftPeer l{"n2", "raft://n2", 2, false, 1};
    EXPECT_EQ(rt.AddLearner(l), "ok,add_learner,n2,2");
    auto peers = g.transport->Peers("g1");
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_TRUE(peers[1].learner);
    EXPECT_EQ(peers[1].priority, 0);  // the adapter's committed entry, not the one built here
    EXPECT_EQ(rt.PeerForRaftId(2).node_id, "n2");
    EXPECT_EQ(rt.PeerForRaftId(9).raft_id, 0u);

    g.adapter->SetMembershipAnswer("add", "member_already_exists,n3,3");
    EXPECT_EQ(rt.AddLearner({"n3", "raft://n3", 3, false, 1}), "member_already_exists,n3,3");
    EXPECT_EQ(g.transport->Peers("g1"), peers);  // the table before the change is put back

    EXPECT_EQ(rt.PromoteServer("n2", 2), "ok,promote_server,n2,2");
    EXPECT_FALSE(g.transport->Peers("g1")[1].learner);
    EXPECT_EQ(rt.RemoveServer("someone-else", 2), "ok,remove_server,someone-else,2");
    EXPECT_EQ(g.transport->Peers("g1"), (std::vector<MurreMultiRaftPeer>{kSelf}));
    EXPECT_EQ(rt.Status().peers, (std::vector<MurreMultiRaftPeer>{kSelf}));
}

TEST(Membership, OverlappingChangesKeepBothMembers) {
    Group g;
    auto& rt = g.Started();
    std::mutex m;
    std::condition_variable cv;
    bool first_entered = false, release = false;
    int adds = 0;
    g.adapter->SetMembershipHook([&](const std::string& op) {
        if (op != "add") return;
        std::unique_lock lock(m);
        if (adds++ != 0) return;
        first_entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    auto a = std::async(std::launch::async, [&] { return rt.AddLearner({"n2", "raft://n2", 2, false, 1}); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return first_entered; });
    }
    // The second change starts while the first is inside the adapter.
    auto b = std::async(std::launch::async, [&] { return rt.AddLearner({"n3", "raft://n3", 3, false, 1}); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rt.MembershipCallsInFlight() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rt.MembershipCallsInFlight(), 2u) << "the second change never started";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(a.get().rfind("ok,", 0), 0u);
    EXPECT_EQ(b.get().rfind("ok,", 0), 0u);
    const auto table = g.transport->Peers("g1");
    EXPECT_EQ(table, g.adapter->CommittedPeers());
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1].node_id, "n2");
    EXPECT_EQ(table[2].node_id, "n3");
    EXPECT_EQ(rt.CommittedPeers(), table);
}

TEST(Membership, ChangesWithoutAnAdapterAnswerRaftNotStarted) {
    Group g;
    g.config.consensus = nullptr;
    auto& rt = g.Make();
    EXPECT_EQ(rt.AddLearner({"n2", "raft://n2", 2, false, 1}), "raft_not_started");
    EXPECT_EQ(rt.PromoteServer("n2", 2), "raft_not_started");
    EXPECT_EQ(rt.RemoveServer("n2", 2), "raft_not_started");
    EXPECT_EQ(g.gate->WakeCount(), 0u);
    EXPECT_EQ(g.gate->Lease().valid, false);
}

}  // namespace
}  // namespace duckdb
