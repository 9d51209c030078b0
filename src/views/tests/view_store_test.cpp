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
#include "src/tests/recording_app.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/view_commands.hpp"
#include "src/views/view_store.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Recorder = qm_test::RecordingApp;

// Binary mode gives the bytes as stored, which the comparisons of whole files below depend on. A
// file that cannot be opened reads as an empty text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so a test can place a file in views/ before the store has made
// that folder. The stream is a temporary that closes at the end of its statement, so the text is
// on disk before the next read; an existing file is replaced.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

json default_nav() {
    return json::parse(builtin_views::default_nav_text());
}

// A tab without a view_id adds an empty string instead of being skipped, so the positions in the
// answer still match those of the tabs.
std::vector<std::string> ids_of(const json& tabs) {
    std::vector<std::string> out;
    for (const auto& t : tabs) out.push_back(t.value("view_id", ""));
    return out;
}

// Every component placed by a grid, tabs included.
void placed(const json& layout, std::set<std::string>& out) {
    // A tabbed layout has no rows of its own; its tabs each carry a layout, so the walk goes into
    // those and gathers their components in the same set.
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
        // A row is 12 columns wide. Four cells of span 3 fill it exactly, and one more cell would
        // push the sum over the limit.
        EXPECT_LE(span, 12);
    }
}

// Checks the link between grid and components in both directions: a placed name must have a
// component, and a component that no grid places must be one of the panels opened by a selection.
// The counts pin the size of the documents, so adding or removing a component means changing this
// table too.
TEST(BuiltinViews, TenDocumentsWithTheirComponents) {
    const auto& views = builtin_views::builtin_views();
    ASSERT_EQ(views.size(), 10u);
    struct Want {
        const char* id;
        const char* title;
        std::size_t components;
    } want[] = {{"overview-dashboard", "Overview", 11},  {"session-explorer", "Session Explorer", 20},
                {"cost-analytics", "Cost Analytics", 9}, {"optimization-dashboard", "Token Optimization", 21},
                {"performance-view", "Performance", 9},  {"tools-and-skills", "Tools & Skills", 21},
                {"maturity-dashboard", "Maturity", 20},  {"live-dashboard", "Live Activity", 8},
                {"data-health", "Data Health", 9},       {"search-view", "Search", 6}};
    std::size_t total = 0;
    for (const auto& w : want) {
        // An assertion, since the at() below would throw for a missing id and hide which one it
        // was.
        ASSERT_TRUE(views.count(w.id)) << w.id;
        const json& doc = views.at(w.id);
        EXPECT_EQ(doc["title"], w.title);
        EXPECT_EQ(doc["components"].size(), w.components) << w.id;
        EXPECT_TRUE(doc["description"].is_string() && doc["analysis_prompt"].is_string()) << w.id;
        std::set<std::string> cells;
        // Gathers the placed names and checks the row widths on the way.
        placed(doc["layout"], cells);
        for (const auto& c : cells) EXPECT_TRUE(doc["components"].contains(c)) << w.id << ": " << c;
        for (const auto& [cid, comp] : doc["components"].items()) {
            EXPECT_TRUE(comp["type"].is_string() && comp["props"].is_object() && comp["data"].is_object()) << cid;
            // The goal streak's and the session's panels open on a selection.
            if (!cells.count(cid)) {
                // The session_ prefix excuses the panels of a selected session. session_timeline
                // shares the prefix but belongs in the grid, so it is held out and its loss from
                // the layout fails here.
                EXPECT_TRUE(cid == "streak_time_split" || cid == "streak_tools_bar" ||
                            (cid.starts_with("session_") && cid != "session_timeline"))
                    << cid;
            }
        }
        total += w.components;
    }
    // The sum of the table's counts: 11 + 20 + 9 + 21 + 9 + 21 + 20 + 8 + 9 + 6 = 134.
    EXPECT_EQ(total, 134u);
    // The session explorer has 20 components and its grid places 15. The other five are reached
    // through these two sections: two panels for a streak and three for a session.
    const json& se = views.at("session-explorer");
    EXPECT_EQ(se["peek_sections"][0]["components"], json({"streak_time_split", "streak_tools_bar"}));
    EXPECT_EQ(se["peek_sections"][1]["selected_filter"], "selected_session");
    EXPECT_EQ(se["peek_sections"][1]["components"], json({"session_summary", "session_requests", "session_tools"}));
    EXPECT_EQ(views.at("live-dashboard")["sse_subscriptions"].size(), 2u);
    // The tab count needs its own check, because the layout text compared further down joins the
    // rows of the tabs without marking where one tab ends.
    EXPECT_EQ(views.at("tools-and-skills")["layout"]["tabs"].size(), 3u);
}

