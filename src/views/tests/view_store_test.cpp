// The built-in documents, the view store and the view commands over a temporary data
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/json_strict.hpp"
#include "common/logging.hpp"
#include "common/testing/scoped.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/view_commands.hpp"
#include "src/views/view_store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Recorder : app::AppHandle {
    std::vector<std::pair<std::string, json>> events;
    void emit(std::string_view e, const json& p) override { events.emplace_back(std::string(e), p); }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

json default_nav() {
    return json::parse(builtin_views::default_nav_text());
}

std::vector<std::string> ids_of(const json& tabs) {
    std::vector<std::string> out;
    for (const auto& t : tabs) out.push_back(t.value("view_id", ""));
    return out;
}

// Every component placed by a grid, tabs included.
void placed(const json& layout, std::set<std::string>& out) {
    if (layout.value("type", "") == "tabs") {
        for (const auto& t : layout["tabs"]) placed(t["layout"], out);
        return;
    }
    for (const auto& row : layout["rows"]) {
        int span = 0;
        for (const auto& cell : row["cells"]) {
            out.insert(cell["component"].get<std::string>());
            span += cell["col_span"].get<int>();
        }
        EXPECT_LE(span, 12);
    }
}

TEST(BuiltinViews, TenDocumentsWithTheirComponents) {
    const auto& views = builtin_views::builtin_views();
    ASSERT_EQ(views.size(), 10u);
    struct Want {
        const char* id;
        const char* title;
        std::size_t components;
    } want[] = {{"overview-dashboard", "Overview", 11},  {"session-explorer", "Session Explorer", 17},
                {"cost-analytics", "Cost Analytics", 9}, {"optimization-dashboard", "Token Optimization", 21},
                {"performance-view", "Performance", 9},  {"tools-and-skills", "Tools & Skills", 21},
                {"maturity-dashboard", "Maturity", 20},  {"live-dashboard", "Live Activity", 8},
                {"data-health", "Data Health", 9},       {"search-view", "Search", 6}};
    std::size_t total = 0;
    for (const auto& w : want) {
        ASSERT_TRUE(views.count(w.id)) << w.id;
        const json& doc = views.at(w.id);
        EXPECT_EQ(doc["title"], w.title);
        EXPECT_EQ(doc["components"].size(), w.components) << w.id;
        EXPECT_TRUE(doc["description"].is_string() && doc["analysis_prompt"].is_string()) << w.id;
        std::set<std::string> cells;
        placed(doc["layout"], cells);
        for (const auto& c : cells) EXPECT_TRUE(doc["components"].contains(c)) << w.id << ": " << c;
        for (const auto& [cid, comp] : doc["components"].items()) {
            EXPECT_TRUE(comp["type"].is_string() && comp["props"].is_object() && comp["data"].is_object()) << cid;
            if (!cells.count(cid)) {
                EXPECT_TRUE(cid == "streak_time_split" || cid == "streak_tools_bar") << cid;
            }
        }
        total += w.components;
    }
    EXPECT_EQ(total, 131u);
    const json& se = views.at("session-explorer");
    EXPECT_EQ(se["peek_sections"][0]["components"], json({"streak_time_split", "streak_tools_bar"}));
    EXPECT_EQ(views.at("live-dashboard")["sse_subscriptions"].size(), 2u);
    EXPECT_EQ(views.at("tools-and-skills")["layout"]["tabs"].size(), 3u);
}

