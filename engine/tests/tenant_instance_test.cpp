// A tenant cannot change the instance that every connection shares, write or glob out of its base
// path, or learn the administrator's paths: scripts of several connections as `qm-harness conns`
// runs them.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

TEST(TenantInstance, InstanceStateIsTheAdministrators) {
    const std::string setting = "cannot be modified by tenant connections";
    std::string script = "adm: SELECT 7 / 2\natt: SET quillmarsh.tenant_id = 'attacker'\n";
    std::vector<std::string> want{"adm|3.5"};
    for (auto sql : {"SET disabled_filesystems = 'LocalFileSystem'", "SET GLOBAL integer_division = true",
                     "RESET GLOBAL integer_division", "SET memory_limit = '4MB'", "PRAGMA memory_limit = '4MB'",
                     "SET threads = 1", "SET default_order = 'DESC'", "RESET memory_limit",
                     "SET GLOBAL search_path = 'main'", "PRAGMA force_checkpoint"}) {
        script += std::string("att: ") + sql + "\n";
        want.push_back("att! " + setting);
    }
    for (auto pragma : {"enable_checkpoint_on_shutdown", "disable_checkpoint_on_shutdown"}) {
        script += std::string("att: PRAGMA ") + pragma + "\n";
        want.push_back(std::string("att! ") + pragma + " is not allowed for tenant connections");
    }
    for (auto sql : {"CHECKPOINT", "FORCE CHECKPOINT", "CHECKPOINT memory", "CALL force_checkpoint('memory')"}) {
        script += std::string("att: ") + sql + "\n";
        want.push_back("att! CHECKPOINT of the shared database \"memory\" is not allowed for tenant connections");
    }
    script += "att: VACUUM\n";
    want.push_back("att! VACUUM of a whole database is not allowed for tenant connections");
    // What stays: the connection's own settings, its own databases and tables.
    script += R"(att: SET integer_division = true
att: SELECT 7 / 2
att: ATTACH ':memory:' AS mine
att: CHECKPOINT mine
att: CREATE TABLE t AS SELECT 1 AS a
att: VACUUM t
att: RESET integer_division
att: SELECT 7 / 2
adm: SELECT 7 / 2
adm: SELECT current_setting('memory_limit') <> '4.0 MiB', current_setting('threads') > 1
adm: CHECKPOINT
)";
    for (auto line : {"att|3", "att|1", "att|3.5", "adm|3.5", "adm|true|true"}) want.push_back(line);
    duckdb::DuckDB db(nullptr);
    ExpectConns(db, script, want);
}

// A base path with a dangling link to a file outside, a link to a folder outside, and a file.
struct LinkedBase {
    qm::testing::TempDir dir{"qm-tenant-links"};
    std::filesystem::path base = dir.path() / "base";
    std::filesystem::path outside = dir.path() / "outside";
    LinkedBase() {
        std::filesystem::create_directories(base / "sub");
        std::filesystem::create_directories(outside / "etc");
        std::ofstream(outside / "etc" / "passwd") << "root\n";
        std::ofstream(base / "sub" / "f.txt") << "mine\n";
        std::filesystem::create_symlink(outside / "target.csv", base / "dangling");
        std::filesystem::create_symlink(outside / "etc", base / "link");
    }
    std::string Setup() const {
        return "att: SET quillmarsh.base_path = '" + base.string() + "'\natt: SET quillmarsh.tenant_id = 'attacker'\n";
    }
};

TEST(TenantInstance, WritesAndGlobsStayInsideTheBase) {
    LinkedBase fs;
    duckdb::DuckDB db(nullptr);
    auto out = RunConns(db, fs.Setup() + R"(
att: COPY (SELECT 1 AS a) TO '/dangling' (FORMAT csv)
att: COPY (SELECT 1 AS a) TO 'dangling' (FORMAT csv)
att: COPY (SELECT 1 AS a) TO '/ok.csv' (FORMAT csv)
att: SELECT a FROM read_csv('/ok.csv')
att: SELECT file FROM glob('/*/*') ORDER BY 1
att: SELECT file FROM glob('/link/*')
att: SELECT count(*) FROM read_text('/link/passwd')
att: SELECT * FROM read_csv('/missing.csv')
att: ATTACH 'own.db' AS own
att: SELECT path FROM duckdb_databases() WHERE database_name = 'own'
)");
    std::string shown;
    for (auto& line : out) shown += "\n  " + line;
    ASSERT_EQ(out.size(), 9u) << shown;
    // The dangling link is not written through, whether named from the base or relative to it.
    EXPECT_TRUE(Contains(out[0], "att! Permission Error: Cannot access file \"/dangling\"")) << shown;
    EXPECT_TRUE(Contains(out[1], "att! Permission Error: Cannot access file \"/dangling\"")) << shown;
    EXPECT_FALSE(std::filesystem::exists(fs.outside / "target.csv"));
    EXPECT_EQ(out[2], "att|1");
    EXPECT_EQ(out[3], "att|1");
    // A glob never leaves the base, links included.
    EXPECT_EQ(out[4], "att|/sub/f.txt");
    EXPECT_TRUE(Contains(out[5], "att! Permission Error: Cannot access file \"/link/*\"")) << shown;
    EXPECT_TRUE(Contains(out[6], "att! Permission Error: Cannot access file \"/link/passwd\"")) << shown;
    EXPECT_TRUE(Contains(out[7], "att! IO Error: No files found that match the pattern \"/missing.csv\"")) << shown;
    EXPECT_EQ(out[8], "att|/own.db");
    for (auto& line : out) EXPECT_FALSE(Contains(line, fs.dir.path().string())) << line;
}

