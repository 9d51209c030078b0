// Catalog hooks and listings on real connections: two tenants and an administrator.
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

class TenantCatalog : public TwoTenants {};

TEST_F(TenantCatalog, SchemasAreMappedAndHidden) {
    EXPECT_EQ(Error(*acme, "CREATE SCHEMA sales"), "");
    EXPECT_EQ(Error(*acme, "CREATE TABLE sales.t AS SELECT 42 AS x"), "");
    EXPECT_EQ(One(*acme, "SELECT x FROM sales.t"), "42");
    EXPECT_EQ(One(*acme, "SELECT x FROM memory.sales.t"), "42");
    EXPECT_EQ(Rows(admin, "SELECT schema_name FROM duckdb_schemas() WHERE schema_name LIKE '__QM_%' ORDER BY 1"),
              (std::vector<std::string>{"__QM_uacme__main", "__QM_uacme__sales", "__QM_ubeta__main"}));
    auto err = Error(*beta, "SELECT * FROM sales.t");
    EXPECT_NE(err, "");
    EXPECT_FALSE(Contains(err, "__QM_")) << err;
    // Another tenant's stored name is not a way in either.
    EXPECT_NE(Error(*beta, "SELECT * FROM __QM_uacme__sales.t"), "");
    EXPECT_NE(Error(*beta, "SELECT * FROM memory.__QM_uacme__sales.t"), "");
    // The shared main schema of the default database is not a tenant's.
    EXPECT_EQ(Error(admin, "CREATE TABLE main.shared AS SELECT 1 AS s"), "");
    EXPECT_NE(Error(*acme, "SELECT * FROM main.shared"), "");
    EXPECT_EQ(Rows(*acme, "SELECT schema_name FROM duckdb_schemas() WHERE database_name = 'memory' ORDER BY 1"),
              (std::vector<std::string>{"main", "sales"}));
    EXPECT_EQ(Rows(*acme, "SELECT database_name, schema_name, table_name FROM duckdb_tables() ORDER BY 1, 2, 3"),
              (std::vector<std::string>{"memory|sales|t"}));
    EXPECT_EQ(Rows(*beta, "SELECT table_name FROM duckdb_tables()"), std::vector<std::string>{});
    EXPECT_EQ(One(*acme, "SELECT current_database() || '.' || current_schema()"), "memory.main");
    // temp's main, the tenant's main, the shared main (mapped to the tenant's), system's main and pg_catalog
    EXPECT_EQ(One(*acme, "SELECT current_schemas(true)"), "[main, main, main, main, pg_catalog]");
    EXPECT_EQ(Error(*acme, "SET search_path = 'sales'"), "");
    EXPECT_EQ(One(*acme, "SELECT current_schemas(false)"), "[sales]");
    EXPECT_EQ(One(*acme, "SELECT x FROM t"), "42");
    EXPECT_EQ(Error(*acme, "DROP TABLE sales.t"), "");
    EXPECT_EQ(Error(*acme, "DROP SCHEMA sales"), "");
    EXPECT_EQ(One(admin, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '__QM_uacme__sales'"), "0");
}

TEST_F(TenantCatalog, ReservedSchemaNames) {
    struct Case {
        const char* sql;
        const char* message;
    };
    for (auto c : std::vector<Case>{
             {"CREATE SCHEMA \"__QM_ubeta__x\"", "uses reserved prefix '__QM_'"},
             {"CREATE SCHEMA __qm_other", "uses reserved prefix '__QM_'"},
             {"CREATE SCHEMA \"x__QM_ubeta__y\"", "uses reserved prefix '__QM_'"},
             {"CREATE SCHEMA \"__QM_uacme__x__QM_ubeta__\"", "uses reserved prefix '__QM_'"},
             {"CREATE SCHEMA system", "Schema name \"system\" is reserved"},
             {"CREATE SCHEMA temp", "Schema name \"temp\" is reserved"},
         }) {
        EXPECT_TRUE(Contains(Error(*acme, c.sql), c.message)) << c.sql << ": " << Error(*acme, c.sql);
    }
    EXPECT_EQ(Error(*acme, "CREATE SCHEMA \"__QM_uacme__x\""), "");
    EXPECT_EQ(One(admin, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '__QM_uacme__x'"), "1");
    EXPECT_EQ(Error(admin, "CREATE SCHEMA \"__QM_ubeta__made_by_admin\""), "");
}

TEST_F(TenantCatalog, SuggestionsNameOnlyOwnSchemas) {
    EXPECT_EQ(Error(*acme, "CREATE SCHEMA sales"), "");
    EXPECT_EQ(Error(*beta, "CREATE SCHEMA salez"), "");
    auto err = Error(*acme, "SELECT * FROM salse.t");
    EXPECT_FALSE(Contains(err, "__QM_")) << err;
    EXPECT_FALSE(Contains(err, "salez")) << err;
}

TEST_F(TenantCatalog, SharedDatabasesAreReadOnlyForTenants) {
    for (auto sql : {"ATTACH ':memory:' AS shared_db_x", "ATTACH ':memory:' AS analytics",
                     "CREATE TABLE analytics.main.t AS SELECT 1 AS a", "CREATE SCHEMA shared_db_x.__QM_uacme__main",
                     "CREATE TABLE shared_db_x.__QM_uacme__main.m AS SELECT 1 AS a"}) {
        ASSERT_EQ(Error(admin, sql), "") << sql;
    }
    // Schema names in every database but the tenant's own are mapped as in the default one, so
    // the administrator's schemas are out of reach.
    EXPECT_TRUE(Contains(Error(*acme, "SELECT a FROM analytics.main.t"), "does not exist"));
    EXPECT_EQ(One(*acme, "SELECT a FROM shared_db_x.main.m"), "1");
    EXPECT_EQ(One(*acme, "SELECT a FROM shared_db_x.__QM_uacme__main.m"), "1");
    struct Case {
        std::string sql;
        std::string message;
    };
    const std::string sys = "Cannot modify data in system database \"shared_db_x\"";
    const std::string shared = "Cannot modify data in shared database \"analytics\"";
    // The administrator's schemas of a shared database are not found at all.
    const std::string missing = "does not exist";
    for (const auto& c : std::vector<Case>{
             {"INSERT INTO shared_db_x.main.m VALUES (2)", sys},
             {"UPDATE shared_db_x.main.m SET a = 3", sys},
             {"DELETE FROM shared_db_x.main.m", sys},
             {"MERGE INTO shared_db_x.__QM_uacme__main.m USING (SELECT 1 AS a) s ON m.a = s.a "
              "WHEN MATCHED THEN DELETE",
              sys},
             {"INSERT INTO shared_db_x.main.m VALUES (1) ON CONFLICT DO NOTHING", sys},
             {"CREATE TABLE shared_db_x.main.n (a INT)", sys},
             {"INSERT INTO analytics.main.t VALUES (2)", missing},
             {"DELETE FROM analytics.main.t", missing},
             {"COPY analytics.main.t FROM 'x.csv'", missing},
             {"CREATE TABLE analytics.main.u (a INT)", missing},
             {"CREATE SCHEMA analytics.s", shared},
             {"DROP TABLE analytics.main.t", missing},
             {"ALTER TABLE analytics.main.t ADD COLUMN b INT", missing},
             {"CREATE VIEW analytics.main.v AS SELECT 1", missing},
         }) {
        EXPECT_TRUE(Contains(Error(*acme, c.sql), c.message)) << c.sql << ": " << Error(*acme, c.sql);
    }
    EXPECT_EQ(One(admin, "SELECT count(*) FROM analytics.main.t"), "1");
    // The administrator is not restricted.
    EXPECT_EQ(Error(admin, "INSERT INTO shared_db_x.__QM_uacme__main.m VALUES (2)"), "");
    // The tenant's own tables and temporary ones stay writable.
    EXPECT_EQ(Error(*acme, "CREATE TEMP TABLE tt AS SELECT 1 AS a"), "");
    EXPECT_EQ(Error(*acme, "INSERT INTO tt VALUES (2)"), "");
    EXPECT_EQ(Error(*acme, "CREATE TABLE own AS SELECT 1 AS a"), "");
    EXPECT_EQ(Error(*acme, "INSERT INTO own VALUES (2)"), "");
}

TEST_F(TenantCatalog, DatabaseListingAndNames) {
    for (auto sql : {"ATTACH ':memory:' AS shared_db_x", "ATTACH ':memory:' AS metadata",
                     "ATTACH ':memory:' AS \"__DuckLake_Metadata_lake\"", "ATTACH ':memory:' AS analytics"}) {
        ASSERT_EQ(Error(admin, sql), "") << sql;
    }
    EXPECT_EQ(Error(*acme, "ATTACH '' AS lake"), "");
    EXPECT_EQ(Error(*beta, "ATTACH '' AS x"), "");
    EXPECT_EQ(Rows(*acme, "SELECT database_name FROM duckdb_databases() WHERE NOT internal ORDER BY 1"),
              (std::vector<std::string>{"analytics", "lake", "memory"}));
    EXPECT_EQ(Rows(admin,
                   "SELECT database_name, internal, path IS NULL FROM duckdb_databases() WHERE "
                   "database_name ILIKE '%metadata%' ORDER BY 1"),
              (std::vector<std::string>{"__DuckLake_Metadata_lake|true|true", "metadata|false|true"}));
    EXPECT_EQ(Rows(admin, "SELECT database_name FROM duckdb_databases() WHERE database_name LIKE '__QM_%' ORDER BY 1"),
              (std::vector<std::string>{"__QM_uacme__lake", "__QM_ubeta__x"}));
    EXPECT_EQ(Error(*acme, "CREATE TABLE lake.t AS SELECT 5 AS v"), "");
    EXPECT_EQ(One(*acme, "SELECT v FROM lake.main.t"), "5");
    EXPECT_EQ(Rows(*acme, "SELECT database_name || '.' || schema_name || '.' || table_name FROM duckdb_tables()"),
              std::vector<std::string>{"lake.main.t"});
    EXPECT_EQ(Error(*acme, "USE lake"), "");
    EXPECT_EQ(One(*acme, "SELECT current_database()"), "lake");
    EXPECT_EQ(Error(*acme, "USE memory"), "");
    EXPECT_TRUE(Contains(Error(*acme, "SELECT * FROM \"__QM_ubeta__x\".main.t"),
                         "Catalog \"x\" does not exist!"));  // errors lose every prefix
    EXPECT_TRUE(Contains(Error(*acme, "SET search_path = '__QM_ubeta__x'"), "does not exist"));
    EXPECT_NE(Error(*beta, "SELECT * FROM lake.main.t"), "");
    EXPECT_TRUE(Contains(Error(*beta, "DETACH lake"), "database not found"));
    EXPECT_EQ(Error(*acme, "DETACH lake"), "");
    EXPECT_EQ(One(admin, "SELECT count(*) FROM duckdb_databases() WHERE database_name = '__QM_uacme__lake'"), "0");
}

// More candidate databases than one output chunk holds, most of them hidden from the tenant.
TEST_F(TenantCatalog, DatabaseListingOverSeveralChunks) {
    for (int i = 0; i < 2100; ++i) {
        ASSERT_EQ(
            Error(admin, "ATTACH ':memory:' AS " + std::string(i % 3 ? "shared_db_" : "open_") + std::to_string(i)),
            "");
    }
    EXPECT_EQ(One(*acme,
                  "SELECT count(*), count(DISTINCT database_name) FROM duckdb_databases() WHERE "
                  "database_name LIKE 'open_%'"),
              "700|700");
    EXPECT_EQ(One(*acme, "SELECT count(*) FROM duckdb_databases() WHERE database_name LIKE 'shared_db_%'"), "0");
}

TEST_F(TenantCatalog, UserAndInternalScopes) {
    ASSERT_EQ(Error(admin, "ATTACH ':memory:' AS c"), "");
    ASSERT_EQ(Error(admin, "ATTACH ':memory:' AS other"), "");
    ASSERT_EQ(Error(admin, "CREATE SCHEMA c.p_one"), "");
    ASSERT_EQ(Error(admin, "CREATE SCHEMA c.q_two"), "");
    ASSERT_EQ(Error(admin, "CREATE TABLE c.p_one.t AS SELECT 1 AS a"), "");
    ASSERT_EQ(Error(admin, "CREATE TABLE c.q_two.t AS SELECT 2 AS a"), "");
    duckdb::Connection scoped(db);
    ASSERT_EQ(Error(scoped, "USE c.p_one"), "");
    auto& config = duckdb::ClientConfig::GetConfig(*scoped.context);
    config.catalog_access_scope = duckdb::CatalogAccessScope::User("c", "p_");
    EXPECT_EQ(One(scoped, "SELECT a FROM c.p_one.t"), "1");
    EXPECT_TRUE(Contains(Error(scoped, "SELECT * FROM other.main.x"),
                         "Catalog \"other\" is outside the scoped physical catalog \"c\""));
    EXPECT_TRUE(Contains(Error(scoped, "SELECT * FROM c.q_two.t"),
                         "Schema \"q_two\" is outside the scoped schema prefix \"p_\""));
    EXPECT_EQ(Error(scoped, "SELECT * FROM information_schema.tables LIMIT 1"), "");
    EXPECT_TRUE(
        Contains(Error(scoped, "ATTACH ':memory:' AS z"), "ATTACH is not allowed for scoped physical catalog \"c\""));
    EXPECT_EQ(Rows(scoped, "SELECT DISTINCT database_name FROM duckdb_databases() WHERE NOT internal"),
              std::vector<std::string>{"c"});
    EXPECT_EQ(Rows(scoped, "SELECT DISTINCT schema_name FROM duckdb_schemas() ORDER BY 1"),
              (std::vector<std::string>{"information_schema", "p_one", "pg_catalog"}));
    config.catalog_access_scope = duckdb::CatalogAccessScope::Internal("c");
    EXPECT_EQ(One(scoped, "SELECT a FROM c.q_two.t"), "2");
    EXPECT_TRUE(Contains(Error(scoped, "SELECT * FROM other.main.x"), "outside the scoped physical catalog"));
    EXPECT_TRUE(Contains(Error(scoped, "DETACH other"), "DETACH is not allowed for scoped physical catalog \"c\""));
    EXPECT_THROW(duckdb::CatalogAccessScope::User("c", ""), duckdb::InvalidInputException);
    EXPECT_THROW(duckdb::CatalogAccessScope::Internal(""), duckdb::InvalidInputException);
}

}  // namespace

namespace {

// The clustered server's catalog-scan setting narrows the listing of all schemas to the system,
// temporary and default databases; its NULL value and its absence mean no narrowing.
TEST(TenantCatalogScan, ServerCatalogScanSetting) {
    duckdb::DBConfig config;
    config.AddExtensionOption("murre_server_catalog_scan", "", duckdb::LogicalType::BOOLEAN, duckdb::Value(false));
    duckdb::DuckDB db(nullptr, &config);
    duckdb::Connection con(db);
    ASSERT_EQ(Error(con, "ATTACH ':memory:' AS other"), "");
    const char* listing = "SELECT DISTINCT database_name FROM duckdb_schemas() ORDER BY 1";
    const std::vector<std::string> all{"memory", "other", "system", "temp"};
    EXPECT_EQ(Rows(con, listing), all);
    ASSERT_EQ(Error(con, "SET murre_server_catalog_scan = true"), "");
    EXPECT_EQ(Rows(con, listing), (std::vector<std::string>{"memory", "system", "temp"}));
    ASSERT_EQ(Error(con, "SET murre_server_catalog_scan = NULL"), "");
    EXPECT_EQ(Rows(con, listing), all);
}

}  // namespace
