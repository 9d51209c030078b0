// Topic frontiers: the monotonic apply and the scoped load on a real database, the failure
// classification, the server operations over the scripted service, and the exported functions
// through a served database's registry.
#include <cstdlib>
#include <filesystem>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/server/cluster/topic_frontiers.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

extern "C" {
// Checks topic frontiers from the stored row up to the C interface. The first fixture applies and
// loads rows directly on an in-memory database. The next runs a node's upsert and load over a
// scripted cluster service, with write seams that record what reaches them, and the last adds a
// served database and calls the exported functions on it. The server fixtures share one seeded
// row, topic 9 pipeline 1 at 4 and 12, which their loads expect to find. A script has to be in
// place, through Make or Serve, before the operations that depend on it.
typedef int (*murre_topic_frontier_row_fn)(void*, uint64_t, uint8_t, uint64_t, uint64_t);
uint32_t murre_topic_frontier_upsert_v1(void*, const char*, uint32_t, const char*, uint64_t, uint8_t, uint64_t,
                                        uint64_t, char*, size_t);
// Rows arrive one at a time through the callback, which gets the pointer that follows it as its
// first argument. A non-zero return from the callback ends the load with status 6.
uint32_t murre_topic_frontier_load_v1(void*, const char*, uint32_t, const char*, murre_topic_frontier_row_fn, void*,
                                      char*, size_t);
}

