/*
 * Rebuilds the tables and views derived from the ingested rows: prices, session summaries, costs,
 * the user directory, analytic views and goal streaks. run_enrichment takes the steps in a set
 * order, because later ones read what earlier ones wrote. Steps whose text alone decides their
 * outcome are hashed into a version kept in _ingest_meta, and a database that already matches it
 * skips them. A failing step is logged and the pass goes on, so one missing table does not stop
 * the steps that can do without it.
 */
#include "src/ingest/enrichment.hpp"

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "common/fnv1a.hpp"
#include "common/logging.hpp"
#include "common/sql_quote.hpp"
#include "src/ingest/analytic_views.hpp"
#include "src/ingest/cost_model.hpp"
#include "src/ingest/goal_streaks.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/request_usage.hpp"

namespace ingest::enrichment {
namespace {

constexpr std::string_view kEnrichmentTarget = "quillmarsh_desktop::db";

// duration_secs follows the conversations whenever there are any with a time, so that a
// session that goes on keeps growing; the stored value only stands in for sessions without
// them. Rows at the epoch had no time in their source and stay out of the bounds. Token
// totals count each API request once ({} is the per-request rows).
constexpr std::string_view kSessions = R"(CREATE OR REPLACE TABLE claude_sessions AS
WITH request_usage AS (
  SELECT session_id, sum(COALESCE(input_tokens, 0)) AS total_input_tokens,
    sum(COALESCE(output_tokens, 0)) AS total_output_tokens
  FROM ({}) GROUP BY session_id
), conv_stats AS (
  SELECT c.session_id, min(c.ts) FILTER (WHERE epoch_us(c.ts) <> 0) AS first_ts,
    max(c.ts) FILTER (WHERE epoch_us(c.ts) <> 0) AS last_ts, count(*) AS message_count,
    any_value(u.total_input_tokens) AS total_input_tokens, any_value(u.total_output_tokens) AS total_output_tokens,
    any_value(project_path) AS project_path, any_value(git_branch) AS git_branch, any_value(cc_version) AS cc_version,
    any_value(user_id) AS user_id, any_value(user_email) AS user_email, any_value(team_name) AS team_name,
    any_value(org_name) AS org_name, any_value(agent_source) AS agent_source
  FROM claude_conversations c LEFT JOIN request_usage u ON u.session_id = c.session_id GROUP BY c.session_id
), tool_stats AS (
  SELECT session_id, count(*) AS tool_call_count FROM claude_tool_calls GROUP BY session_id
), error_stats AS (
  SELECT session_id, count(*) FILTER (WHERE log_level = 'ERROR') AS error_count,
    count(*) FILTER (WHERE log_level = 'WARN') AS warn_count
  FROM claude_debug_logs GROUP BY session_id
), session_meta AS (
  SELECT session_id, any_value(event_type) AS event_type, any_value(ts) AS ts, any_value(project_path) AS project_path,
    any_value(git_branch) AS git_branch, any_value(cc_version) AS cc_version, any_value(pid) AS pid,
    any_value(duration_secs) AS duration_secs, any_value(total_cost_usd) AS total_cost_usd,
    any_value(user_id) AS user_id, any_value(device_id) AS device_id, any_value(hostname) AS hostname,
    any_value(user_email) AS user_email, any_value(team_name) AS team_name, any_value(org_name) AS org_name,
    any_value(agent_source) AS agent_source
  FROM claude_sessions GROUP BY session_id
), all_session_ids AS (
  SELECT session_id FROM conv_stats UNION SELECT session_id FROM session_meta
)
SELECT ids.session_id,
  COALESCE(m.event_type, 'synthetic') AS event_type,
  COALESCE(c.first_ts, m.ts) AS ts,
  COALESCE(c.project_path, m.project_path) AS project_path,
  COALESCE(c.git_branch, m.git_branch) AS git_branch,
  COALESCE(c.cc_version, m.cc_version) AS cc_version,
  m.pid,
  CASE WHEN c.first_ts IS NOT NULL THEN EXTRACT(EPOCH FROM (c.last_ts - c.first_ts))::INTEGER
    ELSE m.duration_secs END AS duration_secs,
  COALESCE(c.message_count, 0) AS message_count,
  COALESCE(t.tool_call_count, 0) AS tool_call_count,
  COALESCE(c.total_input_tokens, 0) AS total_input_tokens,
  COALESCE(c.total_output_tokens, 0) AS total_output_tokens,
  m.total_cost_usd,
  COALESCE(c.user_id, m.user_id) AS user_id,
  m.device_id, m.hostname,
  COALESCE(c.user_email, m.user_email) AS user_email,
  COALESCE(c.team_name, m.team_name) AS team_name,
  COALESCE(c.org_name, m.org_name) AS org_name,
  COALESCE(e.error_count, 0) AS error_count,
  COALESCE(e.warn_count, 0) AS warn_count,
  COALESCE(c.first_ts, m.ts) AS first_activity_ts,
  COALESCE(c.last_ts, m.ts) AS last_activity_ts,
  COALESCE(c.agent_source, m.agent_source, 'claude_code') AS agent_source
FROM all_session_ids ids
LEFT JOIN conv_stats c ON c.session_id = ids.session_id
LEFT JOIN tool_stats t ON t.session_id = ids.session_id
LEFT JOIN error_stats e ON e.session_id = ids.session_id
LEFT JOIN session_meta m ON m.session_id = ids.session_id)";

// Runs after the cost step, when every conversation row carries its cost; each API request
// counts once ({} is the per-request rows). Sessions without conversation rows keep the total
// they had.
constexpr std::string_view kSessionCosts = R"(UPDATE claude_sessions SET total_cost_usd = costs.total_cost_usd
FROM (SELECT session_id, sum(estimated_cost_usd) AS total_cost_usd FROM ({}) GROUP BY session_id) costs
WHERE claude_sessions.session_id = costs.session_id
  AND claude_sessions.total_cost_usd IS DISTINCT FROM costs.total_cost_usd)";

