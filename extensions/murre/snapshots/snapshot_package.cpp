/*
 * Turns a directory of snapshot artifacts into one package file, optionally encrypted with a key,
 * and turns such a package back into a directory that can be installed. On the way out, a prepared
 * snapshot holds one open transaction, exports the group's files, streams them in sorted order and
 * compares their hash with the manifest. On the way in, the entries go to a staging directory
 * whose manifest, identity and checksum must agree before it is renamed to its target. The last
 * part cuts a package into numbered objects for transfer and joins them again under a temporary
 * name. Throughout, bytes are written and checked first and take their final name last.
 */
#include "extensions/murre/snapshots/snapshot_package.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "common/s3/hash.hpp"
#include "common/serial_worker.hpp"
#include "common/write_behind.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/package_stream.hpp"
#include "extensions/murre/snapshots/scratch_file.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

namespace {

// Shared by the build and the unpack, so a bad name is refused with the same text on both sides.
constexpr const char* kInvalidEntry = "DuckDB-native NuRaft snapshot package has invalid file entry";

std::atomic<std::uint64_t> scratch_sequence{0};

// One file's part of the artifact checksum before its bytes: u64 name length, name, u64 size.
void HashEntryHeader(qm::s3::Sha256& hash, const std::string& name, std::uint64_t size) {
    // These bytes must stay identical to what MurreComputeSnapshotArtifactChecksum hashes, because
    // an unpack compares the result of either one with the same manifest value. For the name "a/b"
    // and a size of 5 the header is 8 + 3 + 8 = 19 bytes. The length in front of the name keeps
    // two different lists of files from hashing as the same byte stream.
    std::string header;
    MurreAppendLittleEndian<std::uint64_t>(header, name.size());
    header += name;
    MurreAppendLittleEndian<std::uint64_t>(header, size);
    hash.update(header);
}

// The process id keeps processes on one host apart and the atomic counter keeps threads apart.
// With base "/d/snap", kind "unpacking", process 4711 and a counter that reaches 3, the path is
// "/d/snap.unpacking.4711.3". It lies beside the base, not inside it.
std::string ScratchPath(const std::string& base, const char* kind) {
    return base + "." + kind + "." + std::to_string(::getpid()) + "." + std::to_string(++scratch_sequence);
}

// Errors are swallowed because this runs as cleanup, also inside a catch block, where a second
// exception would replace the one that explains the failure.
void RemoveTree(FileSystem& fs, const std::string& path) {
    try {
        if (fs.DirectoryExists(path)) fs.RemoveDirectory(path);
    } catch (...) {
    }
}

// "/d/snap" gives "/d", "/snap" gives "/" and "snap" gives ".", so the result can be listed or
// queried in each case.
std::string ParentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Leftovers of an unpack that was killed: "<target>.unpacking.*" beside the target.
void RemoveUnpackLeftovers(FileSystem& fs, const std::string& target) {
    // The prefix match relies on the name that ScratchPath gives a staging directory. It takes in
    // every process id, so it would also delete the staging of an unpack still running: two
    // unpacks of one target must not overlap.
    if (MurreIsRemoteObjectStorePath(target)) return;
    const auto parent = ParentOf(target);
    const auto prefix = BaseName(target) + ".unpacking.";
    std::vector<std::string> leftovers;
    try {
        // The paths are gathered first and deleted afterwards, so the directory does not change
        // while it is being listed. A parent that cannot be listed, for example because it does
        // not exist yet, counts as having no leftovers.
        fs.ListFiles(parent, [&](const std::string& name, bool) {
            if (name.rfind(prefix, 0) == 0) leftovers.push_back(fs.JoinPath(parent, name));
        });
    } catch (...) {
        return;
    }
    // A leftover may be a directory or a plain file, so both removals are tried and the one that
    // does not fit does nothing.
    for (auto& path : leftovers) {
        RemoveTree(fs, path);
        fs.TryRemoveFile(path);
    }
}

// Starts the kernel's writeback of a local file written whole, so that its sync later finds the
// data on its way. A hint only: nothing happens when the file cannot be opened again.
void StartWriteback(const std::string& path) {
    // Any descriptor of the file will do for this, so read-only is enough. The call below covers
    // offset 0 to the end of the file and does not wait for the writes, so it promises no
    // durability: Close() still has to sync.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// Writes the entries of a package below a directory as they are parsed; the artifact checksum
// of what was written runs on a worker of its own. A local file's writeback starts when it ends
// and all of them are synced together at the close, before the directory is published: one sync
// after each file would wait for the journal once per file.
class UnpackSink : public MurrePackageSink {
   public:
    // The root is entered up front so that Close() syncs it even when no entry lies in a
    // subdirectory.
    UnpackSink(FileSystem& fs, std::string root) : fs_(fs), root_(std::move(root)) { directories_.insert(root_); }

    // The artifact checksum of what was written, when the entries came in the checksum's order.
    bool ChecksumKnown() const { return ordered_; }
    // Waits for the queued hash tasks before finishing, since the hash belongs to the worker until
    // then. Call it once, after the last entry, and use the result only if ChecksumKnown() is
    // true.
    std::string Checksum() {
        checksums_.wait();
        return qm::s3::hex(checksum_.finish());
    }

    void BeginFile(const std::string& name, std::uint64_t size) override {
        // The manifest carries the checksum, so it cannot be part of what is hashed. It also
        // leaves last_name_ alone, so its position among the entries does not matter to the order
        // test.
        counted_ = name != kMurreSnapshotManifestFileName;
        if (counted_) {
            // The checksum is defined over sorted names, so a running hash is right only if names
            // strictly rise. "a", "c", "b" clears the flag, and so does a repeated "a", "a", which
            // would be hashed twice. The flag is not set again; the caller then hashes the
            // finished directory instead.
            if (!last_name_.empty() && !(last_name_ < name)) ordered_ = false;
            last_name_ = name;
            // Name and size are captured by value because the task may run after this call has
            // returned.
            checksums_.submit([this, name, size] { HashEntryHeader(checksum_, name, size); });
        }
        path_ = fs_.JoinPath(root_, name);
        written_ = 0;
        // A name that is a directory, or runs through a file, is no entry of an artifact.
        if (fs_.DirectoryExists(path_)) throw IOException(kInvalidEntry);
        // For "a/b/c" this visits "a" and then "a/b". Each is recorded as a directory to sync,
        // since a file's name is durable only once the directory that holds it has been synced.
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const auto component = fs_.JoinPath(root_, name.substr(0, slash));
            if (fs_.FileExists(component)) throw IOException(kInvalidEntry);
            directories_.insert(component);
        }
        // A path that already exists is not overwritten. The entry is compared with it instead, so
        // a repeated entry passes if its bytes are equal and fails if they differ. The size is
        // compared first, which leaves Data() to compare content alone.
        compare_.reset();
        if (fs_.FileExists(path_)) {
            compare_ = fs_.OpenFile(path_, FileFlags::FILE_FLAGS_READ);
            if (fs_.GetFileSize(*compare_) != static_cast<int64_t>(size)) {
                throw IOException("snapshot object key already exists with different content");
            }
            return;
        }
        MurreCreateSnapshotObjectParentDirectories(fs_, path_);
        handle_ = fs_.OpenFile(path_, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
        behind_ = std::make_unique<qm::WriteBehind>(path_);
    }

    void Data(const char* bytes, std::size_t size) override {
        if (counted_) {
            // The caller's buffer need not outlive this call, while the worker hashes later, so it
            // gets a copy of its own from the pool.
            auto chunk = pool_.Take(size);
            std::memcpy(chunk->data(), bytes, size);
            checksums_.submit([this, chunk] { checksum_.update(*chunk); });
        }
        if (compare_) {
            scratch_.resize(size);
            MurreReadExactly(*compare_, scratch_.data(), size, "failed to read snapshot object");
            if (std::memcmp(scratch_.data(), bytes, size) != 0) {
                throw IOException("snapshot object key already exists with different content");
            }
            return;
        }
        // Written as two halves so that the crash point falls inside a file: 5 bytes go out as 2
        // and then 3. The crash point does not change what is written.
        const auto half = size / 2;
        MurreWriteAll(fs_, *handle_, bytes, half, "snapshot object write made no progress");
        MurreSnapshotCrashPoint("unpack-mid-file");
        MurreWriteAll(fs_, *handle_, bytes + half, size - half, "snapshot object write made no progress");
        written_ += size;
        behind_->written(written_);
    }

    void EndFile() override {
        if (compare_) {
            compare_.reset();
            return;
        }
        // A remote object is synced here, before its handle closes. A local path joins unsynced_
        // and becomes durable in Close(), so the unpack must not publish the directory before that
        // call.
        const bool local = !MurreIsRemoteObjectStorePath(path_);
        if (!local) fs_.FileSync(*handle_);
        handle_->Close();
        handle_.reset();
        behind_.reset();
        if (local) {
            StartWriteback(path_);
            unsynced_.push_back(path_);
        }
    }

    // Every file written is durable, and every name in its directory.
    void Close() {
        // Each file is opened again just for the sync, as its writing handle is long closed. File
        // contents go first and directories after them, so a name is not made durable ahead of its
        // data.
        for (auto& path : unsynced_) {
            auto handle = fs_.OpenFile(path, FileFlags::FILE_FLAGS_READ);
            fs_.FileSync(*handle);
        }
        unsynced_.clear();
        for (auto& directory : directories_) MurreSyncDirectory(fs_, directory);
    }

   private:
    FileSystem& fs_;
    std::string root_;
    std::string path_;
    // Bytes written to the current file, reset by BeginFile. WriteBehind is given this running
    // total, not the size of the last piece.
    std::uint64_t written_ = 0;
    unique_ptr<FileHandle> handle_;
    // Set while the current entry is being compared with an existing file. Data() and EndFile()
    // choose their path by it, and handle_ and behind_ are unused meanwhile.
    unique_ptr<FileHandle> compare_;
    std::unique_ptr<qm::WriteBehind> behind_;
    std::string scratch_;
    std::set<std::string> directories_;
    std::vector<std::string> unsynced_;
    // The last hashed name; empty means that none has come yet.
    std::string last_name_;
    bool counted_ = false;
    bool ordered_ = true;
    qm::s3::Sha256 checksum_;
    MurreChunkPool pool_;
    // Declared after the hash and the pool that its tasks use, so that it is destroyed before
    // them.
    qm::SerialWorker checksums_{6};
};

std::string ReadWhole(FileSystem& fs, const std::string& path) {
    return MurreReadSnapshotObject(fs, path);
}

// A package held in memory goes through a scratch file beside `near`.
std::string WriteScratch(FileSystem& fs, const std::string& near, const std::string& bytes) {
    // The kind "package" matters: the unpack that follows deletes "<target>.unpacking.*" beside
    // the same target, and this file must not match that pattern. It is closed without a sync
    // because it is an intermediate copy that need not survive a crash.
    const auto path = ScratchPath(near, "package");
    MurreCreateSnapshotObjectParentDirectories(fs, path);
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    MurreWriteAll(fs, *handle, bytes.data(), bytes.size(), "snapshot object write made no progress");
    handle->Close();
    return path;
}

}  // namespace

MurreSnapshotPackageBuild::MurreSnapshotPackageBuild(FileSystem& fs, std::string artifact_dir)
    : fs_(fs), artifact_dir_(std::move(artifact_dir)) {
    // The artifact checksum is taken while the files stream into the package; a package whose
    // directory does not match its manifest never takes its name.
    manifest_ = MurreReadSnapshotManifest(fs, artifact_dir_);
    // The collection leaves out the top-level manifest, so it is added here and then sorted among
    // the others. The sorted order is the one the checksum is defined over, which lets Write()
    // hash while it streams and the unpack do the same.
    names_ = CollectSnapshotArtifactFiles(fs, artifact_dir_);
    names_.push_back(kMurreSnapshotManifestFileName);
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    if (names_.empty() || names_.size() > kMurreSnapshotPackageMaxFiles) {
        throw IOException("DuckDB-native NuRaft snapshot package has invalid file count");
    }
    // The header repeats the manifest's identity, index and checksum, so a reader learns them
    // before the first file and the unpack can compare them with the manifest inside. The order
    // and width of these fields are the format and must match the parser.
    header_ = "PSDM";
    MurreAppendLittleEndian<std::uint16_t>(header_, 1);
    MurreAppendSnapshotBinaryField(header_, manifest_.group_id);
    MurreAppendSnapshotBinaryField(header_, manifest_.catalog_id);
    MurreAppendSnapshotBinaryField(header_, manifest_.tenant_id);
    MurreAppendLittleEndian<std::uint64_t>(header_, manifest_.last_included_index);
    MurreAppendSnapshotBinaryField(header_, manifest_.artifact_checksum);
    MurreAppendLittleEndian<std::uint32_t>(header_, static_cast<std::uint32_t>(names_.size()));
    plain_length_ = header_.size() + 8;
    for (auto& name : names_) {
        // Names are checked while the package is being planned, so an unusable one stops the build
        // before any package byte is written.
        if (!MurreIsSafeSnapshotRelativePath(name) || name.size() > kMurreSnapshotMaxNameBytes) {
            throw IOException(kInvalidEntry);
        }
        auto handle = fs.OpenFile(fs.JoinPath(artifact_dir_, name), FileFlags::FILE_FLAGS_READ);
        // The size is fixed here and Write() reads exactly this many bytes, so the files must not
        // change in between. A negative size from the file system counts as 0.
        sizes_.push_back(static_cast<std::uint64_t>(std::max<int64_t>(fs.GetFileSize(*handle), 0)));
        // Length prefix, name, size and content: a 5-byte name with 100 bytes of content adds 4 +
        // 5 + 8 + 100 = 117. The total is handed to the writer before the first byte, so it must
        // follow any change to what Write() puts out.
        plain_length_ += 4 + name.size() + 8 + sizes_.back();
    }
}

// Streams header and entries in the order the constructor planned, hashing as it goes. The result
// is compared after the last file, so the writer has already taken all the bytes when a mismatch
// throws; callers must finish the writer only after this returns.
void MurreSnapshotPackageBuild::Write(MurrePackageFileWriter& writer) {
    writer.Put(header_);
    // The artifact checksum runs on a worker of its own, over the chunks the package carries.
    qm::s3::Sha256 checksum;
    // Declared after the hash that its tasks refer to, so that it is destroyed first, also when a
    // read throws half way.
    qm::SerialWorker checksums(4);
    for (std::size_t i = 0; i < names_.size(); i++) {
        std::string entry;
        MurreAppendSnapshotBinaryField(entry, names_[i]);
        MurreAppendLittleEndian<std::uint64_t>(entry, sizes_[i]);
        writer.Put(entry);
        const bool counted = names_[i] != kMurreSnapshotManifestFileName;
        if (counted) {
            checksums.submit(
                [&checksum, name = names_[i], size = sizes_[i]] { HashEntryHeader(checksum, name, size); });
        }
        auto handle = fs_.OpenFile(fs_.JoinPath(artifact_dir_, names_[i]), FileFlags::FILE_FLAGS_READ);
        auto left = sizes_[i];
        while (left > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMurreSnapshotStreamChunk));
            // One buffer serves both the hash worker and the writer, which avoids a copy. Its
            // content must not change once the hash task has been submitted.
            auto chunk = writer.TakeChunk(step);
            MurreReadExactly(*handle, chunk->data(), step, "failed to read snapshot object");
            if (counted) checksums.submit([&checksum, chunk] { checksum.update(*chunk); });
            writer.PutChunk(std::move(chunk));
            left -= step;
        }
    }
    // The hash may be finished only when no task is still updating it.
    checksums.wait();
    if (qm::s3::hex(checksum.finish()) != manifest_.artifact_checksum) {
        throw IOException("DuckDB snapshot artifact checksum mismatch");
    }
}