namespace murre_topic_frontier_test {
using namespace murre_cluster_test;
namespace {

constexpr const char* kCatalog = "11111111-1111-1111-1111-111111111111";
constexpr const char* kOther = "22222222-2222-2222-2222-222222222222";

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A failed ASSERT returns from this helper only, so the calling test is marked failed but carries
// on with its next statement.
void Exec(Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
}

// Reads one stored position as "cold,mark", for example "15,20". The answer is "none" unless
// exactly one row matches.
std::string Row(Connection& con, uint64_t topic, int pipeline) {
    auto result = con.Query(StringUtil::Format(
        "SELECT cold_boundary || ',' || sequence_high_watermark FROM murre_internal.topic_frontiers WHERE "
        "catalog_id = '%s' AND topic_id = %llu AND pipeline = %d",
        kCatalog, topic, pipeline));
    return result->RowCount() == 1 ? result->GetValue(0, 0).ToString() : "none";
}

// Returns the bare message, which ErrorData takes out of the exception, so tests can compare whole
// texts. A run that does not throw yields "no failure", which makes the comparison fail.
std::string FailureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "no failure";
}

MurreTopicFrontier Frontier(uint64_t topic, uint8_t pipeline, uint64_t cold, uint64_t mark) {
    MurreTopicFrontier frontier;
    frontier.topic_id = topic;
    frontier.pipeline = pipeline;
    frontier.cold_boundary = cold;
    frontier.sequence_high_watermark = mark;
    return frontier;
}

// Writes each frontier as topic/pipeline:cold-mark with a space after it, such as "9/1:4-12 ", so
// one string comparison covers content and order. Expected strings therefore end in a space.
std::string List(const std::vector<MurreTopicFrontier>& frontiers) {
    std::string out;
    for (auto& f : frontiers) {
        out += StringUtil::Format("%llu/%d:%llu-%llu ", f.topic_id, f.pipeline, f.cold_boundary,
                                  f.sequence_high_watermark);
    }
    return out;
}

class TopicFrontiers : public ::testing::Test {
   protected:
    // A null path opens an in-memory database. The internal tables must exist before the first
    // apply.
    void SetUp() override {
        db = std::make_unique<DuckDB>(nullptr);
        con = std::make_unique<Connection>(*db);
        MurreEnsureReplicatedInternalTables(*con);
    }
    // Group, catalog and catalog group stay fixed and the tenant can vary; tests that need another
    // group or catalog call the apply function themselves.
    void Apply(const MurreTopicFrontier& frontier, const std::string& tenant = "70") {
        MurreApplyTopicFrontier(*con, "g", kCatalog, tenant, "shared", frontier);
    }
    std::unique_ptr<DuckDB> db;
    // Declared after db, so it is destroyed first.
    std::unique_ptr<Connection> con;
};

TEST_F(TopicFrontiers, AnApplyMovesEachPositionOnlyForward) {
    Apply(Frontier(9, 1, 15, 18));
    // The two positions merge separately: cold stays at 15 because 10 is lower, while the mark
    // rises from 18 to 20. The stored row then combines both applies and equals neither.
    Apply(Frontier(9, 1, 10, 20));
    EXPECT_EQ(Row(*con, 9, 1), "15,20");
    // Nothing moves forward, so nothing is written: a read-only transaction lets it through.
    Exec(*con, "BEGIN TRANSACTION READ ONLY");
    Apply(Frontier(9, 1, 5, 10));
    Apply(Frontier(9, 1, 15, 20));
    Exec(*con, "COMMIT");
    EXPECT_EQ(Row(*con, 9, 1), "15,20");
    Apply(Frontier(9, 2, 4, 4));  // a high watermark equal to the cold boundary is valid
    EXPECT_EQ(Row(*con, 9, 2), "4,4");
}

TEST_F(TopicFrontiers, AnApplyRefusesAnotherScopeAndBadRowsAlikeOnEveryReplica) {
    Apply(Frontier(9, 1, 15, 18));
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* failure;
    } cases[] = {
        {"another tenant", [&] { Apply(Frontier(9, 1, 30, 40), "71"); },
         "topic frontier row does not match its durable catalog scope"},
        {"another catalog group",
         [&] { MurreApplyTopicFrontier(*con, "g", kCatalog, "70", "other", Frontier(9, 1, 30, 40)); },
         "topic frontier row does not match its durable catalog scope"},
        {"another group", [&] { MurreApplyTopicFrontier(*con, "h", kCatalog, "70", "shared", Frontier(9, 1, 30, 40)); },
         "topic frontier row does not match its durable catalog scope"},
    };
    for (auto& c : cases) {
        try {
            // Only the deterministic exception type is caught. An apply that returns is reported
            // by name, and one that throws another type leaves the loop and fails the test.
            c.run();
            ADD_FAILURE() << c.name;
        } catch (MurreDeterministicApplyException& e) {
            EXPECT_EQ(ErrorData(e).RawMessage(), c.failure) << c.name;
        }
    }
    // All three refused applies carried 30 and 40, so the old values show that none of them wrote
    // before failing.
    EXPECT_EQ(Row(*con, 9, 1), "15,18");
    // Pipelines 0, 1 and 2 are accepted in these tests; 3 is the first value refused.
    EXPECT_EQ(FailureOf([&] { Apply(Frontier(9, 3, 0, 0)); }), "topic frontier pipeline is invalid");
    EXPECT_EQ(FailureOf([&] { Apply(Frontier(9, 1, 5, 4)); }),
              "topic frontier sequence high watermark must cover the cold boundary");
    // Puts the stored cold boundary at 30 above the stored mark of 18. The incoming 40 and 50 are
    // valid and ahead of both, so a plain merge would hide the bad row; the apply has to check
    // what it read first.
    Exec(*con, "UPDATE murre_internal.topic_frontiers SET cold_boundary = 30");
    EXPECT_EQ(FailureOf([&] { Apply(Frontier(9, 1, 40, 50)); }),
              "topic frontier row has sequence high watermark below its cold boundary");
    Exec(*con, "DROP TABLE murre_internal.topic_frontiers");
    // Only the prefix is compared, because the rest of the text comes from the database.
    EXPECT_TRUE(StringUtil::StartsWith(FailureOf([&] { Apply(Frontier(9, 1, 1, 2)); }), "topic frontier lookup: "));
    // The connection keeps its statements: a table made again is the one they reach.
    Exec(*con,
         "CREATE TABLE murre_internal.topic_frontiers(catalog_id VARCHAR NOT NULL, topic_id UBIGINT NOT NULL, "
         "pipeline UTINYINT NOT NULL, group_id VARCHAR NOT NULL, tenant_id VARCHAR NOT NULL, catalog_group VARCHAR "
         "NOT NULL, cold_boundary UBIGINT NOT NULL, sequence_high_watermark UBIGINT NOT NULL, PRIMARY "
         "KEY(catalog_id, topic_id, pipeline))");
    Apply(Frontier(9, 1, 1, 2));
    // The second apply meets an existing row, so both the insert and the update are exercised
    // against the new table.
    Apply(Frontier(9, 1, 3, 4));
    EXPECT_EQ(Row(*con, 9, 1), "3,4");
}