TEST(BuiltinViews, QuotedTextsStandVerbatim) {
    const auto& v = builtin_views::builtin_views();
    auto q = [&](const char* view, const char* comp) { return v.at(view)["components"][comp]["data"]["query"]; };
    EXPECT_EQ(q("overview-dashboard", "kpi_conversations"),
              "SELECT count(*) AS value FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND "
              "{range_end}");
    EXPECT_EQ(q("live-dashboard", "kpi_messages_per_min"),
              "SELECT round(count(*) * 60.0 / NULLIF(date_diff('second', {range_start}, {range_end}), 0), 1) AS value "
              "FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND {range_end}");
    EXPECT_EQ(q("search-view", "kpi_result_count"),
              "SELECT count(*) AS value FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND "
              "{range_end} AND content_text IS NOT NULL AND content_text ILIKE '%{fts_query}%'");
    EXPECT_EQ(q("session-explorer", "streak_time_split"),
              "SELECT substr(goal_text, 1, 40) AS goal, tool_secs AS local_secs, model_secs FROM "
              "{catalog}.main.v_goal_streaks WHERE streak_id = NULLIF('{selected_streak}', '')");
    const json& drill = v.at("cost-analytics")["components"]["cost_by_model_bar"]["data"]["drill_down"][0];
    EXPECT_EQ(drill["label"], "{value}");
    EXPECT_EQ(drill["query"],
              "SELECT time_bucket(INTERVAL '{bucket}', c.ts) AS day, round(sum(c.estimated_cost_usd), 2) AS cost_usd "
              "FROM {catalog}.main.claude_conversations c WHERE c.ts BETWEEN {range_start} AND {range_end} AND c.role "
              "= 'assistant' AND c.model_normalized = '{value}' GROUP BY day ORDER BY day");
    EXPECT_EQ(v.at("data-health")["analysis_prompt"],
              "Assess whether the dashboard data is fresh and complete enough to trust. Call out stale sources, "
              "missing ingestion coverage, archived replacements, and unpriced assistant rows.");
    EXPECT_EQ(v.at("optimization-dashboard")["analysis_prompt"],
              "Rank cost-saving actions by dollars-saved ÷ implementation effort. Concrete actions only, not "
              "observations.");
}

TEST(BuiltinViews, MembershipAndDefaultNavigation) {
    for (auto [id, want] : std::initializer_list<std::pair<const char*, bool>>{{"overview-dashboard", true},
                                                                               {"search-view", true},
                                                                               {"overview", false},
                                                                               {"Overview-Dashboard", false},
                                                                               {"overview-dashboard-copy", false},
                                                                               {"", false}})
        EXPECT_EQ(builtin_views::is_builtin_view(id), want) << id;
    std::string_view text = builtin_views::default_nav_text();
    EXPECT_EQ(text.size(), 2488u);
    EXPECT_LT(text.find("\"spaces\""), text.find("\"tab_position\""));
    json nav = default_nav();
    EXPECT_EQ(nav["spaces"].size(), 3u);
    EXPECT_EQ(nav["tabs"].size(), 9u);
    EXPECT_TRUE(nav["tabs"][0]["default"].get<bool>());
    EXPECT_FALSE(nav.contains("pinned"));
    for (const auto& t : nav["tabs"]) EXPECT_NE(t["view_id"], "search-view");
}

class Store : public ::testing::Test {
   protected:
    qm::testing::TempDir dir;
    fs::path views() const { return dir.path() / "views"; }
    json doc(const std::string& title) {
        return {{"title", title}, {"layout", json::object()}, {"components", json::object()}};
    }
};

TEST_F(Store, SavingUnderBuiltinIdsMakesCopies) {
    EXPECT_EQ(view_store::save_view(dir.path(), "overview-dashboard", doc("a")).value(), "overview-dashboard-copy");
    EXPECT_EQ(view_store::save_view(dir.path(), "overview-dashboard", doc("b")).value(), "overview-dashboard-copy-2");
    EXPECT_EQ(view_store::save_view(dir.path(), "overview-dashboard-copy", doc("c")).value(),
              "overview-dashboard-copy");
    EXPECT_EQ(view_store::load_view(dir.path(), "overview-dashboard-copy")->at("title"), "c");
    EXPECT_EQ(view_store::load_view(dir.path(), "overview-dashboard-copy")->at("id"), "overview-dashboard-copy");
    json other = doc("d");
    other["id"] = "elsewhere";
    EXPECT_EQ(view_store::save_view(dir.path(), "mine", other).value(), "mine");
    std::string text = slurp(views() / "mine.json");
    EXPECT_NE(text.find("\"id\": \"mine\""), std::string::npos);
    EXPECT_LT(text.find("\"components\""), text.find("\"title\""));  // sorted keys
    EXPECT_NE(text.back(), '\n');
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(views())) EXPECT_FALSE(e.path().filename().string().starts_with("."));
}