// Layout rows ("height:component span,...", tabs one after another) and "id Type Title"
// of every component, as the dashboards are specified.
struct Structure {
    const char* view;
    // Written in the form layout_signature produces, so the two are compared as plain strings.
    // "auto:search_bar 12" is one row of height auto with one cell of span 12.
    const char* layout;
    // The order in this list is free, as the comparison is between sets. A component without a
    // title has two parts only, as in "search_bar SearchBar".
    std::vector<const char*> components;
};
// A long layout is split over adjacent string literals, which the language joins without adding
// anything. The space at the end of a piece therefore belongs to the text: "daily_activity_line "
// followed by "8,..." reads "daily_activity_line 8,...".
const Structure kStructures[] = {
    {"overview-dashboard",
     "auto:kpi_conversations 3,kpi_tool_calls 3,kpi_sessions 3,kpi_total_cost 3;320px:daily_activity_line "
     "8,tool_distribution_bar 4;280px:model_usage_pie 4,cost_by_agent 3,user_activity_bar 5;auto:top_tools_table "
     "6;auto:glossary 12",
     {"glossary MarkdownRenderer What do these numbers mean?", "kpi_conversations KpiCard Messages",
      "kpi_tool_calls KpiCard Tool Calls", "kpi_sessions KpiCard New Sessions", "kpi_total_cost KpiCard Est. Cost ($)",
      "daily_activity_line ProjectActivityLine Activity", "tool_distribution_bar DrillDownChart Top Tools",
      "model_usage_pie DrillDownChart Cost by Model", "user_activity_bar EChart Project Activity",
      "top_tools_table DataTable Tool Usage Details", "cost_by_agent DrillDownChart Cost by Agent"}},
    {"session-explorer",
     "auto:kpi_total_sessions 2,kpi_avg_duration 3,kpi_avg_messages 2,kpi_avg_tools 2,kpi_error_sessions "
     "3;360px:session_timeline 12;auto:kpi_goal_streaks 4,kpi_goal_cost 4,kpi_goal_hours 4;260px:goal_streak_timeline "
     "12;auto:goal_streaks_table 12;320px:session_activity_line 8,top_projects_bar 4;auto:sessions_table "
     "6,subagents_table 6",
     {"kpi_total_sessions KpiCard Active Sessions",
      "kpi_avg_duration KpiCard Avg Duration (s)",
      "kpi_avg_messages KpiCard Avg Messages/Session",
      "kpi_avg_tools KpiCard Avg Tool Calls/Session",
      "kpi_error_sessions KpiCard Sessions with Errors (%)",
      "session_timeline GanttChart Session Timeline",
      "session_activity_line EChart Session Activity",
      "top_projects_bar EChart Top Projects",
      "sessions_table DataTable Recent Sessions",
      "subagents_table DataTable Subagent Activity",
      "kpi_goal_streaks KpiCard Goal Streaks",
      "kpi_goal_cost KpiCard Goal Streak Cost",
      "kpi_goal_hours KpiCard Goal Streak Hours",
      "goal_streak_timeline GanttChart Goal Streak Timeline",
      "goal_streaks_table DataTable Goal Streaks",
      "streak_time_split EChart Where the Time Went",
      "streak_tools_bar DrillDownChart Tools by Time",
      "session_summary StatStrip Summary",
      "session_requests DataTable Requests",
      "session_tools DataTable Tools"}},
    {"cost-analytics",
     "auto:kpi_total_cost 3,token_strip 9;320px:token_usage_line 5,cost_by_agent 3,cost_by_model_bar "
     "4;auto:kpi_cache_savings 6;420px:expensive_prompts 12;auto:daily_activity 6,prompts_table 6",
     {"kpi_cache_savings KpiCard Cache Saved ($)", "expensive_prompts DrillDownChart Top Expensive Prompts",
      "kpi_total_cost KpiCard Est. Cost ($)", "token_usage_line EChart Cost Over Time",
      "cost_by_model_bar DrillDownChart Cost by Model", "daily_activity DataTable Daily Activity",
      "prompts_table DataTable Recent Prompts", "cost_by_agent DrillDownChart Cost by Agent", "token_strip StatStrip"}},
    {"optimization-dashboard",
     "auto:kpi_efficiency_score 3,kpi_wasted_tokens 3,kpi_wasted_time 3,kpi_routing_savings 3;320px:waste_trend_line "
     "8,waste_by_axis_pie 4;320px:cost_by_complexity 5,model_comparison_bar 7;340px:top_wasted_files "
     "6,repeated_searches 6;340px:command_reuse 6,error_retry_waste 6;340px:verbose_output 12;auto:missing_tools_table "
     "4,quick_wins_table 4,tool_misuse_table 4;auto:right_size_tip 6,tool_bloat_tip 6;auto:repeated_bash_tip "
     "6,subagent_outlier_tip 6;380px:team_efficiency_radar 12",
     {"right_size_tip DataTable Right-size Opus → Sonnet",
      "tool_bloat_tip DataTable Tool-result Bloat",
      "repeated_bash_tip DataTable Repeated Bash Commands",
      "subagent_outlier_tip DataTable Subagent Outliers",
      "kpi_efficiency_score KpiCard Efficiency (%)",
      "kpi_wasted_tokens KpiCard Wasted Tokens",
      "kpi_wasted_time KpiCard Wasted Time (s)",
      "kpi_routing_savings KpiCard Theoretical Model-Mix Savings ($)",
      "waste_trend_line EChart Token Waste Trend",
      "waste_by_axis_pie DrillDownChart Waste by Axis ($)",
      "top_wasted_files DrillDownChart Read-Only Files (never edited)",
      "repeated_searches DrillDownChart Repeated Search Patterns",
      "command_reuse DrillDownChart Repeated Build/Test Commands",
      "error_retry_waste DrillDownChart Error Waste by Tool",
      "cost_by_complexity DrillDownChart Cost by Complexity Tier",
      "model_comparison_bar EChart Model Cost Comparison",
      "missing_tools_table DataTable Missing CLI Tools",
      "quick_wins_table DataTable Quick Wins",
      "tool_misuse_table DataTable Tool Misuse",
      "verbose_output DrillDownChart Verbose Command Output",
      "team_efficiency_radar EChartRadar Team Efficiency"}},
    {"performance-view",
     "220px:health_gauge 4,health_speed 2,health_reliability 2,health_rework 2,health_cache 2;120px:kpi_nothink_p50 "
     "6,kpi_think_p50 6;360px:trend_nothink 6,trend_think 6",
     {"health_gauge HealthGauge Claude Health", "health_speed KpiCard Speed", "health_reliability KpiCard Reliability",
      "health_rework KpiCard Rework", "health_cache KpiCard Cache", "kpi_nothink_p50 KpiCard No-thinking p50 tok/sec",
      "kpi_think_p50 KpiCard Thinking p50 tok/sec",
      "trend_nothink PerformanceTrendChart Without thinking — daily p50 / p75 tok/sec by size",
      "trend_think PerformanceTrendChart With thinking — daily p50 / p75 tok/sec by size"}},
    {"tools-and-skills",
     "auto:kpi_total_calls 3,kpi_error_rate 3,kpi_unique_tools 3,kpi_file_edits 3;320px:error_rate_by_tool_bar "
     "6,file_edits_by_language_bar 6;auto:tool_detail_table 4,error_tools_table 4,file_edits_table "
     "4;auto:kpi_skill_invocations 4,kpi_distinct_skills 4,kpi_subagent_calls 4;340px:skill_usage_bar "
     "8,skill_category_pie 4;320px:skill_timeline 12;auto:skill_detail_table 12;auto:kpi_mcp_calls 4,kpi_mcp_servers "
     "4,kpi_mcp_error_rate 4;340px:mcp_server_bar 12;auto:mcp_tools_table 12",
     {"kpi_total_calls KpiCard Total Tool Calls",
      "kpi_error_rate KpiCard Error Rate %",
      "kpi_unique_tools KpiCard Unique Tools",
      "kpi_file_edits KpiCard File Edits",
      "error_rate_by_tool_bar DrillDownChart Error Rate by Tool",
      "file_edits_by_language_bar DrillDownChart File Edits by Language",
      "tool_detail_table DataTable Tool Usage Detail",
      "error_tools_table DataTable Recent Errors",
      "file_edits_table DataTable Recent File Edits",
      "kpi_skill_invocations KpiCard Skill Invocations",
      "kpi_distinct_skills KpiCard Distinct Skills",
      "kpi_subagent_calls KpiCard Subagent Dispatches",
      "skill_usage_bar DrillDownChart Skill Usage",
      "skill_category_pie DrillDownChart Skill Categories",
      "skill_timeline EChart Skill & Subagent Activity Over Time",
      "skill_detail_table DataTable Skill Invocation Log",
      "kpi_mcp_calls KpiCard MCP Tool Calls",
      "kpi_mcp_servers KpiCard MCP Servers",
      "kpi_mcp_error_rate KpiCard MCP Error Rate %",
      "mcp_server_bar DrillDownChart MCP Server Usage",
      "mcp_tools_table DataTable MCP Tool Breakdown"}},
    {"maturity-dashboard",
     "auto:kpi_active_users 3,kpi_advanced_pct 3,kpi_avg_tool_ratio 3,kpi_seat_utilization 3;380px:cohort_heatmap "
     "8,tier_distribution_pie 4;320px:tier_trend_line 8,team_radar 4;280px:platform_distribution_bar "
     "12;auto:user_scorecard_table 12;auto:kpi_avg_score 3,kpi_with_testing 2,kpi_with_design 2,kpi_with_plans "
     "2,kpi_human_wait 3;320px:phase_distribution_bar 8,gap_type_pie 4;320px:systematic_trend_line "
     "8,phase_coverage_bar 4;auto:session_quality_table 12",
     {"kpi_active_users KpiCard Active Users",
      "kpi_advanced_pct KpiCard Advanced %",
      "kpi_avg_tool_ratio KpiCard Avg Tool Ratio",
      "kpi_seat_utilization KpiCard Seat Utilization %",
      "cohort_heatmap EChartCohortHeatmap User Maturity Over Time",
      "tier_distribution_pie DrillDownChart Tier Distribution",
      "tier_trend_line EChart Maturity Tier Trend",
      "team_radar EChartRadar Team Comparison",
      "platform_distribution_bar EChart Platform & Entrypoint Distribution",
      "user_scorecard_table DataTable User Maturity Scorecard",
      "kpi_avg_score KpiCard Avg Systematic Score",
      "kpi_with_testing KpiCard Sessions with Tests %",
      "kpi_with_design KpiCard Sessions with Design %",
      "kpi_with_plans KpiCard Sessions with Plans %",
      "kpi_human_wait KpiCard Avg Think Time (s)",
      "phase_distribution_bar EChart Time & Tool Calls by Phase",
      "gap_type_pie DrillDownChart Human Wait Distribution",
      "systematic_trend_line EChart Systematic Score Over Time",
      "phase_coverage_bar EChart Phase Coverage by Team",
      "session_quality_table DataTable Session Quality Scorecard"}},
    {"live-dashboard",
     "auto:kpi_messages_per_min 3,kpi_tool_calls_per_min 3,kpi_active_sessions 3,kpi_errors_per_hour "
     "3;350px:activity_timeseries 7,tool_distribution_bar 5;1fr:live_feed 6,recent_tool_calls 6",
     {"kpi_messages_per_min KpiCard Messages / min", "kpi_tool_calls_per_min KpiCard Tool Calls / min",
      "kpi_active_sessions KpiCard Active Sessions", "kpi_errors_per_hour KpiCard Errors / h",
      "activity_timeseries HighPerfTimeSeries Real-time Messages", "tool_distribution_bar EChart Tool Distribution",
      "live_feed LiveFeed Live Event Stream", "recent_tool_calls DataTable Recent Tool Calls"}},
    {"data-health",
     "auto:kpi_last_event_age 3,kpi_registry_files 3,kpi_archived_rows 3,kpi_unpriced_assistant_rows "
     "3;320px:table_row_counts 6,latest_table_activity 6;auto:registry_table 7,archive_table "
     "5;auto:goal_detection_health 12",
     {"kpi_last_event_age KpiCard Ingestion Lag (min)", "kpi_registry_files KpiCard Ingested Files",
      "kpi_archived_rows KpiCard Superseded Rows (kept)", "kpi_unpriced_assistant_rows KpiCard Missing Pricing Data",
      "table_row_counts DataTable Table Coverage", "latest_table_activity DataTable Latest Activity by Table",
      "registry_table DataTable Ingested Source Files", "archive_table DataTable Superseded Row Archive",
      "goal_detection_health DataTable Goal Detection Health"}},
    {"search-view",
     "auto:search_bar 12;auto:kpi_result_count 3,kpi_unique_users 3,kpi_unique_sessions 3,kpi_tool_matches "
     "3;1fr:search_results_table 12",
     {"search_bar SearchBar", "kpi_result_count KpiCard Result Count", "kpi_unique_users KpiCard Unique Users",
      "kpi_unique_sessions KpiCard Unique Sessions", "kpi_tool_matches KpiCard Tool Matches",
      "search_results_table DataTable Search Results"}},
};

