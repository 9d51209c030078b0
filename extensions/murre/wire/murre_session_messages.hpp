/*
 * Defines message bodies as classes of public fields, each tied to one MessageType by its TYPE
 * constant. The default constructors give an empty message for decoding to fill, and the others
 * build one to send. Properties hands the fields, with their ids and names, to a visitor, so one
 * list can serve both reading and writing; ErrorResponse has no such list and codes its body by
 * hand. Connection ids go to the MurreMessage base and not into a field here. Field ids identify
 * values on the wire, so an id must keep its meaning once peers use it.
 */
#pragma once
// Session set-up, queries, result fetching, disconnect and the two generic replies.
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/types.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

// This build speaks exactly Murre protocol version 1.
constexpr uint64_t MURRE_PROTOCOL_VERSION = 1;

// Opens a session with a token and tells the server the client's DuckDB build, platform and
// protocol range. It is the one request here built without a connection id, because the id first
// arrives with ConnectionResponseMessage.
class ConnectionRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::CONNECTION_REQUEST;
    ConnectionRequestMessage() : MurreMessage(TYPE) {}
    explicit ConnectionRequestMessage(string token);

    string auth_string;
    string client_duckdb_version;
    string client_platform;
    // Stays zero until the token constructor or a decode sets it. This build sends 1, so a zero
    // here means the field was not filled in.
    uint64_t min_supported_murre_version = 0;
    uint64_t max_supported_murre_version = 0;

    // M is deduced, so the same list can bind to a const message or to one being filled.
    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "auth_string", m.auth_string);
        v.Field(2, "client_duckdb_version", m.client_duckdb_version);
        v.Field(3, "client_platform", m.client_platform);
        v.Field(4, "min_supported_murre_version", m.min_supported_murre_version);
        v.Field(5, "max_supported_murre_version", m.max_supported_murre_version);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ConnectionRequestMessage> Deserialize(Deserializer& deserializer);
};

// Answers with one murre_version where the request gave a range.
class ConnectionResponseMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::CONNECTION_RESPONSE;
    ConnectionResponseMessage() : MurreMessage(TYPE) {}
    // The new session's id travels in the header, not in the body.
    explicit ConnectionResponseMessage(string connection_id);

    string server_duckdb_version;
    string server_platform;
    uint64_t murre_version = 0;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "server_duckdb_version", m.server_duckdb_version);
        v.Field(2, "server_platform", m.server_platform);
        v.Field(3, "murre_version", m.murre_version);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ConnectionResponseMessage> Deserialize(Deserializer& deserializer);
};

class PrepareRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::PREPARE_REQUEST;
    PrepareRequestMessage() : MurreMessage(TYPE) {}
    // The two bools and the four trailing strings are neighbours of the same type, so swapped
    // arguments still compile. Check their order at each call.
    PrepareRequestMessage(string connection_id, string sql_query, bool replicated_table_read, bool stale_read,
                          string raft_group_id, string catalog_id, string tenant_id, string catalog_group);

    string sql_query;
    bool replicated_table_read = false;
    bool stale_read = false;
    string raft_group_id;
    string catalog_id;
    string tenant_id;
    string catalog_group;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "sql_query", m.sql_query);
        v.Field(2, "replicated_table_read", m.replicated_table_read);
        v.Field(3, "stale_read", m.stale_read);
        v.Field(4, "raft_group_id", m.raft_group_id);
        v.Field(5, "catalog_id", m.catalog_id);
        v.Field(6, "tenant_id", m.tenant_id);
        v.Field(7, "catalog_group", m.catalog_group);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<PrepareRequestMessage> Deserialize(Deserializer& deserializer);
};

using MurreChunkList = vector<unique_ptr<DataChunkWrapper>>;

// Carries the column types and names together with the first chunks. FetchResponseMessage has
// chunks only, so a client must keep the schema from here to interpret later ones.
class PrepareResponseMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::PREPARE_RESPONSE;
    PrepareResponseMessage() : MurreMessage(TYPE) {}
    PrepareResponseMessage(const vector<LogicalType>& result_types, const vector<string>& result_names,
                           MurreChunkList results, bool needs_more_fetch, hugeint_t result_uuid);

    vector<LogicalType> result_types;
    vector<string> result_names;
    MurreChunkList results;
    bool needs_more_fetch = false;
    // Has the same type as FetchRequestMessage::uuid, which names a result when more of it is
    // requested.
    hugeint_t result_uuid = 0;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "result_types", m.result_types);
        v.Field(2, "result_names", m.result_names);
        // The wire order differs from the member order here: needs_more_fetch has id 3 and results
        // has id 4, although results is declared first.
        v.Field(3, "needs_more_fetch", m.needs_more_fetch);
        v.Field(4, "results", m.results);
        v.Required(5, "result_uuid", m.result_uuid);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<PrepareResponseMessage> Deserialize(Deserializer& deserializer);
};

// Names the result by uuid alone; the session comes from the connection id in the header.
class FetchRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FETCH_REQUEST;
    FetchRequestMessage() : MurreMessage(TYPE) {}
    FetchRequestMessage(string connection_id, hugeint_t uuid);

    hugeint_t uuid = 0;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Required(1, "uuid", m.uuid);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<FetchRequestMessage> Deserialize(Deserializer& deserializer);
};

class FetchResponseMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FETCH_RESPONSE;
    FetchResponseMessage() : MurreMessage(TYPE) {}
    FetchResponseMessage(MurreChunkList results, optional_idx batch_index);

    MurreChunkList results;
    // Unset by default, which is not the same as index 0. Test that it is valid before taking the
    // value.
    optional_idx batch_index;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "results", m.results);
        v.Required(2, "batch_index", m.batch_index);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<FetchResponseMessage> Deserialize(Deserializer& deserializer);
};

class SuccessResponse final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::SUCCESS_RESPONSE;
    SuccessResponse() : MurreMessage(TYPE) {}
    explicit SuccessResponse(string result_metadata);

    string result_metadata;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        // Written even when empty (so a success body never equals a disconnect body), but
        // another implementation may leave it out.
        v.AlwaysWritten(1, "result_metadata", m.result_metadata);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<SuccessResponse> Deserialize(Deserializer& deserializer);
};

// Has no body fields, so the connection id in the header is all it carries.
class DisconnectMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::DISCONNECT_MESSAGE;
    DisconnectMessage() : MurreMessage(TYPE) {}
    explicit DisconnectMessage(string connection_id) : MurreMessage(TYPE, std::move(connection_id)) {}

    template <class M, class V>
    static void Properties(M&, V&) {}
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<DisconnectMessage> Deserialize(Deserializer& deserializer);
};

class ErrorResponse final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::ERROR_RESPONSE;
    // Starts with the same error type that Deserialize produces, so a default-built reply and a
    // decoded one differ only in their text.
    ErrorResponse() : MurreMessage(TYPE), error(ExceptionType::INVALID_INPUT, string()) {}
    // Keeps the error's type while the message stays in this process. A catalog error with the
    // text "no such table" reaches the peer as an invalid-input error with that same text.
    explicit ErrorResponse(ErrorData error);
    explicit ErrorResponse(const string& message);

    // Only the raw message crosses the wire; a reader gets an invalid-input error with it.
    ErrorData error;

    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ErrorResponse> Deserialize(Deserializer& deserializer);
};

}  // namespace duckdb