// DISTINCT covers the three selected columns together, so a user seen with two teams gets two
// rows.
constexpr std::string_view kUserDirectory = R"(CREATE OR REPLACE TABLE user_directory AS
SELECT DISTINCT user_email, org_name, team_name, 'user' AS role, '' AS department, '' AS cost_center
FROM claude_conversations WHERE user_email IS NOT NULL)";

// Used when the statement above fails, not when it finds no emails: in that case user_directory
// exists and is empty.
constexpr std::string_view kFallbackUserDirectory = R"(CREATE OR REPLACE TABLE user_directory AS
SELECT 'local' AS user_email, 'local' AS org_name, 'default' AS team_name, 'user' AS role, '' AS department,
  '' AS cost_center)";

// Columns that older conversation tables lack; the cost expressions read them.
constexpr std::string_view kApiRequestColumns[] = {
    "prompt_id VARCHAR",
    "speed VARCHAR",
    "inference_geo VARCHAR",
    "cache_5m_input_tokens BIGINT",
    "cache_1h_input_tokens BIGINT",
    "web_search_requests BIGINT",
    "web_fetch_requests BIGINT",
};
// The session totals read estimated_cost_usd, so these are added before the costs are written.
// FixedSteps takes the text before the first space as the column's name, so each entry must begin
// with the name and one space.
constexpr std::string_view kCostColumns[] = {
    "model_normalized VARCHAR",
    "estimated_cost_usd DOUBLE",
    "cost_price_version VARCHAR",
};

// Logs "[timing] <label>" with the step's whole milliseconds when it goes out of scope.
class StepTimer {
   public:
    // The steady clock keeps a change of the system time out of the measurement.
    explicit StepTimer(std::string_view label) : label_(label), start_(std::chrono::steady_clock::now()) {}
    ~StepTimer() {
        auto elapsed = std::chrono::steady_clock::now() - start_;
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        // Runs on every way out of the scope, so a failed step is timed as well.
        qm::log::info(kEnrichmentTarget, "[timing] " + label_, {{"ms", ms < 0 ? 0 : ms}});
    }
    // A copy would log the same step a second time.
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

   private:
    std::string label_;
    std::chrono::steady_clock::time_point start_;
};

// Runs one statement; a failure is logged with the engine's message and reported as false.
bool run(duckdb_ffi::Connection& conn, std::string_view sql, qm::log::Level lvl, std::string_view message,
         std::string_view view = {}) {
    auto r = conn.execute(sql);
    if (r) return true;
    // The "view" field is logged only for callers that pass a name; the statements run in a loop
    // share one message and are told apart by it.
    if (view.empty()) {
        qm::log::event(lvl, kEnrichmentTarget, message, {{"error", r.error().message}});
    } else {
        qm::log::event(lvl, kEnrichmentTarget, message, {{"view", view}, {"error", r.error().message}});
    }
    return false;
}

// The steps whose outcome depends on nothing that a pass writes: the price table, the added
// columns and the plain views. A database that stored their version, and still holds all they
// made, skips them; the tables built from the data are rebuilt every time.
constexpr std::string_view kFixedStepsKey = "enrichment_fixed_steps";

// The test is on the exact prefix, case and spacing included. A statement that starts otherwise,
// such as one that creates a table, counts as built from data and runs in every pass.
bool is_plain_view(std::string_view sql) {
    return sql.starts_with("CREATE OR REPLACE VIEW ");
}