std::uint64_t MurreBuildDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                  const std::string& key, const std::string& package_path) {
    // The build comes first because it reads the manifest and checks the names; if either fails,
    // neither the parent directories nor the package file have been touched.
    MurreSnapshotPackageBuild build(fs, artifact_dir);
    MurreCreateSnapshotObjectParentDirectories(fs, package_path);
    MurrePackageFileWriter writer(db, fs, package_path, key, build.PlainLength());
    build.Write(writer);
    return writer.Finish();
}

// Writes the package and returns what was decoded from the same bytes. The caller's in_place and
// tap options are overridden, and the other options are kept. The optional tail is built from the
// writer's record chains 0 and 1; without the callback an empty string is passed to Close().
MurreSnapshotPackage MurreBuildFramedVerifiedDuckDBSnapshotPackageFile(
    DatabaseInstance& db, FileSystem& fs, MurreSnapshotPackageBuild& build, const std::string& key,
    const std::string& path, MurrePackageWriterOptions options,
    const std::function<std::string(std::uint64_t, std::uint64_t)>& tail) {
    // Decoded from the bytes as they are written, beside the build rather than after it.
    MurrePackageStreamVerifier verifier(key.empty() ? nullptr : &db,
                                        MurrePackageFileWriter::PackageSize(key, build.PlainLength()), key);
    // The verifier is declared before the writer that taps into it, so it outlives the writer on
    // every way out, including an exception.
    options.in_place = true;
    options.tap = &verifier;
    MurrePackageFileWriter writer(db, fs, path, key, build.PlainLength(), std::move(options));
    build.Write(writer);
    // The order matters: the verifier can finish once the package is complete, and Close() with
    // its tail is reached only if Wait() did not throw. A package that fails to decode therefore
    // gets no tail.
    writer.FinishPackage();
    auto package = verifier.Wait();
    writer.Close(tail ? tail(writer.RecordChain(0), writer.RecordChain(1)) : std::string());
    return package;
}

