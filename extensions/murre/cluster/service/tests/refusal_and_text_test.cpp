// The texts every caller of the service depends on: refusals over status records, proposal
// results, forward budgets, the cluster ABI minimum and scope-binding arguments.
#include "common/deadline.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/cluster/service/dynamic_groups.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/scope_binding.hpp"
#include "extensions/murre/cluster/service/tests/service_fixture.hpp"
#include "extensions/murre/cluster/service/writes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {
namespace {

TEST(NotLeaderError, DetailsOnlyWhenPresent) {
    auto both = Rejection(MurreMakeNotLeaderError("3", "g"));
    ASSERT_TRUE(both.present);
    EXPECT_EQ(both.rejection_class, 0);
    EXPECT_EQ(MurreFindRejectionDetail(both, "leader_id"), "3");
    EXPECT_EQ(MurreFindRejectionDetail(both, "group"), "g");
    EXPECT_EQ(MurreMakeNotLeaderError("", ""), "murre_rejection_v1,not_leader,retry_later");
    auto group_only = Rejection(MurreMakeNotLeaderError("", "g"));
    EXPECT_EQ(group_only.details.size(), 1u);
}

TEST(RefusalChecks, ReadRefusalOverStatusFixtures) {
    MurreMultiRaftGroupStatus healthy;
    MurreMultiRaftGroupStatus quarantined;
    quarantined.quarantine.quarantined = true;
    quarantined.quarantine.reason = "bad batch";
    struct Case {
        const char* name;
        std::string group;
        bool started;
        const MurreMultiRaftGroupStatus* status;
        bool leads_or_knows;
        bool cluster;
        std::string expected;
    };
    const Case cases[] = {
        {"empty group", "", true, &healthy, true, false, "target_group_required"},
        {"not started", "g", false, &healthy, true, false, MURRE_SERVICE_NOT_STARTED},
        {"quarantined leader", "g", true, &quarantined, true, false, "local raft group is quarantined: bad batch"},
        {"healthy leader", "g", true, &healthy, true, false, ""},
        {"no status, known leader", "g", true, nullptr, true, false, ""},
        {"cluster group without leader", "base", true, &healthy, false, true, "Raft is not initialized"},
        {"other group without leader", "g", true, &healthy, false, false, MurreMakeNotLeaderError("", "g")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MurreReadRefusalText(c.group, c.started, c.status, c.leads_or_knows, c.cluster), c.expected);
    }
}

TEST(RefusalChecks, QuarantineReasonFallsBack) {
    MurreMultiRaftGroupStatus status;
    EXPECT_EQ(MurreApplyQuarantineText(nullptr),
              "local raft group is quarantined: committed apply quarantine status unavailable");
    status.apply_failure_reason = "apply failed";
    EXPECT_EQ(MurreApplyQuarantineText(&status), "local raft group is quarantined: apply failed");
    status.quarantine.reason = "latched";
    EXPECT_EQ(MurreApplyQuarantineText(&status), "local raft group is quarantined: latched");
}

TEST_F(ServiceFixture, RefusalChecksBeforeAndAfterStart) {
    auto& s = Make(TestClusterOptions("/nonexistent"));
    bool is_leader = true;
    EXPECT_EQ(s.ReadRefusalReason(false, "base"), MURRE_SERVICE_NOT_STARTED);
    EXPECT_EQ(s.MutationIngressRefusal("base", is_leader), "raft_not_started");
    EXPECT_FALSE(is_leader);
    EXPECT_EQ(s.ApplyQuarantineRefusal("base"), "");
    EXPECT_EQ(s.ApplyQuarantineRefusal(""), "target_group_required");
    EXPECT_FALSE(s.IsLeader(""));
    EXPECT_EQ(s.LeaderId(""), -1);
    EXPECT_EQ(s.CommitIndex("base"), 0u);

    s.Start();
    runtime->SetLeader("base", true, 1);
    runtime->SetLeader("g", false, -1);
    EXPECT_EQ(s.ReadRefusalReason(false, "base"), "");
    EXPECT_EQ(s.MutationIngressRefusal("base", is_leader), "");
    EXPECT_TRUE(is_leader);
    EXPECT_EQ(s.ReadRefusalReason(false, "g"), MurreMakeNotLeaderError("", "g"));
    runtime->SetLeader("base", false, -1);
    EXPECT_EQ(s.ReadRefusalReason(false, "base"), "Raft is not initialized");
    EXPECT_FALSE(s.IsReady());
}

TEST(ProposalResultText, Table) {
    auto make = [](MurreMultiRaftProposalCode code, std::uint64_t applied, std::string outcome, std::string reason) {
        MurreMultiRaftProposalResult r;
        r.code = code;
        r.applied_index = applied;
        r.pending_index = 9;
        r.request_id = "req";
        r.outcome = std::move(outcome);
        r.reason = std::move(reason);
        return r;
    };
    using C = MurreMultiRaftProposalCode;
    EXPECT_EQ(MurreFormatProposalResultText(make(C::accepted, 5, "", ""), ""), "ok");
    EXPECT_EQ(MurreFormatProposalResultText(make(C::duplicate_request, 5, "ok", ""), ""), "ok");
    auto pending = Rejection(MurreFormatProposalResultText(make(C::accepted, 0, "", ""), ""));
    EXPECT_EQ(pending.rejection_class, MURRE_REJECT_PROPOSAL_NOT_APPLIED);
    EXPECT_EQ(MurreFindRejectionDetail(pending, "code"), "accepted");
    EXPECT_EQ(MurreFindRejectionDetail(pending, "pending"), "9");
    EXPECT_EQ(MurreFindRejectionDetail(pending, "request"), "req");
    auto other = Rejection(MurreFormatProposalResultText(make(C::accepted, 5, "conflict", ""), ""));
    EXPECT_EQ(MurreFindRejectionDetail(other, "outcome"), "conflict");
    auto plan = Rejection(MurreFormatProposalResultText(make(C::plan_rejected, 0, "", "schema gone"), ""));
    EXPECT_EQ(plan.rejection_class, MURRE_REJECT_REQUEST_REJECTED);
    EXPECT_EQ(MurreFindRejectionDetail(plan, "reason"), "schema gone");
    auto timeout = Rejection(
        MurreFormatProposalResultText(make(C::admission_rejected, 0, "", "Proposal TIMED OUT; Outcome Unknown"), ""));
    EXPECT_EQ(MurreFindRejectionDetail(timeout, "reason"), "proposal_timeout");
    EXPECT_EQ(MurreFindRejectionDetail(timeout, "outcome"), "unknown");
    EXPECT_EQ(MurreFindRejectionDetail(timeout, "request"), "req");
    EXPECT_EQ(MurreFormatProposalResultText(make(C::admission_rejected, 0, "", "timed out"), ""), "timed out");
    EXPECT_EQ(MurreFormatProposalResultText(make(C::group_stopped, 0, "", ""), ""), "proposal_rejected");
    EXPECT_EQ(MurreFormatProposalResultText(make(C::invalid_command, 0, "", "bad"), ""), "bad");
}

TEST(ForwardBudget, MessageTimeoutIs250Below) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {250, 250}, {251, 1}, {5000, 4750}, {UINT64_MAX, UINT64_MAX - 250}};
    for (auto [in, out] : cases) EXPECT_EQ(MurreForwardMessageTimeoutMs(in), out) << in;
}

