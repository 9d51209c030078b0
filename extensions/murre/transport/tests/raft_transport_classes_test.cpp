/*
 * Checks how a Raft request is sorted into the control, data or bulk class, and how the peer
 * registry keeps the peer list of a group. The class follows from the message type, and for an
 * append also from whether it carries entries. The registry takes a list whole or refuses it
 * whole. Requests and registry are plain local objects, so no server or connection is involved.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "extensions/murre/transport/raft_peer_registry.hpp"
#include "extensions/murre/transport/raft_traffic_class.hpp"

using namespace duckdb;

namespace {

constexpr auto C = MurreRaftTrafficClass::control;
constexpr auto D = MurreRaftTrafficClass::data;
constexpr auto B = MurreRaftTrafficClass::bulk;

// The type is a plain int so that numbers without a named message type can be tried too. The
// request starts without log entries.
nuraft::ptr<nuraft::req_msg> request_of(int type) {
    return nuraft::cs_new<nuraft::req_msg>(1, static_cast<nuraft::msg_type>(type), 1, 2, 0, 0, 0);
}

}  // namespace

TEST(RaftTrafficClass, EveryMessageTypeHasItsClass) {
    // Types 0-30 in order: 0 is unknown, 3 (append) is checked without entries here.
    const MurreRaftTrafficClass expected[] = {D, C, C, C, C, D, C, C, C, C, B, B, C, C, C, C,
                                              B, B, C, C, C, C, D, D, C, C, C, C, D, D, D};
    // The index is the type number, so the inclusive bound must match the 31 entries of the table.
    for (int type = 0; type <= 30; type++) {
        EXPECT_EQ(MurreClassifyNuRaftRequest(*request_of(type)), expected[type]) << "type " << type;
    }
    // A number beyond the known types falls into data, so it cannot use the room kept for control.
    EXPECT_EQ(MurreClassifyNuRaftRequest(*request_of(255)), D);
}

TEST(RaftTrafficClass, AnAppendWithEntriesIsDataWithoutIsAHeartbeat) {
    auto append = request_of(3);
    EXPECT_EQ(MurreClassifyNuRaftRequest(*append), C);
    append->log_entries().push_back(nuraft::cs_new<nuraft::log_entry>(1, nuraft::buffer::from_string("x")));
    EXPECT_EQ(MurreClassifyNuRaftRequest(*append), D);
    // Entries never change the class of another type.
    auto sync = request_of(10);
    sync->log_entries().push_back(nuraft::cs_new<nuraft::log_entry>(1, nuraft::buffer::from_string("x")));
    EXPECT_EQ(MurreClassifyNuRaftRequest(*sync), B);
    EXPECT_STREQ(MurreRaftTrafficClassAccountingName(D), "normal");
}

TEST(RaftPeerRegistry, StoresCopiesAndRefusesBadListsWhole) {
    MurreMultiRaftPeerRegistry registry;
    MurreMultiRaftPeer r1{"r1", "murre:127.0.0.1:7001", 1, false, 1};
    // An empty node id is accepted as long as there is a URI.
    MurreMultiRaftPeer by_uri{"", "murre:127.0.0.1:7002", 2, true, 0};
    registry.SetGroupPeers("g1", {r1, by_uri});
    ASSERT_EQ(registry.PeersForGroup("g1").size(), 2u);
    EXPECT_EQ(registry.PeersForGroup("g1")[1].uri, "murre:127.0.0.1:7002");
    EXPECT_TRUE(registry.PeersForGroup("g1")[1].learner);

    struct Refused {
        const char* group;
        std::vector<MurreMultiRaftPeer> peers;
        const char* text;
    };
    // The second row has a good peer, so the empty group id alone refuses it. In the third a good
    // peer comes before the bad one.
    const Refused refused[] = {
        {"", {}, "multi-raft group peers require group_id"},
        {"", {r1}, "multi-raft group peers require group_id"},
        {"g1", {r1, MurreMultiRaftPeer{"", "", 3, false, 0}}, "multi-raft group peer requires node_id or uri"},
    };
    for (const auto& c : refused) {
        try {
            registry.SetGroupPeers(c.group, c.peers);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        ASSERT_EQ(registry.PeersForGroup("g1").size(), 2u) << "a refused call changed the registry";
    }

    // An empty list is valid for a named group, and reads the same as a group that was never set.
    registry.SetGroupPeers("g2", {});
    EXPECT_TRUE(registry.PeersForGroup("g2").empty());
    EXPECT_TRUE(registry.PeersForGroup("never").empty());
    registry.ClearGroupPeers("g1");
    registry.ClearGroupPeers("unknown");
    EXPECT_TRUE(registry.PeersForGroup("g1").empty());
}
