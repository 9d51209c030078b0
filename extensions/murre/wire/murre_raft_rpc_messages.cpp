/*
 * Checks the lease parts of Raft RPC messages and builds the single request and response messages.
 * Both checks treat a part whose examined numbers are all zero as not sent, and refuse one that is
 * only partly filled in. The Properties templates in the header call them once the fields they
 * examine have been visited, so a half-written grant stops the message there.
 */
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {

// One non-zero number makes the grant count as present, and then the rest must hold too: a grant
// with term 3 and all else zero is refused. The echo stamp is not looked at, so a stamp alone
// still passes as no grant.
void MurreCheckFollowerReadLease(const MurreFollowerReadLease& g) {
    bool any = g.version || g.generation || g.term || g.committed_index || g.membership_config_index ||
               g.issued_at_unix_micros || g.duration_micros;
    if (!any) return;
    // The membership configuration index may be 0.
    bool complete = g.generation != 0 && g.version == MURRE_FOLLOWER_READ_LEASE_VERSION && g.term != 0 &&
                    g.committed_index != 0 && g.issued_at_unix_micros != 0 &&
                    g.duration_micros == MURRE_FOLLOWER_READ_LEASE_DURATION_MICROS;
    if (!complete) throw SerializationException("Raft RPC request carries an incomplete follower read lease");
}

// Unlike a grant, a revocation that is present must name a non-zero membership configuration
// index: generation 4 and term 2 with index 0 throws. The caller supplies the text, since one
// check serves both the revocation and its acknowledgement.
void MurreCheckLeaseRevocation(const MurreFollowerReadLeaseRevocation& r, const char* failure) {
    bool any = r.version || r.generation || r.term || r.membership_config_index;
    if (!any) return;
    bool complete = r.version == MURRE_FOLLOWER_READ_LEASE_VERSION && r.generation != 0 && r.term != 0 &&
                    r.membership_config_index != 0;
    if (!complete) throw SerializationException(failure);
}

RaftRpcRequestMessage::RaftRpcRequestMessage(string group_id, uint64_t source_raft_id, uint64_t target_raft_id,
                                             string rpc_type, string payload, bool bulk_rpc,
                                             uint64_t source_cluster_abi, MurreFollowerReadLease follower_read_lease,
                                             MurreFollowerReadLeaseRevocation follower_read_lease_revocation)
    : MurreMessage(TYPE),
      group_id(std::move(group_id)),
      source_raft_id(source_raft_id),
      target_raft_id(target_raft_id),
      rpc_type(std::move(rpc_type)),
      payload(std::move(payload)),
      bulk_rpc(bulk_rpc),
      source_cluster_abi(source_cluster_abi),
      follower_read_lease(follower_read_lease),
      follower_read_lease_revocation(follower_read_lease_revocation) {}

RaftRpcResponseMessage::RaftRpcResponseMessage(string group_id, uint64_t source_raft_id, uint64_t target_raft_id,
                                               string rpc_type, bool ok, string payload, string error,
                                               uint64_t source_cluster_abi,
                                               MurreFollowerReadLeaseRevocation follower_read_lease_revocation_ack)
    : MurreMessage(TYPE),
      group_id(std::move(group_id)),
      source_raft_id(source_raft_id),
      target_raft_id(target_raft_id),
      rpc_type(std::move(rpc_type)),
      ok(ok),
      payload(std::move(payload)),
      error(std::move(error)),
      source_cluster_abi(source_cluster_abi),
      follower_read_lease_revocation_ack(follower_read_lease_revocation_ack) {}

MURRE_MESSAGE_BODY_CODEC(RaftRpcRequestMessage)
MURRE_MESSAGE_BODY_CODEC(RaftRpcResponseMessage)
MURRE_MESSAGE_BODY_CODEC(RaftRpcBatchRequestMessage)
MURRE_MESSAGE_BODY_CODEC(RaftRpcBatchResponseMessage)

}  // namespace duckdb