TEST_F(Store, BuiltinsAreServedFromTheProgram) {
    put(views() / "overview-dashboard.json", R"({"id":"overview-dashboard","title":"stale"})");
    EXPECT_EQ(view_store::load_view(dir.path(), "overview-dashboard")->at("title"), "Overview");
    put(views() / "notes.json", "[1]");
    put(views() / "named.json.json", R"({"title":7})");
    put(views() / "shadow.json", R"({"id":"cost-analytics","title":"mine"})");
    put(views() / "broken.json", "{");
    put(views() / "latin1.json", "{\"title\":\"caf\xe9\"}");
    put(views() / ".hidden.json", R"({"id":"hidden"})");
    fs::create_directories(views() / "folder.json");
    auto list = view_store::list_views(dir.path());
    std::vector<std::string> custom;
    for (const auto& s : list)
        if (!s.is_builtin) custom.push_back(s.id + "=" + s.title);
    std::sort(custom.begin(), custom.end());
    EXPECT_EQ(custom, (std::vector<std::string>{"named=named", "notes=notes"}));
    EXPECT_EQ(list.size(), 12u);

    std::string broken = slurp(views() / "broken.json");
    view_store::remove_stale_builtin_copies(dir.path());
    EXPECT_FALSE(fs::exists(views() / "shadow.json"));
    EXPECT_FALSE(fs::exists(views() / "overview-dashboard.json"));
    EXPECT_TRUE(fs::exists(views() / "notes.json"));
    EXPECT_EQ(slurp(views() / "broken.json"), broken);
    EXPECT_TRUE(fs::exists(views() / "latin1.json"));
}

TEST_F(Store, DeleteResetAndIdsThatNameNoFile) {
    put(views() / "mine.json", "{}");
    put(dir.path() / "nav.json", "{}");
    EXPECT_FALSE(view_store::delete_view(dir.path(), "absent"));
    EXPECT_TRUE(view_store::delete_view(dir.path(), "mine"));
    EXPECT_TRUE(view_store::reset_view(dir.path(), "cost-analytics"));
    EXPECT_FALSE(view_store::reset_view(dir.path(), "mine"));
    for (std::string bad : std::vector<std::string>{"", ".", "..", "../nav", "a/b", std::string("a\0b", 3)}) {
        EXPECT_FALSE(view_store::load_view(dir.path(), bad).has_value()) << bad;
        EXPECT_FALSE(view_store::delete_view(dir.path(), bad)) << bad;
        EXPECT_FALSE(view_store::view_exists(dir.path(), bad)) << bad;
        EXPECT_FALSE(view_store::save_view(dir.path(), bad, json::object()).has_value()) << bad;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "nav.json"));
}

TEST_F(Store, AFileWhereTheFolderShouldBeFailsTheWrite) {
    put(dir.path() / "views", "not a folder");
    auto r = view_store::save_view(dir.path(), "mine", doc("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(slurp(dir.path() / "views"), "not a folder");

    Recorder app;
    auto c = commands::views::save_view(dir.path(), &app, "mine", doc("x"));
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().starts_with("Failed to persist view: ")) << c.error();
    fs::create_directories(dir.path() / "nav.json" / "sub");
    auto n = commands::views::save_nav(dir.path(), &app, json::object());
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().starts_with("Failed to persist nav config: ")) << n.error();
    EXPECT_TRUE(app.events.empty());
}

TEST_F(Store, TemporaryNamesCarryPidAndSequence) {
    std::string pid = std::to_string(::getpid());
    EXPECT_EQ(view_store::temp_path_for("/d/nav.json", 0), fs::path("/d/.nav.json." + pid + ".0.tmp"));
    EXPECT_EQ(view_store::temp_path_for("nav.json", 7), fs::path("./.nav.json." + pid + ".7.tmp"));
    EXPECT_EQ(view_store::temp_path_for("/d/\xff.json", 1), fs::path("/d/.tmp." + pid + ".1.tmp"));
}