MurreSnapshotPackage MurreBuildVerifiedDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs,
                                                                 MurreSnapshotPackageBuild& build,
                                                                 const std::string& key, const std::string& path,
                                                                 bool sync) {
    MurrePackageWriterOptions options;
    options.sync = sync;
    return MurreBuildFramedVerifiedDuckDBSnapshotPackageFile(db, fs, build, key, path, std::move(options), nullptr);
}

std::string MurreBuildDuckDBSnapshotPackage(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                            const std::string& key) {
    // The scratch file is a sibling of the artifact directory. Inside it, the collection of
    // artifact files would find it and take it for a file of the snapshot.
    MurreScratchFile scratch(fs, ScratchPath(artifact_dir, "package"), false);
    MurreBuildDuckDBSnapshotPackageFile(db, fs, artifact_dir, key, scratch.Path());
    return ReadWhole(fs, scratch.Path());
}

// Unpacks into a staging directory, verifies it there and renames it, so artifact_dir appears
// either complete or not at all. The target must not exist beforehand, neither as a directory nor
// as a file.
MurreSnapshotPackage MurreUnpackDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs,
                                                          const std::string& package_path, const std::string& key,
                                                          const std::string& artifact_dir) {
    if (artifact_dir.empty()) {
        throw InvalidInputException("DuckDB-native NuRaft snapshot unpack requires a non-empty artifact directory");
    }
    // Runs ahead of the check below, so the remains of a killed unpack are cleared even when the
    // target turns out to exist.
    RemoveUnpackLeftovers(fs, artifact_dir);
    if (fs.DirectoryExists(artifact_dir) || fs.FileExists(artifact_dir)) {
        throw IOException("DuckDB-native NuRaft snapshot unpack target already exists");
    }
    const auto staging = ScratchPath(artifact_dir, "unpacking");
    MurreCreateSnapshotObjectParentDirectories(fs, staging);
    fs.CreateDirectory(staging);
    try {
        // The sink lives inside the try block, so on an exception it is destroyed, and its open
        // files closed, before the catch block removes the tree.
        UnpackSink sink(fs, staging);
        auto package = MurreParsePackageFile(&db, fs, package_path, key, &sink);
        // Must come before the rename: this is where the local files and the directories reach the
        // disk.
        sink.Close();
        // The checks of a manifest verification, with the checksum taken as the files were written.
        const auto manifest = MurreReadSnapshotManifest(fs, staging);
        if (manifest.group_id != package.group_id || manifest.catalog_id != package.catalog_id ||
            manifest.tenant_id != package.tenant_id) {
            throw IOException("DuckDB snapshot manifest target identity mismatch");
        }
        if (manifest.last_included_index != package.last_included_index) {
            throw IOException("DuckDB snapshot manifest index mismatch");
        }
        // The running hash saves reading every file again. If the entries did not arrive in
        // strictly rising name order, the directory is hashed from disk, which gives the sorted
        // result whatever the order of arrival.
        const auto written = sink.ChecksumKnown() ? sink.Checksum() : MurreComputeSnapshotArtifactChecksum(fs, staging);
        if (written != manifest.artifact_checksum) throw IOException("DuckDB snapshot artifact checksum mismatch");
        // Together with the comparison above, this ties three values together: what was written,
        // what the manifest says and what the package header says.
        if (manifest.artifact_checksum != package.artifact_checksum) {
            throw IOException("DuckDB-native NuRaft snapshot package artifact checksum mismatch");
        }
        // The rename publishes the directory, and the sync of the parent makes the new name
        // durable. From here on the staging path no longer exists.
        fs.MoveFile(staging, artifact_dir);
        MurreSyncParentDirectory(fs, artifact_dir);
        return package;
    } catch (...) {
        RemoveTree(fs, staging);
        throw;
    }
}

