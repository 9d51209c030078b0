/*
 * Checks how group names and ids are derived, then that a live activation uses the same rules. The
 * first two tests call the free functions directly with fixed strings and need no node. The last
 * one activates a fixture node with three groups under a cluster id of its own, compares its
 * answers with those free functions, and stops one group near the end, so the checks that need
 * that group running come first.
 */
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/cluster/group_identity.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace {

TEST(GroupIdentity, CatalogGroupRaftIds) {
    EXPECT_EQ(MurreCatalogGroupRaftIdFor("c1", "abc"), "c1_catalog_abc_e71fa2190541574b");
    struct Case {
        std::string name, readable;
    };
    const std::string sixty(60, 'Q');
    // The readable part is lower-cased, cut to 48 characters and stripped of what it can't keep at
    // the end: "Sales Data!" gives "sales_data". A name with nothing left, such as "!", falls back
    // to "group".
    const std::vector<Case> cases = {
        {"Sales Data!", "sales_data"},
        {"___", "group"},
        {"!", "group"},
        {"a", "a"},
        {"x.y-z_9", "x.y-z_9"},
        {"caf\xc3\xa9", "caf"},
        {sixty, std::string(48, 'q')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MurreCatalogGroupReadableName(c.name), c.readable) << c.name;
        const std::string id = MurreCatalogGroupRaftIdFor("c1", c.name);
        EXPECT_EQ(id.rfind("c1_catalog_" + c.readable + "_", 0), 0u) << id;
        // The 17 is one underscore plus 16 hash digits.
        EXPECT_EQ(id.size(), std::string("c1_catalog_").size() + c.readable.size() + 17) << id;
    }
    // The hash covers every byte, also beyond the readable 48.
    EXPECT_NE(MurreCatalogGroupRaftIdFor("c1", sixty), MurreCatalogGroupRaftIdFor("c1", std::string(59, 'Q') + "R"));
    EXPECT_NE(MurreCatalogGroupRaftIdFor("c1", "Sales Data!"), MurreCatalogGroupRaftIdFor("c1", "Sales Data?"));
    // An empty cluster id is replaced by "mserve". The hash equals the one under "c1", so it
    // depends on the name and not on the cluster.
    EXPECT_EQ(MurreCatalogGroupRaftIdFor("", "abc"), "mserve_catalog_abc_e71fa2190541574b");
    try {
        MurreCatalogGroupRaftIdFor("c1", "");
        FAIL() << "an empty name was accepted";
    } catch (const InvalidInputException& e) {
        EXPECT_EQ(ErrorData(e).RawMessage(), "catalog_group must be non-empty");
    }
}

TEST(GroupIdentity, RegisteredGroupIdsPutTheBaseGroupFirst) {
    std::vector<std::string> ids = {"m_2", "m_10", "a", "m_1", "B"};
    // After the base group the order is plain byte order: "B" sorts before "a", and "m_10" before
    // "m_2" once "m_2" is no longer the base.
    MurreSortRegisteredGroupIds(ids, "m_2");
    EXPECT_EQ(ids, (std::vector<std::string>{"m_2", "B", "a", "m_1", "m_10"}));
    MurreSortRegisteredGroupIds(ids, "");
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "m_1", "m_10", "m_2"}));
}

TEST(GroupIdentity, ActivationNamesAndLooksUpItsGroups) {
    activation_test::Node node;
    auto p = node.Params(3);
    p.cluster_group_id = "zz";
    auto a = node.Activate(p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->BaseGroupId(), "zz_0");
    EXPECT_EQ(a->RegisteredGroupIds(), (std::vector<std::string>{"zz_0", "zz_1", "zz_2"}));
    EXPECT_EQ(a->CatalogGroupRaftId("abc"), MurreCatalogGroupRaftIdFor("zz", "abc"));
    EXPECT_FALSE(a->HasCatalogGroup("abc"));
    // The base group maps to an empty catalog group, the same answer an unregistered id gets, so
    // an empty result alone does not tell the two apart.
    EXPECT_EQ(a->CatalogGroupForRaftId("zz_0"), "");
    EXPECT_EQ(a->CatalogGroupForRaftId("zz_1"), "zz_1");
    EXPECT_EQ(a->CatalogGroupForRaftId("nope"), "");
    EXPECT_TRUE(a->PhysicalCatalogIsolationEnabled());
    EXPECT_TRUE(a->MembershipLifecycleFence());
    EXPECT_FALSE(a->StatusForGroup("zz_9").has_value());
    ASSERT_TRUE(a->StatusForGroup("zz_1").has_value());
    EXPECT_EQ(a->StatusesForService().size(), 3u);

    // Both flags start true so that the next check proves the call clears them for an unknown
    // group.
    bool leader = true, known = true;
    EXPECT_EQ(a->MutationIngressStateForGroup("zz_9", leader, known), 0);
    EXPECT_FALSE(leader || known);
    EXPECT_EQ(a->MutationIngressStateForGroup("zz_1", leader, known), 1);
    EXPECT_TRUE(leader && known);
    ASSERT_TRUE(a->StopGroupForTesting("zz_1"));
    EXPECT_NE(a->MutationIngressStateForGroup("zz_1", leader, known), 1);
    EXPECT_FALSE(leader || known);
    EXPECT_FALSE(a->AcquirePhysicalCatalogReadLease("zz_9"));
}

}  // namespace
}  // namespace duckdb
