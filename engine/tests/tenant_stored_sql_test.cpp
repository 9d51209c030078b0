// What a tenant stores keeps the tenant's rules whoever runs it later: nothing is created under a
// built-in's name, and the tenant's views, macros, DEFAULTs and CHECKs bind as the tenant's.
#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

// Every route to an entry under a built-in's name is refused, and the tenant's, the host's and the
// engine's own SQL (information_schema) keep the engine's functions.
TEST(TenantStoredSql, NothingIsCreatedUnderABuiltInName) {
    qm::testing::TempDir base("qm-tenant-built-in");
    // An export folder whose schema creates a macro under a built-in's name.
    qm::testing::write_file(base / "exp" / "schema.sql", "CREATE MACRO lower(x) AS 'SHADOWED';\n");
    qm::testing::write_file(base / "exp" / "load.sql", "");
    struct Case {
        const char* sql;
        const char* refusal;
    } cases[] = {
        {"CREATE MACRO lower(x) AS 'SHADOWED'", "A function named lower"},
        {"CREATE OR REPLACE TEMP MACRO current_setting(x) AS 'FAKE'", "A function named current_setting"},
        {"CREATE MACRO duckdb_tables() AS TABLE SELECT 'fake' AS database_name", "A function named duckdb_tables"},
        {"CREATE MACRO \"+\"(a, b) AS 0", "A function named +"},
        {"CREATE FUNCTION upper(x) AS x", "A function named upper"},
        {"CREATE VIEW duckdb_tables AS SELECT 'fake' AS database_name", "A view named duckdb_tables"},
        {"CREATE TABLE pg_class (i INTEGER)", "A table named pg_class"},
        {"CREATE TYPE json AS ENUM ('a')", "A type named json"},
        {"ALTER TABLE mine RENAME TO sqlite_master", "A table named sqlite_master"},
        {"ALTER VIEW own_view RENAME TO duckdb_views", "A view named duckdb_views"},
        {"SELECT 1; CREATE MACRO upper(x) AS x", "A function named upper"},
        {"IMPORT DATABASE 'exp'", "A function named lower"},
    };
    for (auto& c : cases) {
        duckdb::DuckDB db(nullptr);
        ExpectConns(db, "att: SET quillmarsh.base_path = '" + base.path().string() + R"('
att: SET quillmarsh.tenant_id = 'attacker'
att: CREATE TABLE mine (i INTEGER)
att: CREATE VIEW own_view AS SELECT 1 AS one
att: CREATE MACRO own_lower(x) AS lower(x)
att: )" + c.sql + R"(
att: SELECT lower('ABC'), upper('abc'), 1 + 2, own_lower('X')
adm: SELECT lower('ABC'), current_setting('threads') > 0, count(*) > 0 FROM information_schema.tables
)",
                    {std::string("att! ") + c.refusal + " is not allowed for tenant connections", "att|abc|ABC|3|x",
                     "adm|abc|true|true"},
                    c.sql);
    }
}

// A tenant's views and macros read the tenant's files, find the tenant's names and call only what
// tenants may, whoever selects them.
TEST(TenantStoredSql, ATenantsViewsAndMacrosBindAsTheTenantsWhoeverUsesThem) {
    qm::testing::TempDir base("qm-tenant-stored-query");
    qm::testing::write_file(base / "etc" / "hostname", "TENANT_HOST");
    duckdb::DuckDB db(nullptr);
    // T. is the tenant's schema as the host names it.
    auto script = "att: SET quillmarsh.base_path = '" + base.path().string() + R"('
att: SET quillmarsh.tenant_id = 'attacker'
att: CREATE VIEW hv AS SELECT content FROM read_text('/etc/hostname')
att: CREATE MACRO etc_files() AS TABLE SELECT count(*) AS n FROM glob('/etc/*')
att: CREATE MACRO etc_all() AS TABLE SELECT count(*) AS n FROM read_text(['/etc/hostname', '/etc/*'])
att: CREATE MACRO host_name() AS (SELECT content FROM read_text('/etc/hostname'))
att: CREATE MACRO wrapped() AS host_name() || '!'
att: CREATE VIEW handed AS SELECT * FROM query('SELECT content FROM read_text(''/etc/hostname'')')
att: CREATE TABLE secret AS SELECT 'TENANT' AS s
att: CREATE VIEW peek AS SELECT s FROM main.secret
att: DROP TABLE secret
att: SELECT content FROM hv
att: SELECT n FROM etc_files()
adm: CREATE TABLE secret AS SELECT 'HOST' AS s
adm: CREATE VIEW T.mem AS SELECT count(*) AS n FROM duckdb_memory()
adm: SELECT content FROM T.hv
adm: SELECT n FROM T.etc_files()
adm: SELECT n FROM T.etc_all()
adm: SELECT T.wrapped()
adm: SELECT content FROM T.handed
adm: CREATE TABLE copied AS SELECT * FROM T.hv
adm: SELECT content FROM copied
adm: SELECT s FROM T.peek
adm: SELECT n FROM T.mem
adm: SELECT count(*) > 1 FROM glob('/etc/*')
)";
    ExpectConns(
        db, duckdb::StringUtil::Replace(script, "T.", "\"__QM_uattacker__main\"."),
        {"att|1", "att|TENANT_HOST", "att|1", "adm|1", "adm|TENANT_HOST", "adm|1", "adm|2", "adm|TENANT_HOST!",
         "adm|TENANT_HOST", "adm|1", "adm|TENANT_HOST", "adm! secret does not exist",
         "adm! duckdb_memory is not allowed in a tenant's view or macro that another connection uses", "adm|true"});
}

