#pragma once
// The structured log type of Murre RPC records: one STRUCT of eight fields per request.
#include "duckdb/common/optional_idx.hpp"
#include "duckdb/logging/log_type.hpp"
#include "extensions/murre/wire/murre_message_type.hpp"

namespace duckdb {

class MurreLogType : public LogType {
   public:
    static constexpr const char* NAME = "Murre";
    static constexpr LogLevel LEVEL = LogLevel::LOG_DEBUG;

    MurreLogType();

    static LogicalType GetLogType();
    static string ConstructLogMessage(MessageType message_type, const string& murre_connection_id,
                                      optional_idx client_query_id, const string& query, const string& server,
                                      int64_t duration_ms, MessageType response_type, const string& error);
};

}  // namespace duckdb
