/*
 * Pins what the per-group calls of an activation answer, first for ids the node does not run and
 * then for groups it does. Unknown ids must give a fixed refusal from each call instead of an
 * exception, and must leave no trace in the leader tracking. The second test runs two groups, the
 * base c1_0 and the catalog group c1_1, and its steps build on each other: a membership call
 * starts tracking, a stop ends it, and a restart brings the group back.
 */
#include <gtest/gtest.h>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace {

using activation_test::Node;

TEST(GroupServices, FixedAnswersForAGroupTheNodeDoesNotRun) {
    Node node;
    auto a = node.Activate(node.Params(1));
    // "C1_0" differs from the id c1_0 used in the next test by case alone, so the lookup has to be
    // case-sensitive.
    for (const std::string g : {"", "unknown", "C1_0"}) {
        for (auto read : {a->TryServeLinearizableReadForGroup(g), a->TryServeFollowerReadLeaseForGroup(g),
                          a->TryServeWarmAdmissionReadForGroup(g)}) {
            EXPECT_EQ(read.disposition, 2) << g;
            EXPECT_FALSE(read.lease_served);
            EXPECT_STREQ(read.label, "raft_group_id is not registered");
        }
        EXPECT_FALSE(a->RevalidateFollowerReadLeaseForGroup(g, {}));
        EXPECT_FALSE(a->FenceFollowerReadLeaseReadAcknowledgementForGroup(g));
        EXPECT_FALSE(a->NoteWarmAdmissionActivityForGroup(g));
        a->ObserveFollowerReadLeaseForGroup(g, 2, MurreFollowerReadLeaseGrant{});
        const auto ack = a->RevokeFollowerReadLeaseForGroup(g, 2, MurreFollowerReadLeaseRevocation{1, 1, 1, 1});
        // The revocation carries a 1 in all four fields. An ack that echoed them would add up to
        // 4, so a sum of 0 shows that nothing was acknowledged.
        EXPECT_EQ(ack.version + ack.generation + ack.term + ack.membership_config_index, 0u);
        EXPECT_FALSE(a->RequestFollowerReadLeaseForGroup(g, "n2"));
        EXPECT_EQ(a->AcquireReadHandleForGroup(g), nullptr);
        EXPECT_FALSE(a->ArmFollowerReadLeaseSafeWindowForGroupForTesting(g, 2, 1, 10));
        const auto proof = a->ReadLeaseProofForGroupForTesting(g);
        EXPECT_FALSE(proof.leader || proof.fresh || proof.term);

        EXPECT_FALSE(a->IsLeaderForGroup(g));
        // No leader is reported as -1, while a running group led by this node reports 1 in the
        // next test.
        EXPECT_EQ(a->LeaderIdForGroup(g), -1);
        EXPECT_FALSE(a->LeaderPeerForGroup(g).has_value());
        EXPECT_FALSE(a->YieldLeadershipForGroup(g));
        std::string error;
        EXPECT_FALSE(a->EnsureLocalVoterRuntimeForGroup(g, error));
        EXPECT_EQ(error, "raft_group_id is not registered");
        EXPECT_TRUE(a->CommittedPeersForGroup(g).empty());
        EXPECT_FALSE(a->CommittedMembershipForGroup(g).registered);
        EXPECT_EQ(a->AddLearnerToGroup(g, {"n2", "murre://n2:2", 2, true, 0}), "raft_group_not_found");
        EXPECT_EQ(a->PromoteServerInGroup(g, "n2", 2), "raft_group_not_found");
        EXPECT_EQ(a->RemoveServerFromGroup(g, "n2", 2), "raft_group_not_found");
        EXPECT_EQ(a->CreateSnapshotForGroup(g), 0u);
        EXPECT_EQ(a->LastSnapshotIndexForGroup(g), 0u);
        EXPECT_FALSE(a->ApplyQuarantinedForGroup(g));
        // 3 stands apart from the 0 that a running group returns, so callers can tell an
        // unregistered group from one that is up.
        EXPECT_EQ(a->StopDispositionForGroup(g), 3);
        EXPECT_FALSE(a->StopGroupForTesting(g));
        EXPECT_FALSE(a->SetCoalescingWindowForGroupForTesting(g, 10));
        EXPECT_FALSE(a->SetCompletedRequestResultLimitForGroupForTesting(g, 10));
        EXPECT_EQ(a->HoldGroupRuntimeMutexForTesting(g, 1), "raft-group-not-registered");
        EXPECT_EQ(a->AppliedIndexForGroup(g), 0u);
        EXPECT_EQ(a->CommitIndexForGroup(g), 0u);
        EXPECT_FALSE(a->ProposalCoalescerIdleForGroup(g));
        EXPECT_EQ(a->PublishedGroupLifecycleState(g), 0);
        // The string still holds the text from the earlier voter call, so just the return value is
        // checked here.
        EXPECT_FALSE(a->RestartGroupIfNeeded(g, error));
    }
    // The add, promote and remove calls above named unknown groups, and none of them may leave a
    // tracked entry behind.
    EXPECT_EQ(a->PreferredLeaderConvergenceMetrics().groups_tracked, 0u);
}

