/*
 * Names, moves and recovers the file sets that stand beside a database file while it is swapped
 * for another. Directory listings are parsed back into hashes and member suffixes, so recovery
 * relies on file names alone and needs no separate record of the swap. Recovery first drops the
 * installing sets, then moves a replaced set back only if the database file is missing.
 */
#include "extensions/murre/storage/file_swap_recovery.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "common/atomic_file.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/storage/database_files.hpp"

namespace duckdb {
namespace {

struct SwapNames {
    // Hash text -> the suffixes present.
    std::map<std::string, std::set<std::string>> installing;
    std::map<std::string, std::set<std::string>> replaced;
};

bool IsSuffix(const std::string& text) {
    for (auto& suffix : MurreDuckDBFileSuffixes()) {
        if (suffix == text) return true;
    }
    return false;
}

// base + kind + decimal hash + ".duckdb" + suffix: the hash, and the suffix when it is a member's.
bool ParseSwapName(const std::string& name, const std::string& base, const std::string& kind, std::string& hash,
                   std::string& suffix) {
    // With base "g.db", the name "g.db.replaced.42.duckdb.wal" leaves rest "42.duckdb.wal", so
    // tail is 2, hash "42" and suffix ".wal". A tail of 0 would mean that the hash is missing.
    const auto prefix = base + kind;
    if (name.rfind(prefix, 0) != 0) return false;
    const auto rest = name.substr(prefix.size());
    const auto tail = rest.find(kMurreFileSwapDatabaseTail);
    if (tail == 0 || tail == std::string::npos) return false;
    hash = rest.substr(0, tail);
    if (hash.find_first_not_of("0123456789") != std::string::npos) return false;
    suffix = rest.substr(tail + std::char_traits<char>::length(kMurreFileSwapDatabaseTail));
    return IsSuffix(suffix);
}

std::string ParentOf(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

SwapNames ListSwapNames(FileSystem& fs, const std::string& target) {
    SwapNames names;
    const auto directory = ParentOf(target);
    if (!fs.DirectoryExists(directory)) return names;
    const auto base = std::filesystem::path(target).filename().string();
    fs.ListFiles(directory, [&](const std::string& name, bool is_directory) {
        if (is_directory) return;
        std::string hash, suffix;
        // Any one member is enough to record its hash, so a set that was only partly moved or
        // removed is still found.
        if (ParseSwapName(name, base, kMurreFileSwapInstalling, hash, suffix)) names.installing[hash].insert(suffix);
        if (ParseSwapName(name, base, kMurreFileSwapReplaced, hash, suffix)) names.replaced[hash].insert(suffix);
    });
    return names;
}

}  // namespace

std::string MurreFileSwapSetName(const std::string& target, const char* kind, std::uint64_t hash) {
    return target + kind + std::to_string(hash) + kMurreFileSwapDatabaseTail;
}

void MurreMoveFileNoReplace(const std::string& from, const std::string& to, const char* what) {
    auto moved = qm::rename_no_replace(from, to);
    if (!moved) {
        // An occupied destination gets its own message, apart from other rename failures; in both
        // cases the file stays at `from`.
        if (moved.error().code == EEXIST) throw IOException("DuckDB snapshot file-swap target already exists");
        throw IOException("DuckDB snapshot %s failed: %s", std::string(what), moved.error().message);
    }
    // A rename is durable only once its directory is synced, so each move is settled before the
    // next begins.
    MurreFsyncParentDirectory(to);
}

void MurreRemoveReplacedFileSwapSets(FileSystem& fs, const std::string& target) {
    for (auto& entry : ListSwapNames(fs, target).replaced) {
        MurreSnapshotWalCompanionPaths(fs, target + kMurreFileSwapReplaced + entry.first + kMurreFileSwapDatabaseTail);
    }
    MurreFsyncParentDirectory(target);
}

MurreFileSwapRecovery MurreRecoverInterruptedFileSwap(FileSystem& fs, const std::string& target) {
    MurreFileSwapRecovery recovery;
    if (target.empty() || MurreIsRemoteObjectStorePath(target)) return recovery;
    const auto names = ListSwapNames(fs, target);
    // Installing sets go whether or not the target exists. They are counted per hash, so a set of
    // three files adds 1.
    for (auto& entry : names.installing) {
        MurreSnapshotWalCompanionPaths(fs,
                                       target + kMurreFileSwapInstalling + entry.first + kMurreFileSwapDatabaseTail);
        recovery.removed++;
    }
    if (recovery.removed) MurreFsyncParentDirectory(target);
    // Only the database file itself decides this; a leftover ".wal" at the target does not count
    // as an existing database.
    if (fs.FileExists(target)) {
        recovery.left = names.replaced.size();
        return recovery;
    }
    if (names.replaced.empty()) return recovery;
    // Nothing here tells which of several sets is the right one, so none is moved. The installing
    // sets are already gone by then.
    if (names.replaced.size() > 1) {
        throw IOException("DuckDB snapshot file-swap recovery found several replaced file sets for %s", target);
    }
    const auto& entry = *names.replaced.begin();
    const auto replaced = target + kMurreFileSwapReplaced + entry.first + kMurreFileSwapDatabaseTail;
    // Members not moved aside before the stop are still at the target; a moved one never meets
    // a file of the same name there.
    for (auto& suffix : MurreDuckDBFileSuffixes()) {
        // Moves just the members found by the listing; one that is absent from the replaced set is
        // no error.
        if (entry.second.count(suffix))
            MurreMoveFileNoReplace(replaced + suffix, target + suffix, "file-swap recovery");
    }
    recovery.restored = 1;
    return recovery;
}

}  // namespace duckdb