TEST_F(TopicFrontiers, AConnectionThatAppliedFrontiersIsFreedWithIt) {
    // A weak pointer watches the context without keeping it alive. Statements kept for a
    // connection must not own its context, or the two would hold each other and the context would
    // outlive the connection.
    weak_ptr<ClientContext> context;
    {
        Connection other(*db);
        context = other.context;
        MurreApplyTopicFrontier(other, "g", kCatalog, "70", "shared", Frontier(9, 1, 1, 2));
        // The load runs as well, so that whatever either operation keeps with the connection is
        // covered.
        MurreLoadTopicFrontiers(other, "g", kCatalog, "70", "shared");
    }
    EXPECT_TRUE(context.expired());
}

TEST_F(TopicFrontiers, ALoadReadsOneCatalogInOrderAndFailsWholeOnABadRow) {
    Apply(Frontier(9, 2, 1, 2));
    Apply(Frontier(3, 0, 5, 6));
    Apply(Frontier(9, 0, 7, 8));
    MurreApplyTopicFrontier(*con, "g", kOther, "70", "shared", Frontier(1, 0, 1, 1));
    // Rows were applied as 9/2, 3/0, 9/0 and come back sorted by topic, then pipeline. The row
    // under the other catalog has the same group, tenant and catalog group, so the catalog ID
    // alone keeps it out.
    EXPECT_EQ(List(MurreLoadTopicFrontiers(*con, "g", kCatalog, "70", "shared")), "3/0:5-6 9/0:7-8 9/2:1-2 ");

    // Stored rows the table's own constraints would refuse.
    Exec(*con, "DROP TABLE murre_internal.topic_frontiers");
    // A missing table loads as an empty list, whereas an apply fails on it.
    EXPECT_EQ(List(MurreLoadTopicFrontiers(*con, "g", kCatalog, "70", "shared")), "");
    Exec(*con,
         "CREATE TABLE murre_internal.topic_frontiers(catalog_id VARCHAR, topic_id UBIGINT, pipeline UTINYINT, "
         "group_id VARCHAR, tenant_id VARCHAR, catalog_group VARCHAR, cold_boundary UBIGINT, "
         "sequence_high_watermark UBIGINT)");
    struct Case {
        const char* row;
        const char* failure;
    } cases[] = {
        {"1, 0, 'g', '70', 'shared', NULL, 2", "topic frontier row contains NULL authoritative state"},
        {"1, 0, 'g', '71', 'shared', 1, 2", "topic frontier row does not match its durable typed scope"},
        {"1, 3, 'g', '70', 'shared', 1, 2", "topic frontier row does not match its durable typed scope"},
        {"1, 0, 'g', '70', 'shared', 3, 2", "topic frontier row has sequence high watermark below its cold boundary"},
    };
    for (auto& c : cases) {
        Exec(*con, "DELETE FROM murre_internal.topic_frontiers");
        // Each case stores a valid row for topic 0 beside the bad row for topic 1. The load must
        // throw and not return the valid row alone.
        Exec(*con, std::string("INSERT INTO murre_internal.topic_frontiers VALUES ('") + kCatalog +
                       "', 0, 0, 'g', "
                       "'70', 'shared', 1, 1), ('" +
                       kCatalog + "', " + c.row + ")");
        try {
            MurreLoadTopicFrontiers(*con, "g", kCatalog, "70", "shared");
            ADD_FAILURE() << c.row;
        } catch (MurreTopicFrontierCorruptException& e) {
            // The text is read straight from what(), so this exception type must carry the plain
            // message.
            EXPECT_STREQ(e.what(), c.failure) << c.row;
        }
    }
}

