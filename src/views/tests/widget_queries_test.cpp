// Every widget query of the built-in views and its first drill-down level, expanded as the web
// view expands it and executed on the ingestion fixture (plus the goal-streak cases) and on an
// empty database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/cpp_api.h"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/schema.hpp"
#include "src/sql_policy.hpp"
#include "src/view_copies.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/tests/template_expansion.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace views_test;

// Each instance is its own in-memory database with the ingest schema already in place. Failures
// surface as exceptions carrying the engine's message, so set-up code can call exec without
// checking a result.
class Db {
   public:
    // h_ is opened first and c_ is then built on it, which works because members are initialised
    // in the order they are declared.
    Db() : h_(duckdb_cpp_create_connection_with_path_cpp_api(":memory:")), c_(h_) {
        // Set before any schema or data work, so that day and hour boundaries do not depend on the
        // time zone of the machine running the tests.
        exec("SET TimeZone = 'UTC'");
        if (auto r = ingest::schema::ensure_schema(c_); !r) throw std::runtime_error(r.error().message);
    }
    // h_ is a raw pointer, so nothing would release the database without this call.
    ~Db() { duckdb_cpp_destroy_connection_cpp_api(h_); }
    duckdb_ffi::Connection& conn() { return c_; }
    void exec(const std::string& sql) {
        if (auto r = c_.execute(sql); !r) throw std::runtime_error(r.error().message);
    }

   private:
    // Must stay declared above c_, whose initialiser reads it.
    CppApiProcessorData* h_;
    duckdb_ffi::Connection c_;
};

// One component of one view. The name joins both ids, so it is unique across views and can serve
// as a set key, as kWholeRange and kEmptyOnFixture do.
struct Widget {
    std::string name;  // view/component
    json component;
};

// Collects the components that carry a query, each as a copy of its JSON. Every component needs a
// "data" object, because operator[] on const JSON does not create a missing key.
std::vector<Widget> query_widgets() {
    std::vector<Widget> out;
    for (const auto& [id, doc] : builtin_views::builtin_views())
        for (const auto& [cid, c] : doc["components"].items())
            if (c["data"].contains("query")) out.push_back({id + "/" + cid, c});
    return out;
}

// Checks that a result has the columns its component type draws from. Column names are present
// even with no rows, so the check also holds on the empty database. Types not named here pass
// unchecked, and the expectations do not stop the test, so one run lists every mismatch.
void check_shape(const std::string& what, const json& c, const duckdb_ffi::QueryResult& r) {
    std::set<std::string> cols(r.columns.begin(), r.columns.end());
    std::string type = c["type"];
    if (type == "KpiCard" || type == "HealthGauge") {
        // A figure over users has no row without users, and the card shows none; over the whole
        // fixture every figure has its row (kEmptyOnFixture).
        EXPECT_LE(r.rows.size(), 1u) << what;
        EXPECT_TRUE(cols.count("value")) << what;
    } else if (type == "GanttChart") {
        for (const char* k : {"ts", "session_id", "duration_secs"}) EXPECT_TRUE(cols.count(k)) << what << " " << k;
    } else if (type == "MarkdownRenderer") {
        EXPECT_TRUE(cols.count("detail_md")) << what;
    } else if (type == "EChartRadar") {
        // Only the number of columns is checked here, not their names.
        EXPECT_GE(r.columns.size(), 3u) << what;
    } else if (type == "StatStrip") {
        for (const auto& stat : c["props"]["stats"]) EXPECT_TRUE(cols.count(stat["key"])) << what << " " << stat["key"];
    } else if (type == "DataTable" && c["props"].contains("columns")) {
        // A table that declares no columns does not reach this branch, so any result passes for
        // it.
        for (const auto& col : c["props"]["columns"])
            EXPECT_TRUE(cols.count(col["field"])) << what << " " << col["field"];
    }
}

// Widgets that the fixture gives nothing to show.
const std::set<std::string> kEmptyOnFixture = {};

