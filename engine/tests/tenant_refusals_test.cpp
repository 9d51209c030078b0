// What tenant connections may not do, their secrets, and attaching under the tenant's name.
#include <filesystem>
#include <thread>

#include "common/testing/scoped.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

// Matched as a substring in two tests, for extension statements and for the sqlite: attach, so a
// new wording of the engine's message is followed in one place.
const char* kExtensionLoad = "Extension loading is not allowed for tenant connections";

// The statements reach extension code in two ways: by naming it (LOAD, INSTALL, UPDATE) and by
// using something an extension would supply, where the engine would otherwise load it unasked.
// Both must end in the same refusal, not in a plain "unknown function" error.
TEST(TenantRefusals, ExtensionCodeByEveryRoad) {
    duckdb::DuckDB db(nullptr);
    // Our engine ships with autoloading off; an administrator may turn it on, and tenants must
    // still load nothing.
    duckdb::Connection admin(db);
    // An ASSERT, because with autoloading off the implicit cases below would not show that the
    // tenant check is what stops them.
    ASSERT_EQ(Error(admin, "SET GLOBAL autoload_known_extensions = true"), "");
    auto acme = TenantConnection(db, "acme");
    for (auto sql :
         {"LOAD json", "INSTALL json", "FORCE INSTALL json", "UPDATE EXTENSIONS", "UPDATE EXTENSIONS (json)",
          // a function, a file type and an attach type of extensions that are not loaded
          "SELECT * FROM read_xlsx('x.xlsx')", "SELECT * FROM 'x.xlsx'", "ATTACH ':memory:' AS s (TYPE sqlite)",
          "SELECT * FROM read_csv('hf://datasets/x/y.csv')", "SELECT * FROM read_csv('s3://bucket/x.csv')"}) {
        // GoogleTest evaluates the streamed text just when the check fails, so the second Error
        // call runs the statement again at that point. For a statement that changed something, the
        // printed error can differ from the one that was tested.
        EXPECT_TRUE(Contains(Error(*acme, sql), kExtensionLoad)) << sql << ": " << Error(*acme, sql);
    }
    // The same statement works for the administrator, so the refusal hangs on the connection and
    // not on the instance. It comes last because a loaded extension serves the whole instance,
    // tenants included.
    EXPECT_EQ(Error(admin, "LOAD json"), "");
}

