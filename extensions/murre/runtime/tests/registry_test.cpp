// The registry: creation and rollback, the published index, forwarding, leader routing,
// forwarded submissions and the process-wide directory.
#include <gtest/gtest.h>

#include <functional>

#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/runtime/tests/runtime_fixture.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

using runtime_test::Group;
using runtime_test::Put;
using Code = MurreMultiRaftProposalCode;

MurreMultiRaftGroupConfig Config(Group& g, const std::string& id) {
    auto c = g.config;
    c.raft_group_id = id;
    c.apply_target_ref.group_id = id;
    return c;
}

TEST(Registry, DuplicateIdIsRefusedAndCountsOnce) {
    Group g;
    MurreMultiRaftRuntimeRegistry reg;
    reg.CreateGroup(Config(g, "g1"));
    try {
        reg.CreateGroup(Config(g, "g1"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "raft_group_id already exists");
    }
    EXPECT_EQ(reg.PendingCounters()->pending_capacity.load(), 4096u);
    EXPECT_EQ(reg.Statuses().size(), 1u);
    EXPECT_EQ(reg.PublishedLifecycleState("g1"), MurreMultiRaftPublishedLifecycleState::running);
    EXPECT_EQ(reg.PublishedLifecycleState("nope"), MurreMultiRaftPublishedLifecycleState::closed);
}

TEST(Registry, StartFailureRollsBackUnlessTheGroupStaysResident) {
    {
        // Not resident: the group disappears and its capacity is given back.
        Group g;
        g.adapter->SetStartFailure("adapter would not start");
        MurreMultiRaftRuntimeRegistry reg;
        EXPECT_THROW(reg.CreateGroup(Config(g, "g1")), std::runtime_error);
        EXPECT_EQ(reg.LookupGroup("g1"), nullptr);
        EXPECT_EQ(reg.LookupPublishedGroup("g1"), nullptr);
        EXPECT_TRUE(reg.Statuses().empty());
        EXPECT_EQ(reg.PendingCounters()->pending_capacity.load(), 0u);
        std::uint64_t reserved = 9, polled = 9;
        reg.BuildPressureSampleForTesting({}, reserved, polled);
        EXPECT_EQ(polled, 0u);
        g.adapter->SetStartFailure("");
        EXPECT_NE(reg.CreateGroup(Config(g, "g1")), nullptr);  // the id is free again
    }
    {
        // Resident (its teardown failed, so it still holds its slot): it stays registered.
        Group g;
        g.adapter->SetStartFailure("adapter would not start");
        MurreSetResidentTeardownFailuresForTesting(1);
        MurreMultiRaftRuntimeRegistry reg;
        std::exception_ptr error;
        const auto rt = reg.CreateGroup(Config(g, "g1"), &error);
        ASSERT_TRUE(error);
        EXPECT_NE(rt, nullptr);
        EXPECT_EQ(reg.LookupPublishedGroup("g1"), rt);
        EXPECT_EQ(reg.Statuses().size(), 1u);
        EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
        MurreSetResidentTeardownFailuresForTesting(0);
    }
}

TEST(Registry, ForwardingToUnknownGroups) {
    MurreMultiRaftRuntimeRegistry reg;
    std::string reason;
    EXPECT_FALSE(reg.StopGroup("x"));
    EXPECT_FALSE(reg.HibernateGroupIfIdle("x", reason));
    EXPECT_EQ(reason, "raft_group_id is not registered");
    const auto r = reg.SubmitShardCommand(Put("r", "k", 1, "x"));
    EXPECT_EQ(r.code, Code::group_not_found);
    EXPECT_EQ(r.reason, "raft_group_id is not registered");
    EXPECT_EQ(r.raft_group_id, "x");
    const auto f = reg.FlushGroup("x");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, Code::group_not_found);
    EXPECT_EQ(reg.AddLearner("x", {}), "raft_group_not_found");
    EXPECT_EQ(reg.RemoveServer("x", "n", 1), "raft_group_not_found");
    EXPECT_FALSE(reg.CommittedMembershipForAuthorization("x").registered);
    EXPECT_FALSE(reg.PreferredLeadershipObservation("x").available);
    EXPECT_EQ(reg.RequestPreferredLeadershipIfCurrent("x", {}), MurrePreferredLeadershipRequestResult::refused);
    EXPECT_EQ(reg.ApplyTuningKnobs({0, 0, 0, 0}, false).consumed, "disabled");
    EXPECT_EQ(reg.ApplyTuningKnobs({1, 0, 1, 1}, true).consumed, "no_groups");
    EXPECT_THROW(reg.ApplyTuningKnobs({0, 0, 1, 1}, true), std::invalid_argument);
}