// Both databases are built once and shared by the tests of the suite, so a test that writes to
// them must undo its changes, as the view-copies test does with its rollback.
class WidgetQueries : public ::testing::Test {
   protected:
    // The order matters: sync the agent logs, add the extra SQL rows, run the enrichment, and only
    // then pick the ids, which are read from views over the finished data. A failed ASSERT returns
    // at once and leaves the later statics unset.
    static void SetUpTestSuite() {
        fixture_ = new Db;
        fs::path fx = fs::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures";
        ingest::orchestrator::SyncInputs in;
        in.claude_dir = (fx / "claude").string();
        in.codex_dir = (fx / "codex").string();
        in.user_name = "tester";
        auto s = ingest::orchestrator::run_sync(fixture_->conn(), in);
        ASSERT_TRUE(s.has_value()) << s.error().message;
        // Loaded after the sync and before run_enrichment, so that the enrichment works with these
        // rows in place as well.
        for (fs::path f : {fx / "enrichment/goal_streaks.sql",
                           fs::path(QM_SOURCE_DIR) / "src/views/tests/fixtures/waste_patterns.sql"}) {
            std::ifstream sql(f);
            std::stringstream text;
            text << sql.rdbuf();
            fixture_->exec(text.str());
        }
        ASSERT_TRUE(ingest::orchestrator::run_enrichment(fixture_->conn()).has_value());
        // Gets the schema and an enrichment run but no sync, so queries meet existing tables
        // without ingested data.
        empty_ = new Db;
        ASSERT_TRUE(ingest::orchestrator::run_enrichment(empty_->conn()).has_value());
        // The ordering makes the pick repeatable: the streak that starts first.
        auto streak = fixture_->conn().query_rows("SELECT streak_id FROM v_goal_streaks ORDER BY start_ts LIMIT 1");
        ASSERT_TRUE(streak && !streak->rows.empty());
        streak_ = streak->rows[0][0].get<std::string>();
        // Takes the session with the most requests. The second sort key settles ties: if sessions
        // "a" and "b" both have five requests, "a" is chosen on every run.
        auto session = fixture_->conn().query_rows(
            "SELECT session_id FROM v_api_requests GROUP BY 1 ORDER BY count(*) DESC, 1 LIMIT 1");
        ASSERT_TRUE(session && !session->rows.empty());
        session_ = session->rows[0][0].get<std::string>();
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when set-up stopped before
        // empty_ was created.
        delete fixture_;
        delete empty_;
    }
    // Builds the filter state handed to expand. The streak and session ids come from the fixture
    // and are used unchanged against the empty database too.
    static json filters(const std::string& agent) {
        return {{"agent_source", agent},
                {"fts_query", "e"},
                {"ui", {{"filters", {{"selected_streak", streak_}, {"selected_session", session_}}}}}};
    }
    static inline Db* fixture_ = nullptr;
    static inline Db* empty_ = nullptr;
    static inline std::string streak_;
    static inline std::string session_;
};