TEST(TenantRefusals, ProtectedSettings) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto acme = TenantConnection(db, "acme");
    // Settings of the connection itself stay open; those of the instance are refused below.
    for (auto sql : {"SET TimeZone = 'UTC'", "SET integer_division = true", "RESET integer_division",
                     "SET search_path = 'main'"}) {
        EXPECT_EQ(Error(*acme, sql), "") << sql;
    }
    // The expected name stands beside the SQL because the message repeats the name as typed: "SET
    // Lock_Configuration" is answered with 'Lock_Configuration', not its lower-case form. The
    // second loop uses the same pair for function names.
    struct Case {
        const char* sql;
        const char* name;
    };
    // RESET is listed beside SET since it changes the instance's value too. Aliases such as
    // worker_threads for threads have their own rows: a check that knew just the main name would
    // let the alias through.
    for (auto c : std::vector<Case>{
             {"SET threads = 2", "threads"},
             {"SET memory_limit = '1GB'", "memory_limit"},
             {"SET worker_threads = 2", "worker_threads"},
             {"RESET threads", "threads"},
             {"SET lock_configuration = true", "lock_configuration"},
             {"SET Lock_Configuration = true", "Lock_Configuration"},
             {"RESET home_directory", "home_directory"},
             {"SET enable_external_access = false", "enable_external_access"},
             {"SET allow_unsigned_extensions = true", "allow_unsigned_extensions"},
             {"SET autoload_known_extensions = true", "autoload_known_extensions"},
             {"SET secret_directory = '/tmp'", "secret_directory"},
             {"SET custom_extension_repository = 'http://127.0.0.1:1'", "custom_extension_repository"},
             {"SET autoinstall_extension_repository = 'http://127.0.0.1:1'", "autoinstall_extension_repository"},
             {"SET profiling_output = 'x.json'", "profiling_output"},
             {"SET profile_output = 'x.json'", "profile_output"},
             {"SET temp_directory = '/tmp/x'", "temp_directory"},
             {"SET http_proxy = 'localhost:1'", "http_proxy"},
             {"SET http_proxy_password = 'p'", "http_proxy_password"},
             {"SET ca_cert_file = '/tmp/other-ca.pem'", "ca_cert_file"},
             {"SET logging_storage = 'file'", "logging_storage"},
             {"SET enable_logging = true", "enable_logging"},
             {"SET debug_checkpoint_abort = 'before_header'", "debug_checkpoint_abort"},
             {"SET GLOBAL debug_force_external = true", "debug_force_external"}}) {
        // For {"RESET threads", "threads"} the text looked for is "Setting 'threads' cannot be
        // modified by tenant connections". Matching the full phrase keeps an unrelated error, such
        // as an unknown setting, from passing as a refusal.
        EXPECT_TRUE(Contains(Error(*acme, c.sql),
                             std::string("Setting '") + c.name + "' cannot be modified by tenant connections"))
            << c.sql << ": " << Error(*acme, c.sql);
    }
    // The functions that change the instance's log or configuration, and those that read its log.
    for (auto c : std::vector<Case>{{"CALL enable_logging()", "enable_logging"},
                                    {"CALL enable_logging(storage_path = '/tmp/x')", "enable_logging"},
                                    {"CALL disable_logging()", "disable_logging"},
                                    {"CALL truncate_duckdb_logs()", "truncate_duckdb_logs"},
                                    {"PRAGMA enable_continuous_streaming", "enable_continuous_streaming"},
                                    {"PRAGMA disable_continuous_streaming", "disable_continuous_streaming"},
                                    {"SELECT * FROM duckdb_logs", "duckdb_logs"},
                                    {"SELECT * FROM duckdb_logs()", "duckdb_logs"},
                                    {"SELECT * FROM duckdb_log_contexts()", "duckdb_log_contexts"}}) {
        // Here the name comes first and without quotes. The view duckdb_logs and the function
        // duckdb_logs() expect the same message, so reading through the view must not get round
        // the rule for the function.
        EXPECT_TRUE(Contains(Error(*acme, c.sql), std::string(c.name) + " is not allowed for tenant connections"))
            << c.sql << ": " << Error(*acme, c.sql);
    }
    // The administrator reads the very view refused to the tenant above, which shows that the
    // refusal did not take logging away from the instance.
    EXPECT_EQ(Error(admin, "SELECT * FROM duckdb_logs"), "");
    // Doubles as a check on the loop above: had one of the tenant's attempts to set
    // lock_configuration taken effect, the configuration would be locked and this statement would
    // fail.
    EXPECT_EQ(Error(admin, "SET lock_configuration = false"), "");
}

// The administrator's proxy password is not shown to tenants; an unset one stays empty.
TEST(TenantRefusals, SecretSettingsAreRedacted) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto acme = TenantConnection(db, "acme");
    // The value can be read through a scalar function and through the settings listing. Each has
    // to be masked, so both queries run on both connections.
    const std::string by_function = "SELECT current_setting('http_proxy_password')";
    const std::string by_listing = "SELECT value FROM duckdb_settings() WHERE name = 'http_proxy_password'";
    EXPECT_EQ(One(*acme, by_function), "");
    EXPECT_EQ(Error(admin, "SET http_proxy_password = 'pw'"), "");
    // The administrator's reads prove that the real value is stored. Without them "redacted" below
    // could be the setting's content and not a mask put on for the tenant.
    EXPECT_EQ(One(admin, by_function), "pw");
    EXPECT_EQ(One(admin, by_listing), "pw");
    EXPECT_EQ(One(*acme, by_function), "redacted");
    EXPECT_EQ(One(*acme, by_listing), "redacted");
    EXPECT_EQ(One(*acme, "SELECT current_setting('http_proxy_username')"), "");
}

