// The tenant settings and PRAGMAs, the per-thread tenant record, the main schema's
// durability and the per-tenant metrics, on real connections.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/testing/scoped.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/tenant_metrics.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

TEST(TenantSettings, SetLockAndPragmaRules) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // A rejected id must leave the connection as it was: the valid SET that follows on the same
    // connection has to succeed.
    EXPECT_TRUE(Contains(Error(con, "SET quillmarsh.tenant_id = 'a-b'"),
                         "quillmarsh.tenant_id must contain only alphanumeric characters or underscores, got 'a-b'"));
    EXPECT_EQ(Error(con, "SET quillmarsh.tenant_id = 'acme'"), "");
    // This plain query is what fixes the id; the refusals that follow speak of "after query
    // execution".
    EXPECT_EQ(One(con, "SELECT 1"), "1");
    for (auto sql : {"SET quillmarsh.tenant_id = 'beta'", "RESET quillmarsh.tenant_id"}) {
        EXPECT_TRUE(Contains(Error(con, sql), "Cannot modify quillmarsh.tenant_id after query execution")) << sql;
    }
    EXPECT_TRUE(Contains(Error(con, "SET quillmarsh.base_path = '/x'"),
                         "Cannot modify quillmarsh.base_path after tenant_id is set"));
    EXPECT_TRUE(
        Contains(Error(con, "PRAGMA quillmarsh_base_path('/x')"), "Cannot modify base_path after tenant_id is set"));

    duckdb::Connection p(db);
    EXPECT_EQ(One(p, "PRAGMA get_quillmarsh_tenant_id"), "NULL");
    EXPECT_TRUE(Contains(Error(p, "PRAGMA quillmarsh_tenant_id(NULL)"), "quillmarsh_tenant_id requires a tenant id"));
    EXPECT_TRUE(Contains(Error(p, "PRAGMA quillmarsh_tenant_id('a b')"), "got 'a b'"));
    EXPECT_EQ(Error(p, "PRAGMA quillmarsh_tenant_id('acme')"), "");
    EXPECT_TRUE(Contains(Error(p, "PRAGMA quillmarsh_tenant_id('acme')"),
                         "Cannot modify tenant_id - it has already been set and locked for this connection"));
    EXPECT_EQ(One(p, "PRAGMA get_quillmarsh_tenant_id"), "acme");
    EXPECT_EQ(One(p, "SELECT current_setting('quillmarsh.tenant_id')"), "acme");
    EXPECT_TRUE(Contains(Error(p, "SET quillmarsh.tenant_id = 'beta'"), "after query execution"));
}