TEST_F(WidgetQueries, EveryQueryRunsForEveryRangeAndAgent) {
    auto widgets = query_widgets();
    // The count is pinned, so adding or removing a widget with a query fails here until the number
    // is updated.
    EXPECT_EQ(widgets.size(), 130u);  // all but the four live, search and project-activity widgets
    std::vector<std::string> empty_on_fixture;
    for (const auto& w : widgets) {
        const json& data = w.component["data"];
        const json bindings = data.value("bindings", json::object());
        // The widget's own query comes first and has the empty suffix, which the loop below uses
        // to tell the two levels apart. Only the first drill-down level is added.
        std::vector<std::pair<std::string, std::string>> levels = {{"", data["query"]}};
        if (data.contains("drill_down")) levels.push_back({"/drill", data["drill_down"][0]["query"]});
        // Carries a value from the widget's first row into its drill-down, so the top level must
        // finish before the drill level starts. It is declared per widget, so no value leaks into
        // the next one, and it stays unset when the top level has no rows.
        std::optional<std::string> clicked;
        for (const auto& [suffix, tmpl] : levels) {
            std::string what = w.name + suffix;
            for (const auto& r : kRanges)
                for (const char* agent : {"", "codex"})
                    for (Db* db : {fixture_, empty_}) {
                        Expanded e = expand(tmpl, bindings, filters(agent), r, suffix.empty() ? std::nullopt : clicked);
                        // The policy is applied to the expanded text, since that is what gets
                        // executed, and a rejected query is reported without being run.
                        if (auto ok = sql_policy::validate_read_only_sql(e.sql); !ok) {
                            ADD_FAILURE() << what << ": " << ok.error().message;
                            continue;
                        }
                        auto res = db->conn().query_read_only(e.sql, e.params);
                        if (!res) {
                            ADD_FAILURE()
                                << what << " [" << r.key << "," << agent << "]: " << res.error().message << "\n"
                                << e.sql;
                            continue;
                        }
                        // Drill-down results are skipped because the component's type and props
                        // describe the top-level query.
                        if (suffix.empty()) check_shape(what, w.component, *res);
                        // Emptiness is judged only on the fixture with the widest range and no
                        // agent filter; a narrower combination may rightly have no rows.
                        if (db == fixture_ && std::string(r.key) == "all" && *agent == 0) {
                            if (res->rows.empty()) {
                                empty_on_fixture.push_back(what);
                            } else if (suffix.empty()) {
                                std::string field = w.component["props"].value("drill_value_field", "");
                                std::size_t col = 0;
                                // Finds the column the drill-down is keyed on. With columns day,
                                // model, cost and the field "model", col becomes 1; with no field
                                // given, nothing matches and col stays 0, the first column.
                                for (std::size_t i = 0; i < res->columns.size(); ++i)
                                    if (res->columns[i] == field) col = i;
                                const json& v = res->rows[0][col];
                                // Strings are taken as they are because dump would wrap them in
                                // quotes; a number such as 42 becomes "42".
                                clicked = v.is_string() ? v.get<std::string>() : v.dump();
                            }
                        }
                    }
        }
    }
    std::set<std::string> got(empty_on_fixture.begin(), empty_on_fixture.end());
    std::string list;
    // Each name is printed quoted with a trailing comma, in the form the initialiser of
    // kEmptyOnFixture takes.
    for (const auto& e : got) list += "\"" + e + "\",\n";
    EXPECT_EQ(got, kEmptyOnFixture) << list;
}

// A widget's money figure as a number; the engine answers DOUBLE as a number, DECIMAL as text.
double number(const json& v) {
    if (v.is_number()) return v.get<double>();
    // Text such as "12.50" becomes 12.5; text that does not start with a number makes stod throw
    // and fails the test.
    if (v.is_string()) return std::stod(v.get<std::string>());
    // Null ends up here, so a sum over no rows counts as zero.
    return 0;
}

// Decides whether a result column is spent money. The listed names count whatever the title says,
// while "value" depends on it: "Total Cost" qualifies, "Cost Savings" does not because of "Sav".
// The match is case-sensitive.
bool spend_column(const std::string& col, const json& component) {
    static const std::set<std::string> kSpend = {"cost_usd", "actual_usd", "estimated_cost_usd", "total_cost_usd"};
    if (kSpend.count(col)) return true;
    // A bare value is spend when the widget's title says cost and not a saving.
    const std::string title = component["props"].value("title", "");
    return col == "value" && title.find("Cost") != std::string::npos && title.find("Sav") == std::string::npos;
}

