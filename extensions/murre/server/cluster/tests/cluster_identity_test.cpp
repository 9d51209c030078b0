// Peer identity checks, their record, and membership administration with its allow-list.
#include <thread>

#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"

namespace murre_cluster_test {
namespace {

// Each case runs both checks against one verified peer and one claimed id. An empty answer means
// admitted, and any other text is the refusal, which the node also keeps as its last reason. The
// last case is the one with equal, non-empty ids over mutual TLS, and so the one expecting empty
// texts.
TEST_F(ClusterNodeTest, IdentityChecksRefuseAndRecordEveryFormAndAdmitOnlyAnExactMatch) {
    struct Case {
        // With false the checks answer mtls_required before they look at the ids, so the first
        // case is refused although both are n1.
        bool mtls;
        std::string verified;
        std::string claimed;
        std::string membership;  // expected refusal of RequireMembershipAdminIdentity
        std::string forwarded;   // expected refusal of RequireForwardedPeerIdentity
    };
    // Apart from the TLS case, the rows vary the ids alone: no verified id, another letter case,
    // an empty claim, a trailing blank. "n1 " against "n1" is a mismatch, so the ids are neither
    // trimmed nor case-folded before they are compared.
    const Case cases[] = {
        {false, "n1", "n1", "membership_admin_rejected,add_learner,n1,mtls_required",
         "group_auth_rejected,forward_read_index,msg,mtls_required,node_id=n1"},
        {true, "", "n1", "membership_admin_rejected,add_learner,n1,mtls_identity_required",
         "group_auth_rejected,forward_read_index,msg,mtls_identity_required,node_id=n1"},
        {true, "N1", "n1", "membership_admin_rejected,add_learner,n1,mtls_identity_mismatch,N1",
         "group_auth_rejected,forward_read_index,msg,mtls_identity_mismatch,claimed_node_id=n1,verified_node_id=N1"},
        {true, "n1", "", "membership_admin_rejected,add_learner,,mtls_identity_mismatch,n1",
         "group_auth_rejected,forward_read_index,msg,mtls_identity_mismatch,claimed_node_id=,verified_node_id=n1"},
        {true, "n1 ", "n1", "membership_admin_rejected,add_learner,n1,mtls_identity_mismatch,n1 ",
         "group_auth_rejected,forward_read_index,msg,mtls_identity_mismatch,claimed_node_id=n1,verified_node_id=n1 "},
        {true, "n1", "n1", "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.verified + "/" + c.claimed);
        Make(kTwoMembers, NodeOptions(c.mtls));
        server->peer = c.verified;
        EXPECT_EQ(node->RequireMembershipAdminIdentity("add_learner", c.claimed), c.membership);
        // Read before the second check runs, because the next refusal overwrites the last reason.
        EXPECT_EQ(node->MtlsAdmissionLastReason(), c.membership);
        EXPECT_EQ(node->RequireForwardedPeerIdentity("forward_read_index", "msg", c.claimed), c.forwarded);
        EXPECT_EQ(node->MtlsAdmissionLastReason(), c.forwarded);
        // A refused case makes two refusals, one for each check, and an admitted case none.
        EXPECT_EQ(node->MtlsAdmissionRejections(), c.membership.empty() ? 0u : 2u);
        // GoogleTest calls SetUp before the body and TearDown after it. Resetting by hand between
        // cases gives each its own node, so the count is 2 per case and not a running total, and
        // the loop still ends with a fixture that the final TearDown can take apart.
        TearDown();
        SetUp();
    }
}

// Eight threads with 500 refusals each must give exactly 4000; an unsynchronised counter would
// lose some of them.
TEST_F(ClusterNodeTest, ConcurrentRefusalsAllCount) {
    Make();
    server->peer = "n1";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied, since the loop changes it while threads run. The claims x0
        // to x7 all differ from the verified n1, so no call is admitted.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                node->RequireForwardedPeerIdentity("forward_typed_mutation", "msg", "x" + std::to_string(t));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(node->MtlsAdmissionRejections(), 4000u);
    // Any thread may write the last reason, so the comparison stops before the claimed id.
    EXPECT_TRUE(StringUtil::StartsWith(node->MtlsAdmissionLastReason(),
                                       "group_auth_rejected,forward_typed_mutation,msg,mtls_identity_mismatch,"));
}

TEST_F(ClusterNodeTest, MembershipAdministrationChecksIdentityAndTheAllowListBeforeTheService) {
    auto options = NodeOptions();
    // The list names n5 alone: n1 gets in as a configured peer, and n3 is in neither set.
    options.membership_allowed_node_ids = {"n5"};
    Make(kTwoMembers, options);
    struct Case {
        std::string as;
        // Kept as a callable so that it runs after the loop has set the peer it acts as.
        std::function<std::string()> call;
        std::string expected;
        bool reaches_service;
    };
    // The accepted n1 row shows the configured values, port 7001 and Raft id 2. The three rows
    // before it each spoil one of them: port 9, id 7, and an endpoint that is no URI.
    const Case cases[] = {
        // A local session has no verified peer.
        {"", [&] { return node->RemoveRaftServer("n1", 2); },
         "membership_admin_rejected,remove_server,n1,mtls_identity_required", false},
        // For another node.
        {"n1", [&] { return node->AddRaftLearner("n3", "murre:localhost:7", 4); },
         "membership_admin_rejected,add_learner,n3,mtls_identity_mismatch,n1", false},
        // An unlisted node adding or promoting itself.
        {"n3", [&] { return node->AddRaftLearner("n3", "murre:localhost:7", 4); },
         "membership_admin_rejected,add_learner,n3,not_configured_peer", false},
        {"n3", [&] { return node->PromoteRaftLearner("n3", 4); },
         "membership_admin_rejected,promote_learner,n3,not_configured_peer", false},
        {"n3", [&] { return node->AddConfiguredRaftLearner("n3"); },
         "membership_admin_rejected,add_configured_learner,n3,not_configured_peer", false},
        {"n3", [&] { return node->PromoteConfiguredRaftServer("n3"); },
         "membership_admin_rejected,promote_configured_server,n3,not_configured_peer", false},
        // A configured peer must carry its configured endpoint and Raft id.
        {"n1", [&] { return node->AddRaftLearner("n1", "murre:localhost:9", 2); },
         "membership_admin_rejected,add_learner,n1,configured_peer_mismatch", false},
        {"n1", [&] { return node->AddRaftLearner("n1", "murre:localhost:7001", 7); },
         "membership_admin_rejected,add_learner,n1,configured_peer_mismatch", false},
        {"n1", [&] { return node->AddRaftLearner("n1", "not a uri", 2); },
         "membership_admin_rejected,add_learner,n1,configured_peer_mismatch", false},
        {"n1", [&] { return node->AddRaftLearner("n1", "murre:localhost:7001", 2); }, "ok,add_learner,n1,2", true},
        // The allow-list admits a node beyond the peers.
        {"n5", [&] { return node->AddRaftLearner("n5", "murre:localhost:7", 9); }, "ok,add_learner,n5,9", true},
        // Removing oneself stays allowed.
        {"n3", [&] { return node->RemoveRaftServer("n3", 4); }, "ok,remove_server,n3,4", true},
        // Readiness needs no identity.
        {"", [&] { return node->RaftPromotionReadiness("msg", "n0", 1, 0, 0); }, "not_ready,scripted", true},
    };
    uint64_t refusals = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        server->peer = c.as;
        // The log grows over all cases, so only its growth during this call tells whether the
        // service was reached.
        auto calls = service->CallLog().size();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(service->CallLog().size() > calls, c.reaches_service);
        if (!c.reaches_service) {
            ++refusals;
            EXPECT_EQ(node->MtlsAdmissionLastReason(), c.expected);
        }
    }
    // One node serves the whole table, so the total is 9 for the nine refused rows; the four
    // admitted ones must add nothing.
    EXPECT_EQ(node->MtlsAdmissionRejections(), refusals);
}

// The missing service is reported ahead of any identity refusal: no peer is set here, yet the
// answers are not membership_admin_rejected texts.
TEST_F(ClusterNodeTest, ANodeWithoutAServiceAnswersRaftNotStarted) {
    MurreClusterOptions plain;
    node = std::make_shared<MurreClusterNode>(db->instance, plain);
    EXPECT_EQ(node->AddRaftLearner("n1", "murre:localhost:1", 2), "raft_not_started");
    EXPECT_EQ(node->RaftPromotionReadiness("g", "n1", 2, 0, 0), "raft_not_started");
    EXPECT_EQ(node->RemoveConfiguredRaftServer("n1"), "raft_not_started");
}

}  // namespace
}  // namespace murre_cluster_test
