#pragma once
// Files whose creation, content and replacement survive a crash: the checksummed durable
// record ("GOLM", u16 version 1, u32 length, the payload, u64 FNV-1a of all bytes before it)
// written through a temporary file, and the directory syncs that make names durable.
#include <string>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

// A file system whose directories are not the local disk's keeps their durability itself; the
// stores hand it their directory syncs instead of syncing through POSIX.
class MurreDirectorySyncFileSystem {
   public:
    virtual ~MurreDirectorySyncFileSystem() = default;
    virtual void SyncDirectory(const std::string& directory) = 0;
};

// Syncs the directory that holds `path`; an empty or URL-style path is left alone. Throws
// IOException "failed to open parent directory '%s' for durable fsync: %s" or "failed to fsync
// parent directory '%s': %s".
void MurreFsyncParentDirectory(const std::string& path);

// Syncs `directory` itself, through `fs` when it keeps its own directories.
void MurreSyncDirectory(FileSystem& fs, const std::string& directory);
// The same for the directory holding `path`.
void MurreSyncParentDirectory(FileSystem& fs, const std::string& path);

// False when no file is at `path`; otherwise the verified payload. Throws IOException "failed
// to read durable Raft state", "durable Raft state record is invalid" (also for a record cut
// inside its checksum) or "durable Raft state checksum mismatch".
bool MurreReadChecksummedDurableRecord(FileSystem& fs, const std::string& path, std::string& payload);

// Writes `payload` as a durable record to `path` + ".tmp" (a leftover one is removed first),
// syncs it, moves it over `path` and syncs the directory.
void MurreWriteChecksummedDurableRecord(FileSystem& fs, const std::string& path, const std::string& payload);

// The record's bytes, and the payload of such bytes (the same errors as the reader).
std::string MurreEncodeChecksummedDurableRecord(const std::string& payload);
std::string MurreDecodeChecksummedDurableRecord(const std::string& bytes);

// Writes all of `bytes` at the handle's position; a call that writes nothing throws
// IOException with `no_progress`.
void MurreWriteAll(FileSystem& fs, FileHandle& handle, const char* bytes, std::size_t size, const char* no_progress);

}  // namespace duckdb
