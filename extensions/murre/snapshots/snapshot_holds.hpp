#pragma once
// Test holds that pause one group's snapshot materialisation (after its dump) and its seeded
// snapshot persistence (after staging), and one group's DR schedule attempt. Each fires once per
// arming; a re-arm during a wait ends that wait's count of `completed`.
#include <cstdint>
#include <string>

namespace duckdb {

class FileSystem;

std::string MurreSetGroupSnapshotMaterializationHoldForTesting(const std::string& group_id, std::uint64_t hold_ms);
std::string MurreGroupSnapshotMaterializationStatusForTesting();
std::string MurreSetSnapshotDRScheduleAttemptHoldForTesting(const std::string& group_id, std::uint64_t hold_ms);
std::string MurreSnapshotDRScheduleAttemptHoldStatusForTesting();

// Hold points, cheap when unarmed.
void MurreGroupSnapshotMaterializationHoldPoint(FileSystem& fs, const std::string& group_id,
                                                const std::string& staging_dir);
void MurreSeededSnapshotPersistenceHoldPoint(FileSystem& fs, const std::string& group_id, const std::string& log_dir);
void MurreSnapshotDRScheduleAttemptHoldPoint(const std::string& group_id);

}  // namespace duckdb

namespace duckdb {

// A named point of a snapshot path at which the process kills itself with SIGKILL once armed
// (crash tests: "export-staged", "import-before-commit", "merge-before-commit",
// "merge-after-commit", "unpack-mid-file", "receive-mid-object"). Empty disarms.
void MurreSetSnapshotCrashPointForTesting(const std::string& point);
void MurreSnapshotCrashPoint(const char* point);

}  // namespace duckdb