TEST(Registry, GroupsShareTheNodeCountersAndEngines) {
    Group a, b;
    b.config.log_engine = a.config.log_engine;
    MurreMultiRaftRuntimeRegistry reg;
    reg.CreateGroup(Config(a, "g1"));
    reg.CreateGroup(Config(b, "g2"));
    reg.SubmitShardCommand(Put("r1", "k", 1, "g1"));
    reg.SubmitShardCommand(Put("r2", "k", 1, "g2"));
    std::uint64_t reserved = 0, polled = 0;
    const auto s = reg.BuildPressureSampleForTesting({}, reserved, polled);
    EXPECT_EQ(polled, 1u);
    EXPECT_EQ(s.pending_proposals, 2u);
    EXPECT_EQ(s.pending_proposal_capacity, 8192u);
    MurreNodePressureSample given;
    given.pending_proposal_capacity = 5;
    EXPECT_EQ(reg.BuildPressureSample(given).pending_proposal_capacity, 5u);
    EXPECT_EQ(reg.FlushGroup("g1").size(), 1u);
    EXPECT_EQ(reg.PendingCounters()->pending_proposals.load(), 1u);
    EXPECT_EQ(reg.EvaluateQuiesce(3), 2u);
    EXPECT_TRUE(reg.StopGroup("g2"));
    EXPECT_NE(reg.LookupGroup("g2"), nullptr);  // stopped groups stay registered
    EXPECT_EQ(reg.PendingCounters()->pending_proposals.load(), 0u);
    EXPECT_EQ(reg.ApplyTuningKnobs({8, 0, 2, 1000}, true).consumed, "batch_size,group_commit_window");
}

TEST(Registry, LeaderTargets) {
    Group g;
    g.config.peers = {{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}};
    g.adapter->SetCommittedPeers(g.config.peers, 4);
    MurreMultiRaftRuntimeRegistry reg;
    reg.CreateGroup(Config(g, "g1"));
    EXPECT_EQ(MurreMultiRaftResolveProposalLeaderTarget(reg, "nope").reason, "raft_group_id is not registered");
    EXPECT_EQ(MurreMultiRaftResolveProposalLeaderTarget(reg, "g1").reason, "local_leader");
    EXPECT_EQ(reg.SubmitShardCommandToLocalLeader(Put("a", "k", 1), 1000).code, Code::accepted);
    g.adapter->SetLeader(2, 2);
    auto t = MurreMultiRaftResolveProposalLeaderTarget(reg, "g1");
    EXPECT_TRUE(t.forward);
    EXPECT_EQ(t.leader.uri, "raft://n2");
    const auto r = reg.SubmitShardCommandToLocalLeader(Put("b", "k", 1), 1000);
    EXPECT_EQ(r.code, Code::group_stopped);
    const auto rejection = MurreExtractRejection(r.reason);
    EXPECT_EQ(rejection.rejection_class, 0);
    EXPECT_EQ(MurreFindRejectionDetail(rejection, "leader_id"), "2");
    EXPECT_EQ(MurreFindRejectionDetail(rejection, "group"), "g1");
    g.adapter->SetLeader(3, 2);  // a leader this node has no peer record for
    t = MurreMultiRaftResolveProposalLeaderTarget(reg, "g1");
    EXPECT_FALSE(t.forward);
    EXPECT_EQ(t.reason, "leader peer is not known");
    g.adapter->SetLeader(-1, 2);
    t = MurreMultiRaftResolveProposalLeaderTarget(reg, "g1");
    EXPECT_EQ(MurreFindRejectionDetail(MurreExtractRejection(t.reason), "group"), "g1");
    EXPECT_EQ(MurreFindRejectionDetail(MurreExtractRejection(t.reason), "leader_id"), "");
}

