// What a tenant stores keeps the tenant's rules whoever runs it later: nothing is created under a
// built-in's name, and the tenant's views, macros, DEFAULTs and CHECKs bind as the tenant's.
#include <filesystem>
#include <fstream>

#include "common/testing/scoped.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;
namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Every route to an entry under a built-in's name is refused, and the tenant's, the host's and the
// engine's own SQL (information_schema) keep the engine's functions.
TEST(TenantStoredSql, NothingIsCreatedUnderABuiltInName) {
    qm::testing::TempDir base("qm-tenant-built-in");
    // An export folder whose schema creates a macro under a built-in's name.
    Write(base / "exp" / "schema.sql", "CREATE MACRO lower(x) AS 'SHADOWED';\n");
    Write(base / "exp" / "load.sql", "");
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

}  // namespace
