/*
 * Replaces small files so that a crash leaves either the old record or the new one, and refuses
 * damaged bytes on reading. A write encodes the payload, fills and syncs a temporary file, moves
 * it over the target and then syncs the directory, in that order. A read loads the whole file and
 * hands out the payload only after header, length and checksum agree. Directory syncs go to the
 * file system object when it implements its own, and otherwise to POSIX fsync.
 */
#include "extensions/murre/raft/single/durable_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

namespace {

// 4 + 2 + 4 bytes; with the 8-byte checksum, a 3-byte payload makes a 21-byte record.
constexpr std::size_t kHeaderBytes = 10;  // magic, version, length

// The path without its last component: "" for a bare name, "/" for a name at the root.
std::string ParentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    // For "a//b" this leaves "a/", and the loop below drops the doubled slash.
    path.resize(slash);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

void MurreFsyncParentDirectory(const std::string& path) {
    if (path.empty() || path.find("://") != std::string::npos) return;
    const auto parent = ParentOf(path);
    // The parent of "/" is "/" itself, so nothing above it needs a sync.
    if (parent.empty() || parent == path) return;
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw IOException("failed to open parent directory '%s' for durable fsync: %s", parent, std::strerror(errno));
    if (::fsync(fd) != 0) {
        // Closing may overwrite errno, so the fsync error is kept first.
        const int error = errno;
        ::close(fd);
        throw IOException("failed to fsync parent directory '%s': %s", parent, std::strerror(error));
    }
    ::close(fd);
}

void MurreSyncDirectory(FileSystem& fs, const std::string& directory) {
    if (auto* own = dynamic_cast<MurreDirectorySyncFileSystem*>(&fs)) return own->SyncDirectory(directory);
    // A name inside the directory makes it the parent that the POSIX sync opens.
    MurreFsyncParentDirectory(fs.JoinPath(directory, "."));
}

void MurreSyncParentDirectory(FileSystem& fs, const std::string& path) {
    if (auto* own = dynamic_cast<MurreDirectorySyncFileSystem*>(&fs)) return own->SyncDirectory(ParentOf(path));
    MurreFsyncParentDirectory(path);
}

std::string MurreEncodeChecksummedDurableRecord(const std::string& payload) {
    if (payload.size() > 0xFFFFFFFFull) throw InvalidInputException("durable Raft state record is too large");
    std::string out = "GOLM";
    out.reserve(kHeaderBytes + payload.size() + 8);
    MurreAppendLittleEndian<uint16_t>(out, 1);
    MurreAppendLittleEndian<uint32_t>(out, static_cast<uint32_t>(payload.size()));
    out += payload;
    // The hash is computed before the append changes `out`, so it covers header and payload but
    // not itself.
    MurreAppendLittleEndian<uint64_t>(out, qm::fnv1a64(out));
    return out;
}

std::string MurreDecodeChecksummedDurableRecord(const std::string& bytes) {
    // The size test comes first so that the reads at offsets 4 and 6 stay inside `bytes`.
    if (bytes.size() < kHeaderBytes || bytes.compare(0, 4, "GOLM") != 0 ||
        MurreReadLittleEndian<uint16_t>(bytes, 4) != 1)
        throw IOException("durable Raft state record is invalid");
    const uint64_t length = MurreReadLittleEndian<uint32_t>(bytes, 6);
    // A record cut anywhere, its checksum included, or followed by more bytes is none written here.
    if (bytes.size() != kHeaderBytes + length + 8) throw IOException("durable Raft state record is invalid");
    const auto body = std::string_view(bytes).substr(0, kHeaderBytes + length);
    if (qm::fnv1a64(body) != MurreReadLittleEndian<uint64_t>(bytes, kHeaderBytes + length))
        throw IOException("durable Raft state checksum mismatch");
    return bytes.substr(kHeaderBytes, length);
}

bool MurreReadChecksummedDurableRecord(FileSystem& fs, const std::string& path, std::string& payload) {
    if (!fs.FileExists(path)) return false;
    std::string bytes;
    try {
        auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
        const auto size = fs.GetFileSize(*handle);
        // A record holds at most a 32-bit payload; a larger file is not one.
        if (size < 0 || static_cast<uint64_t>(size) > 0xFFFFFFFFull + kHeaderBytes + 8)
            throw IOException("durable Raft state record is invalid");
        bytes.resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        // One read may return fewer bytes than asked for, so this repeats; a file that ends early
        // fails the check after the loop.
        while (done < bytes.size()) {
            const auto n = fs.Read(*handle, bytes.data() + done, static_cast<int64_t>(bytes.size() - done));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != bytes.size()) throw IOException("failed to read durable Raft state");
    } catch (const IOException&) {
        // Keeps the specific message; other exceptions become the general read error.
        throw;
    } catch (const std::exception&) {
        throw IOException("failed to read durable Raft state");
    }
    // Assigned only once decoding succeeds, so a throw leaves the caller's `payload` as it was.
    payload = MurreDecodeChecksummedDurableRecord(bytes);
    return true;
}

void MurreWriteAll(FileSystem& fs, FileHandle& handle, const char* bytes, std::size_t size, const char* no_progress) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = fs.Write(handle, const_cast<char*>(bytes + done), static_cast<int64_t>(size - done));
        if (n <= 0) throw IOException(std::string(no_progress));
        done += static_cast<std::size_t>(n);
    }
}

void MurreWriteChecksummedDurableRecord(FileSystem& fs, const std::string& path, const std::string& payload) {
    const auto temp = path + ".tmp";
    // The temporary name is fixed per path, so two writers of one path must not overlap.
    fs.TryRemoveFile(temp);
    const auto bytes = MurreEncodeChecksummedDurableRecord(payload);
    {
        auto handle = fs.OpenFile(temp, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
        MurreWriteAll(fs, *handle, bytes.data(), bytes.size(), "durable Raft state write made no progress");
        // The content must be on disk before the move gives it the final name, or a crash could
        // leave `path` naming an incomplete record.
        fs.FileSync(*handle);
        handle->Close();
    }
    fs.MoveFile(temp, path);
    // The move changes a directory entry, which needs its own sync to survive a crash.
    MurreSyncParentDirectory(fs, path);
}

}  // namespace duckdb
