// Lease reads on real threads, recorded as a history and checked for linearizability; each
// legacy switch is a negative control that the same check must catch.
#include <gtest/gtest.h>

#include "extensions/murre/testing/adapter/lease_check.hpp"

namespace duckdb {
namespace {

using murre::check::Verdict;

TEST(LeaseReads, FollowerAndLeaderReadsStayLinearizableWithASkewedSlowLeader) {
    MurreLeaseCheckOptions o;
    o.duration_ms = 3000;
    o.leader_unix_offset_ms = 20;
    o.delay_ms = 40;
    const auto r = MurreRunLeaseCheck(o);
    ASSERT_TRUE(r.checked) << r.verdict;
    EXPECT_EQ(r.check.verdict, Verdict::linearizable) << r.verdict;
    EXPECT_EQ(r.stale_follower_reads, 0u);
    EXPECT_EQ(r.stale_leader_reads, 0u);
    EXPECT_GT(r.writes, 10u);
    EXPECT_GT(r.follower_reads, 0u);
    EXPECT_GT(r.leader_reads, 0u);
}

TEST(LeaseReads, LegacyFollowerGrantIsCaught) {
    MurreLeaseCheckOptions o;
    o.duration_ms = 2000;
    o.leader_unix_offset_ms = 20;
    o.delay_ms = 40;
    o.legacy_follower_grant = true;
    o.leader_reads = false;
    int runs = 0;
    bool caught = false;
    for (; runs < 20 && !caught; ++runs) {
        const auto r = MurreRunLeaseCheck(o);
        caught = r.checked && r.check.verdict == Verdict::not_linearizable;
    }
    EXPECT_TRUE(caught) << "after " << runs << " runs";
}

TEST(LeaseReads, LeaderReadsStayLinearizableWhileTheLeaderIsCutOff) {
    MurreLeaseCheckOptions o;
    o.duration_ms = 3000;
    o.cut_leader_ms = 300;
    o.follower_reads = false;
    const auto r = MurreRunLeaseCheck(o);
    ASSERT_TRUE(r.checked) << r.verdict;
    EXPECT_EQ(r.check.verdict, Verdict::linearizable) << r.verdict;
    EXPECT_EQ(r.stale_leader_reads, 0u);
}

TEST(LeaseReads, LegacyLeaderWindowIsCaught) {
    // The old leader keeps serving after its successor committed: a read below a value another
    // node already applied.
    MurreLeaseCheckOptions o;
    o.duration_ms = 3000;
    o.cut_leader_ms = 300;
    o.follower_reads = false;
    o.legacy_leader_window = true;
    int runs = 0;
    bool caught = false;
    for (; runs < 20 && !caught; ++runs) {
        const auto r = MurreRunLeaseCheck(o);
        caught = r.stale_leader_reads > 0 || (r.checked && r.check.verdict == Verdict::not_linearizable);
    }
    EXPECT_TRUE(caught) << "after " << runs << " runs";
}

}  // namespace
}  // namespace duckdb
