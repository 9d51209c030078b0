#pragma once
// The byte form in which a range of log entries is shipped to a far-behind follower.
//
// Little-endian: u32 record count N, then N records, each
//   u32 L (the bytes after it, 34 + P), u64 log index, u64 term, u8 value type,
//   u64 timestamp, u8 has_crc32 (any non-zero byte reads as true), u32 crc32,
//   u32 payload length P, P payload bytes.
// Record indexes are consecutive from the pack's start index.
#include <cstdint>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

// A null entry is written as term 0, value type 1, timestamp 0, no CRC and no payload.
// Throws std::runtime_error "multi-raft log entry payload exceeds pack size limit" or
// "multi-raft log pack record exceeds size limit" past the 32-bit fields.
nuraft::ptr<nuraft::buffer> MurreEncodeRaftLogPack(std::uint64_t start_index,
                                                   const std::vector<nuraft::ptr<nuraft::log_entry>>& entries);

// The entries of a pack that must start at `start_index`, CRCs as stored. Throws
// std::runtime_error "multi-raft log pack is truncated", "multi-raft log pack has trailing
// bytes", "multi-raft log pack has invalid record size" or "multi-raft log pack contains
// invalid record"; every length is checked against the bytes left before anything is
// allocated for it.
std::vector<nuraft::ptr<nuraft::log_entry>> MurreDecodeRaftLogPack(std::uint64_t start_index,
                                                                   const nuraft::buffer& pack);

}  // namespace duckdb
