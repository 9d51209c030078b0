// A cluster node's sessions: reads only, each behind its group's barrier and read lease.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace murre_cluster_test {
namespace {

// The catalog owner an installed authorizer answers; the planner names class 7 (registration).
int32_t hook_owner = 7;

// Answers every statement alike: it ignores its inputs, reports class 7 and one fixed catalog id,
// and leaves the remaining output buffers untouched. Returning 0 lets the request go on to the
// authorizer.
extern "C" int32_t LifecyclePlanner(const char*, const char*, const char*, int32_t* operation_class, char* uuid,
                                    uint64_t uuid_size, char*, uint64_t, char*, uint64_t, char*, uint64_t) {
    *operation_class = 7;
    std::snprintf(uuid, uuid_size, "%s", "11111111-1111-1111-1111-111111111111");
    return 0;
}

// Reads hook_owner at call time, so a test can change the answered owner between two requests
// without installing the hooks again. The last text buffer stays unwritten.
extern "C" int32_t LifecycleAuthorizer(const char*, uint32_t, const char*, const char*, int32_t* owner, char*,
                                       uint64_t) {
    *owner = hook_owner;
    return 0;
}

// The authorizers in this document hand out nothing that has to be released, so closing does
// nothing.
extern "C" void LifecycleClose(const char*) {}

// Fixture that puts a server core on top of the scripted node and talks to it in encoded messages.
// Start must run before Send or Prepare, because it creates the core and opens the session both
// rely on.
class ClusterSession : public ClusterNodeTest {
   protected:
    // Builds node, core and session from one script. The hooks are cleared first because they are
    // set through a free function and not per fixture, so hooks left by another test would
    // otherwise govern this session too. Make comes before the core, which is constructed from the
    // database.
    void Start(const std::string& script) {
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        Make(script);
        core = std::make_unique<MurreServerCore>(db->instance, "tok-1234");
        // Done before the connection request, so the session is opened on a core that already
        // belongs to the node.
        core->SetCluster(node);
        ConnectionRequestMessage connect("tok-1234");
        auto reply = Send(connect);
        ASSERT_EQ(reply->header.type, MessageType::CONNECTION_RESPONSE) << ErrorText(*reply);
        session = reply->header.connection_id;
    }
    // The core goes first because it was built from the database instance and the node that the
    // base fixture sets up. Tests that loop over scripts call this and SetUp themselves between
    // cases.
    void TearDown() override {
        core.reset();
        ClusterNodeTest::TearDown();
    }
    // Goes through the byte form instead of calling a handler directly, so each request is also
    // encoded and decoded. The buffer is a local that outlives the call, which is all
    // HandleMessage gets to read from.
    unique_ptr<MurreMessage> Send(const MurreMessage& message) {
        auto bytes = Encode(message);
        return core->HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), "n1");
    }
    // The error text, or "rows" for a result.
    std::string Prepare(const std::string& sql, const std::string& group = "", bool stale = false) {
        // The four trailing strings are raft group, catalog id, tenant and catalog group, in that
        // order. All are left empty here, and the group is filled in on the request afterwards.
        PrepareRequestMessage request(session, sql, false, stale, "", "", "", "");
        request.raft_group_id = group;
        auto reply = Send(request);
        // Success is judged by the message type alone; the returned values are not compared. Tests
        // that expect "rows" therefore show that a read was admitted and run, not what it yielded.
        if (reply->header.type == MessageType::PREPARE_RESPONSE) return "rows";
        return ErrorText(*reply);
    }
    std::unique_ptr<MurreServerCore> core;
    std::string session;
};