// Holds a hash over the text of the fixed steps, and the names of the views and columns they must
// leave behind. Editing one of those statements changes the version, so existing databases run the
// fixed steps again on their next pass.
struct FixedSteps {
    std::string version;
    std::vector<std::string> views;
    std::vector<std::string_view> columns;  // names only

    FixedSteps() {
        qm::Fnv1a64 h;
        auto add = [&](std::string_view text) {
            h.add(text);
            // The separator keeps neighbouring texts apart: without it "ab" then "c" would hash
            // like "a" then "bc".
            h.add(";");
        };
        add(orchestrator::model_prices_sql());
        for (auto list :
             {std::span<const std::string_view>(kApiRequestColumns), std::span<const std::string_view>(kCostColumns)})
            for (std::string_view c : list) {
                add(c);
                // "prompt_id VARCHAR" gives "prompt_id". The stored views point into string
                // literals, so they stay valid for the life of the program.
                columns.push_back(c.substr(0, c.find(' ')));
            }
        for (const auto& statements :
             {analytic_views::analytic_statements(), analytic_views::optimization_statements()})
            for (const auto& v : statements)
                if (is_plain_view(v.sql)) {
                    add(v.sql);
                    views.push_back(v.name);
                }
        version = fmt::format("{:016x}", h.value());
    }
};

const FixedSteps& fixed_steps() {
    // Built at the first call and then shared, since the statements do not change while the
    // program runs.
    static const FixedSteps steps;
    return steps;
}

// Gives quoted names for an SQL IN list, as in 'a', 'b'.
std::string name_list(const auto& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += qm::sql::literal(n, qm::sql::Nul::drop);
    }
    return out;
}

// One read: whether the fixed steps ran on this database as they are now, and what they
// made is all there. Any failure (a missing table, say) reads as no.
bool fixed_steps_current(duckdb_ffi::Connection& conn) {
    const FixedSteps& f = fixed_steps();
    // IS NOT DISTINCT FROM makes a missing key compare as false instead of NULL. The counts catch
    // objects that went away after the version was stored: the two column lists name ten columns,
    // so a conversations table that lacks one gives 9 = 10 and the fixed steps run again. The
    // price table is checked by its number of rows only.
    auto r = conn.query_rows(fmt::format(
        "SELECT (SELECT value FROM _ingest_meta WHERE key = {}) IS NOT DISTINCT FROM {} "
        "AND (SELECT count(*) FROM duckdb_views() WHERE database_name = current_database() AND schema_name = 'main' "
        "AND view_name IN ({})) = {} "
        "AND (SELECT count(*) FROM duckdb_columns() WHERE database_name = current_database() AND schema_name = 'main' "
        "AND table_name = 'claude_conversations' AND column_name IN ({})) = {} "
        "AND (SELECT count(*) FROM model_prices) = {}",
        qm::sql::literal(kFixedStepsKey, qm::sql::Nul::drop), qm::sql::literal(f.version, qm::sql::Nul::drop),
        name_list(f.views), f.views.size(), name_list(f.columns), f.columns.size(),
        orchestrator::model_price_row_count()));
    // Only a boolean true counts as current; a NULL or an empty answer leads to the steps being
    // run, which costs time but loses nothing.
    return r && !r->rows.empty() && !r->rows[0].empty() && r->rows[0][0].is_boolean() && r->rows[0][0].get<bool>();
}

// The outcome is ignored on purpose: if the write fails, the next pass finds no matching version
// and repeats steps that can be repeated.
void store_fixed_steps(duckdb_ffi::Connection& conn) {
    (void)conn.execute(
        fmt::format("INSERT OR REPLACE INTO _ingest_meta (key, value, updated_at) VALUES ({}, {}, now())",
                    qm::sql::literal(kFixedStepsKey, qm::sql::Nul::drop),
                    qm::sql::literal(fixed_steps().version, qm::sql::Nul::drop)));
}

// IF NOT EXISTS lets this run again on a table that has some of the columns already.
void add_columns(duckdb_ffi::Connection& conn, std::span<const std::string_view> columns) {
    for (std::string_view column : columns) {
        // Fails only on a database without the table; the steps that need it log that.
        (void)conn.execute(std::string("ALTER TABLE claude_conversations ADD COLUMN IF NOT EXISTS ") +
                           std::string(column));
    }
}

}  // namespace