// Every figure of spent money on every built-in page, summed over the whole fixture, against the
// Overview's headline: the breakdowns of the whole range add up to it, and no other figure exceeds
// it, as it would where a request's streamed rows are each counted.
TEST_F(WidgetQueries, EveryCostFigureCountsEachRequestOnce) {
    // Picked by position, so the range that covers the whole fixture must remain the last entry of
    // kRanges.
    const Range& all = kRanges[std::size(kRanges) - 1];
    auto run = [&](const json& component) {
        const json& data = component["data"];
        Expanded e = expand(data["query"], data.value("bindings", json::object()), filters(""), all, std::nullopt);
        auto res = fixture_->conn().query_read_only(e.sql, e.params);
        if (!res) throw std::runtime_error(res.error().message);
        return *res;
    };
    const auto& views = builtin_views::builtin_views();
    auto headline_rows = run(views.at("overview-dashboard")["components"]["kpi_total_cost"]);
    ASSERT_EQ(headline_rows.rows.size(), 1u);
    const double headline = number(headline_rows.rows[0].at(0));
    // With a headline of zero, breakdowns that are all zero would agree with it and prove nothing.
    ASSERT_GT(headline, 0.0);
    // The fixture streams requests over several rows, which a per-row sum would count again.
    auto streamed = fixture_->conn().query_rows("SELECT count(*) FROM v_api_requests WHERE record_count > 1");
    // Without at least one request spread over several records, counting per row and counting per
    // request would give the same sums.
    ASSERT_TRUE(streamed && streamed->rows[0][0].get<std::int64_t>() > 0);
    const std::set<std::string> kWholeRange = {"overview-dashboard/kpi_total_cost",
                                               "overview-dashboard/model_usage_pie",
                                               "overview-dashboard/cost_by_agent",
                                               "cost-analytics/kpi_total_cost",
                                               "cost-analytics/cost_by_model_bar",
                                               "cost-analytics/token_usage_line",
                                               "cost-analytics/token_strip",
                                               "cost-analytics/cost_by_agent",
                                               "optimization-dashboard/model_comparison_bar",
                                               "optimization-dashboard/cost_by_complexity"};
    std::set<std::string> seen;
    for (const auto& w : query_widgets()) {
        auto res = run(w.component);
        for (std::size_t c = 0; c < res.columns.size(); ++c) {
            // Each spend column is totalled and compared on its own, so a widget with two of them
            // is checked twice.
            if (!spend_column(res.columns[c], w.component)) continue;
            double total = 0;
            for (const auto& row : res.rows) total += number(row[c]);
            seen.insert(w.name);
            SCOPED_TRACE(w.name + "." + res.columns[c]);
            // The tolerance allows half a cent per row, the most that rounding a row to cents can
            // shift it: four rows may differ by 0.02. An empty result still gets 0.005.
            if (kWholeRange.count(w.name))
                EXPECT_NEAR(total, headline, 0.005 * std::max<std::size_t>(1, res.rows.size()));
            else
                EXPECT_LE(total, headline + 0.01);
        }
    }
    // Catches a listed widget that was renamed or lost its spend column, which the loop above
    // would pass over silently.
    for (const auto& name : kWholeRange) EXPECT_TRUE(seen.count(name)) << name << " shows no spend";
}