// Flattens a layout into one line: rows are joined by ";", cells by ",", and a cell is its
// component and its span. Two cells a and b of span 6 in a row of height 320px give "320px:a 6,b
// 6". Row and cell order are part of the text, so moving a widget changes it.
std::string layout_signature(const json& layout) {
    std::string out;
    // The separator goes in front of a piece and is left out while the text is empty, so there is
    // none at either end. Rows and the texts of nested tabs both pass through here and end up
    // joined alike.
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ";") + s; };
    if (layout.value("type", "") == "tabs") {
        for (const auto& t : layout["tabs"]) add(layout_signature(t["layout"]));
        return out;
    }
    for (const auto& row : layout["rows"]) {
        std::string r = row["height"].get<std::string>() + ":";
        bool first = true;
        for (const auto& c : row["cells"]) {
            r +=
                (first ? "" : ",") + c["component"].get<std::string>() + " " + std::to_string(c["col_span"].get<int>());
            first = false;
        }
        add(r);
    }
    return out;
}

// Compares the full structure of the bundled documents with the table above. The layout is
// compared with its order, the components without, so a failure tells a moved widget from one that
// was added, removed, retyped or retitled.
TEST(BuiltinViews, LayoutsTypesAndTitlesAsSpecified) {
    for (const auto& s : kStructures) {
        const json& doc = builtin_views::builtin_views().at(s.view);
        EXPECT_EQ(layout_signature(doc["layout"]), s.layout) << s.view;
        std::set<std::string> want(s.components.begin(), s.components.end()), got;
        for (const auto& [cid, c] : doc["components"].items()) {
            std::string line = cid + " " + c["type"].get<std::string>();
            // The title is optional; without this test a component that has none could not be read
            // as a string.
            if (c["props"].contains("title")) line += " " + c["props"]["title"].get<std::string>();
            got.insert(line);
        }
        EXPECT_EQ(got, want) << s.view;
    }
}

