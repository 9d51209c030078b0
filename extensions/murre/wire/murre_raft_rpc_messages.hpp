/*
 * Defines four messages, each of which describes its body once, in a static Properties template
 * that hands a visitor the number, name and reference of every field. Checks are handed to the
 * same visitor between the fields, each after the values it reads. Lease structs are flattened
 * into numbered fields of the message that carries them, so their numbers share one sequence with
 * the rest. The batch messages hold finished framings as strings and leave the contents of those
 * strings unchecked.
 */
#pragma once
// Raft traffic between nodes: one RPC (with an optional follower read lease grant or revocation)
// or a batch of heartbeats. The NuRaft envelope inside travels as opaque bytes.
#include "extensions/murre/wire/murre_follower_read_lease.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {

// Readers' checks, raising SerializationException with the given text.
void MurreCheckFollowerReadLease(const MurreFollowerReadLease& grant);
void MurreCheckLeaseRevocation(const MurreFollowerReadLeaseRevocation& revocation, const char* failure);

class RaftRpcRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::RAFT_RPC_REQUEST;
    // Leaves source_cluster_abi at 0, which the check in Properties refuses, so a request built
    // this way needs that field set before it can be read back.
    RaftRpcRequestMessage() : MurreMessage(TYPE) {}
    RaftRpcRequestMessage(string group_id, uint64_t source_raft_id, uint64_t target_raft_id, string rpc_type,
                          string payload, bool bulk_rpc, uint64_t source_cluster_abi,
                          MurreFollowerReadLease follower_read_lease,
                          MurreFollowerReadLeaseRevocation follower_read_lease_revocation);

    string group_id;
    uint64_t source_raft_id = 0;
    uint64_t target_raft_id = 0;
    string rpc_type;
    string payload;
    bool bulk_rpc = false;
    // Has no valid zero: 0 means the sender left it out.
    uint64_t source_cluster_abi = 0;
    // All zeros stand for a request that grants nothing.
    MurreFollowerReadLease follower_read_lease;
    // Independent of the grant above: the two are checked separately, and nothing here stops a
    // request from carrying both.
    MurreFollowerReadLeaseRevocation follower_read_lease_revocation;

    // M is deduced, so a const message and a mutable one can share this list. The numbers and
    // names identify fields to the visitor; a new field takes the next free number, as 19 did,
    // instead of shifting the existing ones.
    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "group_id", m.group_id);
        v.Field(2, "source_raft_id", m.source_raft_id);
        v.Field(3, "target_raft_id", m.target_raft_id);
        v.Field(4, "rpc_type", m.rpc_type);
        v.Field(5, "payload", m.payload);
        v.Field(6, "bulk_rpc", m.bulk_rpc);
        v.Field(7, "source_cluster_abi", m.source_cluster_abi);
        // Placed right after field 7, so that while reading the value has been filled in before it
        // is judged.
        v.Check([&] {
            if (m.source_cluster_abi == 0) {
                throw SerializationException("Raft RPC request is missing its source cluster ABI");
            }
        });
        auto& grant = m.follower_read_lease;
        v.Field(8, "follower_read_lease_version", grant.version);
        v.Field(9, "follower_read_lease_term", grant.term);
        v.Field(10, "follower_read_lease_committed_index", grant.committed_index);
        v.Field(11, "follower_read_lease_membership_config_index", grant.membership_config_index);
        v.Field(12, "follower_read_lease_issued_at_unix_micros", grant.issued_at_unix_micros);
        v.Field(13, "follower_read_lease_duration_micros", grant.duration_micros);
        v.Field(14, "follower_read_lease_generation", grant.generation);
        // Has to follow field 14: the check needs all seven numbers, and before that point the
        // generation of a full grant would still read 0 and the grant would be refused.
        v.Check([&] { MurreCheckFollowerReadLease(grant); });
        auto& revocation = m.follower_read_lease_revocation;
        v.Field(15, "follower_read_lease_revocation_version", revocation.version);
        v.Field(16, "follower_read_lease_revocation_generation", revocation.generation);
        v.Field(17, "follower_read_lease_revocation_term", revocation.term);
        v.Field(18, "follower_read_lease_revocation_membership_config_index", revocation.membership_config_index);
        // Runs after 15 to 18 for the same reason; a request with all four at zero passes as one
        // without a revocation.
        v.Check([&] {
            MurreCheckLeaseRevocation(revocation,
                                      "Raft RPC request carries an incomplete follower read lease revocation");
        });
        // Written only when non-zero, so requests without a stamp keep their bytes.
        v.Field(19, "follower_read_lease_echo_stamp", grant.echo_stamp);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<RaftRpcRequestMessage> Deserialize(Deserializer& deserializer);
};

class RaftRpcResponseMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::RAFT_RPC_RESPONSE;
    RaftRpcResponseMessage() : MurreMessage(TYPE) {}
    RaftRpcResponseMessage(string group_id, uint64_t source_raft_id, uint64_t target_raft_id, string rpc_type, bool ok,
                           string payload, string error, uint64_t source_cluster_abi,
                           MurreFollowerReadLeaseRevocation follower_read_lease_revocation_ack);

    string group_id;
    uint64_t source_raft_id = 0;
    uint64_t target_raft_id = 0;
    string rpc_type;
    // False until set, so a response that nobody filled in does not read as a success.
    bool ok = false;
    string payload;
    string error;
    uint64_t source_cluster_abi = 0;
    // Uses the same struct as the revocation in the request, so it can repeat the numbers of the
    // revocation it answers; all zeros mean nothing is acknowledged.
    MurreFollowerReadLeaseRevocation follower_read_lease_revocation_ack;
    // The responding process's steady stamp, echoed back in the leader's next lease grant.
    uint64_t responder_stamp = 0;

    // The numbering is separate from that of the request: field 5 is ok here but the payload
    // there, so the two lists cannot be swapped.
    template <class M, class V>
    static void Properties(M& m, V& v) {
        v.Field(1, "group_id", m.group_id);
        v.Field(2, "source_raft_id", m.source_raft_id);
        v.Field(3, "target_raft_id", m.target_raft_id);
        v.Field(4, "rpc_type", m.rpc_type);
        v.Field(5, "ok", m.ok);
        v.Field(6, "payload", m.payload);
        v.Field(7, "error", m.error);
        v.Field(8, "source_cluster_abi", m.source_cluster_abi);
        v.Check([&] {
            if (m.source_cluster_abi == 0) {
                throw SerializationException("Raft RPC response is missing its source cluster ABI");
            }
        });
        auto& ack = m.follower_read_lease_revocation_ack;
        v.Field(9, "follower_read_lease_revocation_ack_version", ack.version);
        v.Field(10, "follower_read_lease_revocation_ack_generation", ack.generation);
        v.Field(11, "follower_read_lease_revocation_ack_term", ack.term);
        v.Field(12, "follower_read_lease_revocation_ack_membership_config_index", ack.membership_config_index);
        // Follows field 12 so that all four numbers are in place; a partly filled acknowledgement
        // is refused with a text of its own, which tells it apart from a bad revocation in a
        // request.
        v.Check([&] {
            MurreCheckLeaseRevocation(ack,
                                      "Raft RPC response carries an incomplete follower read lease revocation ack");
        });
        // No check covers the stamp, so a response with 0 here is accepted.
        v.Field(13, "follower_read_lease_responder_stamp", m.responder_stamp);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<RaftRpcResponseMessage> Deserialize(Deserializer& deserializer);
};

// Each element is the complete framing of one RAFT_RPC_REQUEST.
class RaftRpcBatchRequestMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::RAFT_RPC_BATCH_REQUEST;
    RaftRpcBatchRequestMessage() : MurreMessage(TYPE) {}
    explicit RaftRpcBatchRequestMessage(vector<string> requests) : MurreMessage(TYPE), requests(std::move(requests)) {}

    vector<string> requests;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        // An empty list is accepted, and a damaged element goes unnoticed until that element is
        // itself read.
        v.Field(1, "requests", m.requests);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<RaftRpcBatchRequestMessage> Deserialize(Deserializer& deserializer);
};

// One complete RAFT_RPC_RESPONSE framing per request, in request order.
class RaftRpcBatchResponseMessage final : public MurreMessage {
   public:
    static constexpr MessageType TYPE = MessageType::RAFT_RPC_BATCH_RESPONSE;
    RaftRpcBatchResponseMessage() : MurreMessage(TYPE) {}
    explicit RaftRpcBatchResponseMessage(vector<string> responses)
        : MurreMessage(TYPE), responses(std::move(responses)) {}

    vector<string> responses;

    template <class M, class V>
    static void Properties(M& m, V& v) {
        // The list adds no ids of its own, so the pairing with the requests rests on position:
        // responses[2] answers requests[2], and dropping one element would shift all later ones.
        v.Field(1, "responses", m.responses);
    }
    void Serialize(Serializer& serializer) const override;
    static unique_ptr<RaftRpcBatchResponseMessage> Deserialize(Deserializer& deserializer);
};

}  // namespace duckdb