// Checks the two kinds of refusal apart: a write is answered with a fixed text plus the statement,
// a text that does not parse with the parser's own error. Short statements are echoed whole, long
// ones are cut.
TEST_F(ClusterSession, ReadsRunWritesAreRefusedWithTheStatementCut) {
    Start(kTwoMembers);
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
    EXPECT_EQ(Prepare("select 1"), "rows");
    EXPECT_EQ(Prepare("CREATE TABLE t(i INTEGER)"),
              "Murre cluster SQL writes require Raft-backed typed mutations; arbitrary SQL replay is disabled: "
              "CREATE TABLE t(i INTEGER)");
    // The statement has 22 + 300 + 1 = 323 characters, so it is longer than the echo allows. The
    // line break inside it shows that white space is flattened to a blank in the echo.
    std::string longer = "INSERT INTO t\nVALUES (" + std::string(300, '1') + ")";
    auto refusal = Prepare(longer);
    // The marker "disabled: " is 10 characters long, so the substring starts at the first echoed
    // character.
    auto echoed = refusal.substr(refusal.find("disabled: ") + 10);
    // 240 characters of the statement plus the three dots make 243.
    EXPECT_EQ(echoed.size(), 243u);
    EXPECT_EQ(echoed.substr(0, 21), "INSERT INTO t VALUES ");
    EXPECT_EQ(echoed.substr(240), "...");
    // A text the parser refuses is answered with the parser's message, never as a write.
    std::string unions = "SELECT 1";
    // Each round adds 19 characters, so the text ends at 8 + 3000 * 19 = 57008. It is made of
    // valid pieces but is chained too long for the parser, and the size limit below shows that the
    // answer does not echo it.
    for (int i = 0; i < 3000; ++i) unions += " UNION ALL SELECT 1";
    for (const auto& refused : {std::string("SELEC 1"), unions}) {
        auto text = Prepare(refused);
        EXPECT_EQ(text.find("writes require"), std::string::npos) << text;
        EXPECT_NE(text.find("Parser Error"), std::string::npos) << text;
        EXPECT_LT(text.size(), 1000u) << text;
    }
    // A remote stop of the node is no read the node will run; it keeps serving.
    EXPECT_NE(Prepare("SELECT * FROM murre_stop('murre:localhost:1')")
                  .find("murre_stop is not allowed on a remote Murre session"),
              std::string::npos);
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
}

// The authorization function is set to one that denies everything, so a read that returns rows can
// only have skipped it.
TEST_F(ClusterSession, TheNodesOwnTokenOpensASessionThatSkipsAuthorization) {
    Start(kTwoMembers);
    Connection admin(*db);
    ASSERT_FALSE(admin.Query("CREATE MACRO deny_all(a, b) AS false")->HasError());
    // Set globally because the setting is made on the admin connection but has to reach the
    // connections the core uses.
    ASSERT_FALSE(admin.Query("SET GLOBAL murre_authorization_function = 'deny_all'")->HasError());
    // The session opened with the node's token runs its reads without asking the function.
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
    // Another token is authenticated and authorized as usual.
    ConnectionRequestMessage other("some-other-token");
    EXPECT_EQ(ErrorText(*Send(other)), "Authentication failed");
}

// The script names two members but no leader, so a read that needs the barrier has nobody to
// confirm it.
TEST_F(ClusterSession, AFollowerWithoutLeaderRefusesReadsButNotTheExemptProbes) {
    Start("group msg\nmember msg n0 1\nmember msg n1 2\n");
    EXPECT_EQ(Prepare("SELECT 42"), "Murre cluster replicated read refused: not_leader");
    // Differs from the refused statement only in its constant: this exact probe is exempt from the
    // barrier, an arbitrary constant read is not.
    EXPECT_EQ(Prepare("SELECT 1"), "rows");
    // The exempt probe still answers, and a named group is read from as well.
    EXPECT_EQ(Prepare("SELECT 1", "msg"), "rows");
}

// Both the local read check and the barrier are scripted to refuse. The status query must still
// answer, since it is what tells an operator about the lost leader.
TEST_F(ClusterSession, WithoutALeaderTheStatusAnswersAtOnceAndReadsNameTheLostLeader) {
    // What a node that lost its quorum answers: no leader known for the base group.
    Start(
        "group msg\nmember msg n0 1\nmember msg n1 2\nrow raft_started true\nrow raft_group_id msg\n"
        "answer ReadRefusalReason Raft is not initialized\n"
        "answer LinearizableReadBarrier Raft is not initialized\n");
    EXPECT_EQ(Prepare("SELECT key, value FROM murre_raft_status() WHERE key IN ('raft_group_id')"), "rows");
    EXPECT_EQ(Prepare("SELECT current_catalog"), "Murre cluster replicated read refused: Raft is not initialized");
    EXPECT_EQ(Prepare("SELECT 42", "", true), "Murre cluster replicated read refused: Raft is not initialized");
    // A stale read asks only whether the local copy may be read, never for a barrier.
    int barriers = 0;
    // rfind with position 0 matches only at the start of the line, so this is a prefix test, and
    // each match adds one.
    for (auto& line : service->CallLog()) barriers += line.rfind("LinearizableReadBarrier", 0) == 0;
    // The single barrier belongs to the current_catalog read. The status query and the stale read
    // contribute none.
    EXPECT_EQ(barriers, 1);
}