TEST(GroupServices, ForwardToTheRunningGroup) {
    Node node;
    auto a = node.Activate(node.Params(2));
    const std::string g = "c1_0";
    EXPECT_TRUE(a->IsLeaderForGroup(g));
    EXPECT_EQ(a->LeaderIdForGroup(g), 1);
    // This node leads: no remote leader to name.
    EXPECT_FALSE(a->LeaderPeerForGroup(g).has_value());
    EXPECT_EQ(a->StopDispositionForGroup(g), 0);
    EXPECT_TRUE(a->NoteWarmAdmissionActivityForGroup(g));
    // Both temporary handles live until the end of this statement, so equal pointers mean one
    // shared handle and not a reused address. Two null handles would also compare equal, which is
    // why the next line rules out null.
    EXPECT_EQ(a->AcquireReadHandleForGroup(g).get(), a->AcquireReadHandleForGroup(g).get());
    EXPECT_NE(a->AcquireReadHandleForGroup(g), nullptr);
    EXPECT_TRUE(a->SetCoalescingWindowForGroupForTesting(g, 0));
    EXPECT_TRUE(a->SetCompletedRequestResultLimitForGroupForTesting(g, 5));
    // Searching backwards from position 0 can match just at the start, so this is a prefix test
    // and whatever follows the hold time is left open.
    EXPECT_EQ(a->HoldGroupRuntimeMutexForTesting(g, 1).rfind("group=" + g + ",hold_ms=1", 0), 0u);
    EXPECT_EQ(a->CommittedPeersForGroup(g).size(), 1u);
    EXPECT_TRUE(a->CommittedMembershipForGroup(g).registered);
    EXPECT_EQ(a->PublishedGroupLifecycleState(g), 1);

    // Membership changes track preferred leaders of catalog groups only, whatever their result.
    a->AddLearnerToGroup(g, {"n2", "murre://n2:2", 2, true, 0});
    EXPECT_EQ(a->PreferredLeaderConvergenceMetrics().groups_tracked, 0u);
    // The result is ignored on purpose: n9 is not set up anywhere in this test, yet the attempt
    // alone raises the tracked count from 0 to 1.
    a->PromoteServerInGroup("c1_1", "n9", 9);
    EXPECT_EQ(a->PreferredLeaderConvergenceMetrics().groups_tracked, 1u);
    // Stopping the group must also drop its tracking entry, which takes the count from 1 back to
    // 0.
    EXPECT_TRUE(a->StopGroupForTesting("c1_1"));
    EXPECT_EQ(a->PreferredLeaderConvergenceMetrics().groups_tracked, 0u);
    EXPECT_NE(a->StopDispositionForGroup("c1_1"), 0);
    std::string error;
    EXPECT_TRUE(a->RestartGroupIfNeeded("c1_1", error)) << error;
    EXPECT_EQ(a->StopDispositionForGroup("c1_1"), 0);
}

}  // namespace
}  // namespace duckdb
