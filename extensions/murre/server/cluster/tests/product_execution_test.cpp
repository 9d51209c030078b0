// A product execution on a server without a cluster service, in a process whose group runtimes
// keep the group's physical catalog: it runs under that catalog's read lease, bound to its target.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "duckdb/catalog/duck_catalog.hpp"
#include "duckdb/storage/storage_extension.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace murre_cluster_test {
namespace {

constexpr const char* kCatalog = "11111111-1111-1111-1111-111111111111";
constexpr const char* kTarget = "__qm_airport_11111111111111111111111111111111";
constexpr const char* kOtherTarget = "__qm_airport_22222222222222222222222222222222";

// The capability the planner hands out: `product_class` of kCatalog at `product_target`, owner 7.
int32_t product_class = 3;
std::string product_target = kTarget;

extern "C" int32_t ProductPlanner(const char*, const char*, const char*, int32_t* operation_class, char* uuid,
                                  uint64_t uuid_size, char* target, uint64_t target_size, char*, uint64_t, char*,
                                  uint64_t) {
    *operation_class = product_class;
    std::snprintf(uuid, uuid_size, "%s", kCatalog);
    std::snprintf(target, target_size, "%s", product_target.c_str());
    return 0;
}

extern "C" int32_t ProductAuthorizer(const char*, uint32_t, const char*, const char*, int32_t* owner, char*, uint64_t) {
    *owner = 7;
    return 0;
}

extern "C" void ProductClose(const char*) {}

// Product targets of the "airport" type: in-memory DuckDB catalogs under that type name.
class AirportCatalog : public DuckCatalog {
   public:
    explicit AirportCatalog(AttachedDatabase& db) : DuckCatalog(db) {}
    string GetCatalogType() override { return "airport"; }
};

unique_ptr<Catalog> AttachAirport(optional_ptr<StorageExtensionInfo>, ClientContext&, AttachedDatabase& db,
                                  const string&, AttachInfo&, AttachOptions&) {
    return make_uniq<AirportCatalog>(db);
}

unique_ptr<TransactionManager> AirportTransactions(optional_ptr<StorageExtensionInfo>, AttachedDatabase& db, Catalog&) {
    return make_uniq<DuckTransactionManager>(db);
}

class ProductExecution : public ::testing::Test {
   protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("qm-product-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        DBConfig config;
        auto airport = make_uniq<StorageExtension>();
        airport->attach = AttachAirport;
        airport->create_transaction_manager = AirportTransactions;
        config.storage_extensions["airport"] = std::move(airport);
        db = std::make_unique<DuckDB>((dir / "node.db").string(), &config);
        registry = MurrePhysicalCatalogRegistry::Create(*db->instance);
        auto& fs = FileSystem::GetFileSystem(*db->instance);
        registry->OpenApplyCatalog({"msg", "msg", MurrePhysicalCatalogRegistry::CatalogAliasForGroup("msg"),
                                    MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, dir.string(), "msg")});
        {
            // The catalog's durable placement, in the group's own catalog, and a table there that
            // no product execution may reach.
            auto lease = registry->AcquireReadCatalog("msg");
            Connection internal(*db);
            lease->BindInternalConnection(internal);
            MurreEnsureReplicatedInternalTables(internal);
            const auto tenant_table = [](const char* tenant) {
                auto schema = "\"" + MurrePhysicalCatalogScopeMainSchema(kCatalog, tenant) + "\"";
                return "CREATE SCHEMA " + schema + "; CREATE TABLE " + schema + ".t AS SELECT " + tenant + " AS v";
            };
            for (auto sql : {std::string("INSERT INTO murre_internal.catalog_scope_bindings VALUES ('") + kCatalog +
                                 "', '7', 'sales', 'msg', 1)",
                             std::string("CREATE TABLE main.group_secret AS SELECT 'secret' AS v"), tenant_table("7"),
                             tenant_table("8")}) {
                auto done = internal.Query(sql);
                ASSERT_FALSE(done->HasError()) << done->GetError();
            }
        }
        Connection setup(*db);
        for (auto sql : {"ATTACH ':memory:' AS \"" + std::string(kTarget) + "\" (TYPE airport)",
                         "CREATE SCHEMA \"" + std::string(kTarget) + "\".public",
                         "CREATE TABLE \"" + std::string(kTarget) + "\".public.t AS SELECT 42 AS answer",
                         "ATTACH ':memory:' AS \"" + std::string(kOtherTarget) + "\" (TYPE airport)",
                         "CREATE SCHEMA \"" + std::string(kOtherTarget) + "\".public",
                         "CREATE TABLE \"" + std::string(kOtherTarget) + "\".public.t AS SELECT 99 AS answer"}) {
            auto done = setup.Query(sql);
            ASSERT_FALSE(done->HasError()) << sql << ": " << done->GetError();
        }
        murre_set_catalog_admission_hooks(ProductPlanner, ProductAuthorizer, ProductClose);
        product_class = 3;
        product_target = kTarget;
        core = std::make_unique<MurreServerCore>(db->instance, "tok-1234");
        session = core->CreateNewConnection(core->GenerateSessionId(), "tok-1234", "", 0, "n1");
    }
    void TearDown() override {
        MurreSetActivationCatalogLeaseSource(nullptr);
        MurreResetClusterWriteSeamsForTesting();
        MurreSetClusterRaftServiceFactory(nullptr);
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        core.reset();
        registry.reset();
        db.reset();
        std::filesystem::remove_all(dir);
    }
    // The group runtimes' leases, as the current activation hands them out.
    void InstallRuntimeLeases() {
        MurreSetActivationCatalogLeaseSource(
            [r = registry](const std::string& group) { return r->AcquireReadCatalog(group); });
    }
    unique_ptr<MurreMessage> Send(const MurreMessage& message) {
        auto bytes = Encode(message);
        return core->HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), "n1");
    }
    // The first value of the answer, or the error text.
    std::string Prepare(const std::string& sql, const std::string& group = "msg",
                        const std::string& catalog_group = "sales", const std::string& tenant = "",
                        const std::string& catalog = "", const std::string& on_session = "") {
        PrepareRequestMessage request(on_session.empty() ? session : on_session, sql, false, false, group, catalog,
                                      tenant, catalog_group);
        auto reply = Send(request);
        if (reply->header.type != MessageType::PREPARE_RESPONSE) return ErrorText(*reply);
        auto& rows = reply->Cast<PrepareResponseMessage>().results;
        return rows.empty() ? std::string("<no rows>") : rows[0]->chunk.GetValue(0, 0).ToString();
    }
    MurrePhysicalCatalogStatus Status() {
        MurrePhysicalCatalogStatus s;
        EXPECT_TRUE(registry->TryStatus("msg", s));
        return s;
    }

    std::filesystem::path dir;
    std::unique_ptr<DuckDB> db;
    std::shared_ptr<MurrePhysicalCatalogRegistry> registry;
    std::unique_ptr<MurreServerCore> core;
    std::string session;
};