MurreSnapshotPackage MurreUnpackDuckDBSnapshotPackage(DatabaseInstance& db, FileSystem& fs,
                                                      const std::string& package_bytes, const std::string& key,
                                                      const std::string& artifact_dir) {
    if (artifact_dir.empty()) {
        throw InvalidInputException("DuckDB-native NuRaft snapshot unpack requires a non-empty artifact directory");
    }
    // The in-memory form differs only in going through a scratch file; all checks are those of the
    // file form. The empty directory name is refused earlier because the scratch path is derived
    // from it.
    MurreScratchFile scratch(fs, WriteScratch(fs, artifact_dir, package_bytes), false);
    return MurreUnpackDuckDBSnapshotPackageFile(db, fs, scratch.Path(), key, artifact_dir);
}

// Compares group and index alone. Catalog and tenant are not arguments here; the install takes
// them from the package.
void MurreRequireSnapshotPackageIdentity(const MurreSnapshotPackage& package, const std::string& group_id,
                                         std::uint64_t index) {
    if (package.group_id != group_id || package.last_included_index != index) {
        throw IOException(
            "DuckDB-native NuRaft snapshot package metadata mismatch: package group_id='%s' last_included_index=%llu, "
            "expected group_id='%s' last_included_index=%llu",
            package.group_id, package.last_included_index, group_id, index);
    }
}

