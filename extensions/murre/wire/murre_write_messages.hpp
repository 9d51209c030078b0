/*
 * Defines the bodies of write requests, forwarded requests and their responses as plain field
 * holders that share one pattern. Each class fixes its message type in TYPE, lists its fields once
 * in Properties, and declares Serialize and Deserialize around that list. A sender fills a message
 * through the long constructor; a reader can start from the default one and set the properties it
 * finds. Since default values are left out, a receiver cannot tell an absent property from one set
 * to zero or empty.
 */
#pragma once
// Appends, typed mutations and what a node forwards to the Raft leader of a group. Every property
// here is written only when it differs from its default; checks of content are the receivers'.
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

// Carries rows to append to one table, together with the request id and the catalog, tenant and
// group they are meant for. It owns its chunk through a unique_ptr, so a message can be moved but
// not copied.
class AppendRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::APPEND_REQUEST;
    // Leaves append_chunk null and the strings empty, which is also what remains of any property
    // that the input omits.
    AppendRequestMessage() : MurreMessage(TYPE) {}
    AppendRequestMessage(string connection_id, string schema_name, string table_name,
                         unique_ptr<DataChunkWrapper> append_chunk, string request_id);
    // Use this form when the append must name its catalog, tenant and Raft group; the shorter one
    // leaves those four empty.
    AppendRequestMessage(string connection_id, string schema_name, string table_name,
                         unique_ptr<DataChunkWrapper> append_chunk, string request_id, string catalog_id,
                         string tenant_id, string raft_group_id, string catalog_group);

    string schema_name;
    string table_name;
    // Null until a constructor or a reader sets it, so code that receives a message has to test it
    // before use.
    unique_ptr<DataChunkWrapper> append_chunk;
    string request_id;
    string catalog_id;
    string tenant_id;
    string raft_group_id;
    string catalog_group;

    // One list serves both directions: M can be the class or its const form, so a visitor can read
    // a const message or fill a mutable one. Numbers and names are the contract between peers; a
    // new member takes the next free number, 9 here, and existing entries keep theirs.
    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "schema_name", m.schema_name);
        v.Field(2, "table_name", m.table_name);
        v.Field(3, "append_chunk", m.append_chunk);
        v.Field(4, "request_id", m.request_id);
        v.Field(5, "catalog_id", m.catalog_id);
        v.Field(6, "tenant_id", m.tenant_id);
        v.Field(7, "raft_group_id", m.raft_group_id);
        v.Field(8, "catalog_group", m.catalog_group);
    }
    void Serialize(Serializer& serializer) const override;
    // Static because it creates the message: the caller owns the returned object.
    static unique_ptr<AppendRequestMessage> Deserialize(Deserializer& deserializer);
};

// Carries a mutation as opaque bytes in `payload`, with payload_type telling the receiver how to
// read them. Nothing in this class looks inside the payload or checks that the two agree.
class TypedMutationRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::TYPED_MUTATION_REQUEST;
    TypedMutationRequestMessage() : MurreMessage(TYPE) {}
    TypedMutationRequestMessage(string connection_id, uint32_t payload_type, string request_id, string payload,
                                string catalog_id, string tenant_id, string raft_group_id, string catalog_group);

    // A number here, whereas the forwarded Raft proposal names its payload type with a string; the
    // two are not interchangeable.
    uint32_t payload_type = 0;
    string request_id;
    string payload;
    string catalog_id;
    string tenant_id;
    string raft_group_id;
    string catalog_group;

    // The order follows the fields, but it is the number that must stay fixed. The connection id
    // is not listed, since it belongs to the base class.
    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "payload_type", m.payload_type);
        v.Field(2, "request_id", m.request_id);
        v.Field(3, "payload", m.payload);
        v.Field(4, "catalog_id", m.catalog_id);
        v.Field(5, "tenant_id", m.tenant_id);
        v.Field(6, "raft_group_id", m.raft_group_id);
        v.Field(7, "catalog_group", m.catalog_group);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<TypedMutationRequestMessage> Deserialize(Deserializer& deserializer);
};

