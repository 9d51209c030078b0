// Typed-mutation admission, metadata leases and catalog-load admission: limits in order,
// tokens, counts back to zero.
#include <thread>

#include <gtest/gtest.h>
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/server/cluster/admission.hpp"
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace murre_cluster_test {
namespace {

using namespace duckdb;

// kDelete is counted against group and lane; the other two stand for the types that pass a busy
// lane.
constexpr uint32_t kDelete = 5, kAppendChunk = 3, kReadBarrier = 14;

// Picks one field out of a rejection, so a test can check it without fixing the whole text.
std::string Detail(const std::string& rejection, const std::string& key) {
    return MurreFindRejectionDetail(MurreExtractRejection(rejection), key);
}

struct Admission {
    MurreAdmissionLimits limits;
    // The callback returns the current value of `limits`, so a test can change a limit between two
    // calls. It captures `this`, so an Admission must stay where it was built.
    MurreServerAdmission admission{[this](bool) { return limits; }};
    // The rejection's admission_lane, or "admitted" (token kept in `held`).
    std::string Enter(const std::string& tenant, const std::string& catalog, const std::string& session,
                      const std::string& group, uint32_t type = kDelete) {
        MurreTypedMutationAdmissionToken token;
        std::string rejection;
        if (admission.TryEnterTypedMutationAdmission(tenant, catalog, session, group, type, token, rejection)) {
            held.push_back(token);
            return "admitted";
        }
        // A refused attempt must leave the token unadmitted, or finishing it would take off a
        // count that was never added.
        EXPECT_FALSE(token.admitted);
        last = rejection;
        return Detail(rejection, "admission_lane");
    }
    // Both loops go over the same token objects by reference, so the second pass sees whatever the
    // first left in them.
    void FinishAll() {
        for (auto& token : held) admission.FinishTypedMutationAdmission(token);
        for (auto& token : held) admission.FinishTypedMutationAdmission(token);  // twice is harmless
        held.clear();
    }
    // One count left over makes the sum nonzero, so a single check covers all six.
    void ExpectEmpty() {
        auto s = admission.Snapshot();
        EXPECT_EQ(s.in_flight + s.tenants + s.catalogs + s.groups + s.lanes + s.group_sum, 0u);
    }
    std::vector<MurreTypedMutationAdmissionToken> held;
    std::string last;
};

// Each refusal is set up so that only the order of the checks or one limit can explain it. Limits
// are then raised one at a time, which brings the next check to light.
TEST(TypedMutationAdmission, LimitsInOrderAndCountsBackToZero) {
    Admission a;
    EXPECT_EQ(a.Enter("t", "c", "s1", "g"), "admitted");
    // The lane limit of 1; an append chunk or read barrier on the same lane passes uncounted.
    EXPECT_EQ(a.Enter("t", "c", "s2", "g"), "tenant_catalog_lane");
    // The lane label is group, tenant and catalog, here "g", "t" and "c".
    EXPECT_EQ(Detail(a.last, "lane"), "g/t/c");
    EXPECT_EQ(a.Enter("t", "c", "s2", "g", kAppendChunk), "admitted");
    EXPECT_EQ(a.Enter("t", "c", "s2", "g", kReadBarrier), "admitted");
    // Three tokens are held, but only the delete occupies the lane and counts for the group.
    EXPECT_EQ(a.admission.Snapshot().lanes, 1u);
    EXPECT_EQ(a.admission.Snapshot().group_sum, 1u);
    EXPECT_EQ(a.admission.lane_rejections.load(), 1u);
    a.FinishAll();
    a.ExpectEmpty();
    // The peak does include the chunk and the barrier, 1 + 2 = 3, and it outlasts FinishAll.
    EXPECT_EQ(a.admission.max_in_flight_observed.load(), 3u);

    // Several limits at once: the first in the order total, tenant, catalog, lane, group.
    a.limits.max_total = 0;
    // Total and tenant limits are now both 0, and the total has to answer. Once it is back at 512,
    // the same call is refused by the tenant limit.
    a.limits.max_per_tenant = 0;
    EXPECT_EQ(a.Enter("t", "c", "s", "g"), "typed_mutation");
    EXPECT_EQ(a.last,
              "murre_rejection_v1,proposal_overloaded,retry_later,admission_lane=typed_mutation,max_total=0,"
              "total_in_flight=0");
    a.limits.max_total = 512;
    EXPECT_EQ(a.Enter("t", "c", "s", "g"), "tenant_catalog");
    // Tenant and catalog refusals share the lane name "tenant_catalog", so the detail and the two
    // counters show which limit was hit.
    EXPECT_EQ(Detail(a.last, "tenant"), "t");
    EXPECT_EQ(a.admission.tenant_rejections.load(), 1u);
    EXPECT_EQ(a.admission.catalog_rejections.load(), 0u);
    a.limits.max_per_tenant = 128;
    a.limits.max_per_catalog = 0;
    EXPECT_EQ(a.Enter("t/x", "c", "s", "g"), "tenant_catalog");
    EXPECT_EQ(Detail(a.last, "catalog"), "t/x/c");
    // One refusal each by lane, total, tenant and catalog.
    EXPECT_EQ(a.admission.admission_rejections.load(), 4u);
    a.limits.max_per_catalog = 128;

    // Zero per-group and per-lane limits act as 1.
    a.limits.max_per_group = 0;
    a.limits.max_per_lane = 0;
    // The two catalogs give two lanes in group "g", so the second call passes the lane check and
    // is stopped by the group limit.
    EXPECT_EQ(a.Enter("t", "c1", "s", "g"), "admitted");
    EXPECT_EQ(a.Enter("t", "c2", "s", "g"), "catalog_group");
    // The rejection reports the limit in force, 1, not the configured 0.
    EXPECT_EQ(Detail(a.last, "max_per_group"), "1");
    a.FinishAll();
    a.ExpectEmpty();
}

TEST(TypedMutationAdmission, IdsWithSlashOrSeparatorKeepDistinctCounts) {
    Admission a;
    // With a limit of 1, two ids that fell together under one key would show up as a refusal.
    a.limits.max_per_catalog = 1;
    // Both pairs have the label "a/b/c"; their keys differ.
    EXPECT_EQ(a.Enter("a/b", "c", "s", ""), "admitted");
    // A key joined with slashes would make this the second entry of "a/b/c", over the limit.
    EXPECT_EQ(a.Enter("a", "b/c", "s", ""), "admitted");
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
    // "b" would become part of the escape.
    EXPECT_EQ(a.Enter("a\x1F"
                      "b",
                      "c", "s", "g"),
              "admitted");
    EXPECT_EQ(a.admission.Snapshot().catalogs, 3u);
    a.FinishAll();
    a.ExpectEmpty();
}

TEST(TypedMutationAdmission, HugeLimitsAndManyThreads) {
    Admission a;
    // Checks at the top of the range: a comparison that added 1 to such a limit would wrap to 0
    // and refuse everything.
    a.limits = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                MurreTypedMutationAdmissionToken token;
                std::string rejection;
                // Spreads the work over 64 catalogs with shifted starts: thread 0 begins at 0,
                // thread 1 at 7, so the threads cross on the same keys. That gives 16 * 2000 =
                // 32000 pairs of enter and finish.
                auto lane = std::to_string((t * 7 + i) % 64);
                // A failed ASSERT returns from the lambda only, so the other threads run on and
                // can still be joined.
                ASSERT_TRUE(a.admission.TryEnterTypedMutationAdmission("t", lane, "s", "g", kDelete, token, rejection));
                a.admission.FinishTypedMutationAdmission(token);
            }
        });
    }
    for (auto& t : threads) t.join();
    a.ExpectEmpty();
    // How far the threads overlap is up to the scheduler, so only the lower bound is certain.
    EXPECT_GE(a.admission.max_group_parallel_lanes_observed.load(), 1u);
}