TEST(TenantRefusals, AttachUnderTheTenantsNameAndBase) {
    qm::testing::TempDir dir("qm-tenant-attach");
    // The base is one level below the temporary folder, so a path that climbs out by one step
    // lands in dir, where the exists() checks can see it.
    auto base = (dir / "t1").string();
    // Attaching creates the database file but not its parent folders, so the base has to exist
    // first.
    std::filesystem::create_directories(base);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto nobase = TenantConnection(db, "acme");
    // An empty path and ':memory:' both mean an in-memory database. They touch no file and so need
    // no base path, unlike 'x.db' below.
    EXPECT_EQ(Error(*nobase, "ATTACH '' AS scratch"), "");
    EXPECT_EQ(Error(*nobase, "ATTACH ':memory:' AS scratch2"), "");
    EXPECT_TRUE(Contains(Error(*nobase, "ATTACH 'x.db'"),
                         "File-based database access requires quillmarsh.base_path to be configured"));
    // A second connection of the same tenant, now with a base. The catalogs attached through
    // nobase stay attached and appear in the listing below together with the ones made here.
    auto acme = TenantConnection(db, "acme", base);
    EXPECT_EQ(Error(*acme, "ATTACH 'x.db'"), "");
    // A relative path resolves against the tenant's base, not against the working directory of the
    // process.
    EXPECT_TRUE(std::filesystem::exists(base + "/x.db"));
    // The path after a type prefix lies below the base too (where its folders do not exist).
    EXPECT_NE(Error(*acme, "ATTACH 'duckdb:" + dir.path().string() + "/out.db' AS o"), "");
    // This is where the file would be if the absolute path after "duckdb:" had been taken
    // literally.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.db"));
    // An absolute path starts at the base: '/o.db' becomes base + "/o.db". The name o is free to
    // use again because the failed attach above left no catalog behind.
    EXPECT_EQ(Error(*acme, "ATTACH 'duckdb:/o.db' AS o"), "");
    EXPECT_TRUE(std::filesystem::exists(base + "/o.db"));
    // Steps above the base are dropped, not refused. Taken literally, '../../up.db' would leave t1
    // and then dir; here it ends as base + "/up.db".
    EXPECT_EQ(Error(*acme, "ATTACH 'duckdb:../../up.db' AS up"), "");
    EXPECT_TRUE(std::filesystem::exists(base + "/up.db"));
    // Stored names are "__QM_u", the tenant id, "__" and the name given. 'x.db' was attached
    // without AS, so its name x comes from the file name. The single row for o confirms that the
    // first attempt at that name registered nothing.
    EXPECT_EQ(Rows(admin, "SELECT database_name FROM duckdb_databases() WHERE database_name LIKE '__QM_%' ORDER BY 1"),
              (std::vector<std::string>{"__QM_uacme__o", "__QM_uacme__scratch", "__QM_uacme__scratch2",
                                        "__QM_uacme__up", "__QM_uacme__x"}));
    // The database type can come from a path prefix, in either case ("Postgres:"), or from the
    // TYPE option, so both forms are tried. The expected text is the tenant refusal, so a failed
    // connection to a server would not pass.
    for (auto sql : {"ATTACH 'postgres:host=localhost' AS p", "ATTACH 'mysql:host=localhost' AS m",
                     "ATTACH 'host=localhost' AS p2 (TYPE postgres)", "ATTACH 'Postgres:dbname=x' AS p3"}) {
        EXPECT_TRUE(Contains(Error(*acme, sql), "databases is not allowed for tenant connections"))
            << sql << ": " << Error(*acme, sql);
    }
    EXPECT_TRUE(Contains(Error(*acme, "ATTACH '' AS \"__QM_ubeta__x\""), "uses reserved prefix '__QM_'"));
    // The reserved prefix is refused in the middle of a name as well as at its start.
    EXPECT_TRUE(Contains(Error(*acme, "ATTACH '' AS \"y__QM_ubeta__\""), "uses reserved prefix '__QM_'"));
    // sqlite: and the other extension types need their extension, which a tenant may not load.
    EXPECT_TRUE(Contains(Error(*acme, "ATTACH 'sqlite:a/../../y.db' AS s"), kExtensionLoad));
    // Taken literally from the base, a/../../y.db goes t1/a, t1, dir and so names dir/y.db. The
    // refusal must leave no file there.
    EXPECT_FALSE(std::filesystem::exists(dir / "y.db"));
    EXPECT_EQ(Error(*acme, "DETACH x"), "");
    // Another connection of the same tenant shares its name space; the administrator's is not reached.
    EXPECT_EQ(Error(*acme, "DETACH scratch"), "");
    // The administrator's catalog has no tenant prefix. The tenant's DETACH must report it as not
    // found, which gives the same answer as for a name that does not exist.
    EXPECT_EQ(Error(admin, "ATTACH ':memory:' AS adm"), "");
    EXPECT_TRUE(Contains(Error(*acme, "DETACH adm"), "database not found"));
}

// TwoTenants provides db, admin and the connections acme and beta. GoogleTest builds a new fixture
// for each test, so secrets made in one test are not there in the next.
class TenantSecrets : public TwoTenants {};

