/*
 * Frames payloads as durable records, names the two files the multi-group state manager keeps for
 * a group, and flattens status text to one line. Snapshot paths write a record straight to its
 * path, while state-manager records go through the log stores' checksummed write and read.
 * Persisting and reading build the file name with the same function, so a record is found again
 * only under the same directory, group id and kind.
 */
#include "extensions/murre/snapshots/durable_record.hpp"

#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {

void MurreWriteFramedDurableRecord(FileSystem& fs, const std::string& path, std::string_view payload) {
    // Refused before the path is touched: the length field has 32 bits.
    if (payload.size() > 0xFFFFFFFFull) throw InvalidInputException("durable Raft state payload exceeds 4 GiB");
    // The whole record is built in memory first, so header, payload and checksum go out in one
    // write loop.
    const auto bytes = MurreEncodeChecksummedDurableRecord(std::string(payload));
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    MurreWriteAll(fs, *handle, bytes.data(), bytes.size(), "durable Raft state write made no progress");
    // The sync comes before the close so that the bytes are on disk when the function returns; the
    // directory entry is left to the caller.
    fs.FileSync(*handle);
    handle->Close();
}

void MurreWriteDurableRecordFile(FileSystem& fs, const std::string& path, const std::string& payload) {
    MurreWriteFramedDurableRecord(fs, path, payload);
}

// The group id enters the name only as a decimal hash, so an id holding slashes or spaces still
// gives a plain file name.
std::string MurreMultiRaftStateManagerPath(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                           const std::string& kind) {
    if (log_dir.empty() || group_id.empty() || (kind != "config" && kind != "state")) {
        throw InvalidInputException("Multi-Raft state-manager path requires log directory, group id, and blob kind");
    }
    return fs.JoinPath(log_dir, "raft-" + kind + "-group-" + std::to_string(qm::fnv1a64(group_id)) + ".bin");
}

namespace {

void PersistStateManagerRecord(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                               const std::string& kind, const std::string& payload) {
    // Checked before the directory is created, so a refused payload leaves nothing behind on disk.
    if (payload.empty()) {
        throw InvalidInputException("Multi-Raft state-manager %s payload must not be empty", kind);
    }
    // An empty directory is skipped here and then refused by MurreMultiRaftStateManagerPath, which
    // gives the clearer error.
    if (!log_dir.empty()) fs.CreateDirectoriesRecursive(log_dir);
    MurreWriteChecksummedDurableRecord(fs, MurreMultiRaftStateManagerPath(fs, log_dir, group_id, kind), payload);
}

}  // namespace

bool MurreReadMultiRaftStateManagerConfig(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                          std::string& payload) {
    return MurreReadChecksummedDurableRecord(fs, MurreMultiRaftStateManagerPath(fs, log_dir, group_id, "config"),
                                             payload);
}

bool MurreReadMultiRaftStateManagerState(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                         std::string& payload) {
    return MurreReadChecksummedDurableRecord(fs, MurreMultiRaftStateManagerPath(fs, log_dir, group_id, "state"),
                                             payload);
}

void MurrePersistMultiRaftStateManagerConfig(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                             const std::string& payload) {
    PersistStateManagerRecord(fs, log_dir, group_id, "config", payload);
}

void MurrePersistMultiRaftStateManagerState(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                            const std::string& payload) {
    PersistStateManagerRecord(fs, log_dir, group_id, "state", payload);
}

// Each character is replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two
// spaces, "b".
std::string MurreSanitizeStatusText(const std::string& text) {
    std::string out = text;
    for (auto& c : out) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

std::string MurreSingleLineErrorText(const std::string& text) {
    return MurreSanitizeStatusText(text);
}

}  // namespace duckdb
