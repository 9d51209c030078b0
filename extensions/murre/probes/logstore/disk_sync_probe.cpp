/*
 * Measures how long it takes to append records to a new file and sync them to disk in batches. The
 * arguments are checked before the file is created, so a refused call leaves nothing behind. Each
 * record is a four-byte length followed by a body that depends only on the prefix, record number
 * and size. The result counts records and bytes as they are written and reports them with the
 * elapsed time.
 */
#include "extensions/murre/probes/logstore/disk_sync_probe.hpp"

#include <algorithm>
#include <chrono>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"

namespace duckdb {
namespace {

constexpr uint64_t kDiskSyncMaxCount = 1000000;
constexpr uint64_t kDiskSyncMaxPayload = 16777216;
constexpr char kDiskSyncAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

void DiskSyncWriteAll(FileHandle& handle, const char* data, size_t size) {
    // A write may take only part of the data, so the rest is offered again.
    while (size > 0) {
        auto written = handle.Write(const_cast<char*>(data), size);
        if (written <= 0) throw IOException("murre_disk_sync_probe write made no progress");
        data += written;
        size -= static_cast<size_t>(written);
    }
}

}  // namespace

std::string MurreDiskSyncResult::Text() const {
    return StringUtil::Format("ok,%llu,%lld,%llu,%llu", records, elapsed_us, batch, bytes);
}

// The size is a minimum: a longer head is kept whole. Prefix "p", record 7 and size 8 give "p-7-"
// and then the characters at 11 to 14, so "p-7-bcde".
std::string MurreDiskSyncRecordBody(const std::string& prefix, uint64_t record, uint64_t payload_bytes) {
    std::string body = prefix + "-" + std::to_string(record) + "-";
    for (uint64_t p = body.size(); p < payload_bytes; ++p) body.push_back(kDiskSyncAlphabet[(record + p) % 62]);
    return body;
}

MurreDiskSyncResult MurreRunDiskSyncProbe(FileSystem& fs, const std::string& path, const std::string& prefix,
                                          uint64_t count, uint64_t payload_bytes, uint64_t sync_every) {
    if (path.empty()) throw InvalidInputException("murre_disk_sync_probe path must not be empty");
    if (count > kDiskSyncMaxCount) throw InvalidInputException("murre_disk_sync_probe count must be <= 1000000");
    if (payload_bytes > kDiskSyncMaxPayload)
        throw InvalidInputException("murre_disk_sync_probe payload_bytes must be <= 16 MiB");
    if (fs.FileExists(path) || fs.DirectoryExists(path)) {
        throw InvalidInputException("murre_disk_sync_probe path already exists");
    }
    MurreDiskSyncResult result;
    // Both values are raised to at least 1, so a sync_every of 0 syncs after each record. A count
    // of 10 with sync_every 64 gives a batch of 10.
    result.batch = std::min(std::max<uint64_t>(count, 1), std::max<uint64_t>(sync_every, 1));
    // O_EXCL as well: a file that appeared since the check is not truncated either.
    auto handle = fs.OpenFile(
        path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE | FileFlags::FILE_FLAGS_EXCLUSIVE_CREATE);
    auto start = std::chrono::steady_clock::now();
    std::string record;
    while (result.records < count) {
        // The last batch may be shorter: 10 records in batches of 4 are synced as 4, 4 and 2.
        auto in_batch = std::min(result.batch, count - result.records);
        for (uint64_t i = 0; i < in_batch; ++i) {
            auto body = MurreDiskSyncRecordBody(prefix, result.records, payload_bytes);
            uint32_t length = static_cast<uint32_t>(body.size());
            // Lowest byte first, whatever the machine's byte order.
            char prefix_bytes[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                                    static_cast<char>((length >> 16) & 0xff), static_cast<char>(length >> 24)};
            // One write per record: the length and the body together.
            record.assign(prefix_bytes, 4);
            record += body;
            DiskSyncWriteAll(*handle, record.data(), record.size());
            result.bytes += record.size();
            ++result.records;
        }
        handle->Sync();
    }
    handle->Close();
    result.elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace duckdb