TEST(Deadlines, HugeTimeOutsSaturate) {
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(qm::deadline_after_ms(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(qm::deadline_after_ms(now, UINT64_MAX / 2), std::chrono::steady_clock::time_point::max());
    EXPECT_GT(qm::deadline_after_ms(now, UINT64_MAX), now);
    EXPECT_EQ(qm::deadline_after_ms(now, 10), now + std::chrono::milliseconds(10));
    EXPECT_EQ(qm::remaining_ms_at_least_one(now - std::chrono::seconds(1)), 1u);
}

TEST_F(ServiceFixture, WaitsWithHugeTimeOutsReturn) {
    auto& s = Started();
    runtime->applied["base"] = 7;
    EXPECT_TRUE(s.WaitForAppliedIndex(7, UINT64_MAX, "base"));
    EXPECT_FALSE(s.WaitForAppliedIndex(8, 0, "base"));
    EXPECT_TRUE(s.WaitForProposalCoalescerIdle("base", UINT64_MAX));
    EXPECT_FALSE(s.WaitForAppliedIndex(1, UINT64_MAX, ""));
}

TEST(AbiRegistry, MinimumOverVotersWithOverrides) {
    MurreClusterAbiRegistry registry;
    EXPECT_EQ(registry.MinimumAbiForGroup(""), 12u);
    EXPECT_EQ(registry.MinimumAbiForGroup("unknown"), 12u);
    registry.SetGroupVoters("g", {1, 2, 3});
    EXPECT_EQ(registry.MinimumAbiForGroup("g"), 12u);  // nothing reported
    registry.RecordPeerAbi(2, 11);
    EXPECT_EQ(registry.MinimumAbiForGroup("g"), 11u);
    registry.RecordPeerAbi(4, 5);  // not a voter of g
    EXPECT_EQ(registry.MinimumAbiForGroup("g"), 11u);
    registry.SetOverride(2, 13);
    EXPECT_EQ(registry.MinimumAbiForGroup("g"), 12u);
    registry.RecordPeerAbi(0, 1);  // ignored
    registry.RecordPeerAbi(3, 0);  // raised to 1
    EXPECT_EQ(registry.MinimumAbiForGroup("g"), 1u);
    const auto publications = registry.Publications();
    registry.RecordPeerAbi(3, 1);  // unchanged: no republication
    EXPECT_EQ(registry.Publications(), publications);
}

TEST(AbiRegistry, LearnersNeverLowerTheMinimum) {
    FakeClusterRuntime runtime;
    auto index = std::make_shared<MurreMultiRaftCommittedPeerIndex>();
    index->peers = {{"a", "murre:a:1", 1, false, 1}, {"b", "murre:b:1", 2, true, 0}};
    runtime.membership = {true, true, 1, index};
    MurreClusterAbiRegistry registry;
    registry.RecordPeerAbi(2, 3);
    registry.RefreshGroupAbiMembers(&runtime, "g");
    EXPECT_EQ(registry.MinimumAbiForGroup("g"), 12u);
    registry.RecordPeerAbi(1, 10);
    EXPECT_EQ(registry.MinimumAbiForGroup("g"), 10u);
}

TEST_F(ServiceFixture, ObservePeerAbiAndSetPeerAbiProbe) {
    auto& s = Make(TestClusterOptions("/x"));
    s.AbiRegistry().SetGroupVoters("base", {1, 5});
    s.ObservePeerClusterAbi(0, 12);
    s.ObservePeerClusterAbi(-5, 3);
    EXPECT_EQ(s.AbiRegistry().MinimumAbiForGroup("base"), 12u);
    s.ObservePeerClusterAbi(5, 0);
    EXPECT_EQ(s.AbiRegistry().MinimumAbiForGroup("base"), 1u);
    EXPECT_EQ(s.SetPeerAbiProbe(0, 5), "invalid_raft_id");
    EXPECT_EQ(s.SetPeerAbiProbe(-5, 5), "invalid_raft_id");
    EXPECT_EQ(s.SetPeerAbiProbe(5, 14), "ok");
    EXPECT_EQ(s.AbiRegistry().MinimumAbiForGroup("base"), 12u);
    EXPECT_EQ(s.SetPeerAbiProbe(5, -3), "ok");
    EXPECT_EQ(s.AbiRegistry().MinimumAbiForGroup("base"), 1u);
}

TEST(ScopeBinding, ArgumentsAreCanonicalBeforeAnyWrite) {
    const std::string placement =
        "invalid_catalog_scope_binding,Product catalog placement requires group, catalog_group, and canonical "
        "catalog UUID";
    const std::string tenant =
        "invalid_catalog_scope_binding,tenant id must be a canonical decimal from 1 to 4294967295";
    const std::string good = "11111111-1111-1111-1111-111111111111";
    struct Case {
        std::string catalog, tenant, expected;
    };
    const Case cases[] = {
        {good, "70", ""},
        {good, "4294967295", ""},
        {"11111111-1111-1111-1111-11111111111A", "70", placement},
        {"{11111111-1111-1111-1111-111111111111}", "70", placement},
        {"11111111111111111111111111111111", "70", placement},
        {"", "70", placement},
        {good, "0", tenant},
        {good, "007", tenant},
        {good, "+7", tenant},
        {good, " 7", tenant},
        {good, "4294967296", tenant},
        {good, "system", tenant},
        {good, "", tenant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.catalog + "/" + c.tenant);
        EXPECT_EQ(MurreCatalogScopeBindingArgumentRefusal(c.catalog, c.tenant), c.expected);
    }
}

TEST(ScopeBinding, GroupNamesAndRequestIds) {
    EXPECT_EQ(MurreCatalogGroupNameRefusal(""), "invalid_catalog_group");
    EXPECT_EQ(MurreCatalogGroupNameRefusal(std::string(512, 'a')), "");
    EXPECT_EQ(MurreCatalogGroupNameRefusal(std::string(513, 'a')), "invalid_catalog_group,catalog_group_too_long");
    EXPECT_EQ(MurreCatalogGroupNameRefusal("Sales Data!"), "");
    auto a = MurreCatalogScopeBindingRequestId("registry", "ab", "c", "g");
    auto b = MurreCatalogScopeBindingRequestId("registry", "a", "bc", "g");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, MurreCatalogScopeBindingRequestId("registry", "ab", "c", "g"));
    EXPECT_NE(a, MurreCatalogScopeBindingRequestId("target", "ab", "c", "g"));
    EXPECT_EQ(a.rfind("catalog_scope_binding:registry:", 0), 0u);
    EXPECT_EQ(MurreHex64(0), "0000000000000000");
    EXPECT_EQ(MurreHex64(UINT64_MAX), "ffffffffffffffff");
    EXPECT_EQ(MurreHex64(MurreStableHash64("")), "cbf29ce484222325");
}

TEST_F(ServiceFixture, EnsureBindingRefusesBadIdsWithoutProposing) {
    auto& s = Started();
    runtime->SetLeader("base", true, 1);
    EXPECT_EQ(s.EnsureCatalogScopeBinding("sales", "11111111-1111-1111-1111-11111111111A", "70")
                  .rfind("invalid_catalog_scope_binding,Product catalog placement", 0),
              0u);
    EXPECT_EQ(s.EnsureCatalogScopeBinding("sales", "11111111-1111-1111-1111-111111111111", "007")
                  .rfind("invalid_catalog_scope_binding,tenant id", 0),
              0u);
    EXPECT_EQ(s.EnsureCatalogScopeBinding("", "11111111-1111-1111-1111-111111111111", "7"), "invalid_catalog_group");
    EXPECT_EQ(runtime->submissions.load(), 0);
}

TEST_F(ServiceFixture, EnsureCatalogGroupRefusals) {
    auto& s = Make(TestClusterOptions("/x"));
    EXPECT_EQ(s.EnsureCatalogGroup("sales", 10000), "raft_not_started");
    s.Start();
    runtime->SetLeader("base", true, 1);
    EXPECT_EQ(s.EnsureCatalogGroup("", 10000), "invalid_catalog_group");
    EXPECT_EQ(s.EnsureCatalogGroup(std::string(513, 'x'), 10000), "invalid_catalog_group,catalog_group_too_long");
    EXPECT_EQ(s.EnsureCatalogGroup("sales", 0), "dynamic_group_lifecycle_timeout,sales");
    runtime->fence = std::make_shared<MurreMembershipLifecycleFence>();
    runtime->fence->Store(7 * 2 + 1);
    EXPECT_EQ(s.EnsureCatalogGroup("sales", UINT64_MAX), "membership_change_in_progress,generation=7");
    runtime->fence->Store(7 * 2);
    // Registration is proposed on the base group's leader; a runtime without residency then
    // reads the group as unregistered.
    runtime->outcome.applied_index = 3;
    EXPECT_EQ(s.EnsureCatalogGroup("Sales Data!", UINT64_MAX), "dynamic_group_residency_not_registered,Sales Data!");
    EXPECT_EQ(runtime->submissions.load(), 1);
    // A group without a catalog group is not admitted.
    EXPECT_EQ(s.EnsureGroupAdmitted("", false), "target_group_required");
}

TEST_F(ServiceFixture, ADynamicGroupWithoutIntentRowNeedsNoReconcile) {
    auto& s = Started();
    EXPECT_EQ(s.ApplyMembershipIntentToDynamicGroup("cg:sales", runtime), "ok");
}

TEST_F(ServiceFixture, NoteWriteSubmissionWithoutGroupIsALogicError) {
    auto& s = Make(TestClusterOptions("/x"));
    EXPECT_THROW(s.NoteWriteSubmission(""), std::logic_error);
}

}  // namespace
}  // namespace duckdb