TEST(TopicFrontierStatus, FailureTextsClassify) {
    std::vector<MurreRejectionDetail> none;
    // Status 2 covers catalog and scope conflicts, 3 a group or service that cannot answer now,
    // and 5 whatever is not recognised, including an empty text. Several texts mix upper and lower
    // case and must still be classified.
    struct Case {
        std::string text;
        int32_t status;
    } cases[] = {
        {MurreFormatRejection(0, none), 3},
        {MurreFormatRejection(6, none), 2},
        {"Catalog_Scope_Binding missing", 2},
        {"Product catalog placement mismatch", 2},
        {"requires canonical catalog UUID", 2},
        {"invalid_catalog", 2},
        {"expected owner 7", 2},
        {"binding_conflict", 2},
        {"raft_not_started", 3},
        {"Raft is Not Initialized", 3},
        {"no leader", 3},
        {"proposal timeout", 3},
        {"the wait timed out", 3},
        {"group unavailable", 3},
        {"group_stopped", 3},
        {"server_not_found,murre:x", 3},
        {"anything else", 5},
        {"", 5},
    };
    for (auto& c : cases) EXPECT_EQ(MurreTopicFrontierStatusForFailure(c.text), c.status) << c.text;
}

// The server operations over the scripted service, the group's file being the test database.
class FrontierServer : public ClusterNodeTest {
   protected:
    void SetUp() override {
        // The base setup comes first because the seams and the seeding below rely on what it
        // prepares, including db.
        ClusterNodeTest::SetUp();
        MurreClusterWriteSeams seams;
        // Binding does nothing here, since a connection to the test database already reaches the
        // group's tables.
        seams.bind_internal_connection = [](const MurreClusterCatalogLease&, Connection&) {};
        seams.bind_connection_to_default = [](const MurreClusterCatalogLease&, Connection&) { return true; };
        seams.classify_proposal_lock = [](Connection&, const std::string&, const std::string&, uint32_t,
                                          const std::string&) { return MurreTypedMutationProposalLockMode::exclusive; };
        // Records the arguments as one line, in the order group, catalog, tenant, session, type,
        // request ID, catalog group. The unnamed string and the lock mode are left out. It does
        // not throw, so no proposal is refused here.
        seams.validate_pre_proposal = [this](Connection&, const std::string& group, const std::string& catalog,
                                             const std::string& tenant, const std::string& session, uint32_t type,
                                             const std::string& request_id, const std::string&,
                                             MurreTypedMutationProposalLockMode, const std::string& catalog_group) {
            validated.push_back(StringUtil::Format("%s %s %s %s %u %s %s", group, catalog, tenant, session, type,
                                                   request_id, catalog_group));
        };
        // Counts the request and hands back an empty pointer, so no lock is taken; tests can check
        // that the lock was asked for, not that it excludes anyone.
        seams.lock_catalog_shared = [this](DatabaseInstance&) {
            ++catalog_locks;
            return std::shared_ptr<void>();
        };
        MurreInstallClusterWriteSeams(seams);
        Connection con(*db);
        MurreEnsureReplicatedInternalTables(con);
        // Binds the catalog to owner 70, catalog group shared and group g. Loads are checked
        // against this row, which is why a request for tenant 71 fails.
        auto bound = con.Query(std::string("INSERT INTO murre_internal.catalog_scope_bindings VALUES ('") + kCatalog +
                               "', '70', 'shared', 'g', 1)");
        ASSERT_FALSE(bound->HasError()) << bound->GetError();
        MurreApplyTopicFrontier(con, "g", kCatalog, "70", "shared", Frontier(9, 1, 4, 12));
    }
    // The seams capture this fixture, so they must be reset before it is destroyed. They stay
    // installed through the base teardown, which may still run cluster code.
    void TearDown() override {
        ClusterNodeTest::TearDown();
        MurreResetClusterWriteSeamsForTesting();
    }
    // Builds a cluster where g has a leader and is bound to shared; the argument is the scripted
    // reply to the activation call. The text ends in a newline, so a test can append further
    // script lines.
    std::string Script(const std::string& activation) {
        return std::string(kTwoMembers) +
               "member g n0 1\nleader g 1\nbind g shared\nanswer "
               "ActivateCatalogScopeBinding " +
               activation + "\n";
    }
    std::vector<std::string> validated;
    int catalog_locks = 0;
};