TEST(TenantSettings, MainSchemaIsCreatedOnce) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto a1 = TenantConnection(db, "acme");
    // The second connection of acme must find the main schema the first one made, neither failing
    // on it nor adding another.
    auto a2 = TenantConnection(db, "acme");
    EXPECT_EQ(One(admin, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '__QM_uacme__main'"), "1");
    // The unqualified name goes to the tenant's main schema. a2 therefore finds t under the same
    // short name, and the administrator under the schema's stored name.
    EXPECT_EQ(Error(*a1, "CREATE TABLE t AS SELECT 42 AS x"), "");
    EXPECT_EQ(One(*a2, "SELECT x FROM t"), "42");
    EXPECT_EQ(One(admin, "SELECT x FROM __QM_uacme__main.t"), "42");
}

// The main schema reaches the write-ahead log before the tenant's tables in it, so a crash
// before any checkpoint leaves a database that opens.
TEST(TenantSettings, MainSchemaSurvivesKillBeforeCheckpoint) {
    qm::testing::TempDir dir("qm-tenant-kill");
    auto path = (dir / "t.db").string();
    // The parent opens its database after the child is dead. fork copies just the calling thread,
    // so an instance opened before it would lack its worker threads in the child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            duckdb::DuckDB db(path);
            duckdb::Connection con(db);
            con.Query("SET quillmarsh.tenant_id = 'acme'");
            con.Query("CREATE SCHEMA sales");
            auto r = con.Query("CREATE TABLE sales.t AS SELECT 42 AS x");
            con.Query("CREATE TABLE m AS SELECT 7 AS y");
            // The child reports through its exit code, since a failed GoogleTest check there would
            // not reach the parent. _exit also skips the destructors.
            if (r->HasError()) _exit(3);
            // The kill must come inside this block. Leaving it would close the database, and a
            // clean close checkpoints and removes the log that the test needs.
            raise(SIGKILL);
        }
        _exit(4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Exit codes 3 (the table was not created) and 4 (the kill did not take effect) both fail
    // here, because just death by SIGKILL is accepted.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The log file proves that no checkpoint had folded the changes into the database file;
    // without it, opening would replay nothing.
    ASSERT_TRUE(std::filesystem::exists(path + ".wal"));
    // Opening replays the log in the order it was written, so a table logged before its schema
    // would fail here.
    duckdb::DuckDB db(path);
    auto acme = TenantConnection(db, "acme");
    EXPECT_EQ(One(*acme, "SELECT x FROM sales.t"), "42");
    EXPECT_EQ(One(*acme, "SELECT y FROM m"), "7");
}

TEST(TenantSettings, GuardPublishesOnlyTenantsOfItsInstance) {
    duckdb::DuckDB db(nullptr), other(nullptr);
    auto& instance = *db.instance;
    duckdb::TenantContext none, acme;
    acme.SetTenantId("acme");
    {
        // A context without an id counts as no tenant, so the slot stays empty even while this
        // guard is alive.
        duckdb::ActiveTenantRegistry::Guard g(instance, &none);
        EXPECT_EQ(duckdb::ActiveTenantRegistry::GetCurrentTenant(instance), nullptr);
    }
    {
        duckdb::ActiveTenantRegistry::Guard g(instance, &acme);
        EXPECT_EQ(duckdb::ActiveTenantRegistry::GetCurrentTenant(instance).get(), &acme);
        // The slot remembers which instance it was filled for, so work on another database on the
        // same thread does not pick up this tenant.
        EXPECT_EQ(duckdb::ActiveTenantRegistry::GetCurrentTenant(*other.instance), nullptr);
        // Another thread sees nothing.
        bool seen = true;
        // seen starts as true, so the check fails unless the thread really ran and wrote false.
        // The join comes before the read.
        std::thread([&] { seen = duckdb::ActiveTenantRegistry::GetCurrentTenant(instance) != nullptr; }).join();
        EXPECT_FALSE(seen);
        {
            // Guards do not nest: the inner one clears the slot.
            duckdb::ActiveTenantRegistry::Guard inner(instance, &acme);
        }
        // The outer guard g is still alive here, yet its tenant is gone: the end of the inner
        // guard does not restore it.
        EXPECT_EQ(duckdb::ActiveTenantRegistry::GetCurrentTenant(instance), nullptr);
    }
}

// A row reads as id, active, peak, total: "acme|2|2|2" is two open connections, at most two at
// once, two ever opened.
const char* kMetrics =
    "SELECT tenant_id, active_connections, peak_connections, total_connections FROM duckdb_tenant_metrics() "
    "ORDER BY tenant_id";

TEST(TenantMetrics, ConnectionsAndQueries) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    {
        auto a1 = TenantConnection(db, "acme");
        duckdb::Connection a2(db);
        EXPECT_EQ(Error(a2, "PRAGMA quillmarsh_tenant_id('acme')"), "");
        EXPECT_EQ(Rows(admin, kMetrics), std::vector<std::string>{"acme|2|2|2"});
        EXPECT_TRUE(Contains(Error(*a1, "SELECT * FROM duckdb_tenant_metrics()"),
                             "Only admin can view tenant metrics (duckdb_tenant_metrics)"));
        // Describing the function binds it, which a tenant may do.
        EXPECT_EQ(Error(*a1, "DESCRIBE SELECT * FROM duckdb_tenant_metrics()"), "");
        for (int i = 0; i < 5; ++i) One(a2, "SELECT 1");
    }
    // Closing both connections takes active from 2 to 0, while peak and total keep their values.
    EXPECT_EQ(Rows(admin, kMetrics), std::vector<std::string>{"acme|0|2|2"});
    // The statements that set the id are not counted; the failed metrics scan, the describe and
    // the five selects are.
    EXPECT_EQ(One(admin,
                  "SELECT active_queries, total_queries >= 7, last_activity_at >= metrics_since "
                  "FROM duckdb_tenant_metrics()"),
              "0|true|true");
}

// An empty id is no tenant: it links to no record, so the id set after it opens one and the
// connection's close balances it.
TEST(TenantMetrics, EmptyIdLinksNothing) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    {
        duckdb::Connection con(db);
        EXPECT_EQ(Error(con, "SET quillmarsh.tenant_id = ''"), "");
        EXPECT_EQ(Error(con, "RESET quillmarsh.tenant_id"), "");
        EXPECT_EQ(Error(con, "SET quillmarsh.tenant_id = ''"), "");
        EXPECT_EQ(Rows(admin, kMetrics), std::vector<std::string>{});
        EXPECT_EQ(Error(con, "SET quillmarsh.tenant_id = 'acme'"), "");
        // Three earlier statements touched the id, but the connection is counted once, when it
        // first gets a real one.
        EXPECT_EQ(Rows(admin, kMetrics), std::vector<std::string>{"acme|1|1|1"});
    }
    EXPECT_EQ(Rows(admin, kMetrics), std::vector<std::string>{"acme|0|1|1"});
}

TEST(TenantMetrics, ManyTenantsSpanSeveralChunks) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto& registry = db.instance->GetTenantResourceRegistry();
    // Records are made directly, without connections. 3000 is more than DuckDB's usual vector size
    // of 2048, so the scan has to hand out its rows in at least two chunks and keep its place
    // between them.
    for (int i = 0; i < 3000; ++i) registry.GetOrCreate("t" + std::to_string(i));
    // The distinct count catches a scan that repeats some tenants and skips as many others, which
    // the plain count would miss.
    EXPECT_EQ(One(admin, "SELECT count(*), count(DISTINCT tenant_id) FROM duckdb_tenant_metrics()"), "3000|3000");
}

TEST(TenantMetrics, EightThreadsOfOneTenantCountEveryQuery) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            auto con = TenantConnection(db, "acme");
            for (int i = 0; i < 200; ++i) con->Query("SELECT 1");
        });
    }
    // The joins come first because each connection closes at the end of its thread; reading
    // earlier could still find active ones.
    for (auto& t : threads) t.join();
    // 8 threads times 200 queries make exactly 1600, so one lost update would show. The peak is
    // just bounded by 8, since the threads need not overlap, while the total of opened connections
    // is exact.
    EXPECT_EQ(One(admin,
                  "SELECT active_connections, peak_connections <= 8, total_connections, active_queries, "
                  "total_queries FROM duckdb_tenant_metrics()"),
              "0|true|8|0|1600");
}

}  // namespace
