/*
 * Encodes and decodes snapshot artifacts, and moves artifact files and write-once snapshot objects
 * to and from disk or a remote object store. Object writes meet in WriteObject, which hands remote
 * keys to their store and sends local ones through WriteLocalObject. There the content is written
 * and synced under a partial name, renamed to the key without replacing anything, and the
 * directory is synced last. Writing the same content to an existing key succeeds, while different
 * content throws. Artifact and scratch files have no such protection: an old file at the path is
 * removed and written anew.
 */
#include "extensions/murre/snapshots/artifact_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "common/atomic_file.hpp"
#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/object_store.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

namespace {

// Gives "/data" for "/data/k1", and an empty string both for a bare name and for a file directly
// under the root, where there is no directory to create.
std::string ParentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

// The caller removes an old file first where it wants a fresh one. Passing sync = false leaves the
// bytes to the operating system, so they may be lost if the machine stops; in this code scratch
// files at local paths do that.
void WriteWhole(FileSystem& fs, const std::string& path, const std::string& bytes, const char* no_progress,
                bool sync = true) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    MurreWriteAll(fs, *handle, bytes.data(), bytes.size(), no_progress);
    if (sync) fs.FileSync(*handle);
    handle->Close();
}

// Tells apart the partial files of threads in one process; the pid in the name does so between
// processes.
std::atomic<std::uint64_t> partial_counter{0};

