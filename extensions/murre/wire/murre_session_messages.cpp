/*
 * Builds the session messages and supplies their body encoding. Constructors move their by-value
 * arguments into the message, and the two handshake constructors also stamp in the local DuckDB
 * version, platform and protocol version. Messages with a plain field list get their bodies from
 * the codec macro at the end. ErrorResponse writes and reads its own, because its member is an
 * ErrorData and only the text inside it is sent.
 */
#include "extensions/murre/wire/murre_session_messages.hpp"

#include "duckdb/main/database.hpp"

namespace duckdb {

// Both ends of the offered range come from the same constant, so the offer is exactly 1 to 1.
// Supporting a wider range means setting the two separately.
ConnectionRequestMessage::ConnectionRequestMessage(string token)
    : MurreMessage(TYPE),
      auth_string(std::move(token)),
      client_duckdb_version(DuckDB::LibraryVersion()),
      client_platform(DuckDB::Platform()),
      min_supported_murre_version(MURRE_PROTOCOL_VERSION),
      max_supported_murre_version(MURRE_PROTOCOL_VERSION) {}

ConnectionResponseMessage::ConnectionResponseMessage(string connection_id)
    : MurreMessage(TYPE, std::move(connection_id)),
      server_duckdb_version(DuckDB::LibraryVersion()),
      server_platform(DuckDB::Platform()),
      murre_version(MURRE_PROTOCOL_VERSION) {}

PrepareRequestMessage::PrepareRequestMessage(string connection_id, string sql_query, bool replicated_table_read,
                                             bool stale_read, string raft_group_id, string catalog_id, string tenant_id,
                                             string catalog_group)
    : MurreMessage(TYPE, std::move(connection_id)),
      sql_query(std::move(sql_query)),
      replicated_table_read(replicated_table_read),
      stale_read(stale_read),
      raft_group_id(std::move(raft_group_id)),
      catalog_id(std::move(catalog_id)),
      tenant_id(std::move(tenant_id)),
      catalog_group(std::move(catalog_group)) {}

// The chunk list holds unique pointers and can only be moved, so the caller's list gives up its
// chunks. Types and names are copied from the references.
PrepareResponseMessage::PrepareResponseMessage(const vector<LogicalType>& result_types,
                                               const vector<string>& result_names, MurreChunkList results,
                                               bool needs_more_fetch, hugeint_t result_uuid)
    : MurreMessage(TYPE),
      result_types(result_types),
      result_names(result_names),
      results(std::move(results)),
      needs_more_fetch(needs_more_fetch),
      result_uuid(result_uuid) {}

FetchRequestMessage::FetchRequestMessage(string connection_id, hugeint_t uuid)
    : MurreMessage(TYPE, std::move(connection_id)), uuid(uuid) {}

FetchResponseMessage::FetchResponseMessage(MurreChunkList results, optional_idx batch_index)
    : MurreMessage(TYPE), results(std::move(results)), batch_index(batch_index) {}

SuccessResponse::SuccessResponse(string result_metadata)
    : MurreMessage(TYPE), result_metadata(std::move(result_metadata)) {}

ErrorResponse::ErrorResponse(ErrorData error) : MurreMessage(TYPE), error(std::move(error)) {}

ErrorResponse::ErrorResponse(const string& message)
    : MurreMessage(TYPE), error(ExceptionType::INVALID_INPUT, message) {}

// RawMessage leaves out the exception type prefix. The reader builds a new ErrorData from this
// text, which adds a prefix again, so sending the full message would show it twice.
void ErrorResponse::Serialize(Serializer& serializer) const {
    serializer.WritePropertyWithDefault<string>(1, "message", error.RawMessage());
}

unique_ptr<ErrorResponse> ErrorResponse::Deserialize(Deserializer& deserializer) {
    // An empty message equals the default, so the field may be absent and then reads back as an
    // empty string.
    auto message = deserializer.ReadPropertyWithDefault<string>(1, "message");
    return make_uniq<ErrorResponse>(message);
}

MURRE_MESSAGE_BODY_CODEC(ConnectionRequestMessage)
MURRE_MESSAGE_BODY_CODEC(ConnectionResponseMessage)
MURRE_MESSAGE_BODY_CODEC(PrepareRequestMessage)
MURRE_MESSAGE_BODY_CODEC(PrepareResponseMessage)
MURRE_MESSAGE_BODY_CODEC(FetchRequestMessage)
MURRE_MESSAGE_BODY_CODEC(FetchResponseMessage)
MURRE_MESSAGE_BODY_CODEC(SuccessResponse)
MURRE_MESSAGE_BODY_CODEC(DisconnectMessage)

}  // namespace duckdb
