/*
 * Checks how the text of a peer list turns into cluster options: parsing, raft ids given by sorted
 * node id, the formatted id list, the group id derived from it, and the error texts for malformed
 * lists. Assigned chains the parser and the id assignment; tests that need only one of the steps
 * call it directly.
 */
#include <gtest/gtest.h>

#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/tests/murre_wire_test_util.hpp"

using namespace duckdb;

namespace {

// The peers must be parsed first, because the ids are worked out from them. The options' own
// raft_id becomes that of the peer with the same node_id, or stays 0 when no peer matches.
MurreClusterOptions Assigned(const std::string& peers, const std::string& node_id) {
    MurreClusterOptions options;
    options.node_id = node_id;
    options.peers = ParseMurreClusterPeers(peers);
    AssignDeterministicMurreRaftIds(options);
    return options;
}

}  // namespace

TEST(MurreClusterPeers, IdsFollowTheNodeIdsNotTheirOrder) {
    auto options = Assigned("b=murre:hb:1,a=murre:ha:1,c=murre:hc:1", "b");
    EXPECT_EQ(options.raft_id, 2u);
    // The peers keep the order of the text, so b stays at index 0 with id 2; only the formatted
    // list is sorted.
    EXPECT_EQ(options.peers[0].raft_id, 2u);
    EXPECT_EQ(options.peers[1].raft_id, 1u);
    EXPECT_EQ(FormatMurrePeerRaftIds(options.peers), "a=1,b=2,c=3");
    EXPECT_EQ(MurreClusterGroupId(options), "murre-cluster:a=1,b=2,c=3");
    // A group id that is set wins over the derived one.
    options.group_id = "explicit-group";
    EXPECT_EQ(MurreClusterGroupId(options), "explicit-group");

    // The blank after a comma and the trailing comma are both accepted. node9 is not in the list,
    // hence raft_id 0 below.
    auto example = Assigned(
        "node1:voter=murre:127.0.0.1:41000, node2:voter=murre:127.0.0.1:41001,node3:learner=murre:127.0.0.1:41002,",
        "node9");
    EXPECT_EQ(MurreClusterGroupId(example), "murre-cluster:node1=1,node2=2,node3=3");
    EXPECT_EQ(example.raft_id, 0u);
    EXPECT_EQ(example.peers[2].role, "learner");
    EXPECT_EQ(example.peers[2].uri.port, 41002);
    EXPECT_FALSE(example.peers[2].uri.ssl);

    // Byte order: node10 before node2, upper case before lower case.
    EXPECT_EQ(FormatMurrePeerRaftIds(Assigned("node2=murre:h:1,node10=murre:h:2", "").peers), "node10=1,node2=2");
    EXPECT_EQ(FormatMurrePeerRaftIds(Assigned("a=murre:h:1,A=murre:h:2", "").peers), "A=1,a=2");
    EXPECT_EQ(Assigned("n:VOTER=murre:h:1", "n").peers[0].role, "voter");
    EXPECT_EQ(Assigned("n=murre:h:1", "n").peers[0].role, "");
    EXPECT_TRUE(ParseMurreClusterPeers("").empty());
    EXPECT_EQ(FormatMurrePeerRaftIds({}), "");
}

TEST(MurreClusterPeers, ManyPeers) {
    std::string text;
    for (int i = 0; i < 10000; i++)
        text += (i ? "," : "") + ("n" + std::to_string(i)) + "=murre:h:" + std::to_string(i % 65536);
    auto options = Assigned(text, "n9999");
    EXPECT_EQ(options.peers.size(), 10000u);
    EXPECT_EQ(options.raft_id, 10000u);  // "n9999" sorts last
    EXPECT_EQ(options.peers[0].raft_id, 1u);
    // Sorting is by bytes, not by number, so n10 follows n1 directly; the 18 characters end inside
    // the entry for n100.
    EXPECT_EQ(FormatMurrePeerRaftIds(options.peers).substr(0, 18), "n0=1,n1=2,n10=3,n1");
}

TEST(MurreClusterPeers, Refusals) {
    const char* empty = "murre_cluster_serve peers contains an empty entry";
    const char* form = "murre_cluster_serve peers entries must use node_id[:role]=murre:host:port";
    const char* role = "murre_cluster_serve peer role must be voter or learner";
    const char* blank = "murre_cluster_serve peers entries must use non-empty node_id and URI";
    struct Case {
        const char* text;
        const char* failure;
    };
    // A leading or doubled comma is an empty entry, unlike a trailing one. An entry is split at
    // its first "=", so in "node1=murre:h:1=x" the second "=" ends up in the port text.
    Case cases[] = {
        {",n=murre:h:1", empty},
        {"n=murre:h:1,,m=murre:h:2", empty},
        {"n=murre:h:1, ,m=murre:h:2", empty},
        {"=murre:h:1", form},
        {"node1=", form},
        {"node1=   ", form},
        {"node1", form},
        {"node1: voter=murre:h:1", role},
        {"node1:=murre:h:1", role},
        {"node1:leader=murre:h:1", role},
        {":voter=murre:h:1", blank},
        {"  :voter=murre:h:1", blank},
        {"node1= \t=x", "Invalid DuckDB Murre RPC URI, needs to start with 'murre:'"},
        {"node1=murre:h:1=x", "Invalid Port \"1=x\" - must be between 0 and 65535"},
        {"node1=murre:h:80x", "Invalid Port \"80x\" - must be between 0 and 65535"},
    };
    for (auto& c : cases) {
        auto failure = murre_test::FailureOf([&] { ParseMurreClusterPeers(c.text); });
        EXPECT_EQ(failure.type, ExceptionType::INVALID_INPUT) << c.text;
        EXPECT_EQ(failure.message, c.failure) << c.text;
    }
    // Goes through Assigned, so the test holds whichever of the two steps refuses the duplicate.
    auto duplicate = murre_test::FailureOf([] { Assigned("a=murre:h:1,b=murre:h:2,a=murre:h:3", "a"); });
    EXPECT_EQ(duplicate.message, "murre_cluster_serve peers contains duplicate node_id");
}
