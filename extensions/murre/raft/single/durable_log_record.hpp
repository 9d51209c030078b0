#pragma once
// The durable Raft log record and the log pack of the single-group stores.
//
// Record, little-endian, 48 + L bytes: "GOLM", u16 version 1, u64 index, u64 term, u8 value
// type, u64 timestamp, u8 has-CRC (non-zero reads as true), u32 CRC as carried, u32 payload
// length L (at most 16 MiB), the payload, u64 FNV-1a 64 of every byte before it.
// Pack: u32 count N, then N times (u32 record length, record), indexes consecutive from the
// pack's index; bytes after the last record are ignored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

constexpr std::size_t kMurreDurableRaftLogRecordFixedBytes = 40;
constexpr std::uint32_t kMurreDurableRaftLogMaxPayload = 16777216;

// Throws InvalidInputException "cannot serialize null durable Raft log entry" or "durable Raft
// log payload exceeds maximum size".
std::string MurreSerializeDurableRaftLogEntry(std::uint64_t index, const nuraft::ptr<nuraft::log_entry>& entry);
void MurreAppendDurableRaftLogRecord(std::string& out, std::uint64_t index,
                                     const nuraft::ptr<nuraft::log_entry>& entry);

// True with the index and a new entry (CRC fields as stored), the cursor after the checksum.
// False when the bytes after the cursor hold no whole record; the cursor stays. Damage throws
// IOException "durable Raft log record has invalid header", "durable Raft log record payload
// exceeds maximum size" or "durable Raft log record checksum mismatch".
bool MurreParseDurableRaftLogRecord(const char* data, std::size_t size, std::size_t& cursor, std::uint64_t& index,
                                    nuraft::ptr<nuraft::log_entry>& entry);

// Whether the entry's CRC, when it carries one, is the CRC-32 of its payload.
bool MurreLogEntryCrcMatches(const nuraft::log_entry& entry);

// The pack of `entries`, whose first has index `index`.
nuraft::ptr<nuraft::buffer> MurreEncodeDurableRaftLogPack(std::uint64_t index,
                                                          const std::vector<nuraft::ptr<nuraft::log_entry>>& entries);

// Every record of a pack that starts at `index`, decoded before anything is changed. `prefix`
// begins each message ("durable Raft log" or "DuckDB Raft log"): "<prefix> pack is truncated",
// "<prefix> pack has invalid record size", "<prefix> pack contains invalid record" (also for a
// CRC that does not match its payload); damage inside a record throws the parser's message.
std::vector<nuraft::ptr<nuraft::log_entry>> MurreDecodeDurableRaftLogPack(std::uint64_t index,
                                                                          const nuraft::buffer& pack,
                                                                          const std::string& prefix);

// Probe helpers: an app_log entry of `term` holding a copy of `payload` with the CRC the entry
// computes; an entry's whole buffer as text (empty for none).
nuraft::ptr<nuraft::log_entry> MurreMakeRaftLogEntry(std::uint64_t term, const std::string& payload);
std::string MurreLogEntryPayloadString(const nuraft::ptr<nuraft::log_entry>& entry);
// A buffer holding a copy of the text; an entry of term 1 whose payload is such a buffer.
nuraft::ptr<nuraft::buffer> MurreBufferFromString(const std::string& text);
nuraft::ptr<nuraft::log_entry> MurreLogEntryFromString(const std::string& text);

}  // namespace duckdb