// The typed mutation as one node passes it to another. It adds the origin node, the session and a
// timeout to the fields of the direct request, and its property numbers are its own: payload is 7
// here but 3 there.
class ForwardedTypedMutationRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FORWARDED_TYPED_MUTATION_REQUEST;
    ForwardedTypedMutationRequestMessage() : MurreMessage(TYPE) {}
    ForwardedTypedMutationRequestMessage(string origin_node_id, string catalog_id, string tenant_id, string session_id,
                                         uint32_t payload_type, string request_id, string payload, string raft_group_id,
                                         string catalog_group, uint64_t timeout_ms);

    string origin_node_id;
    string catalog_id;
    string tenant_id;
    string session_id;
    uint32_t payload_type = 0;
    string request_id;
    string payload;
    string raft_group_id;
    string catalog_group;
    // In milliseconds. Zero is the default and is not written, so a receiver sees the same 0
    // whether the sender set it or left it out.
    uint64_t timeout_ms = 0;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "origin_node_id", m.origin_node_id);
        v.Field(2, "catalog_id", m.catalog_id);
        v.Field(3, "tenant_id", m.tenant_id);
        v.Field(4, "session_id", m.session_id);
        v.Field(5, "payload_type", m.payload_type);
        v.Field(6, "request_id", m.request_id);
        v.Field(7, "payload", m.payload);
        v.Field(8, "raft_group_id", m.raft_group_id);
        v.Field(9, "catalog_group", m.catalog_group);
        v.Field(10, "timeout_ms", m.timeout_ms);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ForwardedTypedMutationRequestMessage> Deserialize(Deserializer& deserializer);
};

// Asks for the read index of one Raft group; the answer comes back as ForwardedReadIndexResponse.
class ForwardedReadIndexRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FORWARDED_READ_INDEX_REQUEST;
    ForwardedReadIndexRequestMessage() : MurreMessage(TYPE) {}
    ForwardedReadIndexRequestMessage(string origin_node_id, string raft_group_id);

    string origin_node_id;
    string raft_group_id;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "origin_node_id", m.origin_node_id);
        v.Field(2, "raft_group_id", m.raft_group_id);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ForwardedReadIndexRequestMessage> Deserialize(Deserializer& deserializer);
};

// Holds a single number and no group or request id, so the caller must match it to its request by
// other means, such as the exchange it arrived on.
class ForwardedReadIndexResponse final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FORWARDED_READ_INDEX_RESPONSE;
    ForwardedReadIndexResponse() : MurreMessage(TYPE) {}
    // Explicit, so that a bare integer does not turn into a message by implicit conversion.
    explicit ForwardedReadIndexResponse(uint64_t read_index) : MurreMessage(TYPE), read_index(read_index) {}

    // An index of 0 equals the default, so such a response is written without this property and
    // reads back as 0.
    uint64_t read_index = 0;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "read_index", m.read_index);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ForwardedReadIndexResponse> Deserialize(Deserializer& deserializer);
};

// Carries one proposal to another node: the shard it targets, the identity of the request and the
// encoded payload. The receiver can hand the fields on through CopyProposalFieldsTo instead of
// listing them again.
class ForwardedMultiRaftProposalRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST;
    // The one payload encoding in use: `payload` is one encoded replicated entry.
    static constexpr const char* REPLICATED_ENTRY_PAYLOAD = "murre.replicated_entry.v1";

    ForwardedMultiRaftProposalRequestMessage() : MurreMessage(TYPE) {}
    // Arguments in field order, which differs from property order.
    ForwardedMultiRaftProposalRequestMessage(string origin_node_id, uint32_t command_version, string tenant_id,
                                             string catalog_id, string table_id, uint64_t shard_epoch,
                                             uint64_t bucket_id, string shard_id, string raft_group_id,
                                             string request_id, string request_epoch, uint64_t request_sequence,
                                             string payload_type, string payload);

    string origin_node_id;
    uint32_t command_version = 0;
    string tenant_id;
    string catalog_id;
    string table_id;
    uint64_t shard_epoch = 0;
    uint64_t bucket_id = 0;
    string shard_id;
    string raft_group_id;
    string request_id;
    // A string, unlike the numeric shard_epoch; request_sequence beside it is the numeric part.
    string request_epoch;
    uint64_t request_sequence = 0;
    // Empty by default; the constructor does not fill in REPLICATED_ENTRY_PAYLOAD, so the sender
    // has to pass it.
    string payload_type;
    string payload;

    // Copies the proposal's fields (all but the origin) into a submission of the same names.
    template <class Input>
    void CopyProposalFieldsTo(Input& input) const {
        // Input may be any type with assignable members of these names; a missing one fails to
        // compile. A field added to this class but not here would compile and be dropped silently.
        input.command_version = command_version;
        input.tenant_id = tenant_id;
        input.catalog_id = catalog_id;
        input.table_id = table_id;
        input.shard_epoch = shard_epoch;
        input.bucket_id = bucket_id;
        input.shard_id = shard_id;
        input.raft_group_id = raft_group_id;
        input.request_id = request_id;
        input.request_epoch = request_epoch;
        input.request_sequence = request_sequence;
        input.payload_type = payload_type;
        // Copies the whole payload, since the method is const and leaves the message intact.
        input.payload = payload;
    }

    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "origin_node_id", m.origin_node_id);
        v.Field(2, "command_version", m.command_version);
        v.Field(3, "tenant_id", m.tenant_id);
        v.Field(4, "catalog_id", m.catalog_id);
        v.Field(5, "table_id", m.table_id);
        v.Field(6, "shard_epoch", m.shard_epoch);
        v.Field(7, "bucket_id", m.bucket_id);
        v.Field(8, "shard_id", m.shard_id);
        v.Field(9, "raft_group_id", m.raft_group_id);
        v.Field(10, "request_id", m.request_id);
        v.Field(11, "payload_type", m.payload_type);
        v.Field(12, "payload", m.payload);
        // These two have the highest numbers although their members stand before payload_type.
        // Moving them up to match would renumber payload_type and payload for peers.
        v.Field(13, "request_epoch", m.request_epoch);
        v.Field(14, "request_sequence", m.request_sequence);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ForwardedMultiRaftProposalRequestMessage> Deserialize(Deserializer& deserializer);
};

