/*
 * Decodes a message body, answers it as a single RPC or as a batch of heartbeats, and serialises
 * the result. Both ways meet in one function per request, which binds the envelope, tests the
 * heartbeat rule, asks for ownership and only then lets the listener handle the request. A refusal
 * is recorded where it is made and returned as an ERROR_RESPONSE; within a batch, a heartbeat's
 * refusal is turned into a failed response for its group.
 */
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace duckdb {

namespace {

std::string DispatchBytes(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    // GetPosition is the number of bytes written; the 512 above is only the starting capacity.
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

std::string DispatchRefusal(const std::string& text) {
    MurreRecordRaftTransportRejection(text);
    return DispatchBytes(ErrorResponse(text));
}

unique_ptr<MurreMessage> RecordedRefusal(const std::string& text) {
    MurreRecordRaftTransportRejection(text);
    return make_uniq<ErrorResponse>(text);
}

// One bound RAFT_RPC_REQUEST: its RAFT_RPC_RESPONSE, or an ERROR_RESPONSE for a refusal.
unique_ptr<MurreMessage> AnswerRaftRpcRequest(const RaftRpcRequestMessage& request, const std::string& verified_peer,
                                              const MurreRaftPeerOwnership& owns, bool heartbeat_batch) {
    auto binding = BindMurreRaftRpcEnvelope(request);
    // Either sign of failure refuses, so binding.request is not null in the code below.
    if (!binding.reason.empty() || !binding.request) {
        return RecordedRefusal("Raft-over-Murre request refused: " + binding.reason);
    }
    // In a batch only an append_entries_request without log entries counts as a heartbeat. A vote
    // or an append with entries is refused here, before ownership is asked for and before the
    // listener sees it.
    if (heartbeat_batch && (binding.request->get_type() != nuraft::msg_type::append_entries_request ||
                            !binding.request->log_entries().empty())) {
        return RecordedRefusal(StringUtil::Format("raft_heartbeat_batch_rejected,%s,non_heartbeat_rpc,rpc_type=%s",
                                                  request.group_id, request.rpc_type));
    }
    // An unverified sender or a missing ownership callback refuses rather than passes. The order
    // matters: calling an empty std::function would throw.
    if (verified_peer.empty() || !owns || !owns(request.group_id, request.source_raft_id, verified_peer)) {
        return RecordedRefusal(StringUtil::Format("Raft-over-Murre peer '%s' does not own raft_id %llu", verified_peer,
                                                  request.source_raft_id));
    }
    return HandleMurreRaftRpcRequest(request, binding.request);
}

}  // namespace

std::string MurreDispatchRaftRpcMessage(const std::string& body, const std::string& verified_peer,
                                        const MurreRaftPeerOwnership& owns) {
    unique_ptr<MurreMessage> message;
    // Only the decoding is covered. An exception from the later steps, such as an inner batch
    // message that does not decode, leaves this function.
    try {
        message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
    } catch (const std::exception& error) {
        return DispatchRefusal("Raft-over-Murre request is no Murre message: " + ErrorData(error).RawMessage());
    }
    if (message->header.type == MessageType::RAFT_RPC_BATCH_REQUEST) {
        return DispatchBytes(
            *MurreAnswerRaftRpcBatch(message->Cast<RaftRpcBatchRequestMessage>(), verified_peer, owns));
    }
    if (message->header.type != MessageType::RAFT_RPC_REQUEST) {
        return DispatchRefusal("Raft-over-Murre expected RAFT_RPC_REQUEST, got " +
                               MessageTypeToString(message->header.type));
    }
    return DispatchBytes(*AnswerRaftRpcRequest(message->Cast<RaftRpcRequestMessage>(), verified_peer, owns, false));
}

unique_ptr<MurreMessage> MurreAnswerRaftRpcBatch(const RaftRpcBatchRequestMessage& batch,
                                                 const std::string& verified_peer, const MurreRaftPeerOwnership& owns) {
    const uint64_t n = batch.requests.size();
    // Tested before anything is decoded, which also bounds the reserve below to 64 entries.
    if (n == 0 || n > kMurreRaftRpcBatchMaxRequests) {
        return RecordedRefusal(StringUtil::Format("raft_heartbeat_batch_rejected,invalid_group_count=%llu", n));
    }
    uint64_t total = 0;
    for (const auto& inner : batch.requests) {
        // total never exceeds the limit, so the subtraction cannot wrap. With 4194000 bytes
        // counted, 304 are left: an inner message of 304 bytes is accepted, one of 305 is not. The
        // loop finishes before the first heartbeat is handled, so an oversized batch reaches no
        // group.
        if (inner.size() > kMurreRaftRpcBatchMaxBytes - total) {
            return RecordedRefusal("raft_heartbeat_batch_rejected,wire_bytes_exceeded");
        }
        total += inner.size();
    }
    vector<string> responses;
    responses.reserve(n);
    for (const auto& inner : batch.requests) {
        // An inner message that does not decode fails the whole batch, as the server's own decoding would.
        auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(inner.data()), inner.size());
        // Found while the batch is being worked through: the heartbeats before this one have been
        // answered already, and the one error takes the place of their collected answers.
        if (message->header.type != MessageType::RAFT_RPC_REQUEST) {
            return RecordedRefusal(StringUtil::Format("raft_heartbeat_batch_rejected,invalid_inner_type=%s",
                                                      MessageTypeToString(message->header.type)));
        }
        auto& request = message->Cast<RaftRpcRequestMessage>();
        auto answer = AnswerRaftRpcRequest(request, verified_peer, owns, true);
        if (answer->header.type == MessageType::ERROR_RESPONSE) {
            // The raft ids are swapped because the answer travels from the request's target back
            // to its source. The type is the request's own name, not that of a response:
            // CompleteMurreRaftRequest expects this of a reply whose ok flag is false. The payload
            // stays empty and the reason goes into the error text, so the other heartbeats of the
            // batch keep their own results.
            answer = make_uniq<RaftRpcResponseMessage>(
                request.group_id, request.target_raft_id, request.source_raft_id, request.rpc_type, false, string(),
                MurreDescribeErrorResponse(*answer, "raft_rpc_batch"), MurreReplicatedEntryClusterAbiVersion(),
                MurreFollowerReadLeaseRevocation());
        }
        if (answer->header.type != MessageType::RAFT_RPC_RESPONSE) {
            return RecordedRefusal(MurreDescribeErrorResponse(*answer, "raft_rpc_batch"));
        }
        responses.push_back(DispatchBytes(*answer));
    }
    // Reached only when the batch was not refused as a whole; n includes heartbeats that were
    // refused singly.
    MurreRecordRaftHeartbeatBatchReceived(n);
    return make_uniq<RaftRpcBatchResponseMessage>(std::move(responses));
}

}  // namespace duckdb