// Covers the checks on lifecycle calls in the order they are made: catalog group, raft group,
// catalog id, tenant. Each case passes the earlier checks and fails at the next, so moving a check
// would change the message that is expected.
TEST_F(ClusterSession, CatalogRegistrationAndActivationAreRefusedInStepOrder) {
    Start(kTwoMembers);
    const std::string canonical = "11111111-1111-1111-1111-111111111111";
    // One request and the refusal it must get. The tenant is valid in each row, so the tenant
    // check never decides here. The uppercase A in the third row's id is enough to make it
    // non-canonical, and the fourth row names the raft group "msg" and still gets as far as the id
    // check.
    struct Case {
        const char* catalog_group;
        const char* raft_group;
        std::string catalog_id;
        const char* tenant;
        const char* refusal;
    } cases[] = {
        {"", "", canonical, "7", "Catalog registration and activation require an explicit placement catalog_group"},
        {"sales", "g", canonical, "7",
         "Catalog registration and activation must execute through the base control group"},
        {"sales", "", "11111111-1111-1111-1111-11111111111A", "7",
         "Catalog registration and activation require canonical PREPARE_REQUEST catalog_id"},
        {"sales", "msg", "", "7", "Catalog registration and activation require canonical PREPARE_REQUEST catalog_id"},
        {"sales", "", "'; DROP TABLE t; --", "7",
         "Catalog registration and activation require canonical PREPARE_REQUEST catalog_id"},
    };
    // The second spelling has a leading blank, upper case, blanks around the parentheses and a
    // semicolon. Both must be recognised as lifecycle calls, or they would miss these checks.
    for (auto* sql : {"SELECT murre_register_catalog_group()", " select MURRE_ACTIVATE_CATALOG_GROUP ( ) ;"}) {
        for (auto& c : cases) {
            PrepareRequestMessage request(session, sql, false, false, c.raft_group, c.catalog_id, c.tenant,
                                          c.catalog_group);
            EXPECT_EQ(ErrorText(*Send(request)), c.refusal) << sql << " / " << c.catalog_id;
        }
        // Texts that a lenient number parser might take for 7 are refused, as are zero and the
        // empty text. 4294967296 is 2^32, one more than a u32 can hold.
        for (auto* tenant : {"0", "07", "+7", " 7", "4294967296", ""}) {
            PrepareRequestMessage request(session, sql, false, false, "", canonical, tenant, "sales");
            EXPECT_EQ(ErrorText(*Send(request)),
                      "Catalog registration and activation require canonical non-zero u32 tenant_id")
                << tenant;
        }
        // The same texts in another statement are no lifecycle call.
        PrepareRequestMessage other(session, "SELECT 'murre_register_catalog_group()'", false, false, "", canonical,
                                    "7", "");
        // The catalog group is empty in this request, so if the quoted name were taken for a call,
        // the first refusal of the table would come back.
        EXPECT_EQ(ErrorText(*Send(other)).find("Catalog registration"), std::string::npos);
    }

    // A session the installed hooks govern takes its scope from the authorizer's storage owner.
    murre_set_catalog_admission_hooks(LifecyclePlanner, LifecycleAuthorizer, LifecycleClose);
    // Created after the hooks are installed, and directly on the core, so that this session is
    // governed by them while the fixture's session was opened without any.
    auto governed = core->CreateNewConnection(core->GenerateSessionId(), "tok-1234", "", 0, "n1");
    auto ask = [&](const char* tenant) {
        PrepareRequestMessage request(governed, "SELECT murre_register_catalog_group()", false, false, "", canonical,
                                      tenant, "sales");
        return ErrorText(*Send(request));
    };
    // An owner of 0 is already refused where the authorizer answers.
    hook_owner = 0;
    EXPECT_EQ(ask("7"), "Catalog capability authorizer returned an empty storage-owner scope");
    hook_owner = 7;
    // The owner is 7 and the request says 8, so the two scopes disagree and the request is
    // refused.
    EXPECT_EQ(ask("8"), "Catalog capability storage-owner scope does not match PREPARE_REQUEST tenant_id");
    // An empty tenant is accepted here, unlike in the ungoverned session above, because the owner
    // supplies the scope. Only the absence of the "Catalog " refusals is checked, not what the
    // call goes on to answer.
    for (auto* tenant : {"7", ""}) EXPECT_EQ(ask(tenant).find("Catalog "), std::string::npos) << ask(tenant);
    // Removes the hooks so that sessions opened by later tests are not governed by them.
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
}

