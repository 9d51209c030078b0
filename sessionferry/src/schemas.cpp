#include "sessionferry/src/schemas.hpp"

#include "sessionferry/src/records.hpp"

#include <initializer_list>
#include <memory>
#include <utility>

namespace sessionferry::schemas {

namespace {

using columnar::DataType;
using columnar::Field;
using columnar::Schema;

enum class T { S, I32, I64, F64, B, TS };

SchemaRef make(std::initializer_list<std::pair<const char*, T>> cols) {
    auto s = std::make_shared<Schema>();
    for (auto [name, t] : cols) {
        DataType dt = t == T::S     ? DataType::utf8()
                      : t == T::I32 ? DataType::int32()
                      : t == T::I64 ? DataType::int64()
                      : t == T::F64 ? DataType::float64()
                      : t == T::B   ? DataType::boolean()
                                    : DataType::timestamp_us();
        s->fields.push_back(Field{name, dt, true});
    }
    return s;
}

}  // namespace

SchemaRef conversation_schema() {
    return make({{"session_id", T::S},
                 {"message_uuid", T::S},
                 {"parent_uuid", T::S},
                 {"ts", T::TS},
                 {"msg_type", T::S},
                 {"role", T::S},
                 {"model", T::S},
                 {"content_text", T::S},
                 {"content_types", T::S},
                 {"stop_reason", T::S},
                 {"is_sidechain", T::B},
                 {"is_subagent", T::B},
                 {"agent_id", T::S},
                 {"user_type", T::S},
                 {"cc_version", T::S},
                 {"input_tokens", T::I64},
                 {"output_tokens", T::I64},
                 {"cache_write_tokens", T::I64},
                 {"cache_read_tokens", T::I64},
                 {"service_tier", T::S},
                 {"project_path", T::S},
                 {"git_branch", T::S},
                 {"request_id", T::S},
                 {"user_id", T::S}});
}

SchemaRef tool_call_schema() {
    return make({{"session_id", T::S},
                 {"message_uuid", T::S},
                 {"tool_use_id", T::S},
                 {"ts", T::TS},
                 {"tool_name", T::S},
                 {"tool_input_command", T::S},
                 {"tool_input_path", T::S},
                 {"tool_input_pattern", T::S},
                 {"tool_input_description", T::S},
                 {"tool_input_json", T::S},
                 {"tool_result_content", T::S},
                 {"tool_result_is_error", T::B},
                 {"tool_result_status", T::S},
                 {"duration_ms", T::I64},
                 {"model", T::S},
                 {"project_path", T::S},
                 {"git_branch", T::S},
                 {"is_subagent", T::B},
                 {"user_id", T::S}});
}

SchemaRef session_schema() {
    return make({{"session_id", T::S},
                 {"event_type", T::S},
                 {"ts", T::TS},
                 {"project_path", T::S},
                 {"git_branch", T::S},
                 {"cc_version", T::S},
                 {"pid", T::I64},
                 {"duration_secs", T::I64},
                 {"message_count", T::I64},
                 {"tool_call_count", T::I64},
                 {"total_input_tokens", T::I64},
                 {"total_output_tokens", T::I64},
                 {"total_cost_usd", T::F64},
                 {"user_id", T::S}});
}

SchemaRef debug_log_schema() {
    return make({{"session_id", T::S},
                 {"ts", T::TS},
                 {"log_level", T::S},
                 {"log_message", T::S},
                 {"log_component", T::S},
                 {"user_id", T::S}});
}

SchemaRef telemetry_schema() {
    return make({{"session_id", T::S},
                 {"event_name", T::S},
                 {"ts", T::TS},
                 {"model", T::S},
                 {"device_id", T::S},
                 {"user_type", T::S},
                 {"entrypoint", T::S},
                 {"is_interactive", T::B},
                 {"cc_version", T::S},
                 {"platform", T::S},
                 {"betas", T::S},
                 {"metadata_json", T::S},
                 {"user_id", T::S}});
}

SchemaRef file_edit_schema() {
    return make({{"session_id", T::S},
                 {"ts", T::TS},
                 {"file_path", T::S},
                 {"file_hash", T::S},
                 {"version", T::I32},
                 {"file_size_bytes", T::I64},
                 {"file_extension", T::S},
                 {"language", T::S},
                 {"lines_added", T::I64},
                 {"lines_removed", T::I64},
                 {"project_path", T::S},
                 {"user_id", T::S}});
}

SchemaRef cost_schema() {
    return make({{"date_str", T::S},
                 {"ts", T::TS},
                 {"model", T::S},
                 {"input_tokens", T::I64},
                 {"output_tokens", T::I64},
                 {"cache_read_tokens", T::I64},
                 {"cache_write_tokens", T::I64},
                 {"total_cost_usd", T::F64},
                 {"user_id", T::S}});
}

SchemaRef prompt_schema() {
    return make({{"ts", T::TS},
                 {"prompt_text", T::S},
                 {"project_path", T::S},
                 {"has_pasted_content", T::B},
                 {"prompt_length", T::I64},
                 {"user_id", T::S}});
}

SchemaRef activity_schema() {
    return make({{"date_str", T::S},
                 {"ts", T::TS},
                 {"message_count", T::I64},
                 {"session_count", T::I64},
                 {"tool_call_count", T::I64},
                 {"user_id", T::S}});
}

SchemaRef subagent_schema() {
    return make({{"parent_session_id", T::S},
                 {"agent_id", T::S},
                 {"agent_type", T::S},
                 {"ts", T::TS},
                 {"message_count", T::I64},
                 {"tool_call_count", T::I64},
                 {"total_input_tokens", T::I64},
                 {"total_output_tokens", T::I64},
                 {"total_cache_read_tokens", T::I64},
                 {"duration_ms", T::I64},
                 {"project_path", T::S},
                 {"git_branch", T::S},
                 {"user_id", T::S}});
}

SchemaRef task_schema() {
    return make({{"session_id", T::S},
                 {"task_id", T::S},
                 {"ts", T::TS},
                 {"source_type", T::S},
                 {"title", T::S},
                 {"description", T::S},
                 {"status", T::S},
                 {"priority", T::S},
                 {"blocks", T::S},
                 {"blocked_by", T::S},
                 {"project_path", T::S},
                 {"user_id", T::S}});
}

std::optional<SchemaRef> schema_for_topic(std::string_view topic) {
    namespace t = records::topics;
    if (topic == t::conversations) return conversation_schema();
    if (topic == t::tool_calls) return tool_call_schema();
    if (topic == t::sessions) return session_schema();
    if (topic == t::debug_logs) return debug_log_schema();
    if (topic == t::telemetry) return telemetry_schema();
    if (topic == t::file_edits) return file_edit_schema();
    if (topic == t::costs) return cost_schema();
    if (topic == t::prompts) return prompt_schema();
    if (topic == t::activity) return activity_schema();
    if (topic == t::subagents) return subagent_schema();
    if (topic == t::tasks) return task_schema();
    return std::nullopt;
}

std::string sql_type(const columnar::DataType& type) {
    switch (type.id) {
        case columnar::TypeId::Boolean:
            return "BOOLEAN";
        case columnar::TypeId::Int32:
            return "INTEGER";
        case columnar::TypeId::Int64:
            return "BIGINT";
        case columnar::TypeId::Float64:
            return "DOUBLE";
        case columnar::TypeId::Timestamp:
            return "TIMESTAMP";
        default:
            return "VARCHAR";
    }
}

std::optional<std::string> ddl_for_topic(std::string_view topic) {
    auto schema = schema_for_topic(topic);
    if (!schema) return std::nullopt;
    std::string out = "CREATE TABLE " + records::table_name(topic) + " (\n";
    const auto& fields = (*schema)->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ",\n";
        out += "    " + fields[i].name + " " + sql_type(fields[i].type);
    }
    out += "\n);";
    return out;
}

}  // namespace sessionferry::schemas
