/*
 * Ties a snapshot directory to a small binary record that names its owner, log position and
 * content digest. On the writing side the directory is listed, hashed in sorted order, and the
 * digest is stored with the identity fields in the manifest at the root. On the reading side the
 * manifest is decoded first, its identity and index are compared, and only then is the directory
 * hashed again and matched. The manifest itself stays out of the digest, so all other files must
 * be in place before it is written. Failures surface as IOException.
 */
#include "extensions/murre/snapshots/snapshot_manifest.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/s3/hash.hpp"
#include "common/serial_worker.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/package_stream.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

const char* const kMurreSnapshotManifestFileName = "murre-snapshot-manifest.bin";

namespace {

// The fixed byte order keeps the digest independent of the host that computes it.
void HashU64(qm::s3::Sha256& hash, std::uint64_t value) {
    std::string bytes;
    MurreAppendLittleEndian<std::uint64_t>(bytes, value);
    hash.update(bytes);
}

}  // namespace

// Appends paths relative to root, joined with "/", in whatever order the listing yields; callers
// that need a stable order must sort. Directories are descended into but not recorded, so an empty
// one leaves no trace in the result.
void CollectSnapshotArtifactFiles(FileSystem& fs, const std::string& root, const std::string& relative_start,
                                  std::vector<std::string>& out) {
    const auto directory = relative_start.empty() ? root : fs.JoinPath(root, relative_start);
    std::vector<std::pair<std::string, bool>> entries;
    // Paths with a scheme cannot go through the POSIX calls, so they use the file system's own
    // listing.
    if (directory.find("://") == std::string::npos) {
        // The engine's listing passes over fifos and devices; here they are refused.
        DIR* handle = ::opendir(directory.c_str());
        if (!handle) throw IOException("snapshot artifact directory cannot be listed: %s", directory);
        while (auto* entry = ::readdir(handle)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            const auto relative = relative_start.empty() ? name : relative_start + "/" + name;
            // lstat does not follow links, so a symbolic link is refused too, rather than pulling
            // in content from outside the directory.
            if (::lstat((directory + "/" + name).c_str(), &info) != 0 ||
                (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
                ::closedir(handle);
                throw IOException("snapshot artifact directory holds a file that is not a regular file: %s", relative);
            }
            entries.emplace_back(name, S_ISDIR(info.st_mode));
        }
        ::closedir(handle);
    } else {
        fs.ListFiles(directory,
                     [&](const std::string& name, bool is_directory) { entries.emplace_back(name, is_directory); });
    }
    // Recursion starts only after the listing is complete and its handle closed, so deep trees do
    // not hold one open handle per level.
    for (auto& entry : entries) {
        const auto relative = relative_start.empty() ? entry.first : relative_start + "/" + entry.first;
        // The comparison uses the relative path, so only the manifest at the root is skipped; a
        // file of the same name in "data/" is collected and hashed like any other.
        if (relative == kMurreSnapshotManifestFileName) continue;
        if (entry.second) {
            CollectSnapshotArtifactFiles(fs, root, relative, out);
        } else {
            out.push_back(relative);
        }
    }
}

std::vector<std::string> CollectSnapshotArtifactFiles(FileSystem& fs, const std::string& root) {
    std::vector<std::string> out;
    CollectSnapshotArtifactFiles(fs, root, "", out);
    return out;
}

std::string MurreComputeSnapshotArtifactChecksum(FileSystem& fs, const std::string& directory) {
    if (!fs.DirectoryExists(directory)) throw IOException("snapshot artifact directory does not exist");
    auto names = CollectSnapshotArtifactFiles(fs, directory);
    // Listing order can differ between file systems, and the digest depends on order.
    std::sort(names.begin(), names.end());
    // The digest runs on a worker while the next piece is read.
    qm::s3::Sha256 hash;
    MurreChunkPool pool;
    // Declared after the hash and the pool, so it is destroyed before them; the queued tasks refer
    // to the hash.
    qm::SerialWorker hashing(4);
    for (auto& name : names) {
        auto handle = fs.OpenFile(fs.JoinPath(directory, name), FileFlags::FILE_FLAGS_READ);
        const auto size = static_cast<std::uint64_t>(std::max<int64_t>(fs.GetFileSize(*handle), 0));
        // The lengths mark where name and content end. Without them, file "ab" holding "c" and
        // file "a" holding "bc" would feed the same bytes to the hash.
        hashing.submit([&hash, name, size] {
            HashU64(hash, name.size());
            hash.update(name);
            HashU64(hash, size);
        });
        auto left = size;
        // An empty file skips this loop and counts through its name and size alone. A file of two
        // and a half chunks takes three reads, the last one short.
        while (left > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMurreSnapshotStreamChunk));
            auto chunk = pool.Take(step);
            MurreReadExactly(*handle, chunk->data(), step, "failed to read snapshot artifact file");
            // The chunk is captured by value so that the task keeps its own handle on it after
            // this iteration ends.
            hashing.submit([&hash, chunk] { hash.update(*chunk); });
            left -= step;
        }
    }
    // The digest may be finished only once the worker has run every queued update.
    hashing.wait();
    return qm::s3::hex(hash.finish());
}

// Field order here must match the decoder exactly. Nothing is validated at this point: an empty
// identity field would encode, then be refused on reading.
std::string MurreEncodeSnapshotManifest(const MurreSnapshotManifest& manifest) {
    std::string out = "MSDM";
    MurreAppendLittleEndian<std::uint16_t>(out, 1);
    MurreAppendSnapshotBinaryField(out, manifest.group_id);
    MurreAppendSnapshotBinaryField(out, manifest.catalog_id);
    MurreAppendSnapshotBinaryField(out, manifest.tenant_id);
    MurreAppendLittleEndian<std::uint64_t>(out, manifest.mutation_abi_version);
    MurreAppendLittleEndian<std::uint64_t>(out, manifest.last_included_index);
    MurreAppendLittleEndian<std::uint64_t>(out, manifest.term);
    MurreAppendSnapshotBinaryField(out, manifest.artifact_checksum);
    return out;
}