// The worker's copies of the views give every widget the rows the views give, for every range
// and agent filter, drill-downs included.
TEST_F(WidgetQueries, EveryQueryGivesTheSameRowsOverTheViewCopies) {
    // Queries are expanded once, up front, so both passes execute identical text and parameters.
    // All drill-down levels are included, with "unknown" as the clicked value.
    std::vector<std::pair<std::string, Expanded>> runs;
    for (const auto& w : query_widgets()) {
        const json& data = w.component["data"];
        const json bindings = data.value("bindings", json::object());
        std::vector<std::string> levels = {data["query"]};
        if (data.contains("drill_down"))
            for (const auto& l : data["drill_down"]) levels.push_back(l["query"]);
        for (const auto& tmpl : levels)
            for (const auto& r : kRanges)
                for (const char* agent : {"", "codex"})
                    runs.push_back({w.name + " [" + r.key + "," + agent + "]",
                                    expand(tmpl, bindings, filters(agent), r, std::string("unknown"))});
    }
    // Sorted rows: a query without an order may list them either way.
    std::size_t with_rows = 0;
    auto answers = [&] {
        std::vector<std::string> out;
        for (const auto& [what, e] : runs) {
            auto res = fixture_->conn().query_read_only(e.sql, e.params);
            if (!res) {
                // The message takes the place of the rows, so that answers keep one entry per run
                // and the two passes can be compared by index.
                out.push_back(res.error().message);
                continue;
            }
            std::vector<std::string> rows;
            for (const auto& row : res->rows) rows.push_back(json(row).dump());
            // Adds one for each run with rows, and keeps adding over both calls. With 100 runs the
            // total can reach 200, and the final check asks for more than 50.
            with_rows += !rows.empty();
            std::sort(rows.begin(), rows.end());
            out.push_back(json(res->columns).dump() + json(rows).dump());
        }
        return out;
    };
    // One transaction, so that both passes see the same clock; rolling it back drops the copies.
    fixture_->exec("BEGIN");
    // Has to run before rebuild; afterwards the same unqualified names resolve to the temporary
    // tables instead of the views.
    const auto over_views = answers();
    view_copies::rebuild(fixture_->conn());
    auto copies = fixture_->conn().query_rows(
        "SELECT count(*) FROM duckdb_tables() WHERE database_name = 'temp' AND starts_with(table_name, 'v_')");
    const auto over_copies = answers();
    // Comes before the assertions, since a failing ASSERT leaves the test at once and would
    // otherwise leave the shared fixture inside an open transaction.
    fixture_->exec("ROLLBACK");
    ASSERT_TRUE(copies);
    // Shows that each listed view got its table; where one was missing, the second pass would read
    // the view again and agree with itself.
    EXPECT_EQ(copies->rows[0][0].get<std::size_t>(), view_copies::copied_views().size());
    ASSERT_EQ(over_views.size(), over_copies.size());
    for (std::size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(over_views[i], over_copies[i]) << runs[i].first << "\n" << runs[i].second.sql;
    // Both passes together: enough of the runs show rows for the comparison to mean something.
    EXPECT_GT(with_rows, runs.size() / 2);
}

// Searches the raw query templates as text, so a name counts as used when it appears anywhere in
// them, also inside a longer name.
TEST_F(WidgetQueries, TheViewsQueryTheAnalyticsTables) {
    std::string all;
    for (const auto& w : query_widgets()) {
        // The line break keeps the end of one query and the start of the next from joining into a
        // name that neither contains.
        all += w.component["data"]["query"].get<std::string>() + "\n";
        if (w.component["data"].contains("drill_down"))
            for (const auto& l : w.component["data"]["drill_down"]) all += l["query"].get<std::string>() + "\n";
    }
    for (const char* t :
         {"claude_conversations",  "claude_tool_calls", "claude_sessions",   "claude_prompts", "claude_subagents",
          "claude_file_edits",     "claude_activity",   "claude_api_errors", "claude_tasks",   "claude_telemetry",
          "_file_registry",        "_row_archive",      "model_prices",      "user_directory", "v_session_gaps",
          "v_session_tool_phases", "v_api_requests",    "v_session_quality", "v_goal_streaks", "v_duplicate_reads",
          "v_repeated_searches",   "v_command_reuse",   "v_error_retries",   "v_tool_misuse",  "v_post_edit_rereads",
          "v_missing_tools",       "v_verbose_output",  "v_model_routing",   "v_token_ledger"})
        EXPECT_NE(all.find(t), std::string::npos) << t;
    // These must not appear in any widget query. "v_api_request_retries" does not clash with the
    // required "v_api_requests", as the two differ after "v_api_request".
    for (const char* t : {"claude_debug_logs", "v_api_request_retries", "v_file_access_stats"})
        EXPECT_EQ(all.find(t), std::string::npos) << t;
}

}  // namespace
