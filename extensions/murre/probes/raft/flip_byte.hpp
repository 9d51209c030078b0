#pragma once
// Planted corruption for the probes: one bit of a file flipped in place and synced.
#include <string>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"

namespace duckdb {

// Flips the low bit of the byte `from_end` bytes before the end of `path`; false, touching
// nothing, when the file is shorter than `min_size`.
inline bool MurreFlipProbeFileBit(FileSystem& fs, const std::string& path, idx_t min_size, idx_t from_end,
                                  const char* no_progress) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ | FileFlags::FILE_FLAGS_WRITE);
    auto size = handle->GetFileSize();
    if (size < min_size) return false;
    char byte = 0;
    handle->Read(&byte, 1, size - from_end);
    byte ^= 1;
    handle->Seek(size - from_end);
    MurreWriteAll(fs, *handle, &byte, 1, no_progress);
    handle->Sync();
    handle->Close();
    return true;
}

}  // namespace duckdb
