// What keeps one tenant's statement from taking down the process every tenant shares: the engine
// limits stay the administrator's, deep or long input is an error, planning stays bounded, and a
// refused full-text write makes nothing outside the tenant's base path.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/testing/folder_peak.hpp"
#include "common/testing/scoped.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;
namespace fs = std::filesystem;

std::string Sum(int terms) {
    std::string sql = "SELECT 1";
    for (int i = 1; i < terms; ++i) sql += "+1";
    return sql;
}

// A JSON map `levels` deep: each level below the first is kept as escaped text, doubling per level.
std::string NestedMap(int levels) {
    std::string map;
    for (int i = 0; i < levels; ++i) map += "{\"a\": ";
    return map + "\"true\"" + std::string(levels, '}');
}

std::string NestedSubqueries(int levels) {
    std::string sql = "SELECT ";
    for (int i = 0; i < levels; ++i) sql += "(SELECT ";
    sql += "1";
    return sql + std::string(levels, ')');
}

TEST(TenantLimits, EngineLimitsAreTheAdministratorsAndDeepInputIsAnError) {
    duckdb::DuckDB db(nullptr);
    const std::string deep_json = "SELECT json_structure(repeat('[', 100000) || repeat(']', 100000)) IS NOT NULL";
    ExpectConns(db,
                "adm: CREATE TABLE kept AS SELECT 'ADMIN_ROW' AS s\n"
                "att: SET quillmarsh.tenant_id = 'attacker'\n"
                "att: SET max_expression_depth = 10000000\n"
                "att: SET SESSION max_expression_depth = 10000000\n"
                "att: RESET max_expression_depth\n"
                "att: SET partitioned_write_max_open_files = 100000000\n"
                "att: " +
                    Sum(8000) +
                    "\n"
                    "att: " +
                    deep_json +
                    "\n"
                    "att: SELECT json_contains(repeat('[', 100000) || repeat(']', 100000), '1')\n"
                    "att: SELECT json_group_structure(j::JSON) FROM (SELECT repeat('{\"a\":', 100000) || '1' || "
                    "repeat('}', 100000) AS j)\n"
                    "att: SET custom_profiling_settings = '" +
                    NestedMap(40) +
                    "'\n"
                    "att: SET custom_profiling_settings = '{\"CPU_TIME\": \"true\"}'\n"
                    "att: SELECT current_setting('max_expression_depth')\n"
                    "adm: SELECT s FROM kept\n",
                {"adm|1", "att! Setting 'max_expression_depth' cannot be modified by tenant connections",
                 "att! Setting 'max_expression_depth' cannot be modified by tenant connections",
                 "att! Setting 'max_expression_depth' cannot be modified by tenant connections",
                 "att! Setting 'partitioned_write_max_open_files' cannot be modified by tenant connections",
                 "att! Max expression depth limit of 1000 exceeded",
                 "att! arrays and objects are nested deeper than 1000 levels",
                 "att! arrays and objects are nested deeper than 1000 levels",
                 "att! arrays and objects are nested deeper than 1000 levels",
                 "att! Could not parse the custom profiler settings", "att|1000", "adm|ADMIN_ROW"});
}

