#pragma once
// The binary envelope in which a Raft request or response travels between nodes.
//
// Little-endian, no padding. Request: "TRFM", u16 version 1, u8 message type (1-29),
// i32 source, i32 destination, u64 term, u64 last log term, u64 last log index,
// u64 commit index, u32 entry count (at most 100,000), then per entry u64 term, u8 value
// type, u64 timestamp, u8 has-CRC, u32 CRC, u32 length (at most 16 MiB) and the bytes.
// Response: "TRFM", u16 version 1, u8 message type, i32 source, i32 destination, u64 term,
// u64 next index, i64 next batch size hint, u8 accepted, i32 result code, u32 context
// length and the context bytes. A whole envelope is at most 16 MiB.
//
// Every failure throws std::runtime_error with a fixed text (see the .cpp); a field that
// runs past the end of the input throws std::overflow_error "not enough space".
#include <cstdint>
#include <string>
#include <string_view>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

constexpr std::size_t kMurreRaftEnvelopeMaxBytes = 16777216;
constexpr std::size_t kMurreRaftEnvelopeMaxEntries = 100000;
constexpr std::size_t kMurreRaftRequestHeaderBytes = 51;
constexpr std::size_t kMurreRaftEntryHeaderBytes = 26;
constexpr std::size_t kMurreRaftResponseHeaderBytes = 48;

std::string SerializeMurreRaftRequest(const nuraft::ptr<nuraft::req_msg>& request);
nuraft::ptr<nuraft::req_msg> DeserializeMurreRaftRequest(std::string_view payload);
std::string SerializeMurreRaftResponse(const nuraft::ptr<nuraft::resp_msg>& response);
nuraft::ptr<nuraft::resp_msg> DeserializeMurreRaftResponse(std::string_view payload);

// "request_vote_request" ... "custom_notification_response" for 1-29, else "unknown (n)".
std::string MurreNuRaftMessageTypeName(int type);

}  // namespace duckdb