// Uses the probe that skips the barrier, which shows that this exemption does not extend to a
// stopped group.
TEST_F(ClusterSession, AReadWithoutAResidentGroupIsAStructuredRefusal) {
    Start(std::string(kTwoMembers) + "started false\n");
    auto refusal = Prepare("SELECT 1");
    EXPECT_NE(refusal.find("nuraft_append_failed"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("group_stopped"), std::string::npos) << refusal;
    // Marked as a read: its message does not say it may still apply.
    EXPECT_NE(refusal.find("operation=read"), std::string::npos) << refusal;
}

// Each catalog gets a lane of its own, so three leases of one session count as three lanes within
// one group.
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
    // Both counters are unsigned, so a sum of zero means that neither groups nor lanes are left.
    EXPECT_EQ(held.groups + held.lanes, 0u);
}

}  // namespace
}  // namespace murre_cluster_test

namespace murre_cluster_test {
namespace {

// The limit is set to one and the test itself takes that slot, so each listing that needs one must
// be refused until the slot is given back.
TEST_F(ClusterSession, ACatalogListingHoldsACatalogLoadSlotForItsRequest) {
    Start(kTwoMembers);
    auto& admission = node->Admission();
    Connection con(*db);
    // The limit has to be global, because the session that runs the listings is not this
    // connection.
    ASSERT_FALSE(con.Query("SET GLOBAL murre_catalog_load_max_active = 1")->HasError());
    std::string rejection;
    ASSERT_TRUE(admission.TryEnterCatalogLoadAdmission(rejection));
    for (auto* listing : {"SELECT count(*) FROM duckdb_tables()", "select * from DUCKDB_SCHEMAS()",
                          "SELECT * FROM information_schema.schemata", "FROM duckdb_views()"}) {
        auto refusal = Prepare(listing);
        EXPECT_EQ(MurreFindRejectionDetail(MurreExtractRejection(refusal), "max_active"), "1") << listing << refusal;
    }
    // One rejection for each of the four listings. The test's own successful entry is not counted.
    EXPECT_EQ(admission.catalog_load_rejections.load(), 4u);
    // Other reads need no slot, and a write is refused as a write first.
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
    // This statement reads a listing but creates a table. Getting the write refusal while the slot
    // is still taken shows that the write check comes before admission.
    EXPECT_NE(Prepare("CREATE TABLE t AS FROM duckdb_tables()").find("SQL writes require"), std::string::npos);
    admission.FinishCatalogLoadAdmission();
    EXPECT_EQ(Prepare("SELECT count(*) FROM duckdb_tables()"), "rows");
    // With a limit of one, the second listing can only pass if the first one returned its slot
    // when its request ended.
    EXPECT_EQ(Prepare("SELECT count(*) FROM duckdb_tables()"), "rows");
    EXPECT_EQ(admission.Snapshot().catalog_load_active, 0u);
    // The peak stays at one: neither refused attempts nor the later listings raised it above the
    // limit.
    EXPECT_EQ(admission.catalog_load_max_active_observed.load(), 1u);
}

TEST_F(ClusterSession, AScopedReadNamingItsCatalogGroupMustBePlacedInTheLeasedGroup) {
    // The test database stands in for the group's physical catalog.
    MurreClusterWriteSeams seams;
    // Binding an internal connection does nothing here, so reads stay on the test database.
    seams.bind_internal_connection = [](const MurreClusterCatalogLease&, Connection&) {};
    MurreInstallClusterWriteSeams(seams);
    Start(kTwoMembers);
    const std::string canonical = "11111111-1111-1111-1111-111111111111";
    const std::string unplaced = "22222222-2222-2222-2222-222222222222";
    {
        Connection con(*db);
        // The table must exist before the binding can be inserted. The surrounding block closes
        // this connection before the first request is sent.
        MurreEnsureReplicatedInternalTables(con);
        auto bound = con.Query("INSERT INTO murre_internal.catalog_scope_bindings VALUES ('" + canonical +
                               "', '7', 'shared', 'msg', 1)");
        ASSERT_FALSE(bound->HasError()) << bound->GetError();
    }
    // Sends one scoped read on the fixture's ungoverned session, so catalog, tenant and catalog
    // group come only from the request.
    auto ask = [&](const std::string& catalog, const std::string& tenant, const std::string& catalog_group) {
        PrepareRequestMessage request(session, "SELECT 42", false, false, "", catalog, tenant, catalog_group);
        auto reply = Send(request);
        return reply->header.type == MessageType::PREPARE_RESPONSE ? std::string("rows") : ErrorText(*reply);
    };
    EXPECT_EQ(ask(canonical, "7", "shared"), "rows");
    EXPECT_EQ(ask(canonical, "7", ""), "rows");  // no catalog group named: nothing to check
    // The message names the placement recorded in the binding, not the one requested, so a wrong
    // group and a wrong tenant get the same text.
    const std::string mismatch =
        "Product catalog " + canonical + " placement mismatch: expected owner 7, catalog_group shared, group_id msg";
    EXPECT_EQ(ask(canonical, "7", "other"), mismatch);
    EXPECT_EQ(ask(canonical, "8", "shared"), mismatch);
    EXPECT_EQ(ask(unplaced, "7", "shared"), "Product catalog " + unplaced + " has no durable catalog-group binding");
    EXPECT_EQ(ask("not-a-uuid", "7", "shared"),
              "Catalog-scoped read requires canonical catalog_id and non-zero u32 tenant_id");
    // The seams are installed by a free function, so they are put back for the tests that follow.
    MurreResetClusterWriteSeamsForTesting();
}

}  // namespace
}  // namespace murre_cluster_test