TEST(Registry, ForwardedProposalsAndTheDirectory) {
    Group g;
    auto reg = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    reg->CreateGroup(Config(g, "fwd"));
    const auto p = Put("f1", "k", 1, "fwd");
    struct Case {
        const char* verified;
        const char* origin;
        Code code;
        const char* reason;
    };
    const Case refusals[] = {
        {"", "n2", Code::admission_rejected, "Multi-Raft proposal forwarding requires mTLS identity"},
        {"n2", "n3", Code::admission_rejected, "Multi-Raft proposal forwarding origin does not match mTLS identity"},
        {"n2", "n2 ", Code::admission_rejected, "Multi-Raft proposal forwarding origin does not match mTLS identity"},
        {"n2", "n2", Code::group_not_found, "Multi-Raft runtime is not registered on this node"},
    };
    for (const auto& k : refusals) {
        const auto r = MurreSubmitForwardedMultiRaftProposalToLocalLeader(k.verified, k.origin, p);
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(r.reason, k.reason);
    }
    MurreRegisterMultiRaftRuntimeRegistry(reg, "fwd");
    EXPECT_TRUE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("fwd"));
    EXPECT_EQ(MurreSubmitForwardedMultiRaftProposalToLocalLeader("n2", "n2", p).code, Code::accepted);
    // Another registry takes the id over; unregistering the first leaves the second's entry.
    auto other = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    MurreRegisterMultiRaftRuntimeRegistry(other, "fwd");
    MurreUnregisterMultiRaftRuntimeRegistry(reg.get(), "fwd");
    EXPECT_FALSE(MurreMultiRaftRuntimeRegistryRegisteredForTesting("fwd"));  // the second has no such group
    EXPECT_EQ(MurreSubmitForwardedMultiRaftProposalToLocalLeader("n2", "n2", p).reason,
              "Multi-Raft group is not registered on this node");
    other.reset();
    EXPECT_EQ(MurreSubmitForwardedMultiRaftProposalToLocalLeader("n2", "n2", p).reason,
              "Multi-Raft runtime is not registered on this node");
}

TEST(Registry, PreferredLeadership) {
    Group g;
    g.config.peers = {{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}};
    g.adapter->SetCommittedPeers(g.config.peers, 4);
    g.config.membership_fence = std::make_shared<MurreMembershipLifecycleFence>();
    MurreMultiRaftRuntimeRegistry reg;
    reg.CreateGroup(Config(g, "g1"));
    const auto o = reg.PreferredLeadershipObservation("g1");
    ASSERT_TRUE(o.available && o.running && o.is_resident && o.no_work_in_flight && !o.quarantined);
    EXPECT_EQ(o.leader_raft_id, 1);
    ASSERT_TRUE(o.committed_peers);
    const MurrePreferredLeadershipFence f{2, o.committed_peers->membership_config_index, o.lifecycle_generation,
                                          o.membership_fence_word};
    using R = MurrePreferredLeadershipRequestResult;
    struct Case {
        std::function<void(MurrePreferredLeadershipFence&)> edit;
        R result;
    };
    const Case cases[] = {
        {[](auto& x) { x.lifecycle_generation += 1; }, R::fence_changed},
        {[](auto& x) { x.membership_fence_word = 2; }, R::fence_changed},
        {[](auto& x) { x.membership_config_index = 9; }, R::fence_changed},
        {[](auto& x) { x.target_raft_id = 0; }, R::refused},
        {[](auto& x) { x.target_raft_id = 1; }, R::converged},
        {[](auto& x) { x.target_raft_id = 7; }, R::fence_changed},
        {[](auto&) {}, R::accepted},
    };
    for (const auto& k : cases) {
        auto x = f;
        k.edit(x);
        EXPECT_EQ(reg.RequestPreferredLeadershipIfCurrent("g1", x), k.result);
    }
    g.adapter->SetTransferAllowed(false);
    EXPECT_EQ(reg.RequestPreferredLeadershipIfCurrent("g1", f), R::target_unavailable);
    g.adapter->SetTransferAllowed(true);
    g.config.membership_fence->Store(3);  // a membership change is active
    EXPECT_EQ(reg.RequestPreferredLeadershipIfCurrent("g1", f), R::fence_changed);
    g.config.membership_fence->Store(0);
    reg.SubmitShardCommand(Put("busy", "k", 1));
    EXPECT_EQ(reg.RequestPreferredLeadershipIfCurrent("g1", f), R::refused);
}

TEST(Registry, TestHookCounters) {
    EXPECT_EQ(MurreSetDynamicFenceStopsForTesting(2), 0u);
    EXPECT_TRUE(MurreConsumeDynamicFenceStopForTesting());
    EXPECT_TRUE(MurreConsumeDynamicFenceStopForTesting());
    EXPECT_FALSE(MurreConsumeDynamicFenceStopForTesting());
    EXPECT_STREQ(MurreMultiRaftGroupStateName(MurreMultiRaftGroupState::running), "running");
    EXPECT_STREQ(MurreMultiRaftGroupStateName(static_cast<MurreMultiRaftGroupState>(7)), "unknown");
    EXPECT_STREQ(MurreMultiRaftProposalCodeName(static_cast<MurreMultiRaftProposalCode>(9)), "unknown");
}

}  // namespace
}  // namespace duckdb