// Holds selected texts character for character, placeholders included: the bundled documents must
// still carry {catalog}, {range_start} and the like unexpanded. Any change of wording or spacing
// in these queries fails here, even one that would return the same rows.
TEST(BuiltinViews, QuotedTextsStandVerbatim) {
    const auto& v = builtin_views::builtin_views();
    // The names given must exist. The documents are const, and operator[] on a const JSON object
    // does not insert a missing key as it would on a mutable one, so a wrong name has no defined
    // result.
    auto q = [&](const char* view, const char* comp) { return v.at(view)["components"][comp]["data"]["query"]; };
    EXPECT_EQ(q("overview-dashboard", "kpi_conversations"),
              "SELECT count(*) AS value FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND "
              "{range_end}");
    // The count is scaled to a minute by the length of the range: 30 messages over 600 seconds
    // give 30 * 60 / 600 = 3.0. NULLIF turns a range of zero seconds into NULL, so the result is
    // NULL and not a division by zero.
    EXPECT_EQ(q("live-dashboard", "kpi_messages_per_min"),
              "SELECT round(count(*) * 60.0 / NULLIF(date_diff('second', {range_start}, {range_end}), 0), 1) AS value "
              "FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND {range_end}");
    // The search text is matched as written: "%", "_" and "\\" are escaped, not wildcards.
    EXPECT_EQ(q("search-view", "kpi_result_count"),
              "SELECT count(*) AS value FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND "
              "{range_end} AND content_text IS NOT NULL AND content_text ILIKE '%' || replace(replace(replace("
              "'{fts_query}', '\\', '\\\\'), '%', '\\%'), '_', '\\_') || '%' ESCAPE '\\'");
    // With no streak selected the placeholder expands to an empty text, NULLIF makes it NULL, and
    // a comparison with NULL matches no row, so the panel stays empty.
    EXPECT_EQ(q("session-explorer", "streak_time_split"),
              "SELECT substr(goal_text, 1, 40) AS goal, tool_secs AS local_secs, model_secs FROM "
              "{catalog}.main.v_goal_streaks WHERE streak_id = NULLIF('{selected_streak}', '')");
    const json& drill = v.at("cost-analytics")["components"]["cost_by_model_bar"]["data"]["drill_down"][0];
    // The label is itself a template: {value} stays in the bundled text, as it does in the query
    // checked next.
    EXPECT_EQ(drill["label"], "{value}");
    // Its spend over time counts each request once, as the headline does, not each streamed row.
    EXPECT_EQ(drill["query"],
              "SELECT time_bucket(INTERVAL '{bucket}', first_ts::TIMESTAMP)::TIMESTAMPTZ AS bucket, "
              "round(sum(estimated_cost_usd), 2) AS cost_usd FROM {catalog}.main.v_api_requests WHERE first_ts "
              "BETWEEN {range_start} AND {range_end} AND COALESCE(model_normalized, 'unknown') = '{value}' GROUP BY 1 "
              "ORDER BY 1");
    EXPECT_EQ(v.at("data-health")["analysis_prompt"],
              "Assess whether the dashboard data is fresh and complete enough to trust. Call out stale sources, "
              "missing ingestion coverage, archived replacements, and unpriced assistant rows.");
    EXPECT_EQ(v.at("optimization-dashboard")["analysis_prompt"],
              "Rank cost-saving actions by dollars-saved ÷ implementation effort. Concrete actions only, not "
              "observations.");
}

