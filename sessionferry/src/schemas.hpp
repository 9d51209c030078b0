#pragma once
// The one schema of each topic, and its CREATE TABLE text.
#include "sessionferry/src/columnar.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sessionferry::schemas {

using columnar::SchemaRef;

SchemaRef conversation_schema();
SchemaRef tool_call_schema();
SchemaRef session_schema();
SchemaRef debug_log_schema();
SchemaRef telemetry_schema();
SchemaRef file_edit_schema();
SchemaRef cost_schema();
SchemaRef prompt_schema();
SchemaRef activity_schema();
SchemaRef subagent_schema();
SchemaRef task_schema();

// Exact, case-sensitive topic match; empty for anything else.
std::optional<SchemaRef> schema_for_topic(std::string_view topic);
std::optional<std::string> ddl_for_topic(std::string_view topic);
std::string sql_type(const columnar::DataType& type);

}  // namespace sessionferry::schemas
