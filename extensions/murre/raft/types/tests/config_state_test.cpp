/*
 * Pins the stored and transmitted byte forms of server state, cluster configuration and snapshots.
 * Golden tests compare serialize() with literal hex, so a change of field order, width or version
 * shows up even when writer and reader still agree with each other. The refusal tests feed damaged
 * input to deserialize, which has to answer with null instead of throwing or returning a partly
 * filled object. Snapshot forms nest the configuration form, and the transfer request nests the
 * snapshot form.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

using namespace nuraft;

namespace {

std::string hex_of(const ptr<buffer>& b) {
    return qm::hex::encode(b->data_begin(), b->size());
}

ptr<buffer> from_hex(std::string_view h) {
    // A typo in a hex literal is reported here. Without this check it would turn into an empty
    // buffer, which the refusal tests would accept as correctly refused.
    auto bytes = qm::hex::decode(h);
    EXPECT_TRUE(bytes) << h;
    return buffer::from_string(bytes.value_or(""));
}

// The servers differ on purpose: the first has every string filled, the second a nonzero dc id and
// an empty aux string, the third both flags set and priority 0.
ptr<cluster_config> three_servers() {
    auto c = cs_new<cluster_config>(5, 4);
    c->set_user_ctx("ctx");
    c->get_servers().push_back(cs_new<srv_config>(1, 0, "murre:127.0.0.1:41000", "n0", false, 1));
    c->get_servers().push_back(cs_new<srv_config>(2, 7, "e2", "", false, 3));
    auto learner = cs_new<srv_config>(3, 0, "e3", "n2", true, 0);
    learner->set_new_joiner(true);
    c->get_servers().push_back(learner);
    return c;
}

TEST(RaftSrvState, GoldenFormAndRoundTrip) {
    srv_state s(77, 1, false, true, false);
    ptr<buffer> b = s.serialize();
    // Reads as version 01, term 77 (0x4d) in 8 bytes, vote 1 in 4 bytes, then flags 02, because
    // only catching up, bit 1, is set.
    EXPECT_EQ(hex_of(b), "014d000000000000000100000002");
    ptr<srv_state> back = srv_state::deserialize(*b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_term(), 77u);
    EXPECT_EQ(back->get_voted_for(), 1);
    EXPECT_FALSE(back->is_election_timer_allowed());
    EXPECT_TRUE(back->is_catching_up());
    EXPECT_FALSE(back->is_receiving_snapshot());

    srv_state fresh;
    // The defaults give term 0, vote -1 as ffffffff, and flags 01 for the allowed election timer.
    EXPECT_EQ(hex_of(fresh.serialize()), "010000000000000000ffffffff01");
}

TEST(RaftSrvState, LegacyTwelveByteFormIsTermAndVote) {
    // Eight bytes of term 7, then the vote -1. This form has no flags byte, so the three flags
    // checked below come from defaults.
    ptr<srv_state> s = srv_state::deserialize(*from_hex("0700000000000000ffffffff"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get_term(), 7u);
    EXPECT_EQ(s->get_voted_for(), -1);
    EXPECT_TRUE(s->is_election_timer_allowed());
    EXPECT_FALSE(s->is_catching_up());
    EXPECT_FALSE(s->is_receiving_snapshot());
}

TEST(RaftSrvState, DamagedRecordsAreRefusedRatherThanReadAsAnOlderTerm) {
    // Accepted lengths are 14 and 12, so 0, 7, 11, 13 and 15 bytes fail on length. The three
    // 14-byte records fail on content: two on the version byte, one on flag value 08, which is bit
    // 3 while only bits 0 to 2 are known.
    const char* refused[] = {
        "",                                // 0 bytes
        "0700000000000000ffffff",          // 11
        "07000000000000",                  // 7: a cut record used to read as term 0
        "014d0000000000000001000000",      // 13
        "024d000000000000000100000002",    // version 2
        "004d000000000000000100000002",    // version 0
        "014d000000000000000100000008",    // unknown flag bit
        "014d00000000000000010000000200",  // 15
    };
    for (const char* h : refused) EXPECT_FALSE(srv_state::deserialize(*from_hex(h))) << h;
}

TEST(RaftClusterConfig, GoldenFormRoundTripAndLookup) {
    ptr<cluster_config> c = three_servers();
    ptr<buffer> b = c->serialize();
    // Each server is written as id, dc id, endpoint, aux, one flags byte and priority. The first
    // endpoint has 21 characters, hence the length 15 in hex; the learner that is also a new
    // joiner has flags 03.
    EXPECT_EQ(hex_of(b),
              "01"  // version
              "0500000000000000"
              "0400000000000000"  // log_idx, prev_log_idx
              "03000000637478"    // user ctx
              "03000000"          // servers
              "01000000"
              "00000000"
              "150000006d757272653a3132372e302e302e313a3431303030"
              "020000006e30"
              "00"
              "01000000"
              "02000000"
              "07000000"
              "020000006532"
              "00000000"
              "00"
              "03000000"
              "03000000"
              "00000000"
              "020000006533"
              "020000006e32"
              "03"
              "00000000");
    ptr<cluster_config> back = cluster_config::deserialize(*b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_log_idx(), 5u);
    EXPECT_EQ(back->get_prev_log_idx(), 4u);
    EXPECT_EQ(back->get_user_ctx(), "ctx");
    ASSERT_EQ(back->get_servers().size(), 3u);
    // Serializing the parsed copy again compares every stored field at once, including those not
    // checked by name here.
    EXPECT_EQ(hex_of(back->serialize()), hex_of(b));
    ptr<srv_config> s3 = back->get_server(3);
    ASSERT_TRUE(s3);
    EXPECT_TRUE(s3->is_learner());
    EXPECT_TRUE(s3->is_new_joiner());
    EXPECT_EQ(s3->get_aux(), "n2");
    EXPECT_EQ(back->get_server(2)->get_dc_id(), 7);
    EXPECT_EQ(back->get_server(2)->get_priority(), 3);
    // An id that is not in the list gives null, so callers have to test the result before using
    // it.
    EXPECT_FALSE(back->get_server(4));

    ptr<srv_config> one = srv_config::deserialize(*c->get_servers()[0]->serialize());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->get_endpoint(), "murre:127.0.0.1:41000");
}

// Each call moves the current index into the previous one: 0 becomes 42 with 0 behind it, then 84
// with 42 behind it.
TEST(RaftClusterConfig, SetLogIdxKeepsThePreviousIndex) {
    cluster_config c(0, 0);
    c.set_log_idx(42);
    EXPECT_EQ(c.get_log_idx(), 42u);
    EXPECT_EQ(c.get_prev_log_idx(), 0u);
    c.set_log_idx(84);
    EXPECT_EQ(c.get_prev_log_idx(), 42u);
}

TEST(RaftClusterConfig, EveryCutAndEveryBadCountIsRefused) {
    std::string full(three_servers()->serialize()->view());
    // The full form is 120 bytes, so this tries the lengths 0 to 119; wherever the cut falls, in a
    // number, a string or between two servers, the result is null.
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(cluster_config::deserialize(*buffer::from_string(full.substr(0, n)))) << "cut at " << n;
    // Bytes left over after the last server are refused too, so the input has to be used up
    // exactly.
    EXPECT_FALSE(cluster_config::deserialize(*buffer::from_string(full + "x")));

    // 2^32-1 servers claimed in a few bytes: refused without trying to hold them.
    EXPECT_FALSE(
        cluster_config::deserialize(*from_hex("01"
                                              "0000000000000000"
                                              "0000000000000000"
                                              "00000000"
                                              "ffffffff")));
    // A string length beyond the bytes left.
    EXPECT_FALSE(
        cluster_config::deserialize(*from_hex("01"
                                              "0000000000000000"
                                              "0000000000000000"
                                              "ffffff7f")));
    // Version 2.
    std::string v2 = full;
    // Only the first byte changes and the length stays right, so the version alone causes the
    // refusal.
    v2[0] = 2;
    EXPECT_FALSE(cluster_config::deserialize(*buffer::from_string(v2)));
}

TEST(RaftClusterConfig, BadServerListsAreRefused) {
    // serialize() writes the list as it stands, without refusing bad ids; the check happens when
    // the bytes are read back.
    auto with = [](std::vector<std::int32_t> ids) {
        cluster_config c;
        for (auto id : ids) c.get_servers().push_back(cs_new<srv_config>(id, "e"));
        return cluster_config::deserialize(*c.serialize());
    };
    EXPECT_TRUE(with({1, 2, 3}));
    EXPECT_TRUE(with({}));
    EXPECT_FALSE(with({1, 2, 1}));  // duplicate id
    EXPECT_FALSE(with({0}));
    EXPECT_FALSE(with({-4}));
    // Ids 1 to 1024 are positive and distinct, and the list is still accepted at that size; one
    // more server with a fresh id makes it null.
    std::vector<std::int32_t> many(1024);
    for (int i = 0; i < 1024; ++i) many[i] = i + 1;
    EXPECT_TRUE(with(many));
    many.push_back(1025);
    EXPECT_FALSE(with(many));
}

TEST(RaftSnapshot, GoldenFormsAndRoundTrips) {
    auto conf = cs_new<cluster_config>(9, 0);
    conf->get_servers().push_back(cs_new<srv_config>(1, "e"));
    snapshot s(100, 4, conf, 2621440, snapshot::logical_object);
    ptr<buffer> b = s.serialize();
    // The size 2621440 is 0x280000, written low byte first. The nested configuration takes 47
    // bytes (2f): 25 for its own fields and 22 for the single server.
    EXPECT_EQ(hex_of(b),
              "01"
              "02"
              "6400000000000000"
              "0400000000000000"
              "0000280000000000"
              "2f000000"
              "01"
              "0900000000000000"
              "0000000000000000"
              "00000000"
              "01000000"
              "01000000"
              "00000000"
              "0100000065"
              "00000000"
              "00"
              "01000000");
    ptr<snapshot> back = snapshot::deserialize(*b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_last_log_idx(), 100u);
    EXPECT_EQ(back->get_last_log_term(), 4u);
    EXPECT_EQ(back->size(), 2621440u);
    EXPECT_EQ(back->get_type(), snapshot::logical_object);
    ASSERT_TRUE(back->get_last_config());
    EXPECT_EQ(back->get_last_config()->get_log_idx(), 9u);

    snapshot bare(1, 1, nullptr);
    // Without a configuration the form ends in a block length of 0, 30 bytes in all, and reading
    // it gives a null configuration rather than an empty one.
    EXPECT_EQ(hex_of(bare.serialize()), "010101000000000000000100000000000000000000000000000000000000");
    EXPECT_FALSE(snapshot::deserialize(*bare.serialize())->get_last_config());

    std::string bad_type(b->view());
    // Byte 1 holds the type, right after the version; 3 is neither raw_binary (1) nor
    // logical_object (2).
    bad_type[1] = 3;
    EXPECT_FALSE(snapshot::deserialize(*buffer::from_string(bad_type)));

    snapshot_sync_req req(back, 2, buffer::from_string("chunk"), true);
    ptr<buffer> rb = req.serialize();
    ptr<snapshot_sync_req> r2 = snapshot_sync_req::deserialize(*rb);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->get_obj_id(), 2u);
    EXPECT_TRUE(r2->is_done());
    EXPECT_EQ(r2->get_data().view(), "chunk");
    EXPECT_EQ(r2->get_snapshot().get_last_log_idx(), 100u);
    std::string full(rb->view());
    // The request is 100 bytes long with a 77-byte snapshot form inside, so the cuts also fall
    // within the nested snapshot and its configuration.
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(snapshot_sync_req::deserialize(*buffer::from_string(full.substr(0, n)))) << n;
}

}  // namespace
