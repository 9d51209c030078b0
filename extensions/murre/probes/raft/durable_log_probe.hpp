#pragma once
// The scripted run against the segmented-file Raft log store: consecutive appends, durability
// only after flush, reload, write_at truncation, refused gaps, pack install, compaction, a torn
// tail cut at reopen, a flipped bit refused, and segment rollover. Works in D and the siblings
// D + "_pack", "_gap_pack", "_tail", "_corrupt", "_segments", removed again on success.
#include <cstdint>
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/raft/log_store_opener.hpp"

namespace duckdb {

inline constexpr const char* kMurreDurableLogProbeLabel = "durable Raft log store probe";

// "ok,<count>"; InvalidInputException for an empty directory or a count outside 4..10000,
// InternalException naming the broken contract.
std::string ProbeDurableMurreRaftLogStore(FileSystem& fs, const std::string& directory, std::uint64_t count);
std::string ProbeDurableMurreRaftLogStoreInternal(FileSystem& fs, const std::string& directory, std::uint64_t count,
                                                  const MurreProbeLogOpener& open);

}  // namespace duckdb
