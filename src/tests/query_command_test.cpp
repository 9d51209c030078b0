#include <gtest/gtest.h>

#include "src/commands/query.hpp"
#include "src/commands/registry.hpp"
#include "src/tests/test_env.hpp"

using qm_test::DesktopSandbox;

TEST(QueryCommands, ParametersPolicyAndValidation) {
    commands::register_all();
    DesktopSandbox box;
    db::Worker worker = db::start_worker(box.db_path());
    commands::Context ctx{worker.sender(), nullptr, worker.bootstrap()};
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    auto run = [&](const std::string& name, const char* json) {
        auto r = commands::invoke(name, nlohmann::json::parse(json), ctx);
        return r ? r->dump() : "error: " + r.error().message;
    };
    EXPECT_EQ(run("query", R"({"sql":"SELECT $1 v","params":["O'Brien"]})"),
              R"({"columns":["v"],"rows":[["O'Brien"]]})");
    EXPECT_EQ(run("query", R"({"sql":"SELECT $1 v","params":["'; SELECT 2; --"]})"),
              R"({"columns":["v"],"rows":[["'; SELECT 2; --"]]})");
    EXPECT_EQ(run("query", R"({"sql":"SELECT $1, $2","params":["a",null]})"),
              R"({"columns":["$1","$2"],"rows":[["a",null]]})");
    // Bound values take the type their place asks for, as a quoted literal would.
    EXPECT_EQ(run("query", R"({"sql":"SELECT count(*) AS n FROM range(5) r(i) WHERE i > $1","params":["2"]})"),
              R"({"columns":["n"],"rows":[[2]]})");
    EXPECT_EQ(
        run("query", R"({"sql":"SELECT TIMESTAMPTZ '2025-01-02 00:00:00+00' > $1 AS later","params":["2025-01-01"]})"),
        R"({"columns":["later"],"rows":[[true]]})");
    EXPECT_EQ(run("query", R"({"sql":"SELECT 1 x","params":[]})"), R"({"columns":["x"],"rows":[[1]]})");
    EXPECT_EQ(run("query", R"({"sql":"SELECT 1; DROP TABLE t"})"), "error: Only one SQL statement is allowed.");
    EXPECT_EQ(run("query", R"({"sql":"SELECT $2","params":["x"]})"),
              "error: Placeholder $2 out of range (got 1 parameters).");
    EXPECT_EQ(run("query", R"({"sql":"SELECT 1 WHERE 1 = 0"})"), R"({"columns":["1"],"rows":[]})");
    EXPECT_EQ(run("validate_query", R"({"sql":"SELECT 1"})"), R"("Query is valid.")");
    auto invalid = run("validate_query", R"({"sql":"SELECT * FROM nowhere"})");
    EXPECT_EQ(invalid.rfind("error: Validation failed: ", 0), 0u) << invalid;
    EXPECT_EQ(run("validate_query", R"({"sql":"DELETE FROM t"})"),
              "error: Only read-only SELECT/WITH queries are allowed.");
    EXPECT_EQ(run("query", R"({})").rfind("error: invalid args `sql`", 0), 0u);
}

TEST(QueryCommands, ChannelErrorsAfterTheWorkerEnded) {
    auto [tx, rx] = qm::channel<db::DbRequest>(1);
    rx.close();
    auto q = commands::query::query(tx, "SELECT 1", {});
    EXPECT_EQ(q.error().message, "DB channel send error: channel closed");
    auto v = commands::query::validate_query(tx, "SELECT 1");
    EXPECT_EQ(v.error().message, "DB channel error: channel closed");
}
