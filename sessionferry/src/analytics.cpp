/*
 * Turns a directory of exported Parquet tables into enriched tables plus derived ones, by
 * generating a DuckDB script as text and running it in an engine created for that run. The
 * directory is the shared state: the script reads the base files, overwrites some of them and adds
 * new ones beside them. materialize_analytics checks the inputs, runs the script and then patches
 * an existing manifest.json, while write_export_manifest builds that manifest afresh from the
 * files it finds. Manifest trouble is never reported as a failure by either function.
 */
#include "sessionferry/src/analytics.hpp"

#include "common/json_strict.hpp"
#include "common/sql_quote.hpp"
#include "common/time_text.hpp"

#include "common/utf8.hpp"
#include "sessionferry/src/fs_util.hpp"
#include "sessionferry/src/ingestion/parquet_sender.hpp"
#include "sessionferry/src/json_out.hpp"
#include "sessionferry/src/local_engine.hpp"
#include "sessionferry/src/state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace sessionferry::analytics {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Names that materialize_analytics adds to the manifest. Each one has a matching copy() call in
// analytics_script, so a table added or dropped there needs the same change here.
constexpr const char* kDerived[] = {"v_session_gaps", "v_session_tool_phases", "v_session_quality", "user_directory",
                                    "model_prices"};

// SQL expression for the last segment of project_path, with or without a trailing slash:
// '/home/dev/app/' gives 'app'. A NULL path gives 'default'. It names project_path unqualified, so
// it fits only selects where that column is unambiguous.
constexpr std::string_view kTeam = "COALESCE(regexp_extract(project_path, '/([^/]+)/?$', 1), 'default')";

}  // namespace