TEST(ReconcileNav, Cases) {
    json def = default_nav();
    auto tab = [](const char* id) { return json{{"label", id}, {"view_id", id}, {"visible", true}}; };

    // An older document with only tabs: built-ins move home, custom ids are pinned.
    json old = {{"tabs", {tab("cost-analytics"), tab("mine"), tab("live-dashboard"), tab("overview-dashboard")}},
                {"tab_position", "top"}};
    auto r = view_store::reconcile_nav(old, def);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.nav["pinned"], json({"mine"}));
    EXPECT_EQ(
        ids_of(r.nav["spaces"][0]["tabs"]),
        (std::vector<std::string>{"cost-analytics", "overview-dashboard", "session-explorer", "optimization-dashboard",
                                  "performance-view", "tools-and-skills", "maturity-dashboard"}));
    EXPECT_EQ(r.nav["tab_position"], "top");
    EXPECT_FALSE(view_store::reconcile_nav(r.nav, def).changed);

    // A hidden built-in tab stays hidden; a deleted one comes back at the end of its space.
    json hidden = def;
    hidden["spaces"][0]["tabs"][1]["visible"] = false;
    hidden["spaces"][0]["tabs"].erase(2);
    r = view_store::reconcile_nav(hidden, def);
    EXPECT_TRUE(r.changed);
    EXPECT_FALSE(r.nav["spaces"][0]["tabs"][1]["visible"].get<bool>());
    EXPECT_EQ(r.nav["spaces"][0]["tabs"].back()["view_id"], "cost-analytics");

    // A deleted live space comes back at the end, unless its tab moved elsewhere.
    json no_live = def;
    no_live["spaces"].erase(1);
    r = view_store::reconcile_nav(no_live, def);
    EXPECT_EQ(r.nav["spaces"].back()["id"], "live");
    json moved = no_live;
    moved["spaces"][0]["tabs"].push_back(tab("live-dashboard"));
    r = view_store::reconcile_nav(moved, def);
    EXPECT_EQ(r.nav["spaces"].size(), 2u);

    // A pinned id that a space shows is unpinned.
    json pinned = def;
    pinned["pinned"] = {"cost-analytics", "mine", 5};
    r = view_store::reconcile_nav(pinned, def);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.nav["pinned"], json({"mine"}));

    // null: default spaces and tabs only; other shapes stand for the default.
    r = view_store::reconcile_nav(nullptr, def);
    EXPECT_EQ(r.nav["spaces"].size(), 3u);
    EXPECT_FALSE(r.nav.contains("tab_position"));
    for (json odd : {json::array(), json(3)}) EXPECT_EQ(view_store::reconcile_nav(odd, def).nav, def);

    // A space whose tabs is not an array still receives its missing tab.
    json odd_space = def;
    odd_space["spaces"][2]["tabs"] = "x";
    r = view_store::reconcile_nav(odd_space, def);
    EXPECT_EQ(r.nav["spaces"][2]["tabs"][0]["view_id"], "data-health");
}

TEST_F(Store, LoadNavRewritesOnlyWhatNeedsIt) {
    EXPECT_FALSE(view_store::load_nav(dir.path()).has_value());
    put(dir.path() / "nav.json", R"({"tabs":[{"view_id":"cost-analytics"}]})");
    qm::log::Capture logs("info");
    auto nav = view_store::load_nav(dir.path());
    ASSERT_TRUE(nav.has_value());
    EXPECT_TRUE(logs.contains("Migrated/reconciled user nav to spaces schema"));
    std::string after = slurp(dir.path() / "nav.json");
    EXPECT_EQ(json::parse(after), *nav);
    view_store::load_nav(dir.path());
    EXPECT_EQ(slurp(dir.path() / "nav.json"), after);
    put(dir.path() / "nav.json", "[1,2]");
    EXPECT_EQ(*view_store::load_nav(dir.path()), default_nav());
    EXPECT_EQ(slurp(dir.path() / "nav.json"), "[1,2]");
}

TEST_F(Store, CommandsEmitTheirEvents) {
    Recorder app;
    EXPECT_EQ(commands::views::save_view(dir.path(), &app, "overview-dashboard", json::object()).value(),
              "overview-dashboard-copy");
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "view-updated");
    EXPECT_EQ(app.events[0].second["copied"], true);
    EXPECT_EQ(app.events[0].second["original_id"], "overview-dashboard");
    EXPECT_EQ(app.events[0].second["config"]["id"], "overview-dashboard-copy");
    EXPECT_EQ(commands::views::save_view(dir.path(), &app, "mine", json::object()).value(), "mine");
    EXPECT_EQ(app.events[1].second["copied"], false);

    app.events.clear();
    EXPECT_FALSE(commands::views::reset_view(dir.path(), &app, "mine"));
    EXPECT_FALSE(commands::views::delete_view(dir.path(), &app, "absent"));
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(commands::views::reset_view(dir.path(), &app, "cost-analytics"));
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].second["config"]["title"], "Cost Analytics");

    EXPECT_TRUE(commands::views::get_nav(dir.path()).is_null());
    EXPECT_TRUE(commands::views::save_nav(dir.path(), &app, {{"tabs", json::array()}}).has_value());
    EXPECT_EQ(app.events.back().first, "nav-updated");

    commands::views::set_filters(json::object());
    EXPECT_EQ(commands::views::current_filters(), json::object());
    commands::views::set_filters(nullptr);
    EXPECT_TRUE(commands::views::current_filters().is_null());
    commands::views::set_filters({{"a", 1}});
    commands::views::set_filters({{"b", 2}});
    EXPECT_EQ(commands::views::current_filters(), json({{"b", 2}}));
}

}  // namespace
