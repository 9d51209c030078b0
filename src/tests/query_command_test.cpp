/*
 * Runs the query commands through the registry against a real worker on a sandbox database and
 * compares the JSON or error text they answer. Commands are registered and the worker's bootstrap
 * is awaited before the first call. The first test covers parameters, policy and validation, the
 * second a channel whose receiver is gone. The last gives the context an explorer connection,
 * where runs carry an id, can be cancelled by it and must obey the same rules as the worker's.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/testing/peer.hpp"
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
    // Result and error are folded into one string, so a check is a single comparison. The two
    // cannot be confused, as no JSON text starts with "error: ".
    auto run = [&](const std::string& name, const char* json) {
        auto r = commands::invoke(name, nlohmann::json::parse(json), ctx);
        return r ? r->dump() : "error: " + r.error().message;
    };
    EXPECT_EQ(run("query", R"({"sql":"SELECT $1 v","params":["O'Brien"]})"),
              R"({"columns":["v"],"rows":[["O'Brien"]]})");
    // Pasted into the SQL, this value would close the literal and start a second statement. Bound,
    // it comes back unchanged.
    EXPECT_EQ(run("query", R"({"sql":"SELECT $1 v","params":["'; SELECT 2; --"]})"),
              R"({"columns":["v"],"rows":[["'; SELECT 2; --"]]})");
    // A JSON null is bound as SQL NULL, and columns without an alias are named after their
    // placeholders.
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
    // Only the prefix is compared, because the rest of the message is the engine's own wording.
    auto invalid = run("validate_query", R"({"sql":"SELECT * FROM nowhere"})");
    EXPECT_EQ(invalid.rfind("error: Validation failed: ", 0), 0u) << invalid;
    EXPECT_EQ(run("validate_query", R"({"sql":"DELETE FROM t"})"),
              "error: Only read-only SELECT/WITH queries are allowed.");
    EXPECT_EQ(run("query", R"({})").rfind("error: invalid args `sql`", 0), 0u);
    // Deep JSON is an error where it runs; the plan that folds it while being made stays valid.
    const char* deep = R"({"sql":"SELECT json_structure(repeat('[',100000) || repeat(']',100000)) IS NOT NULL"})";
    auto ran = run("query", deep);
    EXPECT_NE(ran.find("arrays and objects are nested deeper than 1000 levels"), std::string::npos) << ran;
    EXPECT_EQ(run("validate_query", deep), R"("Query is valid.")");
    // An ordinary query after all these errors shows that the worker still answers.
    EXPECT_EQ(run("query", R"({"sql":"SELECT 1 x"})"), R"({"columns":["x"],"rows":[[1]]})");
}

TEST(QueryCommands, ChannelErrorsAfterTheWorkerEnded) {
    auto [tx, rx] = qm::channel<db::DbRequest>(1);
    // Closing the receiver first makes both sends fail at once, with no worker needed. The two
    // commands word the failure differently, and both texts are fixed here.
    rx.close();
    auto q = commands::query::query(tx, "SELECT 1", {});
    EXPECT_EQ(q.error().message, "DB channel send error: channel closed");
    auto v = commands::query::validate_query(tx, "SELECT 1");
    EXPECT_EQ(v.error().message, "DB channel error: channel closed");
}

namespace {

// 10^8 times 10^8 is 10^16 rows to count, so the query is still running whenever the test acts on
// it and ends only by being stopped.
const char* const kEndless = "SELECT count(*) FROM range(100000000) a, range(100000000) b";

struct ExplorerCase {
    commands::Context ctx;
    std::string run(const nlohmann::json& args) {
        auto r = commands::invoke("query", args, ctx);
        return r ? r->dump() : "error: " + r.error().message;
    }
    // Answers "true" when a running query was stopped and "false" when no such run was found, as
    // the dumped JSON boolean.
    std::string cancel(const std::string& id) {
        auto r = commands::invoke("cancel_query", {{"runId", id}}, ctx);
        return r ? r->dump() : "error: " + r.error().message;
    }
};

}  // namespace

TEST(QueryCommands, ExplorerRunsBesideTheWorkerAndStopsInTheEngine) {
    commands::register_all();
    DesktopSandbox box;
    db::Worker worker = db::start_worker(box.db_path());
    ASSERT_TRUE(DesktopSandbox::wait_for_bootstrap(worker));
    ExplorerCase c{{worker.sender(), nullptr, worker.bootstrap()}};
    // With this set, a call that has a runId goes to the explorer's connection, and one without
    // still goes to the worker.
    c.ctx.explorer = worker.explorer();
    using Clock = std::chrono::steady_clock;

    // The explorer's runs start on a thread of their own; the test waits until each is in the engine.
    auto in_engine = [&](const char* id) {
        // Without this wait a cancel or a second run could arrive before the first one is in the
        // engine, and the test would check a different case.
        return qm::testing::eventually([&] { return worker.explorer().runs(id); }, std::chrono::seconds(30));
    };
    // The async policy forces a thread of its own. A deferred task would not start until get() and
    // would never report a timeout.
    auto slow = std::async(std::launch::async, [&] { return c.run({{"sql", kEndless}, {"runId", "r1"}}); });
    ASSERT_TRUE(in_engine("r1"));
    // Dashboard queries go through the worker meanwhile.
    auto t0 = Clock::now();
    EXPECT_EQ(c.run({{"sql", "SELECT 42 AS x"}}), R"({"columns":["x"],"rows":[[42]]})");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    // The slow run must still be going here, otherwise the quick answer above would not prove that
    // the two ran side by side.
    ASSERT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(c.cancel("r1"), "true");
    ASSERT_EQ(slow.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(slow.get(), "error: Query cancelled");
    // The run has ended, so a second cancel of the same id finds nothing to stop.
    EXPECT_EQ(c.cancel("r1"), "false");

    // A cancel that overtakes its query refuses the run when it comes.
    EXPECT_EQ(c.cancel("r2"), "false");
    EXPECT_EQ(c.run({{"sql", "SELECT 1 AS y"}, {"runId", "r2"}}), "error: Query cancelled");
    EXPECT_EQ(c.run({{"sql", "SELECT 1 AS y"}, {"runId", "r3"}}), R"({"columns":["y"],"rows":[[1]]})");

    // A new run stops the one its page dropped.
    auto dropped = std::async(std::launch::async, [&] { return c.run({{"sql", kEndless}, {"runId", "r4"}}); });
    ASSERT_TRUE(in_engine("r4"));
    // Nothing cancels r4 by its id: the start of r5 on the same explorer is what ends it.
    EXPECT_EQ(c.run({{"sql", "SELECT 2 AS z"}, {"runId", "r5"}}), R"({"columns":["z"],"rows":[[2]]})");
    ASSERT_EQ(dropped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(dropped.get().rfind("error: ", 0), 0u);

    // The explorer's connection answers every rule as the worker's does.
    for (const char* sql : {
             "SELECT current_setting('TimeZone') AS tz, TIMESTAMPTZ '2025-01-02 03:04:05+02' AS t",
             "SELECT current_setting('enable_external_access') AS e, current_setting('lock_configuration') AS l",
             "SELECT * FROM read_text('/etc/passwd')",
             "SELECT * FROM read_csv('/etc/hostname')",
             "SELECT getenv('HOME')",
             "CREATE TABLE t AS SELECT 1",
             "SELECT 1; SELECT 2",
             "SELECT $1 AS p",
         }) {
        // The same SQL goes once through the explorer and once through the worker, and the whole
        // texts must match, error messages included. The id can be used again because its earlier
        // run has finished.
        EXPECT_EQ(c.run({{"sql", sql}, {"runId", "rule"}}), c.run({{"sql", sql}})) << sql;
    }
    // Matching answers could both be wrong, so the time zone is also checked against a fixed
    // value.
    EXPECT_EQ(c.run({{"sql", "SELECT current_setting('TimeZone') AS tz"}, {"runId", "tz"}}),
              R"({"columns":["tz"],"rows":[["UTC"]]})");

    // Without an explorer connection its runs go through the worker.
    ExplorerCase plain{{worker.sender(), nullptr, worker.bootstrap()}};
    EXPECT_EQ(plain.run({{"sql", "SELECT 3 AS w"}, {"runId", "r6"}}), R"({"columns":["w"],"rows":[[3]]})");
    EXPECT_EQ(plain.cancel("r6"), "false");
    // An empty id is accepted as well and matches no run.
    EXPECT_EQ(plain.cancel("").rfind("false", 0), 0u);
}
