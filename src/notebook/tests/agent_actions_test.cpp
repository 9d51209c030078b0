/*
 * Checks what apply_action does with action blocks: the result text it writes into each one, the
 * changes it makes through the view access hooks and the events it emits. The Actions fixture
 * swaps those hooks for in-memory maps and puts the old ones back afterwards. Its tests mostly
 * pass a sender with no worker behind it; the query test starts a real worker on fixture data. The
 * last test leaves the fixture out and looks at the data directory on disk.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/json_strict.hpp"
#include "src/notebook/agent_actions.hpp"
#include "src/notebook/tests/fake_cli.hpp"
#include "src/notebook/view_access.hpp"
#include "src/tests/test_env.hpp"

namespace ss = session_store;
using notebook_test::Events;
using Json = nlohmann::json;
using Block = ss::MessageBlock;

namespace {

// The result starts out unset, so any text found later was written by apply_action.
Block action(const std::string& tool, Json args) {
    return {Block::Action{tool, std::move(args), std::nullopt}};
}
std::string result_of(const Block& b) {
    return std::get<Block::Action>(b.value).result.value_or("<none>");
}

// The view store as a map; built-in ids are stored as "<id>-copy".
struct MemoryViews {
    // Also receives the navigation config, under the key "<nav>".
    std::map<std::string, Json> views;
    std::map<std::string, Json> builtins{{"overview-dashboard", Json{{"id", "overview-dashboard"}}}};
    // When set, save_view fails with this text before it changes the map; the other hooks ignore
    // it.
    std::optional<std::string> fail_writes;
    // Member initializers run before the constructor body, so this copy is taken while the
    // previous hooks are still in place.
    agent_runner::ViewAccess saved = agent_runner::view_access();

    // The lambdas capture this, so the object must stay where it is until the destructor has
    // restored the hooks.
    MemoryViews() {
        auto& v = agent_runner::view_access();
        v.load_view = [this](const auto&, std::string_view id) -> std::optional<Json> {
            // Saved views are looked up before the built-ins, so a saved one would win under the
            // same id.
            if (auto it = views.find(std::string(id)); it != views.end()) return it->second;
            if (auto it = builtins.find(std::string(id)); it != builtins.end()) return it->second;
            return std::nullopt;
        };
        v.save_view = [this](const auto&, std::string_view id, Json doc) -> qm::Result<std::string> {
            if (fail_writes) return qm::fail(*fail_writes);
            // Saving "overview-dashboard" stores and returns "overview-dashboard-copy", while "v"
            // stays "v". Callers learn about the fork by comparing the returned id with the one
            // they passed.
            std::string used = builtins.count(std::string(id)) ? std::string(id) + "-copy" : std::string(id);
            views[used] = std::move(doc);
            return used;
        };
        v.delete_view = [this](const auto&, std::string_view id) { return views.erase(std::string(id)) > 0; };
        v.save_nav = [this](const auto&, const Json& nav) -> qm::Result<void> {
            views["<nav>"] = nav;
            return {};
        };
        v.is_builtin_view = [this](std::string_view id) { return builtins.count(std::string(id)) > 0; };
        v.fill_placeholders = [](std::string_view sql) {
            std::string s(sql);
            // 13 is the length of "{range_start}". The replacement does not contain the
            // placeholder, so the loop ends once every occurrence has been replaced.
            for (auto p = s.find("{range_start}"); p != std::string::npos; p = s.find("{range_start}"))
                s.replace(p, 13, "now() - INTERVAL '100 years'");
            return s;
        };
    }
    ~MemoryViews() { agent_runner::view_access() = saved; }
};

// GoogleTest builds a new fixture for each test, so views, events and a set fail_writes do not
// carry over.
struct Actions : ::testing::Test {
    MemoryViews store;
    Events events;
    // Default-constructed with no worker, so a query that gets as far as being sent reports
    // "channel closed".
    db::DbSender closed;

    // apply_action edits the blocks in place; taking them by value and returning them lets a test
    // pass a temporary list.
    std::vector<Block> apply(std::vector<Block> blocks, const db::DbSender& db) {
        agent_runner::apply_action(blocks, &events, db);
        return blocks;
    }
    std::string one(const std::string& tool, Json args) {
        return result_of(apply({action(tool, std::move(args))}, closed)[0]);
    }
};

TEST_F(Actions, QueriesOnTheWorker) {
    qm_test::DesktopSandbox sandbox;
    // A synced fixture, so that the analytics tables exist.
    std::filesystem::copy(std::filesystem::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures/claude",
                          sandbox.home() / ".claude", std::filesystem::copy_options::recursive);
    // Declared after the sandbox, so the worker is destroyed first, while its database directory
    // still exists.
    db::Worker worker = db::start_worker(sandbox.db_path());
    ASSERT_TRUE(sandbox.wait_for_bootstrap(worker));
    const db::DbSender& db = worker.sender();
    // Valid SQL only once fill_placeholders has replaced {range_start}, so this covers the
    // substitution for both query tools.
    const std::string widget = "SELECT count(*) AS n FROM claude_conversations WHERE ts >= {range_start}";
    auto out = apply(
        {Block::text("intro"), action("validate_query", {{"query", widget}}), action("run_query", {{"query", widget}}),
         action("run_query", {{"query", "DELETE FROM claude_sessions"}}),
         action("run_query", {{"query", "SELECT nope FROM claude_conversations"}})},
        db);
    EXPECT_EQ(std::get<Block::Text>(out[0].value).content, "intro");
    EXPECT_EQ(result_of(out[1]), "Query is valid.");
    // Only the start is compared, because the count depends on the fixture data.
    EXPECT_TRUE(result_of(out[2]).starts_with(R"({"columns":["n"],"rows":[[)")) << result_of(out[2]);
    // A statement that is not allowed reads "rejected"; an allowed SELECT that names an unknown
    // column reads "error".
    EXPECT_TRUE(result_of(out[3]).starts_with("Query rejected: ")) << result_of(out[3]);
    EXPECT_TRUE(result_of(out[4]).starts_with("Query error: ")) << result_of(out[4]);
    EXPECT_TRUE(events.list().empty());
    // What acts or reaches the network is refused, for the real run and for the check alike.
    for (const char* sql :
         {"SELECT * FROM murre_serve('murre:127.0.0.1:47222', 't')", "SELECT * FROM enable_logging(storage := 'file')",
          "SELECT * FROM checkpoint()", "SELECT tantivy_cache_drop('/')", "SELECT * FROM read_tantivy('s3://b/k')"})
        for (const char* tool : {"run_query", "validate_query"}) {
            auto r = result_of(apply({action(tool, {{"query", sql}})}, db)[0]);
            EXPECT_TRUE(r.starts_with("Query rejected: Function not allowed in this query: ")) << tool << " " << r;
        }
}

TEST_F(Actions, QueryResultTexts) {
    EXPECT_EQ(one("run_query", Json::object()), "Empty query.");
    // A query that is not a string counts as empty rather than raising an error.
    EXPECT_EQ(one("validate_query", {{"query", 5}}), "Empty query.");
    EXPECT_EQ(one("run_query", {{"query", "SELECT 1"}}), "DB send error: channel closed");
    EXPECT_EQ(one("frobnicate", Json::object()), "Unknown tool: frobnicate");
}

TEST_F(Actions, CreateView) {
    Json layout = {{"rows", Json::array({{{"cells", Json::array()}}})}};
    Json comps = {{"c1", {{"type", "KPI"}}}};
    // An empty rows array counts as no rows, hence rows=false, and nothing is saved. The layout
    // above passes with one row, even though its cells array is empty.
    EXPECT_EQ(one("create_view", {{"view_id", "v"}, {"layout", {{"rows", Json::array()}}}, {"components", comps}}),
              "Rejected: layout must have rows[] with cells[] and components. Got rows=false, components=true");
    EXPECT_TRUE(store.views.empty());
    EXPECT_EQ(one("create_view", {{"view_id", "v"}, {"title", "T"}, {"layout", layout}, {"components", comps}}),
              "View 'v' created.");
    // The id is written into the stored document beside the arguments.
    EXPECT_EQ(store.views["v"], (Json{{"id", "v"}, {"title", "T"}, {"layout", layout}, {"components", comps}}));
    EXPECT_EQ(one("create_view", {{"view_id", "overview-dashboard"}, {"layout", layout}, {"components", comps}}),
              "View 'overview-dashboard' was a built-in; saved as copy 'overview-dashboard-copy'.");
    // The event carries the id actually used as view_id and the requested one as original_id; a
    // missing title becomes "Untitled".
    Json ev = events.last("view-updated");
    EXPECT_EQ(ev["view_id"], "overview-dashboard-copy");
    EXPECT_EQ(ev["original_id"], "overview-dashboard");
    EXPECT_EQ(ev["copied"], true);
    EXPECT_EQ(ev["config"]["title"], "Untitled");
    store.fail_writes = "disk full";
    EXPECT_EQ(one("create_view", {{"view_id", "w"}, {"layout", layout}, {"components", comps}}),
              "Failed to persist view: disk full");
}

TEST_F(Actions, UpdateViewMerges) {
    store.views["mine"] = {{"id", "mine"},
                           {"title", "Old"},
                           {"extra", 1},
                           {"layout", {{"rows", Json::array({"r1"})}}},
                           {"components", {{"a", 1}, {"b", 2}}}};
    EXPECT_EQ(
        one("update_view",
            {{"view_id", "mine"},
             {"config",
              {{"components", {{"b", 3}, {"c", 4}}}, {"layout", {{"rows", Json::array({"r2"})}}}, {"title", "New"}}}}),
        "View 'mine' updated (merged with existing).");
    // Components merge by key: a is kept, b goes from 2 to 3 and c is added. Layout rows are
    // appended, r1 then r2, the title is replaced and the untouched key extra survives.
    EXPECT_EQ(store.views["mine"], (Json{{"id", "mine"},
                                         {"title", "New"},
                                         {"extra", 1},
                                         {"layout", {{"rows", Json::array({"r1", "r2"})}}},
                                         {"components", {{"a", 1}, {"b", 3}, {"c", 4}}}}));
    EXPECT_EQ(one("update_view", {{"view_id", "fresh"}, {"config", {{"title", "P"}}}}),
              "View 'fresh' updated (merged with existing).");
    // With no existing view the config is stored as given, without an id being added.
    EXPECT_EQ(store.views["fresh"], (Json{{"title", "P"}}));
    EXPECT_EQ(one("update_view", {{"view_id", "overview-dashboard"}, {"config", Json::object()}}),
              "Built-in view 'overview-dashboard' forked to 'overview-dashboard-copy'.");
}

TEST_F(Actions, DeleteNavAndFilters) {
    // A built-in gets its own reason, distinct from an id that does not exist.
    EXPECT_EQ(one("delete_view", {{"view_id", "overview-dashboard"}}),
              "Cannot delete 'overview-dashboard' (built-in view).");
    EXPECT_EQ(one("delete_view", {{"view_id", "ghost"}}), "Cannot delete 'ghost' (not found).");
    store.views["mine"] = Json::object();
    EXPECT_EQ(one("delete_view", {{"view_id", "mine"}}), "View 'mine' deleted.");
    EXPECT_EQ(events.last("view-deleted"), (Json{{"view_id", "mine"}}));
    EXPECT_EQ(one("update_nav", Json::object()), "Missing nav config.");
    EXPECT_EQ(one("update_nav", {{"config", {{"tabs", Json::array()}}}}), "Navigation updated.");
    EXPECT_EQ(events.last("nav-updated"), (Json{{"config", {{"tabs", Json::array()}}}}));
    EXPECT_EQ(one("set_filters", {{"time_range", "7d"}}), R"(Filters updated: {"time_range":"7d"})");
    EXPECT_EQ(events.last("filters-changed"), (Json{{"time_range", "7d"}}));
}

}  // namespace

namespace {

TEST(ActionsOnTheViewStore, CreateThenDelete) {
    agent_runner::bind_view_access();
    notebook_test::FakeClis sandbox;  // a data directory of its own
    Events events;
    Json layout = {{"rows", Json::array({{{"cells", Json::array({{{"component", "c1"}, {"col_span", 12}}})}}})}};
    // Both actions go in one call, so the delete succeeds only if the create before it has already
    // taken effect.
    std::vector<Block> blocks{
        action(
            "create_view",
            {{"view_id", "mine"}, {"title", "Mine"}, {"layout", layout}, {"components", {{"c1", {{"type", "KPI"}}}}}}),
        action("delete_view", {{"view_id", "mine"}})};
    agent_runner::apply_action(blocks, &events, db::DbSender{});
    EXPECT_EQ(result_of(blocks[0]), "View 'mine' created.");
    EXPECT_EQ(result_of(blocks[1]), "View 'mine' deleted.");
    EXPECT_EQ(events.last("view-updated")["config"]["title"], "Mine");
    // The "deleted" result matters here, since a missing file alone would also fit a view that was
    // never written.
    EXPECT_FALSE(std::filesystem::exists(sandbox.data() / "views/mine.json"));
}

}  // namespace
