/*
 * Lists a fixed table of resources and returns the text of one by URI. A read compares the URI
 * byte for byte with the table and produces the content at that moment: the two documents are
 * copied from constants, the filters are merged over defaults, and the views are listed from the
 * data directory. The filters come from a replaceable callback that the whole process shares.
 */
#include "src/mcp/resources.hpp"

#include "src/views/view_commands.hpp"
#include "src/views/view_store.hpp"

namespace mcp {

using nlohmann::json;

namespace {

struct Resource {
    const char* uri;
    const char* name;
    const char* description;
    const char* mime_type;
};

// resources_read picks the content by position in this table, so a reordered or inserted entry
// must be matched there.
constexpr Resource kResources[] = {
    {"quillmarsh://schemas", "Table Schemas", "DuckDB table DDLs with column types and query patterns",
     "text/markdown"},
    {"quillmarsh://components", "Component Registry", "SDUI component types with working JSON examples",
     "text/markdown"},
    {"quillmarsh://filters", "Current Filters", "Active SPA filter state (time_range, project, etc)",
     "application/json"},
    {"quillmarsh://views", "Dashboard Views",
     "All available view IDs and titles -- use get_view tool to read full config", "application/json"},
};

}  // namespace

json resources_list() {
    json list = json::array();
    for (const auto& r : kResources)
        list.push_back({{"description", r.description}, {"mimeType", r.mime_type}, {"name", r.name}, {"uri", r.uri}});
    return {{"resources", std::move(list)}};
}

namespace {
std::function<json()>& filters_source() {
    static std::function<json()> source = [] { return commands::views::current_filters(); };
    return source;
}
}  // namespace

void set_filters_source(std::function<json()> source) {
    filters_source() = std::move(source);
}

std::string filters_text() {
    json merged = {
        {"agent_source", nullptr}, {"fts_query", nullptr},       {"granularity", "1h"},         {"model", nullptr},
        {"project", nullptr},      {"selected_review", nullptr}, {"selected_session", nullptr}, {"time_range", "24h"},
        {"user", nullptr}};
    json current = filters_source()();
    // A current filter replaces the default of the same key and an unknown key is added:
    // {"time_range":"7d","zzz":1} gives ten entries. A source that returns no object leaves the
    // nine defaults.
    if (current.is_object())
        for (auto it = current.begin(); it != current.end(); ++it) merged[it.key()] = it.value();
    // Bytes that are not UTF-8 become the replacement character; the default handler would throw.
    return merged.dump(2, ' ', false, json::error_handler_t::replace);
}

JsonRpcResponse resources_read(const json& id, const std::optional<json>& params,
                               const std::filesystem::path& data_dir) {
    // Stays empty when uri is missing or no string, which ends in the Unknown resource error.
    std::string uri;
    if (params && params->is_object()) {
        auto it = params->find("uri");
        if (it != params->end() && it->is_string()) uri = it->get<std::string>();
    }
    std::string text;
    const char* mime = nullptr;
    if (uri == kResources[0].uri) {
        text = std::string(docs::kSchemas), mime = kResources[0].mime_type;
    } else if (uri == kResources[1].uri) {
        text = std::string(docs::kComponents), mime = kResources[1].mime_type;
    } else if (uri == kResources[2].uri) {
        text = filters_text(), mime = kResources[2].mime_type;
    } else if (uri == kResources[3].uri) {
        text = view_store::view_list_json(view_store::list_views(data_dir)), mime = kResources[3].mime_type;
    } else {
        return error_response(id, -32602, "Unknown resource: " + uri);
    }
    json item = {{"mimeType", mime}, {"text", std::move(text)}, {"uri", uri}};
    return result_response(id, {{"contents", json::array({std::move(item)})}});
}

}  // namespace mcp