TEST(MetadataLease, EnterAndFinishInEveryOrder) {
    Admission a;
    auto& m = a.admission;
    EXPECT_EQ(m.EnterCatalogGroupMetadataLease("g", "A", "t", "c"), "ok");
    // Entering again does not nest: the single finish by "A" further down frees the lease, and the
    // next one finds none.
    EXPECT_EQ(m.EnterCatalogGroupMetadataLease("g", "A", "t", "c"), "ok,reentrant");
    auto other = m.EnterCatalogGroupMetadataLease("g", "B", "t", "c");
    EXPECT_EQ(Detail(other, "held_by_other_session"), "true");
    EXPECT_TRUE(StringUtil::StartsWith(other, "murre_rejection_v1,proposal_overloaded,retry_later"));
    // The holder's mutations pass the lane uncounted; another session's are refused.
    EXPECT_EQ(a.Enter("t", "c", "B", "g"), "tenant_catalog_lane");
    EXPECT_EQ(a.Enter("t", "c", "A", "g"), "admitted");
    // The lease itself is the 1; the holder's mutation adds nothing to it.
    EXPECT_EQ(m.Snapshot().group_sum, 1u);
    // A session cannot release a lease held by another.
    EXPECT_EQ(Detail(m.FinishCatalogGroupMetadataLease("g", "B", "t", "c"), "reason"), "lease_held_by_other_session");
    EXPECT_EQ(m.FinishCatalogGroupMetadataLease("g", "A", "t", "c"), "ok");
    EXPECT_EQ(m.FinishCatalogGroupMetadataLease("g", "A", "t", "c"), "ok,no_lease");
    // A's mutation outlives the lease it entered under. It was not counted on the lane, so
    // finishing it must not take a count off.
    a.FinishAll();
    a.ExpectEmpty();
    // A lane with a mutation in flight cannot be leased.
    EXPECT_EQ(a.Enter("t", "c", "B", "g"), "admitted");
    // The detail gives the number of mutations on the lane, here B's one delete.
    EXPECT_EQ(Detail(m.EnterCatalogGroupMetadataLease("g", "A", "t", "c"), "lane_in_flight"), "1");
    a.FinishAll();
    // Scope refusals.
    EXPECT_EQ(Detail(m.EnterCatalogGroupMetadataLease("g", "A", "", "c"), "reason"), "missing_tenant_catalog_scope");
    EXPECT_EQ(Detail(m.EnterCatalogGroupMetadataLease("", "A", "t", "c"), "reason"), "empty_group");
    EXPECT_EQ(Detail(m.EnterCatalogGroupMetadataLease("g", "", "t", "c"), "reason"), "empty_session");
    // An empty session is an error on entering, but on finishing it just means there is no lease.
    EXPECT_EQ(m.FinishCatalogGroupMetadataLease("g", "", "t", "c"), "ok,no_lease");
    // Disconnect holding three leases on one group, beside another session's lease.
    for (auto* catalog : {"c1", "c2", "c3"}) EXPECT_EQ(m.EnterCatalogGroupMetadataLease("g", "A", "t", catalog), "ok");
    EXPECT_EQ(m.EnterCatalogGroupMetadataLease("h", "B", "t", "c1"), "ok");
    // Catalogs c1 to c3 make three lanes in "g". The lease on "h" is a group of its own and does
    // not raise the peak.
    EXPECT_EQ(m.max_group_parallel_lanes_observed.load(), 3u);
    // Drops all three leases of "A" at once; the one group and one lane that remain are B's.
    m.FinishCatalogGroupMetadataLeasesForSession("A");
    auto s = m.Snapshot();
    EXPECT_EQ(s.groups, 1u);
    EXPECT_EQ(s.lanes, 1u);
    m.FinishCatalogGroupMetadataLeasesForSession("B");
    a.ExpectEmpty();
}