namespace murre_cluster_test {
namespace {

// Counts the logged service calls that begin with the prefix. A prefix may include the first
// argument, as in "ForwardReadIndex msg", to count only the calls for that group.
int Calls(ScriptedClusterRaftService& service, const std::string& prefix) {
    int n = 0;
    for (auto& line : service.CallLog()) n += line.rfind(prefix, 0) == 0;
    return n;
}

// n0 follows; n1 (Raft id 2) leads.
constexpr const char* kFollowerNode = "group msg\nmember msg n0 1\nmember msg n1 2\nleader msg 2\napplied msg 12\n";

// What the read planner below answers: the class and execution target of every statement.
int32_t read_class = 2;
// Empty for a plain read. Any other text makes the statement a product execution, which must name
// both a raft group and a catalog group.
const char* read_target = "";

extern "C" int32_t ReadPlanner(const char*, const char*, const char*, int32_t* operation_class, char* uuid,
                               uint64_t uuid_size, char* target, uint64_t target_size, char*, uint64_t, char*,
                               uint64_t) {
    *operation_class = read_class;
    // Class 1 carries no catalog, so the buffer is left as the caller passed it.
    if (read_class != 1) std::snprintf(uuid, uuid_size, "%s", "11111111-1111-1111-1111-111111111111");
    std::snprintf(target, target_size, "%s", read_target);
    return 0;
}

// Owner 0 goes with class 1, which has no scope. Other classes get owner 7, the owner stored in
// the catalog binding of the test below.
extern "C" int32_t ReadAuthorizer(const char*, uint32_t operation_class, const char*, const char*, int32_t* owner,
                                  char*, uint64_t) {
    *owner = operation_class == 1 ? 0 : 7;
    return 0;
}

// An empty raft group resolves to "msg", so "shared" is found without naming it while "sales",
// bound to "g2", is not. An empty catalog group must be bound too: "msg" has such a line in the
// script and "g2" has not.
TEST_F(ClusterSession, AReadNamesACatalogGroupItsRaftGroupHolds) {
    Start(std::string(kTwoMembers) + "bind msg\nbind msg shared\nbind g2 sales\n");
    struct Case {
        const char* raft_group;
        const char* catalog_group;
        bool admitted;
    };
    const Case cases[] = {
        {"", "", true},       {"", "shared", true}, {"msg", "shared", true}, {"g2", "sales", true},
        {"", "sales", false}, {"g2", "", false},    {"g2", "shared", false}, {"msg", "unknown", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.raft_group) + "/" + c.catalog_group);
        // Even the liveness probe, which skips the barrier.
        PrepareRequestMessage request(session, "SELECT 1", false, false, c.raft_group, "", "", c.catalog_group);
        auto answer = ErrorText(*Send(request));
        if (c.admitted) {
            EXPECT_EQ(answer, "");
        } else {
            auto rejection = MurreExtractRejection(answer);
            EXPECT_EQ(MurreFindRejectionDetail(rejection, "reason"), "catalog_group_binding_mismatch") << answer;
        }
    }
}

// The request never names a catalog id, so the scope that is checked against the binding can only
// come from the planner and the authorizer.
TEST_F(ClusterSession, AGovernedReadIsScopedToItsCapabilitysCatalogAndOwner) {
    MurreClusterWriteSeams seams;
    seams.bind_internal_connection = [](const MurreClusterCatalogLease&, Connection&) {};
    MurreInstallClusterWriteSeams(seams);
    Start(kTwoMembers);
    const std::string canonical = "11111111-1111-1111-1111-111111111111";
    {
        Connection con(*db);
        MurreEnsureReplicatedInternalTables(con);
        auto bound = con.Query("INSERT INTO murre_internal.catalog_scope_bindings VALUES ('" + canonical +
                               "', '7', 'shared', 'msg', 1)");
        ASSERT_FALSE(bound->HasError()) << bound->GetError();
    }
    murre_set_catalog_admission_hooks(ReadPlanner, ReadAuthorizer, LifecycleClose);
    auto governed = core->CreateNewConnection(core->GenerateSessionId(), "tok-1234", "", 0, "n1");
    const std::string mismatch =
        "Product catalog " + canonical + " placement mismatch: expected owner 7, catalog_group shared, group_id msg";
    struct Case {
        int32_t operation_class;
        const char* target;
        const char* raft_group;
        const char* tenant;
        const char* catalog_group;
        std::string expected;
    };
    const Case cases[] = {
        // The capability's catalog and owner are the scope, named by the request or not.
        {2, "", "", "", "shared", "rows"},
        {2, "", "", "7", "shared", "rows"},
        {2, "", "", "", "other", mismatch},
        {2, "", "", "8", "shared", "Catalog capability storage-owner scope does not match PREPARE_REQUEST tenant_id"},
        // A system operation reads without a lease, so without a scope.
        {1, "", "", "", "other", "rows"},
        // A product execution runs on a cluster node, in the capability's scope.
        {2, "target", "msg", "", "shared", "rows"},
        {2, "target", "msg", "", "other", mismatch},
        {2, "target", "", "", "shared", "Product catalog execution requires an explicit raft_group_id"},
        {2, "target", "msg", "", "", "Product catalog execution requires an explicit catalog_group"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.operation_class) + "/" + c.target + "/" + c.tenant + "/" + c.catalog_group);
        // Set before the request is sent, because the hooks read these globals while it is being
        // handled.
        read_class = c.operation_class;
        read_target = c.target;
        PrepareRequestMessage request(governed, "SELECT 42", false, false, c.raft_group, "", c.tenant, c.catalog_group);
        auto reply = Send(request);
        EXPECT_EQ(reply->header.type == MessageType::PREPARE_RESPONSE ? std::string("rows") : ErrorText(*reply),
                  c.expected);
    }
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    MurreResetClusterWriteSeamsForTesting();
}