// Only builds text; nothing runs until the caller executes it. Statement order matters: base files
// are loaded in full before any COPY replaces them, and each derived table is created after the
// tables it reads.
std::string analytics_script(const fs::path& dir) {
    std::string base = dir.string();
    // The path goes in as a quoted SQL literal, so an apostrophe in the directory name does not
    // end the string early.
    auto file = [&](std::string_view name) { return qm::sql::literal(base + "/" + std::string(name) + ".parquet"); };
    // The table name doubles as the file name, so copying claude_sessions replaces the
    // claude_sessions.parquet that was loaded earlier.
    auto copy = [&](std::string_view table) {
        return fmt::format("COPY {} TO {} (FORMAT PARQUET, COMPRESSION ZSTD);\n", table, file(table));
    };
    std::string s = "\n-- Load base tables\n";
    // Raw data gets underscore names, which leaves the claude_ names free for the enriched tables
    // that the later queries read.
    for (auto [t, f] : {std::pair{"_conversations", "claude_conversations"},
                        {"_tool_calls", "claude_tool_calls"},
                        {"_sessions", "claude_sessions"},
                        {"_file_edits", "claude_file_edits"},
                        {"_subagents", "claude_subagents"}})
        s += fmt::format("CREATE TABLE {} AS SELECT * FROM read_parquet({});\n", t, file(f));

    // Prices are per single token: 15e-6 means 15 per million tokens. The model name is the lookup
    // key, so a model without a row here has no price in this table.
    s += "\n-- Create model_prices lookup table (hardcoded current pricing)\n"
         "CREATE TABLE model_prices AS SELECT * FROM (VALUES\n"
         "    ('claude-opus-4-6', 15e-6::DOUBLE, 75e-6::DOUBLE),\n"
         "    ('claude-sonnet-4-6', 3e-6::DOUBLE, 15e-6::DOUBLE),\n"
         "    ('claude-haiku-4-5', 0.8e-6::DOUBLE, 4e-6::DOUBLE),\n"
         "    ('claude-sonnet-4-5', 3e-6::DOUBLE, 15e-6::DOUBLE),\n"
         "    ('claude-opus-4-5', 15e-6::DOUBLE, 75e-6::DOUBLE)\n"
         ") t(model, input_cost_per_token, output_cost_per_token);\n";
    s += copy("model_prices");

    s += "\n-- Enrich: add user_email/team_name/org_name columns where missing (for SPA compatibility).\n"
         "-- Single-user export: user_email = user_id, team = project name, org = 'Personal'.\n";
    // The star keeps the columns of the raw table and the three extra ones are appended after
    // them. The tool call table below is widened in the same way.
    s += fmt::format(
        "CREATE TABLE claude_conversations AS SELECT *, user_id AS user_email, {} AS team_name, "
        "'Personal' AS org_name FROM _conversations;\n",
        kTeam);
    s += fmt::format(
        "CREATE TABLE claude_tool_calls AS SELECT *, user_id AS user_email, {} AS team_name, "
        "'Personal' AS org_name FROM _tool_calls;\n",
        kTeam);

    s += "\n-- Enrich sessions with computed counts and team_name (project)\n";
    // A stored count wins, then one computed from the rows, then 0: a NULL message_count with 12
    // conversation rows becomes 12. A missing duration becomes the seconds between first and last
    // message, so a session with a single message gets 0. Both subqueries group by session before
    // joining; joining raw rows would multiply messages by tool calls. The left joins keep
    // sessions that have neither. The trailing underscores avoid a clash with the same columns
    // already brought in by s.*.
    s += "CREATE TABLE claude_sessions AS SELECT s.*, s.user_id AS user_email,\n"
         "    COALESCE(regexp_extract(s.project_path, '/([^/]+)/?$', 1), 'default') AS team_name,\n"
         "    COALESCE(s.message_count, c.cnt, 0) AS message_count_,\n"
         "    COALESCE(s.tool_call_count, t.cnt, 0) AS tool_call_count_,\n"
         "    COALESCE(s.duration_secs, c.span, 0) AS duration_secs_\n"
         "FROM _sessions s\n"
         "LEFT JOIN (SELECT session_id, COUNT(*) AS cnt, CAST(epoch(MAX(ts) - MIN(ts)) AS INTEGER) AS span\n"
         "           FROM _conversations GROUP BY session_id) c ON s.session_id = c.session_id\n"
         "LEFT JOIN (SELECT session_id, COUNT(*) AS cnt FROM _tool_calls GROUP BY session_id) t\n"
         "    ON s.session_id = t.session_id;\n";
    // Gives the computed columns their final names. The drop must come first because the old
    // column still holds the name, and the base file must therefore contain all three columns or
    // the script fails.
    for (auto col : {"message_count", "tool_call_count", "duration_secs"}) {
        s += fmt::format("ALTER TABLE claude_sessions DROP COLUMN {};\n", col);
        s += fmt::format("ALTER TABLE claude_sessions RENAME COLUMN {}_ TO {};\n", col, col);
    }
    s += "CREATE TABLE claude_file_edits AS SELECT * FROM _file_edits;\n";
    s += fmt::format("CREATE TABLE claude_subagents AS SELECT *, {} AS team_name FROM _subagents;\n", kTeam);

    // DISTINCT covers the team as well as the user, so a user with sessions in two projects gets
    // two rows. Joining on user_email alone can therefore duplicate rows.
    s += "\n-- Create user_directory from distinct users (maps user_id → team/org)\n"
         "CREATE TABLE user_directory AS SELECT DISTINCT user_id AS user_email, 'Personal' AS org_name, team_name,\n"
         "    'engineer' AS role, 'engineering' AS department, 'personal' AS cost_center\n"
         "FROM claude_sessions WHERE user_id IS NOT NULL;\n";
    s += copy("user_directory");

    s += "\n-- Re-export enriched base tables\n";
    // claude_file_edits is left out because its table is an unchanged copy of the file. The
    // overwritten files were already read into tables at the top of the script.
    for (auto t : {"claude_conversations", "claude_tool_calls", "claude_sessions", "claude_subagents"}) s += copy(t);

    // LEAD pairs each message with the next one in its session, and the role filter sits in the
    // outer query so that "next" still means the adjacent message. Only an assistant message
    // followed directly by a human one yields a gap. Upper bounds are exclusive: 9 s is 'auto', 10
    // s 'think', 300 s 'break', 14400 s (4 h) 'day_break' and 86400 s 'extended'. The teams
    // subquery reduces claude_sessions to one row per session, so several rows for a session do
    // not repeat its gaps.
    s += "\nCREATE TABLE v_session_gaps AS\n"
         "WITH ordered AS (\n"
         "    SELECT session_id, ts, role, user_id,\n"
         "        LEAD(ts) OVER (PARTITION BY session_id ORDER BY ts) AS next_ts,\n"
         "        LEAD(role) OVER (PARTITION BY session_id ORDER BY ts) AS next_role\n"
         "    FROM claude_conversations\n"
         "), teams AS (\n"
         "    SELECT session_id, ANY_VALUE(team_name) AS team_name FROM claude_sessions GROUP BY session_id\n"
         ")\n"
         "SELECT o.session_id, o.ts AS start_ts, o.next_ts AS end_ts,\n"
         "    CAST(epoch(o.next_ts - o.ts) AS INTEGER) AS gap_secs,\n"
         "    CASE WHEN epoch(o.next_ts - o.ts) < 10 THEN 'auto'\n"
         "         WHEN epoch(o.next_ts - o.ts) < 300 THEN 'think'\n"
         "         WHEN epoch(o.next_ts - o.ts) < 14400 THEN 'break'\n"
         "         WHEN epoch(o.next_ts - o.ts) < 86400 THEN 'day_break'\n"
         "         ELSE 'extended' END AS gap_type,\n"
         "    o.user_id, t.team_name\n"
         "FROM ordered o LEFT JOIN teams t ON o.session_id = t.session_id\n"
         "WHERE o.role = 'assistant' AND o.next_role IN ('human', 'user') AND o.next_ts IS NOT NULL;\n";

    // Labels each tool call, then merges consecutive calls with one label into a phase. The first
    // matching CASE branch wins: a Bash git commit whose message mentions tests counts as
    // 'testing'. The difference of the two row numbers stays constant within a run: research,
    // research, implementation, research gives 1-1, 2-2, 3-1, 4-3, so islands 0, 0, 2, 1 and three
    // phases. An island number is unique only together with its phase name, hence both in the
    // GROUP BY. Phases starting at the same instant share a phase_order.
    s +=
        "\nCREATE TABLE v_session_tool_phases AS\n"
        "WITH phased AS (\n"
        "    SELECT session_id, ts, tool_result_is_error, tool_input_path, user_id, team_name,\n"
        "        CASE\n"
        "            WHEN tool_name IN ('Grep', 'Glob', 'WebSearch', 'WebFetch') THEN 'research'\n"
        "            WHEN tool_name = 'Read' THEN 'research'\n"
        "            WHEN tool_name IN ('EnterPlanMode', 'ExitPlanMode', 'Agent', 'Skill') THEN 'design'\n"
        "            WHEN tool_name = 'AskUserQuestion' THEN 'requirements'\n"
        "            WHEN tool_name IN ('Edit', 'Write') AND (tool_input_path ILIKE '%test%' OR tool_input_path ILIKE "
        "'%spec%') THEN 'testing'\n"
        "            WHEN tool_name IN ('Edit', 'Write') THEN 'implementation'\n"
        "            WHEN tool_name = 'Bash' AND (tool_input_command ILIKE '%test%' OR tool_input_command ILIKE "
        "'%vitest%' OR tool_input_command ILIKE '%pytest%' OR tool_input_command ILIKE '%cargo test%') THEN 'testing'\n"
        "            WHEN tool_name = 'Bash' AND (tool_input_command ILIKE '%git commit%' OR tool_input_command ILIKE "
        "'%git push%' OR tool_input_command ILIKE '%git add%') THEN 'commit'\n"
        "            WHEN tool_name = 'Bash' AND (tool_input_command ILIKE '%build%' OR tool_input_command ILIKE "
        "'%tsc%' "
        "OR tool_input_command ILIKE '%lint%' OR tool_input_command ILIKE '%check%') THEN 'verification'\n"
        "            WHEN tool_name = 'Bash' THEN 'implementation'\n"
        "            ELSE 'research'\n"
        "        END AS phase_name\n"
        "    FROM claude_tool_calls\n"
        "), numbered AS (\n"
        "    SELECT *, ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY ts)\n"
        "            - ROW_NUMBER() OVER (PARTITION BY session_id, phase_name ORDER BY ts) AS island\n"
        "    FROM phased\n"
        "), islands AS (\n"
        "    SELECT session_id, phase_name, island, MIN(ts) AS start_ts, MAX(ts) AS end_ts, COUNT(*) AS tool_count,\n"
        "        COUNT(*) FILTER (WHERE tool_result_is_error) AS error_count,\n"
        "        COUNT(DISTINCT tool_input_path) AS files_touched, user_id, team_name\n"
        "    FROM numbered GROUP BY session_id, phase_name, island, user_id, team_name\n"
        ")\n"
        "SELECT session_id, phase_name, DENSE_RANK() OVER (PARTITION BY session_id ORDER BY start_ts) AS phase_order,\n"
        "    start_ts, end_ts, CAST(epoch(end_ts - start_ts) AS INTEGER) AS duration_secs, tool_count, error_count,\n"
        "    files_touched, user_id, team_name\n"
        "FROM islands;\n";

    // Reads both tables above, so it must come after them. Each subquery yields one row per
    // session, which keeps the joins from multiplying rows. Ratios are NULL, not 0, when their
    // divisor is zero. The score adds 0.30 for design, 0.30 for testing, up to 0.20 for phase
    // variety and 0.20 for any sign of tests. Testing without design over three phases gives 0.30
    // + 0.20 * 3/6 + 0.20 = 0.60. Seven phase names exist but the divisor is 6, so LEAST caps that
    // part and the total at 1.0.
    s +=
        "\nCREATE TABLE v_session_quality AS\n"
        "WITH phases AS (\n"
        "    SELECT session_id, COUNT(DISTINCT phase_name) AS phases_completed,\n"
        "        BOOL_OR(phase_name = 'research') AS has_research, BOOL_OR(phase_name = 'design') AS has_design,\n"
        "        BOOL_OR(phase_name = 'implementation') AS has_implementation,\n"
        "        BOOL_OR(phase_name = 'testing') AS has_testing, BOOL_OR(phase_name = 'verification') AS "
        "has_verification,\n"
        "        BOOL_OR(phase_name = 'commit') AS has_commit,\n"
        "        CASE WHEN SUM(tool_count) = 0 THEN NULL ELSE SUM(error_count)::DOUBLE / SUM(tool_count) END AS "
        "error_rate\n"
        "    FROM v_session_tool_phases GROUP BY session_id\n"
        "), files AS (\n"
        "    SELECT session_id, COUNT(*) AS files_modified, SUM(lines_added) AS lines_added,\n"
        "        COUNT(*) FILTER (WHERE file_path ILIKE '%test%' OR file_path ILIKE '%spec%') AS test_files\n"
        "    FROM claude_file_edits GROUP BY session_id\n"
        "), gaps AS (\n"
        "    SELECT session_id, SUM(gap_secs) FILTER (WHERE gap_type IN ('think', 'break')) AS wait_secs,\n"
        "        COUNT(*) FILTER (WHERE gap_type = 'think') AS think_gaps,\n"
        "        COUNT(*) FILTER (WHERE gap_type = 'break') AS break_gaps,\n"
        "        COUNT(*) FILTER (WHERE gap_type = 'day_break') AS day_breaks,\n"
        "        AVG(gap_secs) FILTER (WHERE gap_type = 'think') AS avg_think_secs, MAX(gap_secs) AS longest_gap_secs\n"
        "    FROM v_session_gaps GROUP BY session_id\n"
        "), agents AS (\n"
        "    SELECT parent_session_id AS session_id, COUNT(*) AS subagents FROM claude_subagents GROUP BY "
        "parent_session_id\n"
        ")\n"
        "SELECT s.session_id, s.user_id AS user_email, s.user_id, s.team_name,\n"
        "    s.duration_secs, s.message_count, s.tool_call_count, s.total_cost_usd,\n"
        "    COALESCE(p.phases_completed, 0) AS phases_completed,\n"
        "    p.has_research, p.has_design, p.has_implementation, p.has_testing, p.has_verification, p.has_commit,\n"
        "    CASE WHEN COALESCE(f.files_modified, 0) = 0 THEN NULL\n"
        "         ELSE COALESCE(f.test_files, 0)::DOUBLE / f.files_modified END AS test_file_ratio,\n"
        "    COALESCE(p.error_rate, 0) AS error_rate,\n"
        "    COALESCE(f.files_modified, 0) AS files_modified, COALESCE(f.lines_added, 0) AS lines_added,\n"
        "    COALESCE(a.subagents, 0) > 0 AS used_subagents,\n"
        "    CASE WHEN COALESCE(s.duration_secs, 0) = 0 THEN NULL\n"
        "         ELSE COALESCE(g.wait_secs, 0)::DOUBLE / s.duration_secs END AS human_wait_ratio,\n"
        "    COALESCE(g.avg_think_secs, 0) AS avg_think_secs, COALESCE(g.think_gaps, 0) AS think_gaps,\n"
        "    COALESCE(g.break_gaps, 0) AS break_gaps, COALESCE(g.day_breaks, 0) AS day_breaks,\n"
        "    COALESCE(g.longest_gap_secs, 0) AS longest_gap_secs,\n"
        "    (CASE WHEN COALESCE(p.has_design, false) THEN 0.30::DOUBLE ELSE 0.0::DOUBLE END\n"
        "     + CASE WHEN COALESCE(p.has_testing, false) THEN 0.30::DOUBLE ELSE 0.0::DOUBLE END\n"
        "     + 0.20::DOUBLE * LEAST(COALESCE(p.phases_completed, 0) / 6.0::DOUBLE, 1.0::DOUBLE)\n"
        "     + CASE WHEN COALESCE(f.test_files, 0) > 0 OR COALESCE(p.has_testing, false) THEN 0.20::DOUBLE\n"
        "            ELSE 0.0::DOUBLE END) AS systematic_score\n"
        "FROM claude_sessions s\n"
        "LEFT JOIN phases p ON s.session_id = p.session_id\n"
        "LEFT JOIN files f ON s.session_id = f.session_id\n"
        "LEFT JOIN gaps g ON s.session_id = g.session_id\n"
        "LEFT JOIN agents a ON s.session_id = a.session_id\n"
        "WHERE s.event_type IN ('end', 'start') AND COALESCE(s.duration_secs, 0) >= 0;\n";

    s += "\n";
    for (auto t : {"v_session_gaps", "v_session_tool_phases", "v_session_quality"}) s += copy(t);
    return s;
}