// Membership must be exact. A prefix of an id, another case and the empty string are refused, and
// so is the "-copy" name that saving over a built-in gives: were it built in as well, saving that
// copy again would make a further copy instead of updating it.
TEST(BuiltinViews, MembershipAndDefaultNavigation) {
    for (auto [id, want] : std::initializer_list<std::pair<const char*, bool>>{{"overview-dashboard", true},
                                                                               {"search-view", true},
                                                                               {"overview", false},
                                                                               {"Overview-Dashboard", false},
                                                                               {"overview-dashboard-copy", false},
                                                                               {"", false}})
        EXPECT_EQ(builtin_views::is_builtin_view(id), want) << id;
    std::string_view text = builtin_views::default_nav_text();
    // The size is in bytes of the bundled text, so any edit of the default navigation, even of its
    // white space, has to change this number.
    EXPECT_EQ(text.size(), 2488u);
    // Key order is checked on the raw text, because parsing into this JSON type sorts the keys and
    // the order would be lost.
    EXPECT_LT(text.find("\"spaces\""), text.find("\"tab_position\""));
    json nav = default_nav();
    EXPECT_EQ(nav["spaces"].size(), 3u);
    // Nine tabs for ten built-in views: the search view is the one left out, as the loop at the
    // end confirms.
    EXPECT_EQ(nav["tabs"].size(), 9u);
    EXPECT_TRUE(nav["tabs"][0]["default"].get<bool>());
    // pin_view has to create the pinned list for a user who starts from the default.
    EXPECT_FALSE(nav.contains("pinned"));
    for (const auto& t : nav["tabs"]) EXPECT_NE(t["view_id"], "search-view");
}

// GoogleTest builds a new fixture object for every test, so each one starts with its own empty
// data directory. The views folder is not made here; a test either puts a file there or relies on
// the store to create it.
class Store : public ::testing::Test {
   protected:
    qm::testing::TempDir dir;
    fs::path views() const { return dir.path() / "views"; }
    // The smallest document the tests save. It has no id, so an id found after loading must have
    // come from the store.
    json doc(const std::string& title) {
        return {{"title", title}, {"layout", json::object()}, {"components", json::object()}};
    }
};