void MurreValidateDuckDBSnapshotPackage(DatabaseInstance& db, const std::string& package_bytes,
                                        const std::string& group_id, std::uint64_t index, const std::string& key) {
    // Index 0 is refused as a missing argument, so no package for index 0 can be validated or
    // installed through these functions.
    if (group_id.empty() || index == 0) {
        throw InvalidInputException("DuckDB-native NuRaft snapshot package validation requires group id and index");
    }
    // With an empty key the bytes are decoded as they are; otherwise they are decrypted first and
    // the plain result is decoded.
    auto package = key.empty()
                       ? MurreDecodeSnapshotPackage(package_bytes)
                       : MurreDecodeNativeSnapshotPackage(MurreDecryptNativeSnapshotPackage(&db, package_bytes, key));
    MurreRequireSnapshotPackageIdentity(package, group_id, index);
}

void MurreValidateDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs, const std::string& package_path,
                                            const std::string& group_id, std::uint64_t index, const std::string& key) {
    if (group_id.empty() || index == 0) {
        throw InvalidInputException("DuckDB-native NuRaft snapshot package validation requires group id and index");
    }
    MurreRequireSnapshotPackageIdentity(MurreDecodeSnapshotPackageFile(&db, fs, package_path, key), group_id, index);
}

std::string MurreInstallDuckDBSnapshotPackageFile(DatabaseInstance& db, FileSystem& fs, const std::string& package_path,
                                                  const std::string& artifact_dir, const std::string& group_id,
                                                  std::uint64_t index, const std::string& key,
                                                  const std::string& catalog_alias) {
    if (group_id.empty() || index == 0) {
        throw InvalidInputException("DuckDB-native NuRaft snapshot package install requires group id and index");
    }
    // The package's identity is known only once it has been parsed, so the check follows the
    // unpack. It still comes before the install, so a package of another group or index does not
    // reach the catalog.
    auto package = MurreUnpackDuckDBSnapshotPackageFile(db, fs, package_path, key, artifact_dir);
    MurreRequireSnapshotPackageIdentity(package, group_id, index);
    return MurreInstallDuckDBSnapshotArtifacts(db, fs, artifact_dir, group_id, package.catalog_id, package.tenant_id,
                                               catalog_alias, false);
}