TEST_F(FrontierServer, AnUpsertIsProposedUnderTheInternalSessionWithItsFrontierAsRequestId) {
    Make(Script("ok,g"));
    auto result = node->UpsertTopicFrontier(kCatalog, 70, "shared", Frontier(9, 1, 4, 12));
    EXPECT_EQ(result.status, 0) << result.message;
    // A successful upsert returns a read lease along with its status.
    EXPECT_NE(result.read_lease, nullptr);
    ASSERT_EQ(validated.size(), 1u);
    // The request ID is built from catalog, tenant, catalog group, topic, pipeline and both
    // positions, ending here in 9:1:4:12. Repeating the same frontier therefore repeats the ID,
    // and changing any of these values gives a new one.
    EXPECT_EQ(validated[0], std::string("g ") + kCatalog + " 70 topic_frontier_store 23 topic_frontier:" + kCatalog +
                                ":70:shared:9:1:4:12 shared");
    auto invalid = node->UpsertTopicFrontier(kCatalog, 70, "shared", Frontier(9, 3, 4, 12));
    EXPECT_EQ(invalid.status, 1);
    EXPECT_TRUE(Has(invalid.message, "topic frontier pipeline is invalid")) << invalid.message;
    auto zero = node->UpsertTopicFrontier(kCatalog, 0, "shared", Frontier(9, 1, 4, 12));
    EXPECT_EQ(zero.message, "topic frontier requires a non-zero storage-owner tenant ID");
    EXPECT_EQ(zero.status, 1);
}

TEST_F(FrontierServer, ALoadReadsBehindTheBarrierUnderTheCatalogLock) {
    Make(Script("ok,g"));
    auto result = node->LoadTopicFrontiers(kCatalog, 70, "shared");
    EXPECT_EQ(result.status, 0) << result.message;
    // This is the row seeded in SetUp, read from the test database.
    EXPECT_EQ(List(result.frontiers), "9/1:4-12 ");
    EXPECT_EQ(catalog_locks, 1);
    auto log = service->CallLog();
    // The barrier must appear in the service's call log exactly once for this load.
    auto barrier = std::count(log.begin(), log.end(), "LinearizableReadBarrier g");
    EXPECT_EQ(barrier, 1);
    // The binding is checked on the group's own file.
    auto other_owner = node->LoadTopicFrontiers(kCatalog, 71, "shared");
    // Activation still answers ok,g for tenant 71, so the refusal comes from the stored binding,
    // whose owner is 70.
    EXPECT_EQ(other_owner.status, 2);
    EXPECT_TRUE(Has(other_owner.message, "placement mismatch")) << other_owner.message;
}

TEST_F(FrontierServer, ActivationFailuresAreClassified) {
    struct Case {
        const char* answer;
        // The reply "ok," has the success prefix but names no group, so it counts as a failure
        // with the fallback status 5, like an unknown word.
        int32_t status;
    } cases[] = {{"raft_not_started", 3}, {"catalog_scope_binding_conflict", 2}, {"ok,", 5}, {"weird", 5}};
    for (auto& c : cases) {
        // The reply is part of the script, so each case needs a new node.
        Make(Script(c.answer));
        auto load = node->LoadTopicFrontiers(kCatalog, 70, "shared");
        EXPECT_EQ(load.status, c.status) << c.answer;
        EXPECT_EQ(load.message, std::string("topic frontier activation failed: ") + c.answer);
        // The frontier 0 and 0 is valid in itself, since a mark may equal its cold boundary. The
        // status must then come from the activation, as it does for the load.
        EXPECT_EQ(node->UpsertTopicFrontier(kCatalog, 70, "shared", Frontier(1, 0, 0, 0)).status, c.status);
    }
    // Activation succeeds here and the service reports that it has not started, so the failure
    // comes from the later step that needs the group on this node.
    Make(Script("ok,g") + "started false\n");
    auto stopped = node->LoadTopicFrontiers(kCatalog, 70, "shared");
    EXPECT_EQ(stopped.status, 3);
    EXPECT_EQ(stopped.message, "topic frontier physical group is not resident");
}

// The exported functions, called as another extension of the process would, against a served
// cluster database.
class FrontierExports : public FrontierServer {
   public:
    // The certificates are made once for the suite, in a directory named after the process ID so
    // that parallel test processes do not share it.
    static void SetUpTestSuite() {
        dir = std::filesystem::temp_directory_path() / ("murre-frontier-certs-" + std::to_string(getpid()));
        ASSERT_EQ(std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + dir.string()).c_str()), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