// Saving under a built-in id must not replace the built-in: the store picks a free "-copy" name
// and answers it, so a caller has to go on with the id returned and not with the one it passed.
TEST_F(Store, SavingUnderBuiltinIdsMakesCopies) {
    EXPECT_EQ(view_store::save_view(dir.path(), "overview-dashboard", doc("a")).value(), "overview-dashboard-copy");
    // The first copy exists by now, so the second save gets the suffix -2.
    EXPECT_EQ(view_store::save_view(dir.path(), "overview-dashboard", doc("b")).value(), "overview-dashboard-copy-2");
    // The copy is an ordinary custom view. Saving under its own id overwrites it in place, which
    // the title "c" read back below confirms.
    EXPECT_EQ(view_store::save_view(dir.path(), "overview-dashboard-copy", doc("c")).value(),
              "overview-dashboard-copy");
    EXPECT_EQ(view_store::load_view(dir.path(), "overview-dashboard-copy")->at("title"), "c");
    EXPECT_EQ(view_store::load_view(dir.path(), "overview-dashboard-copy")->at("id"), "overview-dashboard-copy");
    // The id inside the document disagrees with the one passed; the passed one names the file and
    // replaces the one inside, so that file name and content cannot drift apart.
    json other = doc("d");
    other["id"] = "elsewhere";
    EXPECT_EQ(view_store::save_view(dir.path(), "mine", other).value(), "mine");
    std::string text = slurp(views() / "mine.json");
    EXPECT_NE(text.find("\"id\": \"mine\""), std::string::npos);
    EXPECT_LT(text.find("\"components\""), text.find("\"title\""));  // sorted keys
    // The text ends with the document itself, without a closing newline.
    EXPECT_NE(text.back(), '\n');
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(views())) EXPECT_FALSE(e.path().filename().string().starts_with("."));
}

// Files in the views folder cannot stand in for a built-in view: loading ignores them, listing
// leaves them out, and the clean-up deletes them. The files below cover the odd shapes a listing
// can meet.
TEST_F(Store, BuiltinsAreServedFromTheProgram) {
    put(views() / "overview-dashboard.json", R"({"id":"overview-dashboard","title":"stale"})");
    EXPECT_EQ(view_store::load_view(dir.path(), "overview-dashboard")->at("title"), "Overview");
    // Listed although it is no object: the id comes from the file name, and the title falls back
    // to the id.
    put(views() / "notes.json", "[1]");
    // Both trailing .json endings are dropped, which gives the id "named"; a title that is a
    // number is passed over in favour of the id.
    put(views() / "named.json.json", R"({"title":7})");
    // The file name is free, but the id inside belongs to a built-in, and that is what counts for
    // the listing and for the clean-up.
    put(views() / "shadow.json", R"({"id":"cost-analytics","title":"mine"})");
    put(views() / "broken.json", "{");
    // The byte e9 on its own is not valid UTF-8, so this is no readable JSON document although its
    // structure is sound.
    put(views() / "latin1.json", "{\"title\":\"caf\xe9\"}");
    put(views() / ".hidden.json", R"({"id":"hidden"})");
    fs::create_directories(views() / "folder.json");
    auto list = view_store::list_views(dir.path());
    std::vector<std::string> custom;
    for (const auto& s : list)
        if (!s.is_builtin) custom.push_back(s.id + "=" + s.title);
    // Sorted before comparing, so the test does not depend on the order in which the directory is
    // read.
    std::sort(custom.begin(), custom.end());
    EXPECT_EQ(custom, (std::vector<std::string>{"named=named", "notes=notes"}));
    // Ten built-in views and the two custom ones; the shadowing, broken, non-UTF-8 and hidden
    // files and the folder add nothing.
    EXPECT_EQ(list.size(), 12u);

    // Taken before the clean-up, so the check below can show that a file which does not parse is
    // kept byte for byte.
    std::string broken = slurp(views() / "broken.json");
    view_store::remove_stale_builtin_copies(dir.path());
    // Removed for the id it holds, not for its name.
    EXPECT_FALSE(fs::exists(views() / "shadow.json"));
    EXPECT_FALSE(fs::exists(views() / "overview-dashboard.json"));
    EXPECT_TRUE(fs::exists(views() / "notes.json"));
    EXPECT_EQ(slurp(views() / "broken.json"), broken);
    EXPECT_TRUE(fs::exists(views() / "latin1.json"));
}

// Deleting answers whether there was a view to delete, and resetting answers true for a built-in
// id and false for another. Ids that could leave the views folder or name no file are refused by
// the load, delete, exists and save calls alike.
TEST_F(Store, DeleteResetAndIdsThatNameNoFile) {
    put(views() / "mine.json", "{}");
    // Stands one level above the views folder, exactly where the id "../nav" would lead once .json
    // is added. It must still be there at the end.
    put(dir.path() / "nav.json", "{}");
    EXPECT_FALSE(view_store::delete_view(dir.path(), "absent"));
    EXPECT_TRUE(view_store::delete_view(dir.path(), "mine"));
    EXPECT_TRUE(view_store::reset_view(dir.path(), "cost-analytics"));
    EXPECT_FALSE(view_store::reset_view(dir.path(), "mine"));
    // The last id is built with its length, since a C string would end at the zero byte and leave
    // the harmless "a".
    for (std::string bad : std::vector<std::string>{"", ".", "..", "../nav", "a/b", std::string("a\0b", 3)}) {
        EXPECT_FALSE(view_store::load_view(dir.path(), bad).has_value()) << bad;
        EXPECT_FALSE(view_store::delete_view(dir.path(), bad)) << bad;
        EXPECT_FALSE(view_store::view_exists(dir.path(), bad)) << bad;
        EXPECT_FALSE(view_store::save_view(dir.path(), bad, json::object()).has_value()) << bad;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "nav.json"));
}

