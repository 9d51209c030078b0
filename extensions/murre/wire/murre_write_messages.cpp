/*
 * Builds the write and forwarding messages from their parts and ties them to their body codecs.
 * The constructors take strings by value and move them into the members, so a caller that passes
 * temporaries or moved strings avoids copying large payloads. None of them checks an argument:
 * empty strings and zeros are stored as given. The codec lines at the end connect each class's
 * property list with the Serialize and Deserialize declared in the header.
 */
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

// Takes over the chunk, so the caller's pointer is null afterwards. The catalog, tenant and group
// strings stay empty here and are therefore absent from the written body. Inside each std::move
// the name means the parameter, which hides the member of the same name.
AppendRequestMessage::AppendRequestMessage(string connection_id, string schema_name, string table_name,
                                           unique_ptr<DataChunkWrapper> append_chunk, string request_id)
    : MurreMessage(TYPE, std::move(connection_id)),
      schema_name(std::move(schema_name)),
      table_name(std::move(table_name)),
      append_chunk(std::move(append_chunk)),
      request_id(std::move(request_id)) {}

// C++ allows no member initializers beside a delegated constructor, so the four remaining strings
// are assigned in the body.
AppendRequestMessage::AppendRequestMessage(string connection_id, string schema_name, string table_name,
                                           unique_ptr<DataChunkWrapper> append_chunk, string request_id,
                                           string catalog_id, string tenant_id, string raft_group_id,
                                           string catalog_group)
    : AppendRequestMessage(std::move(connection_id), std::move(schema_name), std::move(table_name),
                           std::move(append_chunk), std::move(request_id)) {
    // The `this->` is needed: the bare name is the parameter, and without it the member would stay
    // empty.
    this->catalog_id = std::move(catalog_id);
    this->tenant_id = std::move(tenant_id);
    this->raft_group_id = std::move(raft_group_id);
    this->catalog_group = std::move(catalog_group);
}

// The connection id goes to the base class and is not among this class's own properties.
TypedMutationRequestMessage::TypedMutationRequestMessage(string connection_id, uint32_t payload_type, string request_id,
                                                         string payload, string catalog_id, string tenant_id,
                                                         string raft_group_id, string catalog_group)
    : MurreMessage(TYPE, std::move(connection_id)),
      payload_type(payload_type),
      request_id(std::move(request_id)),
      payload(std::move(payload)),
      catalog_id(std::move(catalog_id)),
      tenant_id(std::move(tenant_id)),
      raft_group_id(std::move(raft_group_id)),
      catalog_group(std::move(catalog_group)) {}

// Unlike the direct form, the base gets no connection id; origin and session travel as fields. The
// argument order differs too: catalog and tenant come before payload_type here, but after payload
// there.
ForwardedTypedMutationRequestMessage::ForwardedTypedMutationRequestMessage(string origin_node_id, string catalog_id,
                                                                           string tenant_id, string session_id,
                                                                           uint32_t payload_type, string request_id,
                                                                           string payload, string raft_group_id,
                                                                           string catalog_group, uint64_t timeout_ms)
    : MurreMessage(TYPE),
      origin_node_id(std::move(origin_node_id)),
      catalog_id(std::move(catalog_id)),
      tenant_id(std::move(tenant_id)),
      session_id(std::move(session_id)),
      payload_type(payload_type),
      request_id(std::move(request_id)),
      payload(std::move(payload)),
      raft_group_id(std::move(raft_group_id)),
      catalog_group(std::move(catalog_group)),
      timeout_ms(timeout_ms) {}

ForwardedReadIndexRequestMessage::ForwardedReadIndexRequestMessage(string origin_node_id, string raft_group_id)
    : MurreMessage(TYPE), origin_node_id(std::move(origin_node_id)), raft_group_id(std::move(raft_group_id)) {}

// shard_epoch and bucket_id are adjacent integers, and most other arguments are strings, so
// swapped arguments still compile.
ForwardedMultiRaftProposalRequestMessage::ForwardedMultiRaftProposalRequestMessage(
    string origin_node_id, uint32_t command_version, string tenant_id, string catalog_id, string table_id,
    uint64_t shard_epoch, uint64_t bucket_id, string shard_id, string raft_group_id, string request_id,
    string request_epoch, uint64_t request_sequence, string payload_type, string payload)
    : MurreMessage(TYPE),
      origin_node_id(std::move(origin_node_id)),
      command_version(command_version),
      tenant_id(std::move(tenant_id)),
      catalog_id(std::move(catalog_id)),
      table_id(std::move(table_id)),
      shard_epoch(shard_epoch),
      bucket_id(bucket_id),
      shard_id(std::move(shard_id)),
      raft_group_id(std::move(raft_group_id)),
      request_id(std::move(request_id)),
      request_epoch(std::move(request_epoch)),
      request_sequence(request_sequence),
      payload_type(std::move(payload_type)),
      payload(std::move(payload)) {}

// An integer wider than a byte is narrowed on the way into `code`: 256 would arrive as 0, the
// default, and so would not be written at all.
ForwardedMultiRaftProposalResponse::ForwardedMultiRaftProposalResponse(uint8_t code, string raft_group_id,
                                                                       string request_id, uint64_t pending_index,
                                                                       uint64_t applied_index, string reason)
    : MurreMessage(TYPE),
      code(code),
      raft_group_id(std::move(raft_group_id)),
      request_id(std::move(request_id)),
      pending_index(pending_index),
      applied_index(applied_index),
      reason(std::move(reason)) {}

// The last four arguments are all uint64_t, so the compiler does not notice a wrong order among
// them.
ForwardedGroupMembershipRequestMessage::ForwardedGroupMembershipRequestMessage(
    string origin_node_id, string raft_group_id, string action, string node_id, string endpoint, uint64_t raft_id,
    uint64_t required_applied_index, uint64_t required_snapshot_index, uint64_t intent_generation)
    : MurreMessage(TYPE),
      origin_node_id(std::move(origin_node_id)),
      raft_group_id(std::move(raft_group_id)),
      action(std::move(action)),
      node_id(std::move(node_id)),
      endpoint(std::move(endpoint)),
      raft_id(raft_id),
      required_applied_index(required_applied_index),
      required_snapshot_index(required_snapshot_index),
      intent_generation(intent_generation) {}

// One line per message class. A new class that declares the same Serialize and Deserialize pair
// needs its own line here, or the link fails on the undefined functions.
MURRE_MESSAGE_BODY_CODEC(AppendRequestMessage)
MURRE_MESSAGE_BODY_CODEC(TypedMutationRequestMessage)
MURRE_MESSAGE_BODY_CODEC(ForwardedTypedMutationRequestMessage)
MURRE_MESSAGE_BODY_CODEC(ForwardedReadIndexRequestMessage)
MURRE_MESSAGE_BODY_CODEC(ForwardedReadIndexResponse)
MURRE_MESSAGE_BODY_CODEC(ForwardedMultiRaftProposalRequestMessage)
MURRE_MESSAGE_BODY_CODEC(ForwardedMultiRaftProposalResponse)
MURRE_MESSAGE_BODY_CODEC(ForwardedGroupMembershipRequestMessage)

}  // namespace duckdb