   protected:
    // The scripted service is installed before the serving query, so the server started by that
    // query runs on it. Port 0 lets the system pick a free port.
    void Serve(const std::string& script) {
        MurreInstallScriptedClusterService(ParseMurreClusterScript(script));
        auto cert = [](const char* name) { return (dir / name).string(); };
        auto served = con->Query("FROM murre_cluster_serve('murre:localhost:0', cert_file := '" + cert("n0.pem") +
                                 "', key_file := '" + cert("n0.key") + "', client_ca_file := '" + cert("ca.pem") +
                                 "', require_client_cert := true, node_id := 'n0', role := 'voter', peers := "
                                 "'n0=murre:localhost:0')");
        ASSERT_FALSE(served->HasError()) << served->GetError();
    }
    void SetUp() override {
        FrontierServer::SetUp();
        con = std::make_unique<Connection>(*db);
    }
    // The connection and then the database go first, while the seams are still installed, because
    // the base teardown resets them.
    void TearDown() override {
        con.reset();
        db.reset();
        FrontierServer::TearDown();
    }
    // The exported functions take the client context as a plain pointer. It is borrowed from con
    // and is valid only while that connection lives.
    void* Context() { return con->context.get(); }
    static inline std::filesystem::path dir;
    std::unique_ptr<Connection> con;
};

struct Rows {
    std::vector<uint64_t> topics;
    // Zero means no stop: the size is compared after a push, so it is at least 1.
    size_t stop_at = 0;
};

// Stores the topic before deciding, so the row that stops the load is also in the list.
int Collect(void* user_data, uint64_t topic, uint8_t, uint64_t, uint64_t) {
    auto& rows = *static_cast<Rows*>(user_data);
    rows.topics.push_back(topic);
    return rows.topics.size() == rows.stop_at ? 1 : 0;
}

TEST_F(FrontierExports, TheExportedFunctionsAnswerStatusesAndCutMessages) {
    // Starts with old text, so the message check also shows that the call replaced it.
    char buffer[64] = "stale";
    // No cluster server yet.
    EXPECT_EQ(murre_topic_frontier_upsert_v1(Context(), kCatalog, 70, "shared", 1, 0, 0, 0, buffer, sizeof(buffer)),
              3u);
    EXPECT_STREQ(buffer, "topic frontier host routing requires one local cluster server");
    Serve(Script("ok,g"));
    Rows rows;
    EXPECT_EQ(murre_topic_frontier_load_v1(Context(), kCatalog, 70, "shared", &Collect, &rows, buffer, sizeof(buffer)),
              0u);
    // The buffer still held the earlier refusal, so a success must clear it.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(rows.topics, std::vector<uint64_t>{9});
    {
        // These rows bypass the server. The load sees them because the group's file is this same
        // database.
        Connection more(*db);
        MurreApplyTopicFrontier(more, "g", kCatalog, "70", "shared", Frontier(10, 0, 1, 1));
        MurreApplyTopicFrontier(more, "g", kCatalog, "70", "shared", Frontier(11, 0, 1, 1));
    }
    Rows stopping;
    stopping.stop_at = 2;
    // Topics 9, 10 and 11 are stored and the callback stops at the second, which gives status 6. A
    // size of 10 leaves nine characters, so the message is cut to "topic fro".
    EXPECT_EQ(murre_topic_frontier_load_v1(Context(), kCatalog, 70, "shared", &Collect, &stopping, buffer, 10), 6u);
    EXPECT_STREQ(buffer, "topic fro");
    EXPECT_EQ(stopping.topics, (std::vector<uint64_t>{9, 10}));
    // A one-byte buffer is large enough for a success, which has only the NUL to write.
    EXPECT_EQ(murre_topic_frontier_upsert_v1(Context(), kCatalog, 70, "shared", 12, 0, 3, 4, buffer, 1), 0u);
    EXPECT_EQ(buffer[0], '\0');
    // Of the two upserts, only the one made after Serve reached validation; the first found no
    // server, and loads do not propose.
    EXPECT_EQ(validated.size(), 1u);
    // A refusal through the registry keeps the server's text and its class.
    EXPECT_EQ(murre_topic_frontier_load_v1(Context(), kCatalog, 71, "shared", &Collect, &rows, buffer, sizeof(buffer)),
              2u);
    // The mismatch text from the binding check reaches the C caller from its beginning, along with
    // status 2.
    EXPECT_TRUE(StringUtil::StartsWith(buffer, "Product catalog ")) << buffer;
}

}  // namespace
}  // namespace murre_topic_frontier_test