TEST(TenantInstance, AdministratorsSettingsAreRedacted) {
    duckdb::DuckDB db(nullptr);
    ExpectConns(db, R"(
adm: SET http_proxy_username = 'proxyadmin'
adm: SET secret_directory = '/srv/admin/secrets'
adm: SET http_proxy = 'http://proxyadmin:proxypass@proxy.example:3128'
att: SET quillmarsh.base_path = '/srv/tenants/att'
att: SET quillmarsh.tenant_id = 'attacker'
att: SELECT name, value FROM duckdb_settings() WHERE name IN ('http_proxy', 'http_proxy_username', 'secret_directory') ORDER BY 1
att: SELECT current_setting('secret_directory'), current_setting('http_proxy')
att: SELECT value FROM duckdb_settings() WHERE name = 'quillmarsh.base_path'
att: SELECT current_setting('quillmarsh.base_path')
adm: SELECT current_setting('http_proxy_username')
)",
                {"att|http_proxy|redacted", "att|http_proxy_username|redacted", "att|secret_directory|redacted",
                 "att|redacted|redacted", "att|/", "att|/", "adm|proxyadmin"});
}

// A lookup by name on a tenant connection finds only the tenant's own secret.
TEST(TenantInstance, SecretsByNameAreTheTenantsOwn) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    ASSERT_EQ(Error(admin, "CREATE SECRET host (TYPE s3, KEY_ID 'AKIAHOST', SCOPE 's3://host')"), "");
    auto att = TenantConnection(db, "attacker");
    auto by_name = [&](duckdb::Connection& con) {
        std::string found;
        con.context->RunFunctionInTransaction([&] {
            auto transaction = duckdb::CatalogTransaction::GetSystemCatalogTransaction(*con.context);
            auto entry = duckdb::SecretManager::Get(*con.context).GetSecretByName(transaction, "host");
            if (entry) found = entry->secret->GetName();
        });
        return found;
    };
    EXPECT_EQ(by_name(admin), "host");
    EXPECT_EQ(by_name(*att), "");
    ASSERT_EQ(Error(*att, "CREATE SECRET host (TYPE s3, KEY_ID 'AKIAOWN')"), "");
    EXPECT_EQ(by_name(*att), "__QM_uattacker__host");
}

// A crafted export folder is refused with a clear error that leaves the database valid, and a
// tenant's profiles reach none of the host's outputs while the host's own still do.
TEST(TenantInstance, ACraftedImportAndTheProfilerTellTheHostNothing) {
    qm::testing::TempDir base("qm-tenant-import");
    qm::testing::write_file(base / "exp" / "schema.sql", "CREATE TABLE imported (i INTEGER);\n");
    qm::testing::write_file(base / "exp" / "load.sql", "SELECT 1;\n");
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto att = TenantConnection(db, "attacker", base.path().string());
    auto refusal = Error(*att, "IMPORT DATABASE 'exp'");
    EXPECT_TRUE(Contains(refusal, "may hold only COPY statements, not SELECT")) << refusal;
    EXPECT_FALSE(Contains(refusal, "INTERNAL") || Contains(refusal, "Stack Trace")) << refusal;
    EXPECT_EQ(One(*att, "SELECT 42"), "42");
    EXPECT_EQ(One(admin, "SELECT 43"), "43");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (auto* con : {att.get(), &admin}) EXPECT_EQ(Error(*con, "SET enable_profiling = 'json'"), "");
    EXPECT_EQ(One(*att, "SELECT 'TENANT_QUERY_MARK' AS m"), "TENANT_QUERY_MARK");
    EXPECT_EQ(One(admin, "SELECT 'HOST_QUERY_MARK' AS m"), "HOST_QUERY_MARK");
    auto printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Contains(printed, "TENANT_QUERY_MARK")) << printed;
    EXPECT_TRUE(Contains(printed, "HOST_QUERY_MARK")) << printed;
}

}  // namespace