std::string MurreInstallDuckDBSnapshotPackage(DatabaseInstance& db, FileSystem& fs, const std::string& package_bytes,
                                              const std::string& artifact_dir, const std::string& group_id,
                                              std::uint64_t index, const std::string& key,
                                              const std::string& catalog_alias) {
    if (group_id.empty() || index == 0) {
        throw InvalidInputException("DuckDB-native NuRaft snapshot package install requires group id and index");
    }
    auto package = MurreUnpackDuckDBSnapshotPackage(db, fs, package_bytes, key, artifact_dir);
    MurreRequireSnapshotPackageIdentity(package, group_id, index);
    return MurreInstallDuckDBSnapshotArtifacts(db, fs, artifact_dir, group_id, package.catalog_id, package.tenant_id,
                                               catalog_alias, false);
}

namespace {

// A snapshot pinned at construction and written out later. The constructor opens the transaction
// and does all checks of group and index, so an object that exists is ready to export; the
// Materialize methods run on that same connection.
class PreparedDuckDBGroupSnapshot : public MurrePreparedDuckDBGroupSnapshot {
   public:
    PreparedDuckDBGroupSnapshot(DatabaseInstance& db, FileSystem& fs, std::string artifact_dir, std::string group_id,
                                std::uint64_t index, std::string key,
                                std::shared_ptr<MurrePhysicalCatalogReadLease> lease)
        : db_(db),
          fs_(fs),
          artifact_dir_(std::move(artifact_dir)),
          group_id_(std::move(group_id)),
          index_(index),
          key_(std::move(key)),
          lease_(std::move(lease)),
          connection_(std::make_unique<Connection>(db)) {
        ClientConfig::GetConfig(*connection_->context).enable_progress_bar = false;
        std::string alias;
        if (lease_) {
            // The lease must address the group being exported, otherwise its alias would point the
            // export at another group's catalog. Without a lease the alias stays empty.
            if (!lease_->State() || lease_->State()->group_id != group_id_) {
                throw InvalidInputException("prepared DuckDB group snapshot catalog lease does not address group %s",
                                            group_id_);
            }
            lease_->BindInternalConnection(*connection_);
            alias = lease_->State()->alias;
        }
        attached_ = MurreBindSnapshotCatalogReadLease(*connection_, alias);
        MurreLoadPinnedParquetExtension(*connection_);
        // The transaction is left open for the life of the connection. The rows exported later
        // thus come from the same state as the identities and applied index read here; without it,
        // a commit between the two steps could change the data under an index already checked.
        MurreExecuteOrThrow(*connection_, "BEGIN TRANSACTION", "DuckDB group snapshot export begin");
        identities_ = MurreLookupGroupSnapshotIdentity(*connection_, group_id_, true);
        MurreCheckGroupSnapshotScopeCoverage(*connection_, identities_);
        std::uint64_t applied = 0;
        MurreTryReadReplicatedAppliedIndex(*connection_, group_id_, applied);
        // 0 is also the initial value of the variable, so a group with no recorded index is
        // refused as well.
        if (applied == 0)
            throw IOException("DuckDB group snapshot export requires a non-zero replicated applied index");
        // For a requested index of 100, an applied index of 101 is refused because the data
        // already holds later changes, while 90 is accepted and the snapshot is still labelled
        // 100.
        if (applied > index_) {
            throw IOException(
                "DuckDB group snapshot export recorded applied index %llu is ahead of the requested snapshot index "
                "%llu",
                applied, index_);
        }
        // The stored term belongs to the applied index, so it is used only when that equals the
        // requested one. With 90 applied and 100 requested, term_ keeps its initial 0, as it does
        // when no term can be read.
        if (applied == index_ && !MurreTryReadReplicatedAppliedTerm(*connection_, group_id_, term_)) term_ = 0;
    }

    std::uint64_t MaterializePackageFile(const std::string& package_path) override {
        // Exports the artifacts, packs them and then decodes the finished file from disk, so the
        // size is returned only for a package that can be read back and names this group, a
        // group-wide scope and this index.
        MurreMaterializeGroupSnapshotArtifacts(*connection_, fs_, artifact_dir_, group_id_, index_, term_, identities_);
        const auto size = MurreBuildDuckDBSnapshotPackageFile(db_, fs_, artifact_dir_, key_, package_path);
        auto package = MurreDecodeSnapshotPackageFile(key_.empty() ? nullptr : &db_, fs_, package_path, key_);
        if (package.group_id != group_id_ ||
            !MurreIsGroupScopedSnapshotIdentity(package.catalog_id, package.tenant_id) ||
            package.last_included_index != index_) {
            throw IOException("DuckDB-native group NuRaft snapshot package metadata mismatch");
        }
        return size;
    }