// A writer's partial object: "<key name>.<pid>.<n>" in the key directory's ".murre-partial".
bool IsLeftoverOf(const std::string& name, const std::string& base) {
    // The dot belongs to the prefix, so a writer of "k1" does not take "k10.4242.0" for its own.
    // For "k1.4242.0" the rest is "4242.0" and the pid 4242.
    if (name.rfind(base + ".", 0) != 0) return false;
    const auto rest = name.substr(base.size() + 1);
    const auto dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    const auto pid = std::strtoll(rest.substr(0, dot).c_str(), nullptr, 10);
    // A running writer, this process included, keeps its file.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

constexpr std::size_t kChunk = 1048576;

// Writes `source` (a file) or `bytes` into a new file at `path`, synced.
void WriteContent(FileSystem& fs, const std::string& path, const std::string* bytes, const std::string* source) {
    // One of the two pointers must be set; with bytes given, source is not looked at.
    if (bytes) {
        WriteWhole(fs, path, *bytes, "snapshot object write made no progress");
        return;
    }
    auto in = fs.OpenFile(*source, FileFlags::FILE_FLAGS_READ);
    auto out = fs.OpenFile(path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    std::string buffer(kChunk, '\0');
    // Copied in pieces so that memory use stays at one buffer whatever the file's size. A read of
    // 0 is the end of the file, a negative one an error.
    for (;;) {
        const auto got = in->Read(buffer.data(), buffer.size());
        if (got < 0) throw IOException("failed to read snapshot object");
        if (got == 0) break;
        MurreWriteAll(fs, *out, buffer.data(), static_cast<std::size_t>(got), "snapshot object write made no progress");
    }
    fs.FileSync(*out);
    out->Close();
}

// Whether the object at `key` holds exactly these bytes (or the file's), read in pieces.
bool SameContent(FileSystem& fs, const std::string& key, const std::string* bytes, const std::string* source) {
    auto stored = fs.OpenFile(key, FileFlags::FILE_FLAGS_READ);
    std::unique_ptr<FileHandle> other;
    std::int64_t size = 0;
    if (source) {
        other = fs.OpenFile(*source, FileFlags::FILE_FLAGS_READ);
        size = fs.GetFileSize(*other);
    } else {
        size = static_cast<std::int64_t>(bytes->size());
    }
    // Different sizes settle the question without reading any content. Past this point both sides
    // have the same length, which the reads below rely on.
    if (fs.GetFileSize(*stored) != size) return false;
    std::string a(kChunk, '\0'), b(kChunk, '\0');
    for (std::int64_t at = 0; at < size;) {
        // The last piece is shorter: 2621440 bytes are compared as 1048576, 1048576 and 524288. At
        // size 0 the loop does not run and two empty objects are equal.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - at));
        MurreReadExactly(*stored, a.data(), n, "failed to read snapshot object");
        if (other) {
            MurreReadExactly(*other, b.data(), n, "failed to read snapshot object");
            if (std::memcmp(a.data(), b.data(), n) != 0) return false;
        } else if (std::memcmp(a.data(), bytes->data() + at, n) != 0) {
            return false;
        }
        at += static_cast<std::int64_t>(n);
    }
    return true;
}

// Written whole under a partial name first, so that a stop mid-write leaves no torn object
// under the write-once key; published without replacing what another writer put there.
void WriteLocalObject(FileSystem& fs, const std::string& key,
                      const std::function<void(const std::string& partial)>& produce) {
    const auto parent = ParentOf(key);
    const auto base = parent.empty() ? key : key.substr(parent.size() + 1);
    // The partial directory lies beside the key because a rename cannot cross file systems. For
    // "/data/k1" a partial file is "/data/.murre-partial/k1.4242.0".
    const auto partial_dir = (parent.empty() ? std::string(".") : parent) + "/.murre-partial";
    if (!fs.DirectoryExists(partial_dir)) fs.CreateDirectory(partial_dir);
    // Clears what stopped writers of this same key left behind; partial files of running processes
    // stay.
    fs.ListFiles(partial_dir, [&](const std::string& name, bool is_directory) {
        if (!is_directory && IsLeftoverOf(name, base)) fs.TryRemoveFile(partial_dir + "/" + name);
    });
    const auto partial =
        partial_dir + "/" + base + "." + std::to_string(::getpid()) + "." + std::to_string(partial_counter++);
    try {
        produce(partial);
        // The rename both publishes and decides between writers: of several that reach it at once,
        // one succeeds and the others get EEXIST. A check for the key beforehand could not promise
        // that.
        auto moved = qm::rename_no_replace(partial, key);
        if (!moved) {
            if (moved.error().code != EEXIST) {
                throw IOException("snapshot object publish failed: %s", moved.error().message);
            }
            // Another writer finished first.
            if (!SameContent(fs, key, nullptr, &partial)) {
                throw IOException("snapshot object key already exists with different content");
            }
            fs.TryRemoveFile(partial);
            return;
        }
    } catch (...) {
        fs.TryRemoveFile(partial);
        throw;
    }
    // The rename itself survives a power loss only once the directory holding the key is synced.
    MurreSyncParentDirectory(fs, key);
}

void WriteObject(FileSystem& fs, const std::string& key, const std::string* bytes, const std::string* source) {
    if (MurreIsRemoteObjectStorePath(key)) {
        MurreSnapshotObjectStoreFor(fs, key)->Write(key, bytes, source);
        return;
    }
    // Makes a repeated write harmless and spares it a partial file. A key that appears after this
    // check is still caught by the rename in WriteLocalObject.
    if (fs.FileExists(key)) {
        if (SameContent(fs, key, bytes, source)) return;
        throw IOException("snapshot object key already exists with different content");
    }
    MurreCreateSnapshotObjectParentDirectories(fs, key);
    WriteLocalObject(fs, key, [&](const std::string& partial) { WriteContent(fs, partial, bytes, source); });
}

}  // namespace

void MurreDecodeSnapshotArtifact(const std::string& bytes, std::uint64_t& index, std::vector<std::string>& payloads) {
    // The fixed header takes 4 + 2 + 8 + 4 = 18 bytes: the tag, a 16-bit 1, the index at offset 6
    // and the payload count at offset 14.
    if (bytes.size() < 18 || bytes.compare(0, 4, "PNSM") != 0 || MurreReadLittleEndian<std::uint16_t>(bytes, 4) != 1) {
        throw IOException("Murre snapshot artifact has invalid header");
    }
    const auto last_index = MurreReadLittleEndian<std::uint64_t>(bytes, 6);
    const auto count = MurreReadLittleEndian<std::uint32_t>(bytes, 14);
    // From here on a failure leaves payloads empty or partly filled, while index is set at the
    // very end. Callers should use neither after an exception.
    payloads.clear();
    std::size_t cursor = 18;
    for (std::uint32_t i = 0; i < count; i++) {
        std::uint32_t length = 0;
        // Lengths are read before the checksum is compared, so each is bounded first. The 8 extra
        // bytes keep a payload from reaching into the checksum at the end.
        if (!MurreReadSnapshotPackageU32(bytes, cursor, length) || length > kMurreSnapshotArtifactMaxPayload ||
            bytes.size() - cursor < static_cast<std::size_t>(length) + 8) {
            throw IOException("Murre snapshot artifact has invalid payload");
        }
        payloads.push_back(bytes.substr(cursor, length));
        cursor += length;
    }
    // Exactly the checksum must remain. Payloads "ab" and "c" move the cursor from 18 to 24 and
    // 29, and the artifact is 37 bytes long.
    if (bytes.size() - cursor != 8) throw IOException("Murre snapshot artifact checksum is missing");
    if (qm::fnv1a64(std::string_view(bytes).substr(0, cursor)) != MurreReadLittleEndian<std::uint64_t>(bytes, cursor)) {
        throw IOException("Murre snapshot artifact checksum mismatch");
    }
    // The encoder writes last_included_index as it is given, so whoever fills an artifact must
    // keep it equal to the number of payloads, or it cannot be read back.
    if (last_index != count) throw IOException("Murre snapshot artifact index does not match payload count");
    index = last_index;
}

std::string MurreEncodeSnapshotArtifact(const MurreSnapshotArtifact& artifact) {
    std::string out = "PNSM";
    MurreAppendLittleEndian<std::uint16_t>(out, 1);
    MurreAppendLittleEndian<std::uint64_t>(out, artifact.last_included_index);
    MurreAppendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(artifact.payloads.size()));
    for (auto& payload : artifact.payloads) {
        // The decoder refuses anything above the same limit, so an oversized payload fails here
        // and not when the snapshot is needed.
        if (payload.size() > kMurreSnapshotArtifactMaxPayload) {
            throw InvalidInputException("Murre snapshot payload exceeds maximum size");
        }
        MurreAppendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(payload.size()));
        out += payload;
    }
    // The hash is computed before its own bytes are appended, so it covers the header and all
    // payloads, just as the decoder checks it.
    MurreAppendLittleEndian<std::uint64_t>(out, qm::fnv1a64(out));
    return out;
}

