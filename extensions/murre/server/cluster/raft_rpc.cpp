/*
 * Answers Raft RPCs that peer nodes send as Murre messages. A message first has to pass the checks
 * on client certificates, peer name and Raft service; then single requests and batches share one
 * path: bind the envelope, check the peer against committed membership, revoke a lease, run the
 * RPC, observe a new lease grant. A batch walks that path once per inner message and returns the
 * serialized replies in request order. Refusals made here go through RejectRaft, which records
 * them before they become an ErrorResponse.
 */
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace duckdb {
namespace {

constexpr uint64_t kMaxBatchGroups = 64;
// Limits the sum of the encoded inner messages of one batch to 4 MiB.
constexpr uint64_t kMaxBatchInnerBytes = 4194304;

unique_ptr<MurreMessage> ErrorReply(const std::string& text) {
    return make_uniq<ErrorResponse>(ErrorData(ExceptionType::INVALID_INPUT, text));
}

// An append_entries request that carries log entries is replication, so it does not count as a
// heartbeat and may not travel in a batch.
bool IsHeartbeat(const nuraft::ptr<nuraft::req_msg>& request) {
    return request->get_type() == nuraft::msg_type::append_entries_request && request->log_entries().empty();
}

// A zero generation, term or config index means there is nothing to revoke. The same test is
// applied to the ack before it is put into a response.
bool RevocationValid(const MurreFollowerReadLeaseRevocation& r) {
    return r.version == MURRE_FOLLOWER_READ_LEASE_VERSION && r.generation && r.term && r.membership_config_index;
}

// The duration has to equal the constant exactly. A grant that fails here does not fail its RPC;
// the lease is just not observed.
bool GrantValid(const MurreFollowerReadLease& g) {
    return g.version == MURRE_FOLLOWER_READ_LEASE_VERSION && g.generation && g.term && g.committed_index &&
           g.issued_at_unix_micros && g.duration_micros == MURRE_FOLLOWER_READ_LEASE_DURATION_MICROS;
}

// 512 is only the starting capacity, as the stream grows. The length comes from the write
// position, so unused capacity stays out of the string.
std::string Serialize(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

}  // namespace

// Hands the text back unchanged, so that recording and replying fit into one expression.
std::string MurreClusterNode::RejectRaft(const std::string& text) const {
    RecordMtlsAdmissionRejection(text);
    return text;
}

// The handlers below use raft_service without testing it again, so the null check has to come
// before both calls. Whatever is not a batch is cast to a single request.
unique_ptr<MurreMessage> MurreClusterNode::DispatchRaftMessage(MurreMessage& message, const std::string& peer) {
    if (!cluster_options.require_client_cert) {
        return ErrorReply(RejectRaft("Raft-over-Murre mTLS client certificates are required"));
    }
    if (peer.empty()) return ErrorReply(RejectRaft("Raft-over-Murre mTLS identity is required"));
    if (!raft_service) return ErrorReply(RejectRaft("Raft-over-Murre mTLS membership validation requires a Raft node"));
    if (message.header.type == MessageType::RAFT_RPC_BATCH_REQUEST) {
        return HandleRaftRpcBatchRequest(message.Cast<RaftRpcBatchRequestMessage>(), peer);
    }
    return HandleAuthenticatedRaftRpcRequest(message.Cast<RaftRpcRequestMessage>(), peer, false);
}

unique_ptr<MurreMessage> MurreClusterNode::HandleAuthenticatedRaftRpcRequest(RaftRpcRequestMessage& request,
                                                                             const std::string& peer,
                                                                             bool heartbeat_batch) {
    // A refusal needs only one of the two signs: no decoded request, or a reason. If the request
    // is missing and no reason is given, the text says payload_invalid.
    auto binding = BindMurreRaftRpcEnvelope(request);
    if (!binding.request || !binding.reason.empty()) {
        return ErrorReply(RejectRaft(StringUtil::Format(
            "raft_envelope_rejected,%s,%s,source_raft_id=%llu,target_raft_id=%llu,rpc_type=%s", request.group_id,
            binding.reason.empty() ? std::string("payload_invalid") : binding.reason, request.source_raft_id,
            request.target_raft_id, request.rpc_type)));
    }
    // Tested after binding, because the type and entries are known only from the decoded request,
    // and before the lease and RPC steps, so a refused message changes nothing there.
    if (heartbeat_batch && !IsHeartbeat(binding.request)) {
        return ErrorReply(RejectRaft(StringUtil::Format(
            "raft_heartbeat_batch_rejected,%s,non_heartbeat_rpc,rpc_type=%s", request.group_id, request.rpc_type)));
    }
    // The ids in the envelope are the sender's own claims. This ties them to the peer name from
    // the mTLS layer and to the group's committed members.
    auto admission = raft_service->CheckCommittedPeerIdentity(request.group_id, peer, request.source_raft_id,
                                                              request.target_raft_id, binding.join_cluster);
    if (!admission.authorized) {
        return ErrorReply(RejectRaft(StringUtil::Format(
            "group_auth_rejected,raft_rpc,%s,%s,node_id=%s,source_raft_id=%llu,target_raft_id=%llu", request.group_id,
            admission.reason, peer, request.source_raft_id, request.target_raft_id)));
    }
    // Runs only after admission, so a peer cannot record an ABI version under a Raft id it was not
    // authorized for.
    raft_service->ObservePeerClusterAbi(static_cast<int64_t>(request.source_raft_id),
                                        static_cast<int64_t>(request.source_cluster_abi));
    MurreFollowerReadLeaseRevocationAck ack;
    if (RevocationValid(request.follower_read_lease_revocation)) {
        ack = raft_service->RevokeFollowerReadLease(request.group_id, request.source_raft_id,
                                                    request.follower_read_lease_revocation);
        // The revocation has already been carried out at this point; only the ack is replaced by
        // an empty one.
        if (MurreRevocationAckDropped()) ack = MurreFollowerReadLeaseRevocationAck();
    }
    auto response = HandleMurreRaftRpcRequest(request, binding.request);
    if (response->header.type == MessageType::RAFT_RPC_RESPONSE) {
        auto& rpc = response->Cast<RaftRpcResponseMessage>();
        // Every response carries this process's stamp, the leader's next grant echoes it.
        rpc.responder_stamp = MurreRaftResponderStamp();
        if (RevocationValid(ack)) rpc.follower_read_lease_revocation_ack = ack;
        // A grant counts only if the RPC it came with succeeded. With ok=false the lease is left
        // unobserved, while a revocation from the same request stays in force.
        if (rpc.ok && GrantValid(request.follower_read_lease)) {
            raft_service->ObserveFollowerReadLease(request.group_id, request.source_raft_id,
                                                   request.follower_read_lease);
        }
    }
    return response;
}

// Group count and total size are checked before any inner message runs. After that, an error for
// one group fills only its own slot, but a wrong inner type refuses the whole batch, and the
// effects of messages already handled remain.
unique_ptr<MurreMessage> MurreClusterNode::HandleRaftRpcBatchRequest(RaftRpcBatchRequestMessage& batch,
                                                                     const std::string& peer) {
    const uint64_t n = batch.requests.size();
    if (n == 0 || n > kMaxBatchGroups) {
        return ErrorReply(RejectRaft(StringUtil::Format("raft_heartbeat_batch_rejected,invalid_group_count=%llu", n)));
    }
    uint64_t total = 0;
    for (auto& inner : batch.requests) {
        // Subtracting from the limit avoids overflow in the sum, and total never exceeds the
        // limit, so the difference cannot wrap. With total at 4000000, 194304 bytes are left: a
        // message of that size passes, one of 194305 is refused.
        if (inner.size() > kMaxBatchInnerBytes - total) {
            return ErrorReply(RejectRaft("raft_heartbeat_batch_rejected,wire_bytes_exceeded"));
        }
        total += inner.size();
    }
    vector<string> responses;
    responses.reserve(n);
    for (auto& inner : batch.requests) {
        // An undecodable inner message is the transport's to answer.
        auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(inner.data()), inner.size());
        if (message->header.type != MessageType::RAFT_RPC_REQUEST) {
            return ErrorReply(RejectRaft("raft_heartbeat_batch_rejected,invalid_inner_type=" +
                                         MessageTypeToString(message->header.type)));
        }
        auto& request = message->Cast<RaftRpcRequestMessage>();
        auto reply = HandleAuthenticatedRaftRpcRequest(request, peer, true);
        // The error becomes a response with ok=false, so the other groups still get their answers.
        // Source and target are swapped for the way back: a request from 1 to 2 is answered as
        // from 2 to 1.
        if (reply->header.type == MessageType::ERROR_RESPONSE) {
            RaftRpcResponseMessage failed;
            failed.group_id = request.group_id;
            failed.rpc_type = request.rpc_type;
            failed.source_raft_id = request.target_raft_id;
            failed.target_raft_id = request.source_raft_id;
            failed.ok = false;
            failed.error = MurreDescribeErrorResponse(*reply, "raft_rpc_batch");
            failed.source_cluster_abi = MurreReplicatedEntryClusterAbiVersion();
            failed.responder_stamp = MurreRaftResponderStamp();
            responses.push_back(Serialize(failed));
        } else if (reply->header.type == MessageType::RAFT_RPC_RESPONSE) {
            responses.push_back(Serialize(*reply));
        } else {
            return ErrorReply(RejectRaft(MurreDescribeErrorResponse(*reply, "raft_rpc_batch")));
        }
    }
    // Counts every group of an answered batch, also those whose slot holds ok=false.
    MurreRecordRaftHeartbeatBatchReceived(n);
    return make_uniq<RaftRpcBatchResponseMessage>(std::move(responses));
}

}  // namespace duckdb