TEST(CatalogLoadAdmission, TheNinthIsRefusedUntilOneEnds) {
    Admission a;
    std::string rejection;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(a.admission.TryEnterCatalogLoadAdmission(rejection));
    EXPECT_FALSE(a.admission.TryEnterCatalogLoadAdmission(rejection));
    EXPECT_EQ(rejection, "murre_rejection_v1,catalog_load_overloaded,retry_later,in_flight=8,max_active=8");
    a.admission.FinishCatalogLoadAdmission();
    // One finished load makes room for exactly one more, so eight are active again.
    EXPECT_TRUE(a.admission.TryEnterCatalogLoadAdmission(rejection));
    // The refused ninth load counts as a rejection and leaves the peak at 8.
    EXPECT_EQ(a.admission.catalog_load_max_active_observed.load(), 8u);
    EXPECT_EQ(a.admission.catalog_load_rejections.load(), 1u);
    a.limits.max_catalog_loads = 0;
    EXPECT_FALSE(a.admission.TryEnterCatalogLoadAdmission(rejection));
}

}  // namespace
}  // namespace murre_cluster_test

namespace murre_cluster_test {
namespace {

// The node reads its limits from the database's settings: a SET or RESET is seen by the next
// admission on every thread, also on one that admitted before the change.
class NodeAdmissionSettings : public ClusterNodeTest {
   protected:
    // Tenant and group are fixed, so the catalog alone picks the lane. The caller owns the token
    // and has to finish it.
    std::string Enter(const std::string& catalog, const std::string& session, MurreTypedMutationAdmissionToken& token) {
        std::string rejection;
        if (node->Admission().TryEnterTypedMutationAdmission("t", catalog, session, "g", kDelete, token, rejection))
            return "admitted";
        return Detail(rejection, "admission_lane");
    }
    // The same admission on another thread, finished at once.
    std::string EnterElsewhere(const std::string& catalog) {
        std::string answer;
        // Joined within the statement, so the captured references stay valid and the answer is
        // written before it is returned.
        std::thread([&] {
            MurreTypedMutationAdmissionToken token;
            answer = Enter(catalog, "other", token);
            // Runs after a refusal too, so finishing an unadmitted token has to do nothing.
            node->Admission().FinishTypedMutationAdmission(token);
        }).join();
        return answer;
    }
    // Each statement gets a connection of its own, which closes on return, so only settings that
    // reach beyond a session can affect later admissions.
    void Set(const std::string& sql) {
        Connection con(*db);
        auto result = con.Query(sql);
        ASSERT_FALSE(result->HasError()) << result->GetError();
    }
};

TEST_F(NodeAdmissionSettings, ASetOrResetLimitHoldsFromTheNextAdmissionOnEveryThread) {
    Make();
    MurreTypedMutationAdmissionToken held;
    // Held to the end of the test: it keeps lane "c" occupied and the total at 1, which the
    // refusals below depend on.
    ASSERT_EQ(Enter("c", "s1", held), "admitted");
    // Each worker thread has read the limits once before the changes.
    EXPECT_EQ(EnterElsewhere("c"), "tenant_catalog_lane");
    EXPECT_EQ(EnterElsewhere("d"), "admitted");

    Set("SET GLOBAL murre_typed_mutation_max_in_flight_per_lane = 2");
    // The held token and this one make 2, just within the new lane limit.
    EXPECT_EQ(EnterElsewhere("c"), "admitted");
    Set("SET murre_typed_mutation_max_in_flight = 1");
    // Lane "d" is free, but the held token already uses up the total of 1. A plain SET thus
    // reaches the node as well.
    EXPECT_EQ(EnterElsewhere("d"), "typed_mutation");
    MurreTypedMutationAdmissionToken token;
    // The same refusal on the main thread, which was admitted before the change.
    EXPECT_EQ(Enter("d", "s2", token), "typed_mutation");
    Set("RESET murre_typed_mutation_max_in_flight");
    EXPECT_EQ(EnterElsewhere("d"), "admitted");
    Set("RESET murre_typed_mutation_max_in_flight_per_lane");
    EXPECT_EQ(EnterElsewhere("c"), "tenant_catalog_lane");
    // A session-only value leaves the node's limits alone.
    Set("SET SESSION murre_typed_mutation_max_in_flight_per_lane = 5");
    EXPECT_EQ(EnterElsewhere("c"), "tenant_catalog_lane");

    std::string rejection;
    Set("SET GLOBAL murre_catalog_load_max_active = 0");
    // No load is active here, so the refusal shows that 0 closes catalog loads altogether and is
    // not raised to 1 as for lanes.
    EXPECT_FALSE(node->Admission().TryEnterCatalogLoadAdmission(rejection));
    Set("RESET murre_catalog_load_max_active");
    ASSERT_TRUE(node->Admission().TryEnterCatalogLoadAdmission(rejection));
    node->Admission().FinishCatalogLoadAdmission();

    node->Admission().FinishTypedMutationAdmission(held);
    // Zero after the last finish shows that the admissions on the other threads left nothing
    // behind.
    EXPECT_EQ(node->Admission().Snapshot().in_flight, 0u);
}

}  // namespace
}  // namespace murre_cluster_test
