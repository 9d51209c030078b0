#pragma once
// The Raft log entry of a Murre group: one "MMRB1" batch of "MMRP2" (version 1) and "MMRP3"
// (version 2, ordered identity) proposal records, little-endian and length-prefixed. Every
// replica must read what any other wrote, so the layout is fixed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/murre/runtime/proposal.hpp"

namespace duckdb {

// Throws a runtime error; nothing partial is returned.
std::string MurreEncodeMultiRaftProposalBatch(const std::vector<MurreMultiRaftProposalInput>& proposals);
// Clears `proposals`; false for anything malformed, never throws for bad bytes.
bool MurreDecodeMultiRaftProposalBatch(std::string_view entry, std::vector<MurreMultiRaftProposalInput>& proposals);
bool MurreDecodeMultiRaftProposalRecord(std::string_view record, MurreMultiRaftProposalInput& proposal);

void AppendLengthPrefixedString(std::string& out, std::string_view text);
bool ReadLengthPrefixedString(std::string_view in, std::uint64_t& position, std::string& text);
bool ReadLittleEndianU64(std::string_view in, std::uint64_t& position, std::uint64_t& value);

}  // namespace duckdb
