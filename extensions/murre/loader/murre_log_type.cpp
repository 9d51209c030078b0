/*
 * Defines the shape of a Murre log entry and renders one entry as text. GetLogType gives the
 * struct's field names and types, the constructor hands them to the engine's log type, and
 * ConstructLogMessage builds a struct value with the same fields. The two field lists must agree
 * in name, type and order.
 */
#include "extensions/murre/loader/murre_log_type.hpp"

#include "duckdb/common/types/value.hpp"

namespace duckdb {
namespace {

// The NULL carries the VARCHAR type, so a field keeps its declared type when its text is empty.
Value TextOrNull(const string& text) {
    return text.empty() ? Value(LogicalType::VARCHAR) : Value(text);
}

}  // namespace

MurreLogType::MurreLogType() : LogType(NAME, LEVEL, GetLogType()) {}

LogicalType MurreLogType::GetLogType() {
    child_list_t<LogicalType> fields = {
        {"message_type", LogicalType::VARCHAR},    {"murre_connection_id", LogicalType::VARCHAR},
        {"client_query_id", LogicalType::UBIGINT}, {"query", LogicalType::VARCHAR},
        {"server", LogicalType::VARCHAR},          {"duration_ms", LogicalType::BIGINT},
        {"response_type", LogicalType::VARCHAR},   {"error", LogicalType::VARCHAR}};
    return LogicalType::STRUCT(std::move(fields));
}

string MurreLogType::ConstructLogMessage(MessageType message_type, const string& murre_connection_id,
                                         optional_idx client_query_id, const string& query, const string& server,
                                         int64_t duration_ms, MessageType response_type, const string& error) {
    child_list_t<Value> fields;
    fields.emplace_back("message_type", Value(MessageTypeToString(message_type)));
    fields.emplace_back("murre_connection_id", Value(murre_connection_id));
    // GetIndex throws on an unset index, so IsValid is tested first. An unset id becomes a UBIGINT
    // NULL, whereas an id of 0 is logged as 0.
    fields.emplace_back("client_query_id", client_query_id.IsValid() ? Value::UBIGINT(client_query_id.GetIndex())
                                                                     : Value(LogicalType::UBIGINT));
    fields.emplace_back("query", TextOrNull(query));
    fields.emplace_back("server", TextOrNull(server));
    fields.emplace_back("duration_ms", Value::BIGINT(duration_ms));
    fields.emplace_back("response_type", Value(MessageTypeToString(response_type)));
    fields.emplace_back("error", TextOrNull(error));
    return Value::STRUCT(std::move(fields)).ToString();
}

}  // namespace duckdb