MurreSnapshotManifest MurreDecodeSnapshotManifest(const std::string& payload) {
    if (payload.empty()) throw IOException("DuckDB snapshot manifest is missing");
    // Four magic bytes and a two-byte version make six, the least that the version read below
    // needs.
    if (payload.size() <= 5 || payload.compare(0, 4, "MSDM") != 0) {
        throw IOException("DuckDB snapshot manifest is malformed");
    }
    if (MurreReadLittleEndian<std::uint16_t>(payload, 4) != 1) {
        throw IOException("DuckDB snapshot manifest has unsupported format version");
    }
    std::size_t cursor = 6;
    auto field = [&](std::string& out) {
        std::uint32_t n = 0;
        // Comparing with the remaining bytes avoids an overflowing sum. With 10 bytes left, a
        // length of 11 is refused before substr could quietly return a shorter string.
        if (!MurreReadSnapshotPackageU32(payload, cursor, n) || n > payload.size() - cursor) return false;
        out = payload.substr(cursor, n);
        cursor += n;
        return true;
    };
    MurreSnapshotManifest manifest;
    // Short-circuit evaluation reads the fields in wire order and stops at the first failure. The
    // final cursor test refuses trailing bytes.
    if (!field(manifest.group_id) || !field(manifest.catalog_id) || !field(manifest.tenant_id) ||
        !MurreReadSnapshotPackageU64(payload, cursor, manifest.mutation_abi_version) ||
        !MurreReadSnapshotPackageU64(payload, cursor, manifest.last_included_index) ||
        !MurreReadSnapshotPackageU64(payload, cursor, manifest.term) || !field(manifest.artifact_checksum) ||
        cursor != payload.size()) {
        throw IOException("DuckDB snapshot manifest is malformed");
    }
    // A zero length passes the field reader, so emptiness needs its own test.
    if (manifest.group_id.empty() || manifest.catalog_id.empty() || manifest.tenant_id.empty() ||
        manifest.artifact_checksum.empty()) {
        throw IOException("DuckDB snapshot manifest is missing required fields");
    }
    if (manifest.mutation_abi_version != 1) {
        throw IOException("DuckDB snapshot manifest has unsupported mutation ABI version");
    }
    return manifest;
}

// Also updates the caller's manifest with the computed checksum. Rerunning it over a directory
// that already has a manifest gives the same digest if the other files are unchanged.
void MurreWriteSnapshotManifest(FileSystem& fs, const std::string& directory, MurreSnapshotManifest& manifest) {
    manifest.artifact_checksum = MurreComputeSnapshotArtifactChecksum(fs, directory);
    MurreWriteChecksummedDurableRecord(fs, fs.JoinPath(directory, kMurreSnapshotManifestFileName),
                                       MurreEncodeSnapshotManifest(manifest));
}

MurreSnapshotManifest MurreReadSnapshotManifest(FileSystem& fs, const std::string& directory) {
    const auto path = fs.JoinPath(directory, kMurreSnapshotManifestFileName);
    std::string payload;
    // A record is small; a larger file is not a manifest.
    if (fs.FileExists(path)) {
        auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
        // The limit is 1048576 bytes, checked before the record is loaded into memory; a file of
        // exactly that size still passes.
        if (fs.GetFileSize(*handle) > (1 << 20)) throw IOException("DuckDB snapshot manifest is malformed");
    }
    if (!MurreReadChecksummedDurableRecord(fs, path, payload)) throw IOException("DuckDB snapshot manifest is missing");
    return MurreDecodeSnapshotManifest(payload);
}

// The cheap identity and index comparisons come before the checksum, which has to read every
// artifact file.
MurreSnapshotManifest MurreVerifySnapshotManifest(FileSystem& fs, const std::string& directory,
                                                  const std::string& group_id, const std::string& catalog_id,
                                                  const std::string& tenant_id, std::uint64_t index) {
    auto manifest = MurreReadSnapshotManifest(fs, directory);
    if (manifest.group_id != group_id || manifest.catalog_id != catalog_id || manifest.tenant_id != tenant_id) {
        throw IOException("DuckDB snapshot manifest target identity mismatch");
    }
    if (manifest.last_included_index != index) throw IOException("DuckDB snapshot manifest index mismatch");
    if (MurreComputeSnapshotArtifactChecksum(fs, directory) != manifest.artifact_checksum) {
        throw IOException("DuckDB snapshot artifact checksum mismatch");
    }
    return manifest;
}

// For callers with no expected index: the manifest's own is passed back in, so identity and
// checksum are the checks that matter. The manifest is read twice.
MurreSnapshotManifest MurreVerifySnapshotArtifactsAgainstManifest(FileSystem& fs, const std::string& directory,
                                                                  const std::string& group_id,
                                                                  const std::string& catalog_id,
                                                                  const std::string& tenant_id) {
    auto manifest = MurreReadSnapshotManifest(fs, directory);
    return MurreVerifySnapshotManifest(fs, directory, group_id, catalog_id, tenant_id, manifest.last_included_index);
}

// With word "ok" and index 42 the result is "ok,42," followed by the checksum.
std::string MurreFormatSnapshotObjectIdentity(const std::string& word, const MurreSnapshotManifest& manifest) {
    return word + "," + std::to_string(manifest.last_included_index) + "," + manifest.artifact_checksum;
}

}  // namespace duckdb