    std::string MaterializePackage() override {
        // Goes through the file form and reads the result back, so the whole package is in memory
        // when it returns.
        MurreScratchFile scratch(fs_, ScratchPath(artifact_dir_, "package"), false);
        MaterializePackageFile(scratch.Path());
        return ReadWhole(fs_, scratch.Path());
    }

   private:
    DatabaseInstance& db_;
    FileSystem& fs_;
    std::string artifact_dir_;
    std::string group_id_;
    std::uint64_t index_;
    std::uint64_t term_ = 0;
    std::string key_;
    // Declared before the connection, so the connection and its open transaction end before this
    // reference to the lease is dropped.
    std::shared_ptr<MurrePhysicalCatalogReadLease> lease_;
    std::unique_ptr<Connection> connection_;
    shared_ptr<AttachedDatabase> attached_;
    std::vector<MurreSnapshotIdentity> identities_;
};

}  // namespace

std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> MurrePrepareDuckDBGroupSnapshot(
    DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir, const std::string& group_id,
    std::uint64_t index, const std::string& key, std::shared_ptr<MurrePhysicalCatalogReadLease> lease) {
    // Checked before the object is made, since its constructor opens a connection and a
    // transaction at once.
    if (artifact_dir.empty() || group_id.empty() || index == 0) {
        throw InvalidInputException(
            "prepared DuckDB group snapshot requires artifact directory, group id, and non-zero index");
    }
    return std::make_unique<PreparedDuckDBGroupSnapshot>(db, fs, artifact_dir, group_id, index, key, std::move(lease));
}

std::string MurreExportDuckDBGroupSnapshotPackage(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                                  const std::string& group_id, std::uint64_t index,
                                                  const std::string& key) {
    if (group_id.empty() || index == 0) {
        throw InvalidInputException("DuckDB-native group NuRaft snapshot package export requires group id and index");
    }
    auto prepared = MurrePrepareDuckDBGroupSnapshot(db, fs, artifact_dir, group_id, index, key, nullptr);
    return prepared->MaterializePackage();
}

MurreSnapshotPackageObjectReader::MurreSnapshotPackageObjectReader(FileSystem& fs, const std::string& package_path,
                                                                   std::uint64_t object_bytes)
    : fs_(fs), path_(package_path), object_bytes_(object_bytes ? object_bytes : kMurreSnapshotObjectBytes) {
    handle_ = fs.OpenFile(path_, FileFlags::FILE_FLAGS_READ);
    size_ = static_cast<std::uint64_t>(std::max<int64_t>(fs.GetFileSize(*handle_), 0));
}

std::uint64_t MurreSnapshotPackageObjectReader::ObjectCount() const {
    // Rounds up: 2500 bytes in objects of 1000 make (2500 + 999) / 1000 = 3 objects. An empty file
    // has none.
    return (size_ + object_bytes_ - 1) / object_bytes_;
}

bool MurreSnapshotPackageObjectReader::Read(std::uint64_t object_id, std::string& out, bool& last) {
    // Past the end the method returns false and leaves out and last as they were.
    if (object_id >= ObjectCount()) return false;
    const auto offset = object_id * object_bytes_;
    // The last object may be shorter: with 2500 bytes and objects of 1000, object 2 starts at 2000
    // and holds 500, and 2000 + 500 == 2500 sets last. Each read names its offset, so objects can
    // be fetched in any order and more than once.
    const auto length = std::min(object_bytes_, size_ - offset);
    out.resize(length);
    fs_.Read(*handle_, out.data(), static_cast<int64_t>(length), offset);
    last = offset + length == size_;
    return true;
}

MurreSnapshotPackageObjectWriter::MurreSnapshotPackageObjectWriter(FileSystem& fs, const std::string& package_path,
                                                                   std::uint64_t expected_size)
    : fs_(fs), path_(package_path), partial_(package_path + ".receiving"), expected_size_(expected_size) {}

// An unfinished receive leaves nothing behind. The handle is closed before the file is removed,
// and errors are swallowed because a destructor must not throw.
MurreSnapshotPackageObjectWriter::~MurreSnapshotPackageObjectWriter() {
    if (complete_) return;
    try {
        handle_.reset();
        fs_.TryRemoveFile(partial_);
    } catch (...) {
    }
}

