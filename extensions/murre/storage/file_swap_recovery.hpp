#pragma once
// A group database's file set swapped for another: the names of the sets beside the target, the
// move that never replaces a file, and the recovery of a swap a stop interrupted.
#include <cstdint>
#include <string>

namespace duckdb {

class FileSystem;

// target + kind + decimal hash + ".duckdb" names a set beside the target.
inline constexpr const char* kMurreFileSwapInstalling = ".installing.";
inline constexpr const char* kMurreFileSwapReplaced = ".replaced.";
inline constexpr const char* kMurreFileSwapDatabaseTail = ".duckdb";
std::string MurreFileSwapSetName(const std::string& target, const char* kind, std::uint64_t hash);

// Moves one file without ever replacing what is at `to`, then syncs the directory of `to`.
void MurreMoveFileNoReplace(const std::string& from, const std::string& to, const char* what);
// Removes every replaced set beside the target.
void MurreRemoveReplacedFileSwapSets(FileSystem& fs, const std::string& target);

// What a recovery did: replaced sets moved back, temporary sets removed, replaced sets kept.
struct MurreFileSwapRecovery {
    std::uint64_t restored = 0;
    std::uint64_t removed = 0;
    std::uint64_t left = 0;
};
// With no database file at the target and one replaced set beside it, moves that set back;
// removes temporary sets; keeps replaced sets while the target exists (a later install of it
// removes them once it verifies). Several replaced sets and no target throw IOException "DuckDB
// snapshot file-swap recovery found several replaced file sets for %s".
MurreFileSwapRecovery MurreRecoverInterruptedFileSwap(FileSystem& fs, const std::string& target);

}  // namespace duckdb
