#pragma once
// The kinds of Murre RPC message: one byte on the wire, in front of every body.
#include <cstdint>

#include "duckdb/common/enum_util.hpp"
#include "duckdb/common/string.hpp"

namespace duckdb {

enum class MessageType : uint8_t {
    INVALID = 0,
    CONNECTION_REQUEST = 1,
    CONNECTION_RESPONSE = 2,
    PREPARE_REQUEST = 3,
    PREPARE_RESPONSE = 4,
    // 5 and 6 are gaps, not spare slots.
    FETCH_REQUEST = 7,
    FETCH_RESPONSE = 8,
    APPEND_REQUEST = 9,
    SUCCESS_RESPONSE = 10,
    DISCONNECT_MESSAGE = 11,
    RAFT_RPC_REQUEST = 12,
    RAFT_RPC_RESPONSE = 13,
    TYPED_MUTATION_REQUEST = 14,
    FORWARDED_TYPED_MUTATION_REQUEST = 15,
    FORWARDED_READ_INDEX_REQUEST = 16,
    FORWARDED_READ_INDEX_RESPONSE = 17,
    FORWARDED_MULTIRAFT_PROPOSAL_REQUEST = 18,
    FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE = 19,
    FORWARDED_GROUP_MEMBERSHIP_REQUEST = 20,
    RAFT_RPC_BATCH_REQUEST = 21,
    RAFT_RPC_BATCH_RESPONSE = 22,
    ERROR_RESPONSE = 100,
};

// The kind's name; a code without a body class fails with NotImplementedException.
string MessageTypeToString(MessageType type);

// Whether the code names one of the 21 kinds that carry a body.
bool MessageTypeHasBody(uint8_t code);

template <>
const char* EnumUtil::ToChars<MessageType>(MessageType value);

template <>
MessageType EnumUtil::FromString<MessageType>(const char* value);

}  // namespace duckdb