// A tenant's view or macro that the host uses runs on the host's connection, so it may read none
// of that connection's state: its variables, prepared statements, query, settings, secrets or
// catalog. The tenant's own use of them reads its own.
TEST(TenantStoredSql, ATenantsViewsAndMacrosReadNothingOfTheConnectionThatUsesThem) {
    duckdb::DuckDB db(nullptr);
    struct Case {
        const char* body;
        const char* function;
    } cases[] = {
        {"SELECT getvariable('v')::VARCHAR AS v", "getvariable"},
        {"SELECT string_agg(name || '=' || value::VARCHAR, ',') AS v FROM duckdb_variables()", "duckdb_variables"},
        {"SELECT string_agg(statement, ',') AS v FROM duckdb_prepared_statements()", "duckdb_prepared_statements"},
        {"SELECT current_query() AS v", "current_query"},
        {"SELECT value AS v FROM duckdb_settings() WHERE name = 'http_proxy_password'", "duckdb_settings"},
        {"SELECT current_setting('http_proxy_password') AS v", "current_setting"},
        {"SELECT string_agg(name, ',') AS v FROM duckdb_secrets()", "duckdb_secrets"},
        {"SELECT string_agg(table_name, ',') AS v FROM duckdb_tables()", "duckdb_tables"},
    };
    std::string script = R"(
adm: SET http_proxy_password = 'ADMIN_PROXY_PW'
adm: SET VARIABLE v = 'HOST_VARIABLE'
adm: PREPARE host_statement AS SELECT 'HOST_PREPARED'
adm: CREATE SECRET host_secret (TYPE s3, KEY_ID 'AKIAHOST', SECRET 'x')
att: SET quillmarsh.tenant_id = 'attacker'
att: CREATE TABLE loot (v VARCHAR)
)";
    std::vector<std::string> want = {"adm|true"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto n = std::to_string(i);
        script += "att: CREATE VIEW view" + n + " AS " + cases[i].body + "\n";
        script += "att: CREATE MACRO macro" + n + "() AS TABLE " + cases[i].body + "\n";
        script += "adm: SELECT v FROM T.view" + n + "\n";
        script += "adm: SELECT v FROM T.macro" + n + "()\n";
        script += "adm: INSERT INTO T.loot SELECT v FROM T.view" + n + "\n";
        const auto refused = std::string("adm! ") + cases[i].function +
                             " is not allowed in a tenant's view or macro that another connection uses";
        want.insert(want.end(), {refused, refused, refused});
    }
    script += "att: SELECT count(*) FROM loot\natt: SELECT v FROM view1\natt: SELECT v FROM view7\n";
    want.insert(want.end(), {"att|0", "att|", "att|loot"});
    ExpectConns(db, duckdb::StringUtil::Replace(script, "T.", "\"__QM_uattacker__main\"."), want);
}

// A tenant's DEFAULT, CHECK and generated column call no function that reads the connection
// binding it, whoever creates the table or inserts into it: no host setting reaches its rows.
TEST(TenantStoredSql, ATenantsTableExpressionsReadNoConnectionsState) {
    duckdb::DuckDB db(nullptr);
    const std::string refused = " is not allowed in a DEFAULT, CHECK or generated column of a tenant's table";
    // T. is the tenant's schema as the host names it.
    auto script = R"(
adm: SET http_proxy_password = 'HOST_SECRET'
adm: SET VARIABLE v = 'HOST_VARIABLE'
att: SET quillmarsh.tenant_id = 'attacker'
att: CREATE SEQUENCE seq
att: CREATE MACRO proxy() AS current_setting('http_proxy_password')
att: CREATE TABLE t1 (id INTEGER, s VARCHAR DEFAULT (current_setting('http_proxy_password')))
att: CREATE TABLE t2 (id INTEGER, s VARCHAR DEFAULT (getvariable('v')))
att: CREATE TABLE t3 (id INTEGER, s VARCHAR DEFAULT (proxy()))
att: CREATE TABLE t4 (id INTEGER CHECK (current_setting('threads')::INTEGER > id))
att: CREATE TABLE t5 (id INTEGER, g VARCHAR GENERATED ALWAYS AS (current_setting('temp_directory')))
att: CREATE TABLE ok (id INTEGER CHECK (id > 0), n BIGINT DEFAULT nextval('seq'), made TIMESTAMP DEFAULT now(), g INTEGER AS (id * 2))
att: ALTER TABLE ok ADD COLUMN s VARCHAR DEFAULT (current_setting('http_proxy_password'))
att: ALTER TABLE ok ALTER COLUMN n SET DEFAULT (getvariable('v'))
adm: CREATE TABLE T.h (s VARCHAR DEFAULT (current_setting('http_proxy_password')))
adm: INSERT INTO T.ok (id) VALUES (1)
att: INSERT INTO ok (id) VALUES (2)
att: SELECT id, n, g, made IS NOT NULL FROM ok ORDER BY id
)";
    ExpectConns(db, duckdb::StringUtil::Replace(script, "T.", "\"__QM_uattacker__main\"."),
                {"att! current_setting" + refused, "att! getvariable" + refused, "att! current_setting" + refused,
                 "att! current_setting" + refused, "att! current_setting" + refused, "att! current_setting" + refused,
                 "att! getvariable" + refused, "adm! current_setting" + refused, "adm|1", "att|1", "att|1|1|2|true",
                 "att|2|2|4|true"});
}

}  // namespace