// Sessions come from the conversations and from the present claude_sessions, which the statement
// reads while replacing it, so that table must exist beforehand. Where both know a value the
// conversations win. Messages from 10:00:00 to 10:02:30 give a duration_secs of 150; if all of a
// session's messages are at the epoch, the stored time and duration are kept. fmt reads braces in
// the template as placeholders, so a literal brace added to the SQL must be doubled.
std::string sessions_sql() {
    return fmt::format(fmt::runtime(kSessions), request_usage::per_request_rows("claude_conversations", "session_id",
                                                                                {"input_tokens", "output_tokens"}));
}
// Touches only rows whose total differs; IS DISTINCT FROM also lets a NULL total be filled in.
std::string session_costs_sql() {
    return fmt::format(fmt::runtime(kSessionCosts),
                       request_usage::per_request_rows("claude_conversations", "session_id", {"estimated_cost_usd"}));
}
std::string user_directory_sql() {
    return std::string(kUserDirectory);
}
std::string fallback_user_directory_sql() {
    return std::string(kFallbackUserDirectory);
}

}  // namespace ingest::enrichment

namespace ingest::orchestrator {

// Returns success whatever the steps did; their failures show in the log only. The sessions table
// has to be rebuilt before the cost step, which writes totals into it.
qm::Result<void> run_enrichment(duckdb_ffi::Connection& conn) {
    using namespace enrichment;
    using Level = qm::log::Level;
    // Asked once, before the pass changes anything, so that all fixed steps of this pass are
    // either run or skipped together.
    const bool fixed_current = fixed_steps_current(conn);
    bool fixed_ok = true;  // every fixed step that ran succeeded
    if (!fixed_current) {
        StepTimer t("ensure_model_prices");
        fixed_ok &= run(conn, model_prices_sql(), Level::error, "Failed to create model_prices table");
    }
    {
        StepTimer t("enrich_sessions");
        // Rebuilding carries over each session's earlier total_cost_usd, which stands until the
        // session cost step below replaces it.
        run(conn, sessions_sql(), Level::warn, "Failed to enrich sessions (tables may not exist yet)");
    }
    if (!fixed_current) {
        StepTimer t("migrate_api_request_columns");
        // Has to come before the costs are computed from these columns. A column that could not be
        // added does not clear fixed_ok; the column count in fixed_steps_current finds it on the
        // next pass.
        add_columns(conn, kApiRequestColumns);
    }
    {
        StepTimer t("denormalize_costs");
        if (!fixed_current) add_columns(conn, kCostColumns);
        // Sessions are totalled only after pricing succeeded. Otherwise they keep the totals
        // carried over, rather than sums of costs that were not brought up to date.
        if (run(conn, denormalize_costs_sql(), Level::error, "Failed to denormalize costs")) {
            run(conn, session_costs_sql(), Level::error, "Failed to total session costs");
        }
    }
    {
        StepTimer t("create_user_directory");
        if (!run(conn, user_directory_sql(), Level::warn,
                 "Failed to create user_directory from data, creating minimal")) {
            run(conn, fallback_user_directory_sql(), Level::error, "Failed to create fallback user_directory");
        }
    }
    {
        StepTimer t("create_analytic_views");
        (void)conn.execute("DROP VIEW IF EXISTS v_session_quality");
        for (const auto& v : analytic_views::analytic_statements()) {
            const bool fixed = is_plain_view(v.sql);
            // Statements that build tables from data get past this check and run in every pass.
            if (fixed && fixed_current) continue;
            const bool ok = run(conn, v.sql, Level::error, "Failed to create analytical VIEW", v.name);
            // A failed data table does not hold back the version, because it is tried again next
            // time anyway.
            if (fixed) fixed_ok &= ok;
        }
    }
    {
        StepTimer t("create_optimization_views");
        // Run on every pass and left out of fixed_ok, as it is not among the versioned steps.
        run(conn, analytic_views::file_access_stats_sql(), Level::error, "Failed to create v_file_access_stats");
        for (const auto& v : analytic_views::optimization_statements()) {
            const bool fixed = is_plain_view(v.sql);
            if (fixed && fixed_current) continue;
            const bool ok = run(conn, v.sql, Level::error, "Failed to create optimization VIEW", v.name);
            if (fixed) fixed_ok &= ok;
        }
    }
    // Comes after both view loops, so the version is stored only when the price table and every
    // plain view were made. One failure leaves the old version in place, and the next pass runs
    // all fixed steps again.
    if (!fixed_current && fixed_ok) store_fixed_steps(conn);
    {
        StepTimer t("create_goal_streaks");
        for (const auto& sql : goal_streaks::statements()) {
            // Stops at the first failure, unlike the view loops, which try each statement
            // regardless of the others.
            if (!run(conn, sql, Level::error, "Failed building v_goal_streaks")) break;
        }
    }
    return {};
}

}  // namespace ingest::orchestrator
