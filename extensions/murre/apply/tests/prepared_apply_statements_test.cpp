// Plans kept per connection for the bookkeeping statements: they follow the connection's catalog
// and catalog changes, go with their connection, and leave the one-row apply path nothing to
// prepare after its first entry.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/tests/one_row_entries.hpp"

namespace kept_apply_plans_test {

using namespace duckdb;
using namespace one_row_entries;

std::string Text(Connection& c, const std::string& sql, vector<Value> values = {}) {
    auto result = MurreRunPreparedApplyStatement(c, sql, std::move(values));
    if (result->HasError()) return "error: " + result->GetError();
    return result->Cast<MaterializedQueryResult>().GetValue(0, 0).ToString();
}

// Plans with and without a parameter in a table filter are bound once, and read what the catalog
// holds now.
TEST(KeptApplyPlans, FollowTheCatalogAndItsChanges) {
    DuckDB db(nullptr);
    Connection c(db);
    c.Query("CREATE TABLE t AS SELECT 1 AS a");
    c.Query("ATTACH ':memory:' AS other");
    c.Query("CREATE TABLE other.t AS SELECT 2 AS a UNION ALL SELECT 3");
    struct Case {
        std::string sql;
        vector<Value> values;
    };
    for (auto& test : std::vector<Case>{{"SELECT sum(a)::VARCHAR FROM t WHERE a >= $1", {Value::INTEGER(0)}},
                                        {"SELECT sum(a)::VARCHAR FROM t", {}}}) {
        SCOPED_TRACE(test.sql);
        auto run = [&] { return Text(c, test.sql, test.values); };
        EXPECT_EQ(run(), "1");
        c.Query("USE other");
        EXPECT_EQ(run(), "5");
        c.Query("USE memory");
        EXPECT_EQ(run(), "1");
        // A table made again under the same name, and a column changed in type, are read as they are now.
        c.Query("CREATE OR REPLACE TABLE t AS SELECT 10 AS a");
        EXPECT_EQ(run(), "10");
        c.Query("ALTER TABLE t ALTER a TYPE VARCHAR");
        EXPECT_EQ(run().rfind("error: ", 0), 0u);
        c.Query("CREATE OR REPLACE TABLE t AS SELECT 1 AS a");
        EXPECT_EQ(run(), "1");
        // Inside a transaction that changes the table, and after its rollback.
        c.Query("BEGIN");
        c.Query("INSERT INTO t VALUES (6)");
        EXPECT_EQ(run(), "7");
        c.Query("ALTER TABLE t RENAME TO gone");
        EXPECT_EQ(run().rfind("error: ", 0), 0u);
        c.Query("ROLLBACK");
        EXPECT_EQ(run(), "1");
    }
    auto run_both = [&] {
        EXPECT_EQ(Text(c, "SELECT sum(a)::VARCHAR FROM t"), "1");
        EXPECT_EQ(Text(c, "SELECT sum(a)::VARCHAR FROM t WHERE a >= $1", {Value::INTEGER(0)}), "1");
    };
    run_both();
    run_both();
    auto counts = MurreKeptApplyPlanCountsOf(c);
    EXPECT_EQ(counts.rebinding, 0u);
    EXPECT_GE(counts.kept, 2u);
    // With the catalog unchanged since, neither is prepared again.
    for (int i = 0; i < 3; i++) run_both();
    EXPECT_EQ(MurreKeptApplyPlanCountsOf(c).prepares, counts.prepares);
}

// A kept plan answers from the rows of each run: nothing of the table's statistics when it was
// made is folded into it, and an index lookup takes each run's values.
TEST(KeptApplyPlans, AnswerFromTheRowsOfEachRun) {
    DuckDB db(nullptr);
    Connection c(db);
    c.Query("CREATE TABLE f(k VARCHAR PRIMARY KEY, n INTEGER, code VARCHAR)");
    c.Query("INSERT INTO f SELECT 'k' || i, 1, 'ok' FROM range(3000) t(i)");
    const std::string literals =
        "SELECT count(*)::VARCHAR FROM f WHERE n > 5 AND code <> 'conflict' AND k LIKE $1::VARCHAR || '%'";
    const std::string by_key = "SELECT coalesce(max(n), -1)::VARCHAR FROM f WHERE k = $1";
    EXPECT_EQ(Text(c, literals, {Value("new")}), "0");
    EXPECT_EQ(Text(c, by_key, {Value("k7")}), "1");
    c.Query("INSERT INTO f VALUES ('new1', 10, 'ok'), ('new2', 10, 'conflict')");
    c.Query("UPDATE f SET n = 9 WHERE k = 'k2999'");
    EXPECT_EQ(Text(c, literals, {Value("new")}), "1");
    for (auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
             {"k7", "1"}, {"k2999", "9"}, {"new2", "10"}, {"absent", "-1"}, {"k", "-1"}}) {
        EXPECT_EQ(Text(c, by_key, {Value(key)}), expected) << key;
    }
    EXPECT_EQ(MurreKeptApplyPlanCountsOf(c).rebinding, 0u);
}

