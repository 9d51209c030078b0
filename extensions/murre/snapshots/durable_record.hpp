#pragma once
// The durable record file ("GOLM", u16 version 1, u32 length L, the payload, u64 FNV-1a of the
// L + 10 bytes before it) as the snapshot paths write it, the multi-group state manager's two
// record files, and the small texts every snapshot path shares. The reader and the atomic
// publish step are the log stores' (`MurreReadChecksummedDurableRecord`,
// `MurreWriteChecksummedDurableRecord`).
#include <string>
#include <string_view>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/storage/database_files.hpp"

namespace duckdb {

// Writes one record to `path` (created or truncated), syncs and closes it; no rename, no
// directory sync. A payload of 4 GiB or more throws InvalidInputException "durable Raft state
// payload exceeds 4 GiB"; a write that makes no progress IOException "durable Raft state write
// made no progress".
void MurreWriteFramedDurableRecord(FileSystem& fs, const std::string& path, std::string_view payload);
// The same body writer under the name the snapshot drivers call it by.
void MurreWriteDurableRecordFile(FileSystem& fs, const std::string& path, const std::string& payload);

// "raft-" + kind + "-group-" + decimal FNV-1a of the group id + ".bin" in the log directory; kind
// is exactly "config" or "state".
std::string MurreMultiRaftStateManagerPath(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                           const std::string& kind);
bool MurreReadMultiRaftStateManagerConfig(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                          std::string& payload);
bool MurreReadMultiRaftStateManagerState(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                         std::string& payload);
void MurrePersistMultiRaftStateManagerConfig(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                             const std::string& payload);
void MurrePersistMultiRaftStateManagerState(FileSystem& fs, const std::string& log_dir, const std::string& group_id,
                                            const std::string& payload);

// Tabs, line feeds and carriage returns become spaces.
std::string MurreSanitizeStatusText(const std::string& text);
std::string MurreSingleLineErrorText(const std::string& text);

}  // namespace duckdb