TEST_F(ProductExecution, RunsInItsTargetUnderTheRuntimesLease) {
    const std::string resident = "Product catalog execution target requires a resident addressed Raft group";
    // Without group runtimes in the process there is no lease to run under.
    EXPECT_EQ(Prepare("SELECT answer FROM t"), resident);

    InstallRuntimeLeases();
    EXPECT_EQ(Prepare("SELECT answer FROM t"), "42");
    const auto group_catalog = MurrePhysicalCatalogRegistry::CatalogAliasForGroup("msg");
    const auto refused = [](const std::string& answer) { return answer.find("outside") != std::string::npos; };
    struct Case {
        std::string sql;
        const char* group;
        const char* catalog_group;
        const char* tenant;
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        // A group the runtimes keep no catalog of.
        {"SELECT answer FROM t", "g2", "sales", "", kTarget, resident},
        // The catalog is placed in another catalog group, or owned by another tenant.
        {"SELECT answer FROM t", "msg", "other", "", kTarget,
         std::string("Product catalog ") + kCatalog +
             " placement mismatch: expected owner 7, catalog_group sales, group_id msg"},
        {"SELECT answer FROM t", "msg", "sales", "8", kTarget,
         "Catalog capability storage-owner scope does not match PREPARE_REQUEST tenant_id"},
        // Another catalog's target, the group's own catalog, another target by name.
        {"SELECT answer FROM t", "msg", "sales", "", kOtherTarget,
         "user execution target does not match the canonical catalog UUID"},
        {"SELECT answer FROM t", "msg", "sales", "", group_catalog,
         "user execution target must not address the Raft-group physical catalog"},
        {"SELECT answer FROM t", "msg", "sales", "", "lake",
         "user execution target does not match the canonical storage owner"},
        // From its target, a statement reaches neither the group's catalog nor another target.
        {"SELECT v FROM " + group_catalog + ".main.group_secret", "msg", "sales", "", kTarget, ""},
        {"SELECT answer FROM " + std::string(kOtherTarget) + ".public.t", "msg", "sales", "", kTarget, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sql + " " + c.group + "/" + c.catalog_group + "/" + c.tenant + "/" + c.target);
        product_target = c.target;
        auto answer = Prepare(c.sql, c.group, c.catalog_group, c.tenant);
        if (c.expected.empty()) {
            EXPECT_TRUE(refused(answer)) << answer;
        } else {
            EXPECT_EQ(answer, c.expected);
        }
    }
    // No request kept a lease.
    EXPECT_EQ(Status().active_readers, 0u);
}