// The kept plans and the result collectors of their runs must not hold the connection's context.
TEST(KeptApplyPlans, GoWithTheirConnection) {
    struct Case {
        const char* name;
        std::function<void(Connection&)> run;
    };
    std::vector<Case> cases{
        {"plain", [](Connection& c) { EXPECT_EQ(Text(c, "SELECT $1::VARCHAR", {Value("x")}), "x"); }},
        {"filtered",
         [](Connection& c) {
             c.Query("CREATE TABLE f AS SELECT 'x' AS s");
             for (int i = 0; i < 3; i++) EXPECT_EQ(Text(c, "SELECT count(*) FROM f WHERE s = $1", {Value("x")}), "1");
         }},
        {"joined",
         [](Connection& c) {
             c.Query("CREATE TABLE j AS SELECT 'x' AS s, range AS n FROM range(3000)");
             c.Query("CREATE TABLE g AS SELECT 'x' AS s");
             for (int i = 0; i < 3; i++) {
                 EXPECT_EQ(Text(c, "SELECT count(*)::VARCHAR FROM j JOIN g USING (s) WHERE j.s = $1", {Value("x")}),
                           "3000");
             }
         }},
        {"one-row apply path",
         [](Connection& c) {
             MurreApplyReplicatedEntryAtIndexWithOutcome(c, CreateT(), 1, 1, nullptr);
             for (int64_t i = 0; i < 3; i++) {
                 MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(i), static_cast<uint64_t>(i) + 2, 1, nullptr);
             }
         }},
    };
    DuckDB db(nullptr);
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        weak_ptr<ClientContext> context;
        {
            Connection c(db);
            context = c.context;
            test.run(c);
            EXPECT_GE(MurreKeptApplyPlanCountsOf(c).kept, 1u);
        }
        EXPECT_TRUE(context.expired());
    }
}

// After the first entry, further one-row entries, their replays and retries prepare nothing.
TEST(KeptApplyPlans, TheOneRowApplyPathPreparesOnlyOnce) {
    DuckDB db(nullptr);
    Connection c(db);
    MurreApplyReplicatedEntryAtIndexWithOutcome(c, CreateT(), 1, 1, nullptr);
    // Plans prepared inside the transaction that made the table are prepared once more after it.
    MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(0), 2, 1, nullptr);
    MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(100), 3, 1, nullptr);
    // A replay below the applied index and a retry at a new index, once each.
    MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(0), 2, 1, nullptr);
    MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(0), 4, 1, nullptr);
    auto prepares = MurreKeptApplyPlanCountsOf(c).prepares;
    uint64_t index = 4;
    for (int64_t i = 1; i <= 20; i++) {
        MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(i), ++index, 1, nullptr);
        MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(i), index, 1, nullptr);
        MurreApplyReplicatedEntryAtIndexWithOutcome(c, AppendOne(i), ++index, 1, nullptr);
    }
    EXPECT_EQ(MurreKeptApplyPlanCountsOf(c).prepares, prepares);
    EXPECT_EQ(Text(c, "SELECT count(*)::VARCHAR FROM memory.\"" +
                          MurreReplicatedPhysicalSchemaPrefixForScope(kCatalog, "7") + "main\".t"),
              "22");
}

}  // namespace kept_apply_plans_test
