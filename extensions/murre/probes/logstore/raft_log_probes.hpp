#pragma once
// Test probes that drive the shared Raft log end to end on real encrypted files. Each answers
// one line ("OK", an "ok,..." line or the first "FAIL: ..." text); three end the process.
#include <cstdint>
#include <string>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

inline constexpr const char* kMurreSharedLogProbeKey = "zesty-blueberry-pigeon-ivy-lumen-yak";
inline constexpr const char* kMurreGroupCommitProbeKey = "glyph-driftwood-ochre-cobalt-pylon-ivy";

std::string MurreProbeDuckDBMultiRaftSharedLog(FileSystem& fs, const std::string& directory, const std::string& key);
std::string MurreProbeDuckDBMultiRaftGroupCommit(FileSystem& fs, const std::string& directory, const std::string& key,
                                                 std::uint64_t groups, std::uint64_t window_micros);
// Exits 81 (staged only), 82 (flushed, durable index 1) or 87.
[[noreturn]] void MurreProbeDuckDBMultiRaftCrashExit(FileSystem& fs, const std::string& directory,
                                                     const std::string& key, bool durable);
std::string MurreProbeDuckDBMultiRaftCrashRecovery(FileSystem& fs, const std::string& directory,
                                                   const std::string& key);
// Both end in the group log store's fail-stop (88), or 87 when it did not happen.
[[noreturn]] void MurreProbeDuckDBMultiRaftPersistentFlushFailureExit(FileSystem& fs, const std::string& directory,
                                                                      const std::string& key);
[[noreturn]] void MurreProbeDuckDBMultiRaftMalformedPackFailureExit(FileSystem& fs, const std::string& directory,
                                                                    const std::string& key);

void InstallMurreRaftLogBodies();

}  // namespace duckdb
