// Binds the notebook's view access to the view store, the dashboard filters, the widget
// query placeholders and the MCP reference documents.
#include "src/mcp/resources.hpp"
#include "src/notebook/view_access.hpp"
#include "src/query_check/query_check.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/view_commands.hpp"
#include "src/views/view_store.hpp"

// Overwrites the fallback functions in the shared object, so callers holding its reference see the
// change on their next call. The assignments take no lock, so they must be done before other
// threads use the object.
void agent_runner::bind_view_access() {
    {
        auto& v = agent_runner::view_access();
        v.load_view = [](const auto& data_dir, std::string_view id) { return view_store::load_view(data_dir, id); };
        // doc arrives by value and is moved on, so the lambda makes no copy of its own.
        v.save_view = [](const auto& data_dir, std::string_view id, nlohmann::json doc) {
            return view_store::save_view(data_dir, id, std::move(doc));
        };
        v.delete_view = [](const auto& data_dir, std::string_view id) { return view_store::delete_view(data_dir, id); };
        v.save_nav = [](const auto& data_dir, const nlohmann::json& nav) {
            return view_store::save_nav(data_dir, nav);
        };
        v.is_builtin_view = [](std::string_view id) { return builtin_views::is_builtin_view(id); };
        v.fill_placeholders = [](std::string_view sql) { return query_check::fill_sample_placeholders(sql); };
        v.current_filters = [] { return commands::views::current_filters(); };
        // Each call builds a new string from the constant, so the caller owns its text.
        v.schema_document = [] { return std::string(mcp::docs::kSchemas); };
        v.component_document = [] { return std::string(mcp::docs::kComponents); };
    }
}