void MurreWriteSnapshotArtifactFile(FileSystem& fs, const std::string& path, const std::string& bytes) {
    fs.TryRemoveFile(path);
    WriteWhole(fs, path, bytes, "snapshot artifact write made no progress");
    MurreSyncParentDirectory(fs, path);
}

// Syncs the content but not the directory entry; a caller that needs the new name to survive a
// crash must sync the directory itself.
void MurreWriteSnapshotArtifactFileInStaging(FileSystem& fs, const std::string& path, const std::string& bytes) {
    fs.TryRemoveFile(path);
    WriteWhole(fs, path, bytes, "snapshot artifact write made no progress");
}

void MurreWriteSnapshotScratchFile(FileSystem& fs, const std::string& path, const std::string& bytes) {
    fs.TryRemoveFile(path);
    WriteWhole(fs, path, bytes, "snapshot artifact write made no progress", MurreIsRemoteObjectStorePath(path));
}

std::string MurreReadSnapshotObject(FileSystem& fs, const std::string& path) {
    if (MurreIsRemoteObjectStorePath(path)) {
        return MurreSnapshotObjectStoreFor(fs, path)->Read(path, kMurreSnapshotObjectReadLimit);
    }
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    const auto size = fs.GetFileSize(*handle);
    // A negative size is taken as 0 and gives an empty string. If the file shrinks after this
    // point, the exact read below throws.
    std::string out(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
    MurreReadExactly(*handle, out.data(), out.size(), "failed to read snapshot object");
    return out;
}

// A single read may return less than asked, for example 6 of 10 bytes, so it goes on until all
// have come. The end of the file before that is a failure. Reading starts at the handle's
// position, which lets SameContent call it piece after piece.
void MurreReadExactly(FileHandle& handle, char* out, std::size_t n, const char* failure) {
    std::size_t done = 0;
    while (done < n) {
        const auto got = handle.Read(out + done, n - done);
        if (got <= 0) throw IOException(failure);
        done += static_cast<std::size_t>(got);
    }
}

void MurreCreateSnapshotObjectParentDirectories(FileSystem& fs, const std::string& path) {
    // Remote keys have no directories to create, so callers may pass either kind of path.
    if (MurreIsRemoteObjectStorePath(path)) return;
    const auto parent = ParentOf(path);
    if (parent.empty() || parent == path || fs.DirectoryExists(parent)) return;
    fs.CreateDirectoriesRecursive(parent);
}

void MurreEnsureSnapshotObjectParentDirectory(FileSystem& fs, const std::string& path) {
    MurreCreateSnapshotObjectParentDirectories(fs, path);
}

void MurreEnsureParentDirectory(FileSystem& fs, const std::string& path) {
    MurreCreateSnapshotObjectParentDirectories(fs, path);
}

void MurreWriteSnapshotObject(FileSystem& fs, const std::string& key, const std::string& bytes) {
    WriteObject(fs, key, &bytes, nullptr);
}

void MurreWriteSnapshotObjectFromFile(FileSystem& fs, const std::string& key, const std::string& source) {
    WriteObject(fs, key, nullptr, &source);
}

// The key must be local, as no remote store is consulted here. The callback runs even when the key
// already exists; its result is then compared with the stored object.
void MurreWriteLocalSnapshotObjectWith(FileSystem& fs, const std::string& key,
                                       const std::function<void(const std::string& path)>& produce) {
    MurreCreateSnapshotObjectParentDirectories(fs, key);
    WriteLocalObject(fs, key, produce);
}

void MurreCopySnapshotObjectToFile(FileSystem& fs, const std::string& key, const std::string& destination) {
    if (MurreIsRemoteObjectStorePath(key)) {
        MurreSnapshotObjectStoreFor(fs, key)->ReadToFile(key, destination);
        return;
    }
    // The copy goes straight to the destination without a partial name, so a failure midway leaves
    // an incomplete file there for the caller to deal with.
    WriteContent(fs, destination, nullptr, &key);
}

}  // namespace duckdb