// Reports the outcome of a forwarded proposal. It repeats the group and request ids so that the
// sender can match it to its request, and gives two log positions and a reason text beside the
// code.
class ForwardedMultiRaftProposalResponse final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE;
    ForwardedMultiRaftProposalResponse() : MurreMessage(TYPE) {}
    ForwardedMultiRaftProposalResponse(uint8_t code, string raft_group_id, string request_id, uint64_t pending_index,
                                       uint64_t applied_index, string reason);

    // A plain byte, not an enumeration: an integer in every serializer mode.
    uint8_t code = 0;
    string raft_group_id;
    string request_id;
    uint64_t pending_index = 0;
    uint64_t applied_index = 0;
    string reason;

    // With code 0, both indexes 0 and an empty reason, only the two ids are written.
    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "code", m.code);
        v.Field(2, "raft_group_id", m.raft_group_id);
        v.Field(3, "request_id", m.request_id);
        v.Field(4, "pending_index", m.pending_index);
        v.Field(5, "applied_index", m.applied_index);
        v.Field(6, "reason", m.reason);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ForwardedMultiRaftProposalResponse> Deserialize(Deserializer& deserializer);
};

// Asks another node to change the membership of a Raft group. `action` names the change as text,
// and the target node is described by its id, endpoint and numeric Raft id.
class ForwardedGroupMembershipRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST;
    ForwardedGroupMembershipRequestMessage() : MurreMessage(TYPE) {}
    ForwardedGroupMembershipRequestMessage(string origin_node_id, string raft_group_id, string action, string node_id,
                                           string endpoint, uint64_t raft_id, uint64_t required_applied_index,
                                           uint64_t required_snapshot_index, uint64_t intent_generation);

    string origin_node_id;
    string raft_group_id;
    string action;
    string node_id;
    string endpoint;
    uint64_t raft_id = 0;
    // This and the next two default to 0, which is not written, so a receiver cannot distinguish a
    // requirement of 0 from none given.
    uint64_t required_applied_index = 0;
    uint64_t required_snapshot_index = 0;
    uint64_t intent_generation = 0;

    // raft_id at 6 is the numeric id, while raft_group_id at 2 is the group's string; the similar
    // names make them easy to confuse.
    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "origin_node_id", m.origin_node_id);
        v.Field(2, "raft_group_id", m.raft_group_id);
        v.Field(3, "action", m.action);
        v.Field(4, "node_id", m.node_id);
        v.Field(5, "endpoint", m.endpoint);
        v.Field(6, "raft_id", m.raft_id);
        v.Field(7, "required_applied_index", m.required_applied_index);
        v.Field(8, "required_snapshot_index", m.required_snapshot_index);
        v.Field(9, "intent_generation", m.intent_generation);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<ForwardedGroupMembershipRequestMessage> Deserialize(Deserializer& deserializer);
};

}  // namespace duckdb