TEST_F(ProductExecution, AStoppedOrFailingRuntimeRefusesAndAnOpenResultOutlivesTheStop) {
    MurreSetActivationCatalogLeaseSource([](const std::string&) -> std::shared_ptr<MurrePhysicalCatalogReadLease> {
        throw std::runtime_error("the runtime is stopping");
    });
    EXPECT_EQ(Prepare("SELECT answer FROM t"),
              "Product catalog execution target is unavailable: the runtime is stopping");

    InstallRuntimeLeases();
    Connection admin(*db);
    ASSERT_FALSE(admin.Query("SET GLOBAL murre_fetch_batch_chunks = 1")->HasError());
    PrepareRequestMessage request(session, "SELECT answer + i FROM t, range(0, 100000) r(i)", false, false, "msg", "",
                                  "", "sales");
    auto reply = Send(request);
    ASSERT_EQ(reply->header.type, MessageType::PREPARE_RESPONSE) << ErrorText(*reply);
    auto& first = reply->Cast<PrepareResponseMessage>();
    ASSERT_TRUE(first.needs_more_fetch);

    // The runtime stops the group while the result streams: the result keeps reading, a new
    // execution is refused, and the catalog goes once the result is done.
    EXPECT_FALSE(registry->CloseApplyCatalog("msg"));
    EXPECT_EQ(Prepare("SELECT answer FROM t"),
              "Product catalog execution target requires a resident addressed Raft group");
    idx_t rows = first.results.empty() ? 0 : first.results[0]->chunk.size();
    for (int i = 0; i < 1000; ++i) {
        FetchRequestMessage fetch(session, first.result_uuid);
        auto more = Send(fetch);
        ASSERT_EQ(more->header.type, MessageType::FETCH_RESPONSE) << ErrorText(*more);
        auto& batch = more->Cast<FetchResponseMessage>().results;
        if (batch.empty()) break;
        for (auto& chunk : batch) rows += chunk->chunk.size();
        EXPECT_TRUE(Status().attached);
    }
    EXPECT_EQ(rows, 100000u);
    auto after = Status();
    EXPECT_FALSE(after.attached);
    EXPECT_EQ(after.active_readers, 0u);
    EXPECT_EQ(after.detach_count, 1u);
}

