#include "extensions/murre/transport/raft_rpc_dispatch.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace duckdb {

namespace {

std::string DispatchBytes(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

std::string DispatchRefusal(const std::string& text) {
    MurreRecordRaftTransportRejection(text);
    return DispatchBytes(ErrorResponse(text));
}

}  // namespace

std::string MurreDispatchRaftRpcMessage(const std::string& body, const std::string& verified_peer,
                                        const MurreRaftPeerOwnership& owns) {
    unique_ptr<MurreMessage> message;
    try {
        message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
    } catch (const std::exception& error) {
        return DispatchRefusal("Raft-over-Murre request is no Murre message: " + ErrorData(error).RawMessage());
    }
    if (message->header.type != MessageType::RAFT_RPC_REQUEST) {
        return DispatchRefusal("Raft-over-Murre expected RAFT_RPC_REQUEST, got " +
                               MessageTypeToString(message->header.type));
    }
    auto& request = message->Cast<RaftRpcRequestMessage>();
    auto binding = BindMurreRaftRpcEnvelope(request);
    if (!binding.reason.empty()) {
        return DispatchRefusal("Raft-over-Murre request refused: " + binding.reason);
    }
    if (verified_peer.empty() || !owns || !owns(request.group_id, request.source_raft_id, verified_peer)) {
        return DispatchRefusal(StringUtil::Format("Raft-over-Murre peer '%s' does not own raft_id %llu", verified_peer,
                                                  request.source_raft_id));
    }
    return DispatchBytes(*HandleMurreRaftRpcRequest(request, binding.request));
}

}  // namespace duckdb
