/*
 * Maps message kinds to names and back through one table, which also decides which codes carry a
 * body. Lookups scan it from the start, which is cheap for so few rows. INVALID is deliberately
 * handled apart from the table, so it parses from text but has neither a body nor a printable
 * name.
 */
#include "extensions/murre/wire/murre_message_type.hpp"

#include <cstring>

#include "duckdb/common/exception.hpp"

namespace duckdb {
namespace {

struct KindName {
    MessageType type;
    const char* name;
};

// A kind added to the enum needs a row here as well, or it counts as having no body and its name
// lookup throws. The list of message classes is separate and has to be extended too.
constexpr KindName kKinds[] = {
    {MessageType::CONNECTION_REQUEST, "CONNECTION_REQUEST"},
    {MessageType::CONNECTION_RESPONSE, "CONNECTION_RESPONSE"},
    {MessageType::PREPARE_REQUEST, "PREPARE_REQUEST"},
    {MessageType::PREPARE_RESPONSE, "PREPARE_RESPONSE"},
    {MessageType::FETCH_REQUEST, "FETCH_REQUEST"},
    {MessageType::FETCH_RESPONSE, "FETCH_RESPONSE"},
    {MessageType::APPEND_REQUEST, "APPEND_REQUEST"},
    {MessageType::SUCCESS_RESPONSE, "SUCCESS_RESPONSE"},
    {MessageType::DISCONNECT_MESSAGE, "DISCONNECT_MESSAGE"},
    {MessageType::RAFT_RPC_REQUEST, "RAFT_RPC_REQUEST"},
    {MessageType::RAFT_RPC_RESPONSE, "RAFT_RPC_RESPONSE"},
    {MessageType::TYPED_MUTATION_REQUEST, "TYPED_MUTATION_REQUEST"},
    {MessageType::FORWARDED_TYPED_MUTATION_REQUEST, "FORWARDED_TYPED_MUTATION_REQUEST"},
    {MessageType::FORWARDED_READ_INDEX_REQUEST, "FORWARDED_READ_INDEX_REQUEST"},
    {MessageType::FORWARDED_READ_INDEX_RESPONSE, "FORWARDED_READ_INDEX_RESPONSE"},
    {MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST, "FORWARDED_MULTIRAFT_PROPOSAL_REQUEST"},
    {MessageType::FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE, "FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE"},
    {MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST, "FORWARDED_GROUP_MEMBERSHIP_REQUEST"},
    {MessageType::RAFT_RPC_BATCH_REQUEST, "RAFT_RPC_BATCH_REQUEST"},
    {MessageType::RAFT_RPC_BATCH_RESPONSE, "RAFT_RPC_BATCH_RESPONSE"},
    {MessageType::ERROR_RESPONSE, "ERROR_RESPONSE"},
};

}  // namespace

// Takes the raw byte, so a code can be tested before it is treated as a kind. Codes 0, 5 and 6
// give false, 100 gives true.
bool MessageTypeHasBody(uint8_t code) {
    for (const auto& k : kKinds) {
        if (static_cast<uint8_t>(k.type) == code) return true;
    }
    return false;
}

template <>
const char* EnumUtil::ToChars<MessageType>(MessageType value) {
    for (const auto& k : kKinds) {
        if (k.type == value) return k.name;
    }
    // INVALID ends up here as well as the unassigned codes, so logging or printing it throws.
    throw NotImplementedException("Enum value of type MessageType: '%d' not implemented", static_cast<int>(value));
}

template <>
MessageType EnumUtil::FromString<MessageType>(const char* value) {
    for (const auto& k : kKinds) {
        // The match is exact and case-sensitive.
        if (std::strcmp(k.name, value) == 0) return k.type;
    }
    // Accepted only in this direction, since ToChars refuses INVALID.
    if (std::strcmp(value, "INVALID") == 0) return MessageType::INVALID;
    throw NotImplementedException("Enum value of type MessageType: '%s' not implemented", value);
}

string MessageTypeToString(MessageType type) {
    return EnumUtil::ToChars(type);
}

}  // namespace duckdb
