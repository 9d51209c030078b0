// A cluster node's sessions: reads only, each behind its group's barrier and read lease.
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace murre_cluster_test {
namespace {

class ClusterSession : public ClusterNodeTest {
   protected:
    void Start(const std::string& script) {
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        Make(script);
        core = std::make_unique<MurreServerCore>(db->instance, "tok-1234");
        core->SetCluster(node);
        ConnectionRequestMessage connect("tok-1234");
        auto reply = Send(connect);
        ASSERT_EQ(reply->header.type, MessageType::CONNECTION_RESPONSE) << ErrorText(*reply);
        session = reply->header.connection_id;
    }
    void TearDown() override {
        core.reset();
        ClusterNodeTest::TearDown();
    }
    unique_ptr<MurreMessage> Send(const MurreMessage& message) {
        auto bytes = Encode(message);
        return core->HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), "n1");
    }
    // The error text, or "rows" for a result.
    std::string Prepare(const std::string& sql, const std::string& group = "") {
        PrepareRequestMessage request(session, sql, false, false, "", "", "", "");
        request.raft_group_id = group;
        auto reply = Send(request);
        if (reply->header.type == MessageType::PREPARE_RESPONSE) return "rows";
        return ErrorText(*reply);
    }
    std::unique_ptr<MurreServerCore> core;
    std::string session;
};

TEST_F(ClusterSession, ReadsRunWritesAreRefusedWithTheStatementCut) {
    Start(kTwoMembers);
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
    EXPECT_EQ(Prepare("select 1"), "rows");
    EXPECT_EQ(Prepare("CREATE TABLE t(i INTEGER)"),
              "Murre cluster SQL writes require Raft-backed typed mutations; arbitrary SQL replay is disabled: "
              "CREATE TABLE t(i INTEGER)");
    std::string longer = "INSERT INTO t\nVALUES " + std::string(300, '1');
    auto refusal = Prepare(longer);
    auto echoed = refusal.substr(refusal.find("disabled: ") + 10);
    EXPECT_EQ(echoed.size(), 243u);
    EXPECT_EQ(echoed.substr(0, 21), "INSERT INTO t VALUES ");
    EXPECT_EQ(echoed.substr(240), "...");
    // A remote stop of the node is no read the node will run; it keeps serving.
    EXPECT_NE(Prepare("SELECT * FROM murre_stop('murre:localhost:1')")
                  .find("murre_stop is not allowed on a remote Murre session"),
              std::string::npos);
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
}

TEST_F(ClusterSession, TheNodesOwnTokenOpensASessionThatSkipsAuthorization) {
    Start(kTwoMembers);
    Connection admin(*db);
    ASSERT_FALSE(admin.Query("CREATE MACRO deny_all(a, b) AS false")->HasError());
    ASSERT_FALSE(admin.Query("SET GLOBAL murre_authorization_function = 'deny_all'")->HasError());
    // The session opened with the node's token runs its reads without asking the function.
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
    // Another token is authenticated and authorized as usual.
    ConnectionRequestMessage other("some-other-token");
    EXPECT_EQ(ErrorText(*Send(other)), "Authentication failed");
}

TEST_F(ClusterSession, AFollowerWithoutLeaderRefusesReadsButNotTheExemptProbes) {
    Start("group msg\nmember msg n0 1\nmember msg n1 2\n");
    EXPECT_EQ(Prepare("SELECT 42"), "Murre cluster replicated read refused: not_leader");
    EXPECT_EQ(Prepare("SELECT 1"), "rows");
    // The exempt probe still answers, and a named group is read from as well.
    EXPECT_EQ(Prepare("SELECT 1", "msg"), "rows");
}

TEST_F(ClusterSession, AReadWithoutAResidentGroupIsAStructuredRefusal) {
    Start(std::string(kTwoMembers) + "started false\n");
    auto refusal = Prepare("SELECT 1");
    EXPECT_NE(refusal.find("nuraft_append_failed"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("group_stopped"), std::string::npos) << refusal;
}

TEST_F(ClusterSession, DisconnectReleasesTheSessionsLeases) {
    Start(kTwoMembers);
    auto& admission = node->Admission();
    for (auto* catalog : {"c1", "c2", "c3"}) {
        EXPECT_EQ(admission.EnterCatalogGroupMetadataLease("msg", session, "t", catalog), "ok");
    }
    EXPECT_EQ(admission.Snapshot().lanes, 3u);
    DisconnectMessage bye(session);
    EXPECT_EQ(Send(bye)->header.type, MessageType::SUCCESS_RESPONSE);
    auto held = admission.Snapshot();
    EXPECT_EQ(held.groups + held.lanes, 0u);
}

}  // namespace
}  // namespace murre_cluster_test
