#pragma once
// murre_disk_sync_probe: length-prefixed records written to a new file and synced in batches.
#include <cstdint>
#include <string>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

struct MurreDiskSyncResult {
    uint64_t records = 0;
    int64_t elapsed_us = 0;
    uint64_t batch = 0;
    uint64_t bytes = 0;
    std::string Text() const;  // "ok,<records>,<µs>,<batch>,<bytes>"
};

// Body of record n: prefix "-" n "-", then alphabet filler up to payload_bytes.
std::string MurreDiskSyncRecordBody(const std::string& prefix, uint64_t record, uint64_t payload_bytes);

// Refuses an empty path, a count above 1,000,000, a payload above 16 MiB, and a path that exists
// (the probe never truncates a file: it creates a new one).
MurreDiskSyncResult MurreRunDiskSyncProbe(FileSystem& fs, const std::string& path, const std::string& prefix,
                                          uint64_t count, uint64_t payload_bytes, uint64_t sync_every);

}  // namespace duckdb
