/*
 * Builds the JSON array that describes the MCP tools to a client: for each one a name, a
 * description and a JSON Schema object for its arguments. One helper shapes a single property,
 * another a whole tool, and the public function nests their results. No state is kept between
 * calls, so every caller gets a fresh value. The schemas are only data here; no arguments are
 * checked against them.
 */
#include "src/mcp/tools.hpp"

namespace mcp {

using nlohmann::json;

namespace {

// nlohmann::json turns a braced list into an object when every element is a pair led by a string,
// and into an array otherwise. So arg("string", "View ID") gives {"description": "View ID",
// "type": "string"}.
json arg(const char* type, const char* description) {
    return {{"description", description}, {"type", type}};
}

// `properties` must be an object keyed by argument name, and `required` an array of such names. A
// list with one name, such as {"query"}, still arrives as the array ["query"], which is the form
// JSON Schema wants.
json tool(const char* name, const char* description, json properties, json required) {
    return {
        {"description", description},
        {"inputSchema", {{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}}},
        {"name", name}};
}

}  // namespace

json tool_definitions() {
    // Only `type` is required, so the schema alone does not tie `content` to text blocks or
    // `config` to widget blocks; the descriptions do that.
    json block = {{"properties",
                   {{"config", arg("object", "SDUI ComponentConfig JSON (for widget blocks)")},
                    {"content", arg("string", "Markdown text (for text blocks)")},
                    {"type", {{"description", "Block type"}, {"enum", {"text", "widget"}}, {"type", "string"}}}}},
                  {"required", {"type"}},
                  {"type", "object"}};
    json blocks = arg("array", "Array of content blocks to render");
    // Extends the array schema that arg() returned, so that each element is described by `block`.
    blocks["items"] = block;
    const char* view_config = "Full ViewConfig JSON (id, title, layout, components)";
    // list_views takes no arguments and spells out json::object() and json::array(), because empty
    // braces would make null, which is valid neither as `properties` nor as `required`.
    return json::array({
        tool("reply",
             "Send a reply to the user in the notebook chat. Include text explanations and SDUI widget configurations.",
             {{"blocks", blocks}, {"session_id", arg("string", "The notebook session ID")}}, {"session_id", "blocks"}),
        tool(
            "validate_query",
            "Validate a SQL query by running EXPLAIN against DuckDB. Returns success or error message. Use this before "
            "including a query in a widget to catch syntax errors early.",
            {{"query", arg("string", "The SQL query to validate (will be wrapped in EXPLAIN)")}}, {"query"}),
        tool("list_views", "List all dashboard views with metadata (id, title, is_builtin)", json::object(),
             json::array()),
        tool(
            "get_view",
            "Get the full ViewConfig JSON for a view. Use this to learn view patterns before creating/modifying views.",
            {{"view_id", arg("string", "View ID to read")}}, {"view_id"}),
        tool("update_view",
             "Save/update a dashboard view. Provide the full ViewConfig JSON. Changes appear live in the SPA.",
             {{"config", arg("object", view_config)}, {"view_id", arg("string", "View ID to update")}},
             {"view_id", "config"}),
        tool("create_view", "Create a new dashboard view. Appears as a new tab in the SPA.",
             {{"config", arg("object", view_config)},
              {"view_id", arg("string", "Unique ID for the new view (lowercase, hyphens ok)")}},
             {"view_id", "config"}),
        tool("delete_view", "Delete a custom view. Cannot delete built-in views.",
             {{"view_id", arg("string", "View ID to delete")}}, {"view_id"}),
        tool("reset_view", "Reset a built-in view to its original default configuration.",
             {{"view_id", arg("string", "Built-in view ID to reset")}}, {"view_id"}),
        tool("update_nav", "Update the navigation tab configuration. Reorder tabs, show/hide, add custom tabs.",
             {{"config", arg("object", "AppNavConfig: { tabs: [{view_id, label, visible}], tab_position }")}},
             {"config"}),
        tool("compile_page",
             "Create a new dashboard page/tab from ComponentConfig widgets. The page appears as a new tab in the SPA.",
             {{"components", arg("object", "Named ComponentConfig objects")},
              {"layout", arg("object", "Grid layout configuration")},
              {"title", arg("string", "Page tab title")},
              {"view_id", arg("string", "Unique ID for the new page")}},
             {"view_id", "title", "layout", "components"}),
    });
}

}  // namespace mcp