// Takes the objects of one package strictly in order from 0. Each refusal and each failed write
// discards what has arrived and resets the counters, so the sender has to begin again with object
// 0.
void MurreSnapshotPackageObjectWriter::Write(std::uint64_t object_id, const std::string& bytes, bool last) {
    auto refuse = [&](const std::string& text) {
        // The receive starts over: nothing of it is kept.
        handle_.reset();
        behind_.reset();
        fs_.TryRemoveFile(partial_);
        received_ = 0;
        next_object_ = 0;
        complete_ = false;
        throw IOException(text);
    };
    // A refusal here removes the temporary name, which is gone by now; the package already
    // published under path_ stays.
    if (complete_) refuse("DuckDB snapshot package object arrived after the last object");
    if (expected_size_ == 0) refuse("DuckDB snapshot package receive has no announced size");
    if (object_id != next_object_) {
        refuse("DuckDB snapshot package object " + std::to_string(object_id) + " arrived out of order (expected " +
               std::to_string(next_object_) + ")");
    }
    if (bytes.empty()) refuse("DuckDB snapshot package object is empty");
    // received_ never exceeds expected_size_, so the subtraction cannot wrap. With 2500 announced
    // and 2000 received, an object of 600 is refused and one of 500 fits.
    if (bytes.size() > expected_size_ - received_) {
        refuse("DuckDB snapshot package object passes the announced size " + std::to_string(expected_size_));
    }
    if (object_id == 0) {
        const auto free = FileSystem::GetAvailableDiskSpace(ParentOf(path_));
        const std::uint64_t reserve = 1ull << 30;
        // The first comparison guards the unsigned subtraction in the second. With 3.5 GiB free, a
        // package of 3 GiB is refused because 2.5 GiB is what may be used. If the free space
        // cannot be determined, the check is skipped.
        if (free.IsValid() && (free.GetIndex() < reserve || free.GetIndex() - reserve < expected_size_)) {
            refuse("DuckDB snapshot package receive would leave less than 1 GiB of free disk space");
        }
        MurreCreateSnapshotObjectParentDirectories(fs_, path_);
        // Received under a sibling name: the package takes its own name once whole.
        handle_ = fs_.OpenFile(partial_, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
        if (!MurreIsRemoteObjectStorePath(partial_)) behind_ = std::make_unique<qm::WriteBehind>(partial_);
    }
    // A failed write may leave part of the object in the file, so it cannot be continued. It is
    // turned into a refusal, using the raw message so that the text is not wrapped in a second
    // layer of error formatting.
    try {
        const auto half = bytes.size() / 2;
        MurreWriteAll(fs_, *handle_, bytes.data(), half, "snapshot object write made no progress");
        MurreSnapshotCrashPoint("receive-mid-object");
        MurreWriteAll(fs_, *handle_, bytes.data() + half, bytes.size() - half,
                      "snapshot object write made no progress");
    } catch (const std::exception& e) {
        refuse(ErrorData(e).RawMessage());
    }
    // Counted after both halves are written, so the totals describe whole objects.
    received_ += bytes.size();
    next_object_++;
    if (behind_) behind_->written(received_);
    if (!last) return;
    // The upper bound was checked above, so a difference here means too few bytes: the last object
    // came before the announced size was reached.
    if (received_ != expected_size_) {
        refuse("DuckDB snapshot package last object leaves the package incomplete: " + std::to_string(received_) +
               " of " + std::to_string(expected_size_) + " bytes");
    }
    // Data is synced before the rename and the directory after it. The other way round, a crash
    // could leave the final name on a file whose contents never reached the disk. complete_ is set
    // last, so after a failure in between the destructor still removes the temporary file.
    fs_.FileSync(*handle_);
    handle_->Close();
    handle_.reset();
    behind_.reset();
    fs_.MoveFile(partial_, path_);
    MurreSyncParentDirectory(fs_, path_);
    complete_ = true;
}

namespace {

// Keeps no state: each method forwards to the free function above, so callers can reach them
// through the interface alone.
class NativeSnapshotPackage final : public MurreSnapshotPackageFunctions {
   public:
    std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> PrepareGroupSnapshot(
        DatabaseInstance& database, FileSystem& fs, const std::string& artifact_directory, const std::string& group_id,
        uint64_t index, const std::string& key, std::shared_ptr<MurrePhysicalCatalogReadLease> lease) override {
        return MurrePrepareDuckDBGroupSnapshot(database, fs, artifact_directory, group_id, index, key,
                                               std::move(lease));
    }
    void ValidatePackage(DatabaseInstance& database, const std::string& package, const std::string& group_id,
                         uint64_t index, const std::string& key) override {
        MurreValidateDuckDBSnapshotPackage(database, package, group_id, index, key);
    }
    std::string InstallPackage(DatabaseInstance& database, FileSystem& fs, const std::string& package,
                               const std::string& staging_directory, const std::string& group_id, uint64_t index,
                               const std::string& key, const std::string& catalog_alias) override {
        return MurreInstallDuckDBSnapshotPackage(database, fs, package, staging_directory, group_id, index, key,
                                                 catalog_alias);
    }
};

}  // namespace

std::shared_ptr<MurreSnapshotPackageFunctions> MurreBuildSnapshotPackageFunctions() {
    return std::make_shared<NativeSnapshotPackage>();
}

}  // namespace duckdb
