#pragma once
// The 21 message classes in one list, and a visit of any message's property table by its kind
// (for the readers' dispatch, tools and tests).
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

#define MURRE_MESSAGE_CLASSES(X)                \
    X(ConnectionRequestMessage)                 \
    X(ConnectionResponseMessage)                \
    X(PrepareRequestMessage)                    \
    X(PrepareResponseMessage)                   \
    X(FetchRequestMessage)                      \
    X(FetchResponseMessage)                     \
    X(AppendRequestMessage)                     \
    X(SuccessResponse)                          \
    X(DisconnectMessage)                        \
    X(RaftRpcRequestMessage)                    \
    X(RaftRpcResponseMessage)                   \
    X(TypedMutationRequestMessage)              \
    X(ForwardedTypedMutationRequestMessage)     \
    X(ForwardedReadIndexRequestMessage)         \
    X(ForwardedReadIndexResponse)               \
    X(ForwardedMultiRaftProposalRequestMessage) \
    X(ForwardedMultiRaftProposalResponse)       \
    X(ForwardedGroupMembershipRequestMessage)   \
    X(RaftRpcBatchRequestMessage)               \
    X(RaftRpcBatchResponseMessage)              \
    X(ErrorResponse)

// A message of that kind with every field at its default; SerializationException for a code
// without a body class.
unique_ptr<MurreMessage> MurreMakeEmptyMessage(MessageType type);

template <class M, class V>
void MurreVisitBody(M& message, V& visitor) {
    M::Properties(message, visitor);
}

// The error body is its raw message.
template <class V>
void MurreVisitBody(ErrorResponse& message, V& visitor) {
    string raw = message.error.RawMessage();
    visitor.Field(1, "message", raw);
    message.error = ErrorData(ExceptionType::INVALID_INPUT, raw);
}

template <class V>
void MurreVisitMessageProperties(MurreMessage& message, V& visitor) {
    switch (message.header.type) {
#define MURRE_VISIT_KIND(CLASS) \
    case CLASS::TYPE:           \
        return MurreVisitBody(message.Cast<CLASS>(), visitor);
        MURRE_MESSAGE_CLASSES(MURRE_VISIT_KIND)
#undef MURRE_VISIT_KIND
        default:
            throw SerializationException("Unsupported type for message deserialization");
    }
}

}  // namespace duckdb
