// Whole groups on in-process nodes over the memory transport: proposals, leader changes,
// membership, snapshots and teardown.
#include <gtest/gtest.h>

#include <thread>

#include "extensions/murre/raft/adapter/testing/group_cluster.hpp"

namespace duckdb {
namespace {

// Reads one node's key-value state through its apply target; a target of another type gives 0. The
// node must be a member of the group, as the result of MemberAt is used directly.
std::uint64_t Checksum(MurreAdapterCluster& c, int node, const std::string& group) {
    auto* kv = dynamic_cast<MurreKvApplyTarget*>(c.MemberAt(node, group)->target.get());
    return kv ? kv->Checksum() : 0;
}

TEST(Cluster, ProposalsCommitOnEveryNodeAcrossLeaderChanges) {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i, ++n) {
            // n runs on across rounds while i restarts, so round 1 sends r50 to r99 with k0 to k49
            // again: k0 carries 0, then 50, then 100.
            auto r = c.Propose("g1", MurreAdapterCluster::Put("g1", "r" + std::to_string(n), "k" + std::to_string(i), n));
            ASSERT_EQ(r.code, MurreMultiRaftProposalCode::accepted) << r.reason;
        }
        const int leader = c.WaitForLeader("g1");
        ASSERT_NE(leader, 0);
        // Moves leadership on: the next round runs under another leader.
        c.MemberAt(leader, "g1")->adapter->YieldLeadership();
        ASSERT_NE(c.WaitForLeader("g1", std::chrono::seconds(10), leader), 0);
    }
    const int leader = c.WaitForLeader("g1");
    // Taken after the last proposal, this index is the mark to wait for; checksums compared sooner
    // could differ merely because a node lags.
    const std::uint64_t applied = c.MemberAt(leader, "g1")->target->AppliedIndex();
    ASSERT_TRUE(c.WaitForApplied("g1", applied));
    EXPECT_EQ(Checksum(c, 1, "g1"), Checksum(c, 2, "g1"));
    EXPECT_EQ(Checksum(c, 1, "g1"), Checksum(c, 3, "g1"));
    EXPECT_EQ(c.MemberAt(1, "g1")->adapter->StateMachineAppliedDigest(),
              c.MemberAt(2, "g1")->adapter->StateMachineAppliedDigest());
}

}  // namespace
}  // namespace duckdb
