/*
 * Builds the structured log record of one RPC, both its STRUCT type and its text. The constructor
 * hands the type to the logging base class, while ConstructLogMessage writes the text on its own.
 * The field names and their order stand in both places and nothing here compares them, so a change
 * to one needs the same change in the other.
 */
#include "extensions/murre/wire/murre_log_type.hpp"

#include "duckdb/common/types/value.hpp"
#include "duckdb/function/cast/vector_cast_helpers.hpp"

namespace duckdb {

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
    // The text the engine's cast of the STRUCT value gives, written straight into one string.
    std::string out = "{";
    // A null pointer gives a bare NULL; other text is escaped. The output starts as a lone brace,
    // so a size above 1 means an earlier field needs a comma after it.
    auto field = [&](const char* key, const std::string* text) {
        if (out.size() > 1) out += ", ";
        out += '\'';
        out += key;
        out += "': ";
        if (!text) {
            out += "NULL";
            return;
        }
        string_t value(text->data(), static_cast<uint32_t>(text->size()));
        bool quoted = false;
        // The length pass also sets the quoted flag that the write below depends on, so it has to
        // run first.
        auto length = VectorCastHelpers::CalculateEscapedStringLength<false>(value, quoted);
        auto at = out.size();
        out.resize(at + length);
        VectorCastHelpers::WriteEscapedString<false>(&out[at], value, quoted);
    };
    // Returns the address of its argument, which must outlive the field call. Empty text is logged
    // as NULL, unlike an empty connection id.
    auto optional_text = [](const std::string& text) { return text.empty() ? nullptr : &text; };
    // Throws for INVALID, which has no name in the kind table.
    auto request_name = MessageTypeToString(message_type);
    auto response_name = MessageTypeToString(response_type);
    std::string query_id = client_query_id.IsValid() ? std::to_string(client_query_id.GetIndex()) : "";
    std::string duration = std::to_string(duration_ms);
    field("message_type", &request_name);
    field("murre_connection_id", &murre_connection_id);
    field("client_query_id", client_query_id.IsValid() ? &query_id : nullptr);
    field("query", optional_text(query));
    field("server", optional_text(server));
    field("duration_ms", &duration);
    field("response_type", &response_name);
    field("error", optional_text(error));
    out += '}';
    return out;
}

}  // namespace duckdb
