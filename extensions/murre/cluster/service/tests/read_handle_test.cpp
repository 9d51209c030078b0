// A read handle answers only for the group runtime it was taken from, and never keeps it alive.
#include <gtest/gtest.h>

#if MURRE_HAS_RUNTIME_ACTIVATION
#include "extensions/murre/cluster/service/reads.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace {

TEST(ReadHandle, GoesStaleWhenItsRuntimeStopsOrRestartsAndHoldsItWeakly) {
    activation_test::Node node;
    auto activation = node.Activate(node.Params(2));
    const std::string g = "c1_0";
    std::weak_ptr<MurreMultiRaftGroupRuntime> runtime = activation->AcquireReadHandleForGroup(g);
    ASSERT_FALSE(runtime.expired());
    MurreSharedRuntimeReadHandle handle(runtime.lock());
    EXPECT_TRUE(handle.Current());

    ASSERT_TRUE(activation->StopGroupForTesting(g));
    EXPECT_FALSE(handle.Current());
    MurreClusterReadLeaseToken token;
    token.term = 7;
    EXPECT_EQ(handle.FollowerReadLeaseRefusal(token), "readindex_fallback");
    EXPECT_EQ(token.term, 0u);
    token.lease.credential = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    token.lease.credential_generation = 2;
    token.lease.visibility_version = 2;
    EXPECT_FALSE(handle.RevalidateFollowerReadLease(token));

    // Restarted in place: the same runtime, but the handle taken before the stop stays stale.
    std::string error;
    ASSERT_TRUE(activation->RestartGroupIfNeeded(g, error)) << error;
    EXPECT_EQ(activation->AcquireReadHandleForGroup(g), runtime.lock());
    EXPECT_FALSE(handle.Current());
    MurreSharedRuntimeReadHandle fresh(activation->AcquireReadHandleForGroup(g));
    EXPECT_TRUE(fresh.Current());

    // The handles do not keep the runtime once its activation lets it go.
    activation.reset();
    EXPECT_TRUE(runtime.expired());
    EXPECT_FALSE(fresh.Current());
    EXPECT_EQ(fresh.FollowerReadLeaseRefusal(token), "readindex_fallback");
}

TEST(ReadHandle, WithoutARuntimeNeverCurrent) {
    MurreSharedRuntimeReadHandle handle(nullptr);
    EXPECT_FALSE(handle.Current());
    MurreClusterReadLeaseToken token;
    EXPECT_EQ(handle.FollowerReadLeaseRefusal(token), "readindex_fallback");
    EXPECT_FALSE(handle.RevalidateFollowerReadLease(token));
}

}  // namespace
}  // namespace duckdb
#endif