// Nested scalar subqueries used to plan in time doubling with each level: 30 levels took
// minutes. Planning is linear now, and past the depth limit the statement is refused at once.
TEST(TenantLimits, NestedSubqueriesPlanQuicklyOrAreRefused) {
    duckdb::DuckDB db(nullptr);
    auto tenant = TenantConnection(db, "attacker");
    duckdb::Connection admin(db);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(One(*tenant, NestedSubqueries(150)), "1");
    EXPECT_TRUE(Contains(Error(*tenant, NestedSubqueries(1000)), "Max expression depth limit of 1000 exceeded"));
    // The same shape through aggregates and windows, which took the same doubling path.
    std::string windows = "SELECT x FROM (SELECT 1 AS x) t0";
    for (int i = 1; i <= 40; ++i) {
        windows = "SELECT sum(x) OVER (PARTITION BY x) AS x FROM (" + windows + ") t" + std::to_string(i);
    }
    EXPECT_EQ(One(*tenant, windows), "1");
    std::string aggregates = "SELECT 1 AS x";
    for (int i = 1; i <= 40; ++i) {
        aggregates = "SELECT max(x) AS x FROM (" + aggregates + ") t" + std::to_string(i) + " WHERE x > 0";
    }
    EXPECT_EQ(One(*tenant, aggregates), "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(One(admin, "SELECT 42"), "42");
}

// A chain of `count` CTEs, each reading the one before it.
std::string CteChain(int count) {
    std::string sql = "WITH a0 AS (SELECT 1 AS x)";
    for (int i = 1; i < count; ++i)
        sql += ", a" + std::to_string(i) + " AS (SELECT x FROM a" + std::to_string(i - 1) + ")";
    return sql + " SELECT x FROM a" + std::to_string(count - 1);
}

// Each CTE of a WITH clause binds one level deeper than the one before: a clause of as many CTEs as
// the depth limit is refused as it is read, for the administrator as for a tenant, instead of after
// every CTE was copied once per CTE (4,000 took half a minute).
TEST(TenantLimits, AWithClauseAsLongAsTheDepthLimitIsRefusedAtOnce) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection admin(db);
    auto tenant = TenantConnection(db, "attacker");
    EXPECT_EQ(One(*tenant, CteChain(500)), "1");
    auto start = std::chrono::steady_clock::now();
    for (auto* con : {&admin, tenant.get()}) {
        for (int count : {1000, 4000, 9000}) {
            auto error = Error(*con, CteChain(count));
            EXPECT_TRUE(Contains(error, "Max expression depth limit of 1000 exceeded")) << count << ": " << error;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The resident memory of this process, from /proc/self/statm.
int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A tenant's statement is held to the host's bounds for tenants: a time limit, a share of the
// memory outside the buffer pool and a share of the temporary files, each refused with its own
// text; the next statement runs, and the administrator is held to none of them.
TEST(TenantLimits, AStatementIsHeldToItsTimeMemoryAndTemporarySpaceShares) {
    qm::testing::TempDir root;
    duckdb::DuckDB db((root / "host.db").string());
    duckdb::Connection admin(db);
    auto tenant = TenantConnection(db, "attacker");
    const std::string endless = "SELECT count(*) FROM range(1000000000000000)";
    ASSERT_EQ(Error(admin, "SET GLOBAL quillmarsh.tenant_statement_timeout_ms = 300"), "");
    auto start = std::chrono::steady_clock::now();
    auto error = Error(*tenant, endless);
    EXPECT_TRUE(Contains(error, "ran past its time limit of 300 ms (quillmarsh.tenant_statement_timeout_ms)")) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(One(*tenant, "SELECT count(*) FROM range(1000)"), "1000");
    EXPECT_EQ(One(admin, "SELECT count(*) FROM range(100000000)"), "100000000");
    EXPECT_TRUE(Contains(Error(*tenant, "SET quillmarsh.tenant_statement_timeout_ms = 0"), "cannot be modified"));
    ASSERT_EQ(Error(admin, "RESET GLOBAL quillmarsh.tenant_statement_timeout_ms"), "");

    // Two thousand copies of a 1 MB string would be 2 GB in one piece, past the 1 GiB default.
    const auto before = ResidentBytes();
    error = Error(*tenant, "SELECT length(repeat(repeat('x', 1000000), 2000))");
    EXPECT_TRUE(Contains(error,
                         "Out of Memory Error: The statement asks for 2.0 GiB more memory outside the "
                         "buffer pool"))
        << error;
    EXPECT_TRUE(Contains(error, "past its share of 1.0 GiB (quillmarsh.tenant_memory_limit)")) << error;
    EXPECT_LT(ResidentBytes() - before, int64_t(256) << 20);
    EXPECT_EQ(One(*tenant, "SELECT length(repeat(repeat('x', 1000000), 20))"), "20000000");
    ASSERT_EQ(Error(admin, "SET GLOBAL quillmarsh.tenant_memory_limit = '64MB'"), "");
    const std::string hundred = "SELECT length(repeat(repeat('x', 1000000), 100))";
    error = Error(*tenant, hundred);
    EXPECT_TRUE(Contains(error, "past its share of 61.0 MiB (quillmarsh.tenant_memory_limit)")) << error;
    EXPECT_EQ(One(admin, hundred), "100000000");
    ASSERT_EQ(Error(admin, "RESET GLOBAL quillmarsh.tenant_memory_limit"), "");

    // A sort too large for the buffer pool spills; at the tenant's share of the files it stops, its
    // files never more than a block past the share, whichever of its threads writes them.
    const std::string spilling =
        "SELECT max(r) FROM (SELECT row_number() OVER (ORDER BY range DESC) AS r FROM range(30000000))";
    for (auto* sql : {"SET GLOBAL memory_limit = '100MB'", "SET GLOBAL quillmarsh.tenant_temp_directory_limit = '32MB'",
                      "SET GLOBAL threads = 4"}) {
        ASSERT_EQ(Error(admin, sql), "");
    }
    const auto temp = root / "host.db.tmp";
    for (int run = 0; run < 3; ++run) {
        qm::testing::FolderPeak peak(temp);
        error = Error(*tenant, spilling);
        EXPECT_TRUE(Contains(error,
                             "The statement would spill past its share of 30.5 MiB of temporary files "
                             "(quillmarsh.tenant_temp_directory_limit) and was stopped"))
            << error;
        EXPECT_LE(peak.stop(), uint64_t(32000000) + (uint64_t(256) << 10)) << "run " << run;
    }
    EXPECT_EQ(One(admin, spilling), "30000000");
    // 0 is no bound.
    ASSERT_EQ(Error(admin, "SET GLOBAL quillmarsh.tenant_temp_directory_limit = '0'"), "");
    EXPECT_EQ(One(*tenant, spilling), "30000000");
}

// A full-text index is written below the base path, as every other file of the tenant is; one
// that a link would take outside is refused before any folder or lock file is made there.
TEST(TenantLimits, FullTextWritesStayBelowTheBasePath) {
    qm::testing::TempDir root;
    fs::create_directories(root / "base");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "base" / "link");
    duckdb::DuckDB db(nullptr);
    auto tenant = TenantConnection(db, "acme", (root / "base").string());
    const std::string rows = "COPY (SELECT 1 AS id, 'first note' AS body) TO ";
    for (auto* target : {"'link/idx' (FORMAT tantivy, text_fields 'body')", "'link' (FORMAT tantivy)"}) {
        auto error = Error(*tenant, rows + target);
        EXPECT_TRUE(Contains(error, "Cannot access")) << target << ": " << error;
        EXPECT_TRUE(fs::is_empty(root / "outside")) << target;
    }
    EXPECT_EQ(Error(*tenant, rows + "'notes' (FORMAT tantivy, text_fields 'body')"), "");
    EXPECT_EQ(Error(*tenant, rows + "'/deeper/notes' (FORMAT tantivy, text_fields 'body')"), "");
    EXPECT_TRUE(fs::exists(root / "base" / "notes" / "meta.json"));
    EXPECT_TRUE(fs::exists(root / "base" / "deeper" / "notes" / "meta.json"));
    EXPECT_FALSE(fs::exists("/deeper"));
    auto merged = Error(*tenant, "COPY (SELECT 1) TO 'link/merged' (FORMAT tantivy, merge_sources ['notes'])");
    EXPECT_TRUE(Contains(merged, "Cannot access")) << merged;
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_EQ(Error(*tenant, "COPY (SELECT 1) TO 'merged' (FORMAT tantivy, merge_sources ['notes', '/deeper/notes'])"),
              "");
    EXPECT_EQ(One(*tenant, "SELECT count(*) FROM read_tantivy('merged')"), "2");
}

}  // namespace