// Separates reads covered by the leader's own barrier, which need the fence afterwards, from
// stale, follower lease and read index reads, which do not. Those three are scripted with a
// failing fence, so calling it by mistake would show in the answer as well as in the call count.
TEST_F(ClusterSession, AReadTheLeaderServedItselfIsAnsweredOnlyBehindItsFence) {
    const auto structured = [] {
        std::vector<MurreRejectionDetail> details = {{"group", "msg"}, {"reason", "group_stopped"}};
        return MurreFormatRejection(12, details);
    }();
    struct Case {
        std::string script;
        bool stale;
        bool fenced;
        std::string expected;
    };
    const Case cases[] = {
        // The leader's barrier covered the read.
        {kTwoMembers, false, true, "rows"},
        {std::string(kTwoMembers) + "answer FenceFollowerReadLeaseReadAcknowledgement fence_timed_out\n", false, true,
         "Murre cluster replicated read refused: fence_timed_out"},
        {std::string(kTwoMembers) + "answer FenceFollowerReadLeaseReadAcknowledgement " + structured + "\n", false,
         true, MurreFormatRejectionMessage(MurreExtractRejection(structured))},
        // A stale read passed no barrier; a follower lease needs no fence of the leader.
        {std::string(kTwoMembers) + "answer FenceFollowerReadLeaseReadAcknowledgement fence_timed_out\n", true, false,
         "rows"},
        {std::string(kFollowerNode) + "answer TryServeFollowerRead\n" +
             "answer FenceFollowerReadLeaseReadAcknowledgement fence_timed_out\n",
         false, false, "rows"},
        // A follower behind the leader's read index.
        {std::string(kFollowerNode) + "answer ForwardReadIndex ok,12\n" +
             "answer FenceFollowerReadLeaseReadAcknowledgement fence_timed_out\n",
         false, false, "rows"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case needs its own script, so node and core are rebuilt per round. The closing
        // SetUp leaves a live fixture for the next Start, or for the framework's own TearDown
        // after the last round.
        Start(c.script);
        EXPECT_EQ(Prepare("SELECT 42", "", c.stale), c.expected);
        EXPECT_EQ(Calls(*service, "FenceFollowerReadLeaseReadAcknowledgement msg"), c.fenced ? 1 : 0);
        // The node keeps answering; a refused read left nothing open.
        EXPECT_EQ(Prepare("SELECT 1"), "rows");
        TearDown();
        SetUp();
    }
}

// The script lets both routes succeed, lease and read index, so the answer is "rows" either way
// and only the call counts tell which route was taken.
TEST_F(ClusterSession, ListingsAndTheCurrentCatalogAskForNoFollowerLease) {
    struct Case {
        const char* sql;
        bool lease;
    };
    // A leading comment, mixed case and a trailing semicolon do not hide the plain current_catalog
    // read. Adding a second column makes it an ordinary read that asks for a lease.
    const Case cases[] = {
        {"SELECT 42", true},
        {"/* attach */ select CURRENT_CATALOG ;", false},
        {"SELECT count(*) FROM duckdb_tables()", false},
        {"SELECT current_catalog, 1", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // The handle's lease refuses with a fallback, which sends an ordinary read on to the
        // service's TryServeFollowerRead. The index 12 equals what the node has applied, so the
        // read index route passes too.
        Start(std::string(kFollowerNode) + "answer TryServeFollowerRead\nanswer ForwardReadIndex ok,12\n" +
              "answer HandleFollowerReadLeaseRefusal readindex_fallback\n");
        EXPECT_EQ(Prepare(c.sql), "rows");
        EXPECT_EQ(Calls(*service, "TryServeFollowerRead"), c.lease ? 1 : 0);
        EXPECT_EQ(Calls(*service, "AcquireReadHandle"), c.lease ? 1 : 0);
        EXPECT_EQ(Calls(*service, "ForwardReadIndex"), c.lease ? 0 : 1);
        TearDown();
        SetUp();
    }
}

// Follows the handle counters through a session's life: acquired counts up over the whole test,
// alive shows what is still held.
TEST_F(ClusterSession, ASessionKeepsItsReadHandleUntilTheRuntimeRestarts) {
    // The handle's own lease serves every read.
    Start(std::string(kFollowerNode) + "bind msg\nbind other\nanswer HandleFollowerReadLeaseRefusal\n");
    EXPECT_EQ(Prepare("SELECT 42"), "rows");
    EXPECT_EQ(Prepare("SELECT 43"), "rows");
    EXPECT_EQ(service->ReadHandlesAcquiredForTesting(), 1u);
    EXPECT_EQ(service->ReadHandlesAliveForTesting(), 1);
    // Each lease read was revalidated through that handle, none through the service.
    EXPECT_EQ(service->HandleRevalidationsForTesting(), 2u);
    EXPECT_EQ(Calls(*service, "RevalidateFollowerReadLease"), 0);
    EXPECT_EQ(Calls(*service, "TryServeFollowerRead"), 0);

    // A read of another group brings a handle of its own for that request; the kept one stays.
    EXPECT_EQ(Prepare("SELECT 44", "other"), "rows");
    EXPECT_EQ(service->ReadHandlesAcquiredForTesting(), 2u);
    EXPECT_EQ(service->ReadHandlesAliveForTesting(), 1);
    EXPECT_EQ(Prepare("SELECT 45"), "rows");
    // Still two: this read went through the session's first handle, which the read of the other
    // group had not displaced.
    EXPECT_EQ(service->ReadHandlesAcquiredForTesting(), 2u);

    // After a restart the kept handle answers nothing: the next read takes a fresh one and the
    // old one (with the runtime it held) is gone.
    service->RestartGroupRuntimesForTesting();
    EXPECT_EQ(Prepare("SELECT 46"), "rows");
    EXPECT_EQ(service->ReadHandlesAcquiredForTesting(), 3u);
    EXPECT_EQ(service->ReadHandlesAliveForTesting(), 1);
    EXPECT_EQ(Calls(*service, "TryServeFollowerRead"), 0);

    // Another session has a handle of its own; a disconnect lets go of it.
    ConnectionRequestMessage connect("tok-1234");
    auto other = Send(connect)->header.connection_id;
    PrepareRequestMessage read(other, "SELECT 47", false, false, "", "", "", "");
    EXPECT_EQ(Send(read)->header.type, MessageType::PREPARE_RESPONSE);
    // One handle for each of the two sessions, although both read the same group.
    EXPECT_EQ(service->ReadHandlesAliveForTesting(), 2);
    DisconnectMessage bye(other);
    EXPECT_EQ(Send(bye)->header.type, MessageType::SUCCESS_RESPONSE);
    EXPECT_EQ(service->ReadHandlesAliveForTesting(), 1);
}

// Eight threads share one session that has no handle yet, so several may acquire one at the same
// moment. Only one may stay with the session.
TEST_F(ClusterSession, ConcurrentFirstReadsOfASessionKeepOneHandle) {
    Start(std::string(kFollowerNode) + "answer HandleFollowerReadLeaseRefusal\n");
    std::vector<std::thread> readers;
    std::atomic<int> rows{0};
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            // Results are summed in an atomic and compared after the join: 8 threads with 20 reads
            // each must give 160.
            for (int i = 0; i < 20; ++i) rows += Prepare("SELECT 42") == "rows";
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(rows.load(), 160);
    // Requests that lost the race read with their own handle once and let it go.
    EXPECT_EQ(service->ReadHandlesAliveForTesting(), 1);
    // A thread can lose the race only on its first read, since later ones find the kept handle.
    // That bounds the acquisitions by the number of threads.
    EXPECT_LE(service->ReadHandlesAcquiredForTesting(), 8u);
}

// The lease is granted but its revalidation after the read fails, so that result may not be
// returned and the read is repeated behind the leader's index. The follower has applied 12: index
// 12 is reached and gives rows, index 13 is not and the read is refused.
TEST_F(ClusterSession, ALeaseThatLapsedDuringTheReadIsReadAgainBehindTheLeadersIndex) {
    struct Case {
        const char* index;
        std::string expected;
    };
    const Case cases[] = {
        {"ok,12", "rows"},
        {"ok,13", "Murre cluster replicated read refused: local apply did not reach leader read-index"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.index);
        Start(std::string(kFollowerNode) + "answer TryServeFollowerRead\nanswer RevalidateFollowerReadLease false\n" +
              "answer ForwardReadIndex " + c.index + "\n");
        EXPECT_EQ(Prepare("SELECT 42"), c.expected);
        // Together these counts fix the path: one lease attempt, one failed revalidation, then one
        // read index request, with no further round.
        EXPECT_EQ(Calls(*service, "RevalidateFollowerReadLease msg"), 1);
        EXPECT_EQ(Calls(*service, "ForwardReadIndex msg"), 1);
        // The barrier after the lapse runs without a lease.
        EXPECT_EQ(Calls(*service, "TryServeFollowerRead"), 1);
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace murre_cluster_test