// Checks all five inputs before starting the engine, so a missing file is reported by name while
// the directory is still untouched.
qm::Result<std::size_t> materialize_analytics(const fs::path& dir) {
    for (auto t :
         {"claude_conversations", "claude_tool_calls", "claude_sessions", "claude_file_edits", "claude_subagents"}) {
        std::error_code ec;
        // With the error code overload, a path that cannot be examined counts as missing instead
        // of throwing.
        if (!fs::exists(dir / (std::string(t) + ".parquet"), ec))
            return qm::fail(fmt::format("Required table {}.parquet not found in {}", t, dir.string()));
    }
    {
        // The inner block destroys the engine before the manifest is read and rewritten.
        LocalEngine engine;
        if (!engine.ok()) return qm::fail("DuckDB failed: " + engine.error());
        // If a statement fails midway, files that earlier COPY statements replaced stay replaced;
        // nothing here restores them. The message is made valid UTF-8 first.
        if (auto ran = engine.exec(analytics_script(dir)); !ran)
            return qm::fail("DuckDB failed: " + qm::utf8::lossy(ran.error().message));
    }

    // The tables exist by now, so a manifest that is absent, does not parse or is not an object is
    // left alone and the call still succeeds.
    auto text = fs_util::read_text(dir / "manifest.json");
    if (text) {
        auto parsed = qm::json::parse_reporting(*text, {qm::json::Repeats::Scope::none, {}});
        if (parsed && parsed->value.is_object()) {
            json& m = parsed->value;
            // A missing key is written out as an explicit null, and the type checks below then
            // skip it: {} becomes an object with null tables and null counts.
            if (!m.contains("tables")) m["tables"] = nullptr;
            if (!m.contains("counts")) m["counts"] = nullptr;
            if (m["tables"].is_array()) {
                // Appends only names not yet listed, so running this again on the same directory
                // adds no duplicates. Existing entries keep their order.
                for (auto name : kDerived)
                    if (std::find(m["tables"].begin(), m["tables"].end(), json(name)) == m["tables"].end())
                        m["tables"].push_back(name);
            }
            // The 1 is a fixed value, not a row count; write_export_manifest stores the same.
            if (m["counts"].is_object())
                for (auto name : kDerived) m["counts"][name] = 1;
            (void)fs_util::write_replace(dir / "manifest.json", json_out::pretty(m));
        }
    }
    // Counts the v_ tables only, not the two lookup tables that kDerived also lists.
    return std::size_t{3};
}

std::size_t write_export_manifest(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list, and an error while stepping ends the
    // loop with the names found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        // The comparison is case-sensitive, so a file ending in .PARQUET is passed over.
        if (p.extension() != ".parquet") continue;
        std::string stem = p.stem().string();
        // JSON text must be UTF-8, so a name that is not valid is left out of both the manifest
        // and the returned count.
        if (!qm::utf8::is_valid(stem)) continue;
        names.push_back(stem);
    }
    // Directory order is unspecified; sorting makes the same set of files give the same list.
    std::sort(names.begin(), names.end());
    json counts = json::object();
    for (const auto& n : names) counts[n] = 1;
    json_out::Object o;
    o.add("counts", counts);
    o.add("format", "parquet");
    // The manifest writes a zero offset as "+00:00", not "Z".
    std::string generated = qm::time_text::format_rfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
        qm::time_text::Offset::plus_zero);
    o.add("generated", generated);
    o.add("tables", json(names));
    (void)fs_util::write_replace(dir / "manifest.json", o.pretty());
    // This is the number of names listed, returned even when writing the manifest did not succeed.
    return names.size();
}

}  // namespace sessionferry::analytics