// A write that cannot succeed must come back as an error with a message, leave what is on disk
// alone and send no event. The store is tried first, then the commands built on it.
TEST_F(Store, AFileWhereTheFolderShouldBeFailsTheWrite) {
    // A plain file takes the name of the folder, so the folder cannot be created and no view can
    // be written below it.
    put(dir.path() / "views", "not a folder");
    auto r = view_store::save_view(dir.path(), "mine", doc("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(slurp(dir.path() / "views"), "not a folder");

    Recorder app;
    auto c = commands::views::save_view(dir.path(), &app, "mine", doc("x"));
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message.starts_with("Failed to persist view: ")) << c.error();
    // A folder with something in it stands where nav.json should go, so a file cannot take its
    // place.
    fs::create_directories(dir.path() / "nav.json" / "sub");
    auto n = commands::views::save_nav(dir.path(), &app, json::object());
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().message.starts_with("Failed to persist nav config: ")) << n.error();
    // Neither command may announce a change that was not stored.
    EXPECT_TRUE(app.events.empty());
}

// The temporary file lies in the folder of its target. Its name starts with a dot and carries the
// process id and a sequence number, so two processes, or two writes of one process, do not share a
// name.
TEST_F(Store, TemporaryNamesCarryPidAndSequence) {
    std::string pid = std::to_string(::getpid());
    EXPECT_EQ(view_store::temp_path_for("/d/nav.json", 0), fs::path("/d/.nav.json." + pid + ".0.tmp"));
    // A bare file name has no parent folder, so the current one is written out as "./".
    EXPECT_EQ(view_store::temp_path_for("nav.json", 7), fs::path("./.nav.json." + pid + ".7.tmp"));
    // The byte ff cannot occur in UTF-8, so the file's own name is left out and the temporary name
    // is built from the process id and the sequence alone.
    EXPECT_EQ(view_store::temp_path_for("/d/\xff.json", 1), fs::path("/d/.tmp." + pid + ".1.tmp"));
}

// Reconciling brings a stored navigation up to the default's set of built-in tabs while keeping
// the user's choices: order, hidden tabs, moved tabs and pins. `changed` tells whether the result
// differs from what was passed in.
TEST(ReconcileNav, Cases) {
    json def = default_nav();
    auto tab = [](const char* id) { return json{{"label", id}, {"view_id", id}, {"visible", true}}; };

    // An older document with only tabs: built-ins move home, custom ids are pinned.
    json old = {{"tabs", {tab("cost-analytics"), tab("mine"), tab("live-dashboard"), tab("overview-dashboard")}},
                {"tab_position", "top"}};
    auto r = view_store::reconcile_nav(old, def);
    EXPECT_TRUE(r.changed);
    // "mine" belongs to no default space, so it moves to the pinned list and is not lost.
    EXPECT_EQ(r.nav["pinned"], json({"mine"}));
    // The two tabs the user had come first in the user's order, and the missing ones follow in the
    // default's order. live-dashboard is absent here because its home is another space.
    EXPECT_EQ(
        ids_of(r.nav["spaces"][0]["tabs"]),
        (std::vector<std::string>{"cost-analytics", "overview-dashboard", "session-explorer", "optimization-dashboard",
                                  "performance-view", "tools-and-skills", "maturity-dashboard"}));
    EXPECT_EQ(r.nav["tab_position"], "top");
    // A second pass must find nothing to do; otherwise a stored navigation would count as changed
    // again on every load.
    EXPECT_FALSE(view_store::reconcile_nav(r.nav, def).changed);

    // A hidden built-in tab stays hidden; a deleted one comes back at the end of its space.
    json hidden = def;
    // Index 1 is hidden before index 2 is erased; the erase is behind it, so the hidden tab keeps
    // its place for the check below.
    hidden["spaces"][0]["tabs"][1]["visible"] = false;
    hidden["spaces"][0]["tabs"].erase(2);
    r = view_store::reconcile_nav(hidden, def);
    EXPECT_TRUE(r.changed);
    EXPECT_FALSE(r.nav["spaces"][0]["tabs"][1]["visible"].get<bool>());
    // The erased tab was cost-analytics. It returns at the end of the space, not at its old index.
    EXPECT_EQ(r.nav["spaces"][0]["tabs"].back()["view_id"], "cost-analytics");

    // A deleted live space comes back at the end, unless its tab moved elsewhere.
    json no_live = def;
    // Index 1 is the live space. It comes back last, not between the other two.
    no_live["spaces"].erase(1);
    r = view_store::reconcile_nav(no_live, def);
    EXPECT_EQ(r.nav["spaces"].back()["id"], "live");
    json moved = no_live;
    // The live tab now stands in the first space. Its own space has nothing left to supply, so two
    // spaces remain.
    moved["spaces"][0]["tabs"].push_back(tab("live-dashboard"));
    r = view_store::reconcile_nav(moved, def);
    EXPECT_EQ(r.nav["spaces"].size(), 2u);

    // A pinned id that a space shows is unpinned.
    json pinned = def;
    // Of the three entries, cost-analytics goes because a space shows it and 5 goes because it is
    // no view id, which leaves "mine".
    pinned["pinned"] = {"cost-analytics", "mine", 5};
    r = view_store::reconcile_nav(pinned, def);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.nav["pinned"], json({"mine"}));

    // null: default spaces and tabs only; other shapes stand for the default.
    r = view_store::reconcile_nav(nullptr, def);
    // Null is filled in like an empty document: it gains the default spaces but not the default's
    // other settings, such as tab_position.
    EXPECT_EQ(r.nav["spaces"].size(), 3u);
    EXPECT_FALSE(r.nav.contains("tab_position"));
    // An array or a number cannot be filled in, so the default is taken whole, other settings
    // included.
    for (json odd : {json::array(), json(3)}) EXPECT_EQ(view_store::reconcile_nav(odd, def).nav, def);

    // A space whose tabs is not an array still receives its missing tab.
    json odd_space = def;
    // The wrong value is replaced by a list that holds the space's default tab, so data-health is
    // reachable again.
    odd_space["spaces"][2]["tabs"] = "x";
    r = view_store::reconcile_nav(odd_space, def);
    EXPECT_EQ(r.nav["spaces"][2]["tabs"][0]["view_id"], "data-health");
}