TEST_F(TenantSecrets, EachTenantSeesItsOwn) {
    for (auto* con : {acme.get(), beta.get()}) {
        // Both tenants use the name s1 on purpose. Without separate stored names the second CREATE
        // SECRET would fail as a duplicate.
        ASSERT_EQ(Error(*con, "CREATE SECRET s1 (TYPE s3, KEY_ID 'k', SECRET 'v')"), "");
    }
    for (auto* con : {acme.get(), beta.get()}) {
        EXPECT_EQ(Rows(*con, "SELECT name FROM duckdb_secrets()"), std::vector<std::string>{"s1"});
        EXPECT_EQ(One(*con, "SELECT name FROM which_secret('s3://b/x', 's3')"), "s1");
    }
    // The administrator sees the stored names, which shows that the bare s1 each tenant got above
    // is the stored name with its prefix taken off.
    EXPECT_EQ(Rows(admin, "SELECT name FROM duckdb_secrets() ORDER BY 1"),
              (std::vector<std::string>{"__QM_uacme__s1", "__QM_ubeta__s1"}));
    // Tenant-shaped names never match without a tenant.
    EXPECT_EQ(Rows(admin, "SELECT name FROM which_secret('s3://b/x', 's3')"), std::vector<std::string>{});
    // The secret string keeps the stored name; the secret itself is redacted.
    auto text = One(*acme, "SELECT secret_string FROM duckdb_secrets()");
    EXPECT_TRUE(Contains(text, "__QM_uacme__s1")) << text;
    EXPECT_FALSE(Contains(text, "secret=v")) << text;
    // Another tenant's secret is not there to drop.
    EXPECT_TRUE(Contains(Error(*beta, "DROP SECRET \"__QM_uacme__s1\""), "uses reserved prefix '__QM_'"));
    // The count is still 2 after beta's attempt, so the refused DROP removed nothing.
    EXPECT_EQ(Rows(admin, "SELECT count(*) FROM duckdb_secrets()"), std::vector<std::string>{"2"});
    // The bare name resolves to acme's own secret; beta's s1 has to outlive this, as the next
    // check shows.
    EXPECT_EQ(Error(*acme, "DROP SECRET s1"), "");
    EXPECT_EQ(Rows(*beta, "SELECT name FROM duckdb_secrets()"), std::vector<std::string>{"s1"});
    // A tenant may write out its own prefix, while beta was refused for using acme's above. The
    // prefix must not be added a second time, or the lookups below would miss.
    EXPECT_EQ(Error(*acme, "CREATE SECRET \"__QM_uacme__s2\" (TYPE s3)"), "");
    // Secret names are stored in lower case.
    EXPECT_EQ(One(admin, "SELECT count(*) FROM duckdb_secrets() WHERE name = '__qm_uacme__s2'"), "1");
    // The prefix is stored here as __qm_ but for s1 as __QM_, so taking it off for the tenant has
    // to ignore case.
    EXPECT_EQ(One(*acme, "SELECT count(*) FROM duckdb_secrets() WHERE name = 's2'"), "1");
    EXPECT_NE(Error(*acme, "DROP SECRET nothing"), "");
    EXPECT_EQ(Error(*acme, "DROP SECRET IF EXISTS nothing"), "");
}

// With equal scopes another tenant's secret, lower in name order, must not hide one's own.
TEST_F(TenantSecrets, OwnSecretWinsOverAnotherTenantsTie) {
    ASSERT_EQ(Error(*acme, "CREATE SECRET s (TYPE s3, SCOPE 's3://b')"), "");
    ASSERT_EQ(Error(*beta, "CREATE SECRET s (TYPE s3, SCOPE 's3://b')"), "");
    // beta is the telling side: __QM_uacme__s sorts before __QM_ubeta__s, so a tie settled by name
    // before the tenant filter would pick acme's secret and leave beta with none. The bar in
    // "s|memory" separates the two columns.
    EXPECT_EQ(One(*beta, "SELECT name, storage FROM which_secret('s3://b/x', 's3')"), "s|memory");
    EXPECT_EQ(One(*acme, "SELECT name FROM which_secret('s3://b/x', 's3')"), "s");
}

