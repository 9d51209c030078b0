// Binding a user connection to its execution target. Catalogs of the "ducklake" and "airport"
// types come from a storage extension of this test: in-memory DuckDB catalogs under those type names.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/catalog/duck_catalog.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/storage/storage_extension.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"
#include "extensions/murre/storage/user_execution_target.hpp"

namespace duckdb {
namespace {

// An ordinary DuckDB catalog that only reports another type name. The binding looks at that name,
// so its type check can be tested without the real extensions.
class TypedTestCatalog : public DuckCatalog {
   public:
    TypedTestCatalog(AttachedDatabase& db, std::string type) : DuckCatalog(db), type_(std::move(type)) {}
    string GetCatalogType() override { return type_; }

   private:
    std::string type_;
};

// The type name is a template argument because the attach hook is a plain function pointer and
// cannot carry a captured value. Each name thus gets a function of its own.
template <const char* Type>
unique_ptr<Catalog> AttachTyped(optional_ptr<StorageExtensionInfo>, ClientContext&, AttachedDatabase& db, const string&,
                                AttachInfo&, AttachOptions&) {
    return make_uniq<TypedTestCatalog>(db, Type);
}

// The catalogs are DuckDB catalogs underneath, so DuckDB's own transaction manager serves them.
unique_ptr<TransactionManager> TestTransactions(optional_ptr<StorageExtensionInfo>, AttachedDatabase& db, Catalog&) {
    return make_uniq<DuckTransactionManager>(db);
}

constexpr char kDucklake[] = "ducklake";
constexpr char kAirport[] = "airport";

// Both hooks are needed: attaching creates the catalog through one and its transaction manager
// through the other.
template <const char* Type>
unique_ptr<StorageExtension> TestStorage() {
    auto extension = make_uniq<StorageExtension>();
    extension->attach = AttachTyped<Type>;
    extension->create_transaction_manager = TestTransactions;
    return extension;
}

constexpr const char* kUuid = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";
// The prefix followed by kUuid without its hyphens. The binding compares the two, so they must be
// changed together.
const std::string kAirportAlias = "__qm_airport_0b7e1c2a5d3f4e6a9b1c2d3e4f5a6b7c";

class route_binding : public ::testing::Test {
   protected:
    void SetUp() override {
        DBConfig config;
        // Registered before the database opens, so that the ATTACH statements below can find both
        // types.
        config.storage_extensions["ducklake"] = TestStorage<kDucklake>();
        config.storage_extensions["airport"] = TestStorage<kAirport>();
        db = std::make_unique<DuckDB>(nullptr, &config);
        // Attached databases belong to the instance and not to this connection, so they remain for
        // the connections the tests open.
        Connection setup(*db);
        // Two of these exist to be refused: "Mixed" differs in case from the alias a test asks
        // for, and "plain" has no special type. The airport catalog needs a schema named public,
        // since that is where its binding ends up.
        for (const char* sql : {
                 "ATTACH ':memory:' AS \"__QM_u7__lake\" (TYPE ducklake)",
                 "ATTACH ':memory:' AS \"__qm_airport_0b7e1c2a5d3f4e6a9b1c2d3e4f5a6b7c\" (TYPE airport)",
                 "ATTACH ':memory:' AS \"__QM_u7__Mixed\" (TYPE ducklake)",
                 "ATTACH ':memory:' AS \"__QM_u7__plain\"",
                 "CREATE SCHEMA \"__qm_airport_0b7e1c2a5d3f4e6a9b1c2d3e4f5a6b7c\".public",
                 "CREATE TABLE \"__QM_u7__lake\".main.t AS SELECT 42 AS answer",
             }) {
            auto result = setup.Query(sql);
            // A failed assertion here also keeps the test body from running.
            ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
        }
    }
    // Binds a fresh connection, so no case inherits the target of the one before. Returns "bound",
    // the attached name and the current database and schema, or the bare refusal message.
    std::string Bind(uint32_t kind, const std::string& alias, const std::string& uuid = kUuid, uint32_t tenant = 7,
                     const std::string& group = "__murre_group_g1") {
        Connection c(*db);
        try {
            auto attached = MurreBindUserExecutionTarget(*db->instance, c, kind, uuid, tenant, group, alias);
            auto current = c.Query("SELECT current_database() || '.' || current_schema()");
            return "bound " + attached->GetName() + " " + current->GetValue(0, 0).ToString();
        } catch (std::exception& e) {
            return ErrorData(e).RawMessage();
        }
    }
    std::unique_ptr<DuckDB> db;
};

TEST_F(route_binding, TargetsByOperationClass) {
    const std::string requires_all =
        "user execution catalog binding requires catalog UUID, storage-owner tenant, physical group, and execution "
        "alias";
    const std::string ambiguous = "user execution target has an ambiguous physical alias";
    const std::string owner = "user execution target does not match the canonical storage owner";
    struct Case {
        uint32_t kind;
        std::string alias;
        std::string uuid;
        uint32_t tenant;
        std::string group;
        std::string expected;
    };
    const std::string g = "__murre_group_g1";
    // Kind 3 accepts both catalog types, kind 2 refuses the airport alias, and 1 and 5 are refused
    // outright. The UUID must be lower case with hyphens. The group name is compared without
    // regard to case. After the tenant prefix, the ambiguous aliases have nothing, "__QM_u3__x" or
    // "__Mx". The alias "__QM_u7__mixed" does find the catalog attached as "Mixed", and is refused
    // for its spelling and not as absent.
    const Case cases[] = {
        {2, "__QM_u7__lake", kUuid, 7, g, "bound __QM_u7__lake __QM_u7__lake.main"},
        {4, "__QM_u7__lake", kUuid, 7, g, "bound __QM_u7__lake __QM_u7__lake.main"},
        {3, "__QM_u7__lake", kUuid, 7, g, "bound __QM_u7__lake __QM_u7__lake.main"},
        {3, kAirportAlias, kUuid, 7, g, "bound " + kAirportAlias + " " + kAirportAlias + ".public"},
        {2, "__QM_u7__lake", "0B7E1C2A-5D3F-4E6A-9B1C-2D3E4F5A6B7C", 7, g, requires_all},
        {2, "__QM_u7__lake", "0b7e1c2a5d3f4e6a9b1c2d3e4f5a6b7c", 7, g, requires_all},
        {2, "__QM_u7__lake", kUuid, 0, g, requires_all},
        {2, "__QM_u7__lake", kUuid, 7, "", requires_all},
        {2, "", kUuid, 7, g, requires_all},
        {2, "__MURRE_GROUP_G1", kUuid, 7, g, "user execution target must not address the Raft-group physical catalog"},
        {2, "__QM_u7__", kUuid, 7, g, ambiguous},
        {2, "__QM_u7____QM_u3__x", kUuid, 7, g, ambiguous},
        {2, "__QM_u7____Mx", kUuid, 7, g, ambiguous},
        {2, "__QM_u8__lake", kUuid, 7, g, owner},
        {2, kAirportAlias, kUuid, 7, g, owner},
        {3, "__qm_airport_11111111111111111111111111111111", kUuid, 7, g,
         "user execution target does not match the canonical catalog UUID"},
        {3, "__QM_u7__", kUuid, 7, g, ambiguous},
        {3, "lake", kUuid, 7, g, owner},
        {1, "__QM_u7__lake", kUuid, 7, g, "user execution target is forbidden for this operation class"},
        {5, "__QM_u7__lake", kUuid, 7, g, "user execution target is forbidden for this operation class"},
        {2, "__QM_u7__absent", kUuid, 7, g, "user execution target is not attached: __QM_u7__absent"},
        {2, "__QM_u7__mixed", kUuid, 7, g, "user execution target is not canonical: __QM_u7__mixed"},
        {2, "__QM_u7__plain", kUuid, 7, g,
         "user execution target has wrong catalog type for operation: __QM_u7__plain"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Bind(c.kind, c.alias, c.uuid, c.tenant, c.group), c.expected) << c.kind << " " << c.alias;
    }
}

TEST_F(route_binding, BoundConnectionStaysInItsTarget) {
    Connection c(*db);
    MurreBindUserExecutionTarget(*db->instance, c, 2, kUuid, 7, "__murre_group_g1", "__QM_u7__lake");
    // The name has no qualifier, so it resolves to the lake's table only because the binding
    // changed the connection's default catalog and schema.
    auto answer = c.Query("SELECT answer FROM t");
    ASSERT_FALSE(answer->HasError()) << answer->GetError();
    EXPECT_EQ(answer->GetValue(0, 0).ToString(), "42");
    // Refused although the schema would lie in the bound catalog itself: the connection may use
    // its target but not add schemas to it.
    auto outside = c.Query("CREATE SCHEMA \"__QM_u7__lake\".other");
    EXPECT_TRUE(outside->HasError());
    // A refused bind leaves the connection as it was.
    Connection untouched(*db);
    // This alias passes the name checks and fails only at the catalog type, so the refusal comes
    // late in the binding.
    EXPECT_THROW(MurreBindUserExecutionTarget(*db->instance, untouched, 2, kUuid, 7, "g", "__QM_u7__plain"),
                 InvalidInputException);
    // The default catalog is still "memory", DuckDB's name for the unnamed in-memory database.
    EXPECT_EQ(untouched.Query("SELECT current_database()")->GetValue(0, 0).ToString(), "memory");
}

}  // namespace
}  // namespace duckdb