// Loading may write: a document that had to be reconciled is stored in its new form, so the next
// load finds nothing to change. With no file at all it answers nothing and leaves the choice of a
// default to the caller.
TEST_F(Store, LoadNavRewritesOnlyWhatNeedsIt) {
    EXPECT_FALSE(view_store::load_nav(dir.path()).has_value());
    put(dir.path() / "nav.json", R"({"tabs":[{"view_id":"cost-analytics"}]})");
    // The capture has to exist before the load, since it is the load that writes the message
    // looked for below.
    qm::log::Capture logs("info");
    auto nav = view_store::load_nav(dir.path());
    ASSERT_TRUE(nav.has_value());
    EXPECT_TRUE(logs.contains("Migrated/reconciled user nav to spaces schema"));
    std::string after = slurp(dir.path() / "nav.json");
    // What is on disk must be the document that was answered, so a later reader sees the same
    // navigation.
    EXPECT_EQ(json::parse(after), *nav);
    view_store::load_nav(dir.path());
    // The second load met an already reconciled file, and its bytes have to be unchanged.
    EXPECT_EQ(slurp(dir.path() / "nav.json"), after);
    put(dir.path() / "nav.json", "[1,2]");
    EXPECT_EQ(*view_store::load_nav(dir.path()), default_nav());
    // An array is answered with the default, but the file is left as the user has it, unlike the
    // older document above.
    EXPECT_EQ(slurp(dir.path() / "nav.json"), "[1,2]");
}

// The commands add events to the store's work. One is sent after a change, with the stored
// document in it, and none when there was nothing to delete or reset.
TEST_F(Store, CommandsEmitTheirEvents) {
    Recorder app;
    EXPECT_EQ(commands::views::save_view(dir.path(), &app, "overview-dashboard", json::object()).value(),
              "overview-dashboard-copy");
    // An assertion, because the checks that follow index into the list.
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "view-updated");
    EXPECT_EQ(app.events[0].second["copied"], true);
    // The event names both ids: original_id is the one asked for and config holds the one stored,
    // so a listener can follow from the built-in to its copy.
    EXPECT_EQ(app.events[0].second["original_id"], "overview-dashboard");
    EXPECT_EQ(app.events[0].second["config"]["id"], "overview-dashboard-copy");
    EXPECT_EQ(commands::views::save_view(dir.path(), &app, "mine", json::object()).value(), "mine");
    EXPECT_EQ(app.events[1].second["copied"], false);

    // Emptied so that the refused calls can be checked against a list with nothing in it.
    app.events.clear();
    EXPECT_FALSE(commands::views::reset_view(dir.path(), &app, "mine"));
    EXPECT_FALSE(commands::views::delete_view(dir.path(), &app, "absent"));
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(commands::views::reset_view(dir.path(), &app, "cost-analytics"));
    ASSERT_EQ(app.events.size(), 1u);
    // A reset sends the built-in document itself, so a window can show it without loading it
    // again.
    EXPECT_EQ(app.events[0].second["config"]["title"], "Cost Analytics");

    // Nothing is stored yet in this test's directory, and the command expresses that as a JSON
    // null.
    EXPECT_TRUE(commands::views::get_nav(dir.path()).is_null());
    EXPECT_TRUE(commands::views::save_nav(dir.path(), &app, {{"tabs", json::array()}}).has_value());
    EXPECT_EQ(app.events.back().first, "nav-updated");

    // The filters take no data directory: they are held in memory for the process, so a value set
    // here outlives this fixture.
    commands::views::set_filters(json::object());
    EXPECT_EQ(commands::views::current_filters(), json::object());
    // Null is kept as a value of its own, distinct from the empty object set before it.
    commands::views::set_filters(nullptr);
    EXPECT_TRUE(commands::views::current_filters().is_null());
    commands::views::set_filters({{"a", 1}});
    commands::views::set_filters({{"b", 2}});
    // A new set replaces the former one whole: "a" is gone and not merged with "b".
    EXPECT_EQ(commands::views::current_filters(), json({{"b", 2}}));
}

}  // namespace
