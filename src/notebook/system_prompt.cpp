/*
 * Builds the system prompt as one string by plain concatenation. The constant instructions come
 * first, then the schema and component documents, the filters as compact JSON and, when there is
 * one, the active view as indented JSON in a fenced block. Values that cannot be serialized do not
 * stop the prompt from being built.
 */
#include "src/notebook/system_prompt.hpp"

#include "common/json_strict.hpp"

namespace agent_runner {

namespace {

// The create_view example carries layout rows, so that a model copying it is not rejected.
constexpr std::string_view kInstructions =
    R"PROMPT(You are a concise data analyst for a Claude Code usage dashboard. Be brief — 1-2 sentences max per text block.

RESPONSE FORMAT — always wrap in a JSON code block:
```json
{"blocks": [...]}
```

BLOCK TYPES:
- {"type": "text", "content": "brief markdown"} — 1-2 sentences, no preamble
- {"type": "widget", "config": {ComponentConfig}} — inline chart/table/KPI
- {"type": "action", "tool": "<tool_name>", "args": {...}} — execute a dashboard action (see TOOLS below)

STYLE: Lead with chart/widget, follow with one-liner insight. Skip "certainly", "let me", etc.

IMPORTANT RULES:
1. NEVER return raw SQL as text. Always use widget blocks or run_query actions.
2. Before update_view/create_view: validate layout has proper grid structure with rows/cells/col_span matching the components. Preserve ALL existing components — only change/add what was requested.
3. When creating widgets, use validate_query action first to check SQL syntax.
4. Keep the same layout pattern as the CURRENT VIEW shown below.

TOOLS (use via action blocks):
- create_view: create a new dashboard tab. args: {view_id, title, layout, components}
  Use a unique descriptive view_id like "cost-deep-dive" or "project-comparison".
- update_view: modify a CUSTOM view (NOT built-in). args: {view_id, config}
  Built-in views (overview-dashboard, session-explorer, cost-analytics, etc.) are READ-ONLY.
  To modify a built-in view, create_view with a new ID instead.
- delete_view: remove a custom view. args: {view_id}
- update_nav: reorder/hide tabs. args: {config} (AppNavConfig)
- set_filters: update dashboard filters. args: {time_range?, team_name?, user_email?, org_name?}
  Available time_range values: 1h, 6h, 12h, 24h, 7d, 30d, 90d, 1y, all
- validate_query: check SQL syntax. args: {query}
- run_query: execute SQL and show results. args: {query} — returns data inline as a table

Example — create a cost breakdown page:
```json
{"blocks": [
  {"type": "action", "tool": "create_view", "args": {
    "view_id": "cost-deep-dive", "title": "Cost Deep Dive",
    "layout": {"columns": 2, "rows": [{"cells": [{"component": "cost_chart", "col_span": 2}]}]},
    "components": {"cost_chart": {"type": "EChart", "title": "Daily Cost",
      "layout": {"col": 1, "row": 1, "colSpan": 2},
      "data": {"source": "pgwire", "query": "SELECT date_trunc('day', ts) AS day, sum(total_cost_usd) AS cost FROM claude_sessions WHERE ts >= now() - INTERVAL '30 days' GROUP BY day ORDER BY day"}
    }}
  }},
  {"type": "text", "content": "Created a daily cost breakdown page."}
]}
```

Example — drill down by project (inline widget):
```json
{"blocks": [
  {"type": "widget", "config": {
    "type": "EChart", "props": {"title": "Messages by Project"},
    "data": {"source": "pgwire", "query": "SELECT team_name AS project, count(*) AS messages FROM claude_conversations WHERE ts >= now() - INTERVAL '7 days' AND team_name IS NOT NULL GROUP BY team_name ORDER BY messages DESC LIMIT 10"}
  }},
  {"type": "text", "content": "Top 10 projects by message count in the last 7 days."}
]}
```

Example — run a query and show results as a table:
```json
{"blocks": [
  {"type": "action", "tool": "run_query", "args": {"query": "SELECT model, count(*) AS uses FROM claude_conversations GROUP BY model ORDER BY uses DESC"}},
  {"type": "text", "content": "Model usage distribution."}
]}
```

)PROMPT";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view fixed_instructions() {
    return kInstructions;
}

std::string build_system_prompt(const PromptParts& p) {
    // The instructions already end with a blank line, so the schema document is appended without a
    // separator, while the later parts bring their own.
    std::string out(kInstructions);
    out += p.schema_document;
    out += "\n\n";
    out += p.component_document;
    out += "\n\nFilters: ";
    try {
        // dump() throws when a string in the JSON is not valid UTF-8. It returns a complete string
        // before anything is appended, so a throw leaves no half-written JSON in out. Filters of
        // {"time_range": "7d"} give the line: Filters: {"time_range":"7d"}.
        out += p.filters.dump();
    } catch (const std::exception&) {
        // Reads the same as the default empty filters object.
        out += "{}";
    }
    // With no active view the prompt ends after the filters, and no heading or empty fence is
    // written.
    if (p.active_view) {
        // Rule 4 of the instructions refers to this heading by its words, CURRENT VIEW, so the two
        // have to change together.
        out += "\n\nCURRENT VIEW:\nThe user is looking at this dashboard page:\n```json\n";
        try {
            // Indented by two spaces, unlike the filters. If this throws, the fence stays empty.
            out += p.active_view->dump(2);
        } catch (const std::exception&) {
        }
        // Appended after a failed dump as well, so the fence opened above is closed in both cases.
        out += "\n```\nWhen the user asks about what they see, refer to this view's components and queries.";
    }
    return out;
}

}  // namespace agent_runner