TEST_F(ProductExecution, AClusterNodeBindsEachReadToItsScopeInTheLeasedCatalog) {
    // The scripted service's leases hold the group's real catalog, as a node's runtimes do.
    MurreInstallScriptedClusterService(
        ParseMurreClusterScript(std::string(kTwoMembers) + "bind msg\nbind msg sales\n"));
    auto node = std::make_shared<MurreClusterNode>(db->instance, NodeOptions());
    PeerServer server(db->instance, node);
    MurreLastScriptedClusterService()->SetPhysicalLeasesForTesting(
        [r = registry](const std::string& group) { return r->AcquireReadCatalog(group); });
    node->StartRaft();
    MurreClusterWriteSeams seams;
    seams.bind_internal_connection = [](const MurreClusterCatalogLease& lease, Connection& connection) {
        lease->PhysicalLease()->BindInternalConnection(connection);
    };
    MurreInstallClusterWriteSeams(seams);
    core->SetCluster(node);
    // A member peer's session and one of another peer, both opened with the node's own token.
    auto member = core->CreateNewConnection(core->GenerateSessionId(), "tok-1234", "", 0, "n1", true, true);
    auto stranger = core->CreateNewConnection(core->GenerateSessionId(), "tok-1234", "", 0, "n1", true, false);
    const auto group_catalog = MurrePhysicalCatalogRegistry::CatalogAliasForGroup("msg");
    const auto tenant8 = group_catalog + ".\"" + MurrePhysicalCatalogScopeMainSchema(kCatalog, "8") + "\".t";
    struct Case {
        int32_t operation_class;
        std::string target;
        std::string sql;
        std::string on_session;
        std::string catalog_group;
        std::string tenant;
        std::string expected;  // "outside": refused by the connection's scope
    };
    const Case cases[] = {
        // A governed read sees its capability's catalog and owner, nothing else of the group.
        {2, "", "SELECT v FROM t", "", "", "", "7"},
        {2, "", "SELECT v FROM " + tenant8, "", "", "", "outside"},
        {2, "", "SELECT v FROM " + group_catalog + ".main.group_secret", "", "", "", "outside"},
        // A product execution reads its target.
        {3, kTarget, "SELECT answer FROM t", "", "sales", "", "42"},
        {3, kTarget, "SELECT v FROM " + tenant8, "", "sales", "", "outside"},
        // Without a capability: a member peer reads the group's catalog whole, another peer the
        // scope its request names, and nothing of it without one.
        {2, "", "SELECT v FROM main.group_secret", member, "", "", "secret"},
        {2, "", "SELECT v FROM t", stranger, "", "8", "8"},
        {2, "", "SELECT v FROM " + group_catalog + ".main.group_secret", stranger, "", "8", "outside"},
        // A peer that names no scope reaches no tenant's schema and none of the group's tables.
        {2, "", "SELECT v FROM " + group_catalog + ".main.group_secret", stranger, "", "", "outside"},
        {2, "", "SELECT v FROM " + tenant8, stranger, "", "", "outside"},
        {2, "", "SELECT count(*) FROM murre_internal.catalog_scope_bindings", stranger, "", "", "outside"},
        {2, "", "SELECT count(*) FROM information_schema.tables", stranger, "", "", "0"},
        {2, "", "SELECT 6 * 7", stranger, "", "", "42"},
        // Groupings are proposed in the session's admitted scope only (past it, this node has no
        // registry to reach: "raft_not_started"); a member proposes any.
        {2, "",
         "SELECT murre_raft_propose_sql_group_map('r', '8', '" + std::string(kCatalog) +
             "', 'main.t', 1, 'g', NULL, 1, 1)",
         stranger, "", "", "group_map_scope_required"},
        {2, "",
         "SELECT murre_raft_propose_sql_group_map('r', '7', '" + std::string(kCatalog) +
             "', 'main.t', 1, 'g', NULL, 1, 1)",
         stranger, "", "8", "group_map_scope_mismatch"},
        {2, "",
         "SELECT murre_raft_propose_sql_group_map('r', '8', '" + std::string(kCatalog) +
             "', 'main.t', 1, 'g', NULL, 1, 1)",
         stranger, "", "8", "raft_not_started"},
        {2, "",
         "SELECT murre_raft_propose_sql_group_map('r', '8', '" + std::string(kCatalog) +
             "', 'main.t', 1, 'g', NULL, 1, 1)",
         member, "", "", "raft_not_started"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.operation_class) + " " + c.sql + " " + c.tenant);
        product_class = c.operation_class;
        product_target = c.target;
        auto answer = Prepare(c.sql, "msg", c.catalog_group, c.tenant, c.tenant.empty() ? "" : kCatalog, c.on_session);
        if (c.expected == "outside") {
            EXPECT_NE(answer.find("outside"), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer, c.expected);
        }
    }
    core.reset();
    EXPECT_EQ(Status().active_readers, 0u);
}

}  // namespace
}  // namespace murre_cluster_test