TEST_F(TenantSecrets, GlobalSecretsScopesAndLookups) {
    ASSERT_EQ(Error(admin, "CREATE SECRET g (TYPE s3, SCOPE 's3://global')"), "");
    ASSERT_EQ(Error(admin, "CREATE SECRET shared (TYPE s3, SCOPE 's3://x/__QM_uacme__lake')"), "");
    // The administrator's secrets are not a tenant's.
    EXPECT_EQ(Rows(*acme, "SELECT name FROM which_secret('s3://global/f', 's3')"), std::vector<std::string>{});
    // The administrator's g and shared both exist by now, so the empty list shows filtering. The
    // prefix inside shared's scope does not make that secret acme's.
    EXPECT_EQ(Rows(*beta, "SELECT name FROM duckdb_secrets() ORDER BY 1"), std::vector<std::string>{});
    // Scope paths lose tenant prefixes on every connection.
    EXPECT_EQ(One(admin, "SELECT scope FROM duckdb_secrets() WHERE name = 'shared'"), "['s3://x/lake']");
    // Without a scheme's "//", a lookup also tries the tenant's prefixed path.
    ASSERT_EQ(Error(*acme, "CREATE SECRET pfx (TYPE s3, SCOPE 'ducklake:__QM_uacme__lake1')"), "");
    // The path 'ducklake:lake1' does not begin with the stored scope, but its second form
    // 'ducklake:__QM_uacme__lake1' does.
    EXPECT_EQ(One(*acme, "SELECT name FROM which_secret('ducklake:lake1', 's3')"), "pfx");

    // A lookup without a client context applies the tenant running on the thread.
    auto& manager = duckdb::SecretManager::Get(*db.instance);
    // A system transaction carries no client context, so the tenant can come just from the
    // thread's record. The lambda returns the stored name without taking the prefix off, or an
    // empty string when nothing matches.
    auto lookup = [&] {
        auto transaction = duckdb::CatalogTransaction::GetSystemTransaction(*db.instance);
        auto match = manager.LookupSecret(transaction, "ducklake:lake1", "s3");
        return match.HasMatch() ? match.GetSecret().GetName() : std::string();
    };
    // With no tenant on the thread, pfx must not match although it exists: neither the second path
    // form nor a tenant-shaped name applies.
    EXPECT_EQ(lookup(), "");
    {
        // The guard publishes acme's tenant for this block alone and clears it at the closing
        // brace. It holds a pointer to the tenant state in acme's context, so that connection must
        // outlive it.
        duckdb::ActiveTenantRegistry::Guard guard(*db.instance, &duckdb::TenantIsolation::GetTenant(*acme->context));
        EXPECT_EQ(lookup(), "__QM_uacme__pfx");
    }
}

// A recoverable fault never becomes an internal error that would invalidate the database.
TEST(TenantRefusals, BadInputIsNeverInternal) {
    qm::testing::TempDir dir("qm-tenant-bad");
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto acme = TenantConnection(db, "acme", dir.path().string());
    // A connection with no tenant id yet, so the bad values below reach the checks on the value
    // itself and not the refusal to change an id already set.
    duckdb::Connection fresh(db);
    // A statement need not fail to belong here: DROP SCHEMA IF EXISTS may well succeed. What
    // counts is the kind of error, if there is one. The connections are held by pointer and must
    // outlive the list.
    std::vector<std::pair<duckdb::Connection*, std::string>> cases = {
        {&fresh, "SET quillmarsh.tenant_id = NULL"},
        {&fresh, "SET quillmarsh.base_path = NULL"},
        {&fresh, "PRAGMA quillmarsh_base_path(NULL)"},
        {&fresh, "SET quillmarsh.tenant_id = '" + std::string(129, 'x') + "'"},
        {&fresh, "SET quillmarsh.tenant_id = 'caf\xc3\xa9'"},
        {acme.get(), "ATTACH 'sqlite:' AS a1"},
        {acme.get(), "ATTACH ':x' AS a2"},
        {acme.get(), "ATTACH 'SQLite:d.db' AS a3"},
        {acme.get(), "ATTACH 'duckdb:/etc/x.db' AS a4"},
        {acme.get(), "ATTACH '' AS a5 (TYPE duckdb)"},
        {acme.get(), "SELECT * FROM read_text('')"},
        {acme.get(), "SELECT * FROM read_text('/')"},
        {acme.get(), "SELECT * FROM glob('../*')"},
        {acme.get(), "SELECT current_schemas(NULL)"},
        {acme.get(), "SET search_path = '__QM_ubeta__x'"},
        {acme.get(), "SELECT * FROM duckdb_tenant_metrics()"},
        {acme.get(), "CREATE SCHEMA \"\""},
        {acme.get(), "DROP SCHEMA IF EXISTS nothing"},
        {acme.get(), "USE \"__QM_ubeta__x\""},
        {&admin, "SELECT * FROM duckdb_schemas()"},
    };
    for (auto& [con, sql] : cases) {
        auto r = con->Query(sql);
        if (r->HasError()) {
            // DuckDB marks the database as invalid after a fatal error and may do so after an
            // internal one, which would let one tenant's statement stop the others.
            EXPECT_NE(r->GetErrorType(), duckdb::ExceptionType::INTERNAL) << sql << ": " << r->GetError();
            EXPECT_NE(r->GetErrorType(), duckdb::ExceptionType::FATAL) << sql << ": " << r->GetError();
        }
        // Asked after each statement and from another connection, since invalidation hits the
        // whole instance. ASSERT stops at the first failure, so the message names the statement
        // that caused it.
        ASSERT_EQ(One(admin, "SELECT 1"), "1") << "database invalidated by " << sql;
    }
}

}  // namespace
