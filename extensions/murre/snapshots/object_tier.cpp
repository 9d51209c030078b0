/*
 * Moves verified DuckDB snapshots to and from an object store as encrypted packages, and installs
 * them from there. Upload writes in a fixed order: package, object manifest, durability record,
 * then removal of the other records, so a record names only what is already stored. Download goes
 * the other way: the highest index among the records picks the snapshot, a matching manifest leads
 * to the package, and the package is unpacked into a local directory and verified. The installers
 * wrap that download around one file-swap step each. Object prefixes are checked against the
 * group, catalog and tenant before they are read or written.
 */
#include "extensions/murre/snapshots/object_tier.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_store.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/scratch_file.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

// The raw message leaves out DuckDB's exception type prefix, so a text wrapped in a new
// IOException does not carry a second one.
std::string Message(const std::exception& e) {
    return ErrorData(e).RawMessage();
}

// The emptiness check comes after normalizing, so a key that normalizes to nothing is refused as
// well.
std::string NormalizedKey(const std::string& key) {
    const auto normalized = MurreNormalizeLogEncryptionKey(key);
    if (normalized.empty()) throw InvalidInputException("DuckDB Raft log encryption key must not be empty");
    return normalized;
}

// Looks at the first six bytes only: the letters ESDM, then a byte 1 and a byte 0. The size test
// comes first, so a shorter payload is refused before bytes[4] and bytes[5] are read. Whether the
// rest decrypts is left to the decoder.
void RequireEncryptedPackage(const std::string& bytes) {
    if (bytes.size() < 6 || bytes.compare(0, 4, "ESDM") != 0 || bytes[4] != 1 || bytes[5] != 0) {
        throw IOException("DuckDB snapshot object payload is not an encrypted package");
    }
}

// Reads six bytes, not the file. A short read shrinks `head` and a negative count empties it, so a
// truncated or empty file gets the same "not an encrypted package" error as one with other
// contents.
void RequireEncryptedPackageFile(FileSystem& fs, const std::string& path) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    std::string head(6, '\0');
    const auto got = handle->Read(head.data(), head.size());
    head.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    RequireEncryptedPackage(head);
}

// Shared by all threads of the process. fetch_add gives each call its own number, and the process
// id in the name keeps two processes with the same anchor apart.
std::atomic<std::uint64_t> scratch_sequence{0};

// A scratch path beside `anchor`, this process's and this call's own: uploads of one artifact
// run side by side in one process (upload tasks).
std::string UniqueScratchPath(const std::string& anchor, const char* what) {
    // With anchor /a/snap, what ".upload-package.", process 812 and counter 3 this gives
    // /a/snap.upload-package.812.3, a sibling of the artifact directory and not a file in it.
    return anchor + what + std::to_string(::getpid()) + "." + std::to_string(scratch_sequence.fetch_add(1));
}

// Only index, term, checksum and object list count. Download relies on this to match a manifest
// found under one prefix with a durability record stored under another key.
bool SameSnapshot(const MurreSnapshotObjectManifest& a, const MurreSnapshotObjectManifest& b) {
    return a.last_included_index == b.last_included_index && a.term == b.term &&
           a.artifact_checksum == b.artifact_checksum && a.objects == b.objects;
}

// `entry` holds the index and checksum taken from the listing, and the frontier is chosen by
// those. The contents must agree with them, or a record stored under the wrong key could raise the
// frontier to an index its snapshot does not have.
MurreSnapshotObjectManifest ReadRecord(FileSystem& fs, const MurreSnapshotDurabilityRecordEntry& entry,
                                       const std::string& group_id, const std::string& catalog_id,
                                       const std::string& tenant_id) {
    auto record = MurreDecodeSnapshotObjectManifest(MurreReadSnapshotObject(fs, entry.path));
    MurreVerifySnapshotObjectManifest(record, group_id, catalog_id, tenant_id);
    if (record.last_included_index != entry.index || record.artifact_checksum != entry.artifact_checksum) {
        throw IOException("DuckDB snapshot durability record key does not match its contents");
    }
    return record;
}

// RemoveDirectory deletes the whole tree, so callers must pass only a directory they own.
void RemoveDirectoryIfPresent(FileSystem& fs, const std::string& path) {
    if (fs.DirectoryExists(path)) fs.RemoveDirectory(path);
}

}  // namespace

// Each stage is confirmed before the next begins: the package is decoded and compared with the
// local artifact, the manifest is read back, and so is the record. A call repeated after an
// interruption reuses a package that is already stored.
std::string MurreUploadDuckDBSnapshotObjects(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                             const std::string& object_prefix, const std::string& durability_root,
                                             const std::string& group_id, const std::string& catalog_id,
                                             const std::string& tenant_id, const std::string& key) {
    // Without a durability root the records live under the object prefix itself, which is where
    // the download looks for them.
    const auto& root = durability_root.empty() ? object_prefix : durability_root;
    if (artifact_dir.empty() || object_prefix.empty() || root.empty() || group_id.empty() || catalog_id.empty() ||
        tenant_id.empty() || key.empty()) {
        throw InvalidInputException(
            "DuckDB snapshot object upload requires non-empty artifact_dir, object_prefix, durability_root_prefix, "
            "group_id, catalog_id, tenant_id, and encryption key");
    }
    MurreRequireSnapshotObjectPrefixScope(object_prefix, group_id, catalog_id, tenant_id);
    MurreRequireSnapshotObjectPrefixScope(root, group_id, catalog_id, tenant_id);
    // The local artifact is verified before anything is stored. The returned manifest is the
    // reference that the package is later compared with.
    const auto manifest =
        MurreVerifySnapshotArtifactsAgainstManifest(fs, artifact_dir, group_id, catalog_id, tenant_id);
    const auto normalized = NormalizedKey(key);
    const std::vector<std::string> objects = {kMurreSnapshotPackageObjectName};
    const auto package_key = MurreSnapshotPackageObjectKey(object_prefix, manifest.artifact_checksum, objects[0]);
    // The package moves between a local file and the store in pieces, never whole in memory. A
    // local store's package is read where it lies, and a new one is built straight into the
    // object's partial file; a built package is decoded from its bytes as they are written.
    const bool remote = MurreIsRemoteObjectStorePath(package_key);
    // Gives the identity of the package as the store holds it. The header is checked before
    // decoding, so an unencrypted object fails with a clear message and never reaches the decoder.
    auto decode_stored = [&] {
        if (!remote) {
            RequireEncryptedPackageFile(fs, package_key);
            return MurreDecodeSnapshotPackageFile(&db, fs, package_key, normalized);
        }
        MurreScratchFile local(fs, UniqueScratchPath(artifact_dir, ".upload-package."), true);
        MurreCopySnapshotObjectToFile(fs, package_key, local.Path());
        RequireEncryptedPackageFile(fs, local.Path());
        return MurreDecodeSnapshotPackageFile(&db, fs, local.Path(), normalized);
    };
    MurreSnapshotPackage decoded;
    // A package already under this key is reused, not rebuilt, but it is still decoded and must
    // pass the same identity check as a new one.
    if (MurreSnapshotObjectExists(fs, package_key)) {
        decoded = decode_stored();
    } else if (!remote) {
        MurreSnapshotPackageBuild build(fs, artifact_dir);
        try {
            MurreWriteLocalSnapshotObjectWith(fs, package_key, [&](const std::string& path) {
                decoded = MurreBuildVerifiedDuckDBSnapshotPackageFile(db, fs, build, normalized, path, true);
            });
            // Inside the try on purpose of order: an exception raised here, with the package
            // already in place, takes the reuse path below instead of failing the upload.
            MurreSnapshotCrashPoint("upload-after-package");
        } catch (...) {
            // Another uploader's package is as good: content-addressed, and checked below.
            if (!MurreSnapshotObjectExists(fs, package_key)) throw;
            // Replaces whatever the failed build left in `decoded`; the check below must judge the
            // stored package, not this call's own attempt.
            decoded = decode_stored();
        }
    } else {
        MurreSnapshotPackageBuild build(fs, artifact_dir);
        MurreScratchFile local(fs, UniqueScratchPath(artifact_dir, ".upload-package."), true);
        // For a bucket the package is finished in a local scratch file first and then streamed up.
        // `decoded` comes from that build, so nothing is downloaded again unless the write fails.
        decoded = MurreBuildVerifiedDuckDBSnapshotPackageFile(db, fs, build, normalized, local.Path(), false);
        try {
            MurreWriteSnapshotObjectFromFile(fs, package_key, local.Path());
            MurreSnapshotCrashPoint("upload-after-package");
        } catch (...) {
            if (!MurreSnapshotObjectExists(fs, package_key)) throw;
            decoded = decode_stored();
        }
    }
    // Covers all the branches above. Nothing refers to the package until it has matched both the
    // caller's ids and the verified artifact, since the manifest is written only after this.
    if (decoded.group_id != group_id || decoded.catalog_id != catalog_id || decoded.tenant_id != tenant_id ||
        decoded.last_included_index != manifest.last_included_index ||
        decoded.artifact_checksum != manifest.artifact_checksum) {
        throw IOException("DuckDB snapshot encrypted object package diverged from verified artifact");
    }
    MurreSnapshotObjectManifest written;
    // Assigns through the base type, which copies all the fields of the verified manifest at once;
    // only the object list is added by hand.
    static_cast<MurreSnapshotManifest&>(written) = manifest;
    written.objects = objects;
    MurreWriteSnapshotObject(fs, MurreSnapshotObjectManifestKey(object_prefix),
                             MurreEncodeSnapshotObjectManifest(written));
    MurreSnapshotCrashPoint("upload-after-manifest");
    // From here on `read_back` is used in place of `written`, so the durability record repeats
    // what the store returned and not what was sent to it.
    const auto read_back = MurreReadSnapshotObjectManifest(fs, object_prefix, group_id, catalog_id, tenant_id);
    if (read_back.artifact_checksum != written.artifact_checksum ||
        read_back.last_included_index != written.last_included_index || read_back.objects != written.objects) {
        throw IOException("DuckDB snapshot object upload publication mismatch");
    }
    MurreRequireSnapshotObjectPrefixScope(root, group_id, catalog_id, tenant_id);
    MurreVerifySnapshotObjectManifest(read_back, group_id, catalog_id, tenant_id);
    // Listed before the new record is written. The same list serves the frontier check and, at the
    // end, the removal of superseded records.
    const auto records = ListDuckDBSnapshotDurabilityRecords(fs, root);
    for (auto& entry : records) {
        // Publishing index 40: a record at 52 stops the upload, one at 31 is passed over, and one
        // at 40 must carry the same term. A refusal here leaves the package and manifest stored,
        // but this call writes no record.
        if (entry.index > read_back.last_included_index) {
            throw IOException("DuckDB snapshot durability frontier cannot regress from index %llu to %llu",
                              static_cast<unsigned long long>(entry.index),
                              static_cast<unsigned long long>(read_back.last_included_index));
        }
        if (entry.index < read_back.last_included_index) continue;
        const auto record = ReadRecord(fs, entry, group_id, catalog_id, tenant_id);
        if (record.term != read_back.term) {
            throw IOException("DuckDB snapshot durability frontier has conflicting terms at index %llu",
                              static_cast<unsigned long long>(entry.index));
        }
    }
    const auto record_key =
        MurreSnapshotDurabilityRecordKey(fs, root, read_back.last_included_index, read_back.artifact_checksum);
    MurreWriteSnapshotObject(fs, record_key, MurreEncodeSnapshotObjectManifest(read_back));
    // The record is decoded from the store again, because the older records are deleted on the
    // strength of it.
    auto record = MurreDecodeSnapshotObjectManifest(MurreReadSnapshotObject(fs, record_key));
    MurreVerifySnapshotObjectManifest(record, group_id, catalog_id, tenant_id);
    if (!SameSnapshot(record, read_back)) throw IOException("DuckDB snapshot durability record publication mismatch");
    for (auto& entry : records) {
        // Repeating an upload finds its own record in the earlier list; without this test the loop
        // would delete the record just confirmed.
        if (entry.path == record_key) continue;
        try {
            // A failed removal does not fail the upload. A leftover with a lower index has no
            // effect on the download, which opens only the records at the highest index.
            MurreRemoveSnapshotObject(fs, entry.path);
        } catch (...) {
        }
    }
    return MurreFormatSnapshotObjectIdentity("ok", manifest);
}

// Candidates are the prefix itself and its direct children, each kept only if its manifest reads
// and verifies. The result is never empty: with no candidate the method throws.
std::vector<MurreSnapshotObjectCandidate> ResolveDuckDBSnapshotObjectCandidates(FileSystem& fs,
                                                                                const std::string& object_prefix,
                                                                                const std::string& group_id,
                                                                                const std::string& catalog_id,
                                                                                const std::string& tenant_id) {
    MurreRequireSnapshotObjectPrefixScope(object_prefix, group_id, catalog_id, tenant_id);
    std::vector<MurreSnapshotObjectCandidate> out;
    std::string direct_error;
    if (MurreSnapshotObjectExists(fs, MurreSnapshotObjectManifestKey(object_prefix))) {
        try {
            out.push_back(
                {object_prefix, MurreReadSnapshotObjectManifest(fs, object_prefix, group_id, catalog_id, tenant_id)});
        } catch (const std::exception& e) {
            // Held back, since a child may still supply a good manifest. It is reported only when
            // nothing at all was found, where it says more than the general message.
            direct_error = Message(e);
        }
    }
    std::vector<std::string> children;
    try {
        MurreListSnapshotObjects(fs, object_prefix, [&](const std::string& name, bool is_directory) {
            std::string child = name;
            if (!is_directory) {
                // A store may list deeper keys as plain names. From "snap-7/part" the child is
                // "snap-7"; "notes" has no slash and "/part" has no first component, so both are
                // skipped.
                const auto slash = name.find('/');
                if (slash == std::string::npos || slash == 0) return;
                child = name.substr(0, slash);
            }
            children.push_back(child);
        });
    } catch (const std::exception& e) {
        throw IOException("DuckDB snapshot object prefix child listing failed: %s", Message(e));
    }
    for (auto& child : children) {
        const auto prefix = fs.JoinPath(object_prefix, child);
        // Several keys below one child yield its name several times; a prefix already accepted is
        // not read or added again.
        if (std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.prefix == prefix; })) continue;
        try {
            // One bad child must not hide the others, so a child without a verifiable manifest is
            // dropped silently.
            out.push_back({prefix, MurreReadSnapshotObjectManifest(fs, prefix, group_id, catalog_id, tenant_id)});
        } catch (const std::exception&) {
        }
    }
    if (out.empty()) {
        throw IOException(direct_error.empty() ? std::string("DuckDB snapshot object prefix has no verified snapshot "
                                                             "manifests")
                                               : direct_error);
    }
    // Newest first: index 90 term 3, then index 90 term 2, then index 85 term 4. The prefix breaks
    // remaining ties, so the order does not depend on how the store lists its keys.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.manifest.last_included_index != b.manifest.last_included_index)
            return a.manifest.last_included_index > b.manifest.last_included_index;
        if (a.manifest.term != b.manifest.term) return a.manifest.term > b.manifest.term;
        return a.prefix > b.prefix;
    });
    return out;
}

// Only snapshots at the frontier are tried, in the order of the candidates, until one unpacks and
// verifies. An older snapshot is never used as a fallback; if all the frontier candidates fail,
// the call throws.
std::string MurreDownloadDuckDBSnapshotObjects(DatabaseInstance& db, FileSystem& fs, const std::string& object_prefix,
                                               const std::string& artifact_dir, const std::string& group_id,
                                               const std::string& catalog_id, const std::string& tenant_id,
                                               const std::string& key) {
    const auto normalized = NormalizedKey(key);
    if (object_prefix.empty() || artifact_dir.empty() || group_id.empty() || catalog_id.empty() || tenant_id.empty()) {
        throw InvalidInputException(
            "DuckDB snapshot object download requires non-empty object_prefix, artifact_dir, group_id, catalog_id, "
            "tenant_id, and encryption key");
    }
    // Each attempt below begins by deleting this directory, so one that already exists is refused
    // before the store is asked for anything.
    if (fs.DirectoryExists(artifact_dir)) throw IOException("DuckDB snapshot object download target already exists");
    MurreRequireSnapshotObjectPrefixScope(object_prefix, group_id, catalog_id, tenant_id);
    const auto records = ListDuckDBSnapshotDurabilityRecords(fs, object_prefix);
    if (records.empty()) throw IOException("DuckDB snapshot object prefix has no durability frontier");
    std::uint64_t frontier = 0;
    // Records at 31, 40 and 40 give frontier 40. Both records at 40 are then read and the one at
    // 31 is never opened.
    for (auto& entry : records) frontier = std::max(frontier, entry.index);
    std::vector<MurreSnapshotObjectManifest> frontier_set;
    for (auto& entry : records) {
        if (entry.index != frontier) continue;
        // An unreadable or mismatched record at the frontier ends the download here. Skipping it
        // could pass off a different snapshot as the newest.
        frontier_set.push_back(ReadRecord(fs, entry, group_id, catalog_id, tenant_id));
        if (frontier_set.back().term != frontier_set.front().term) {
            throw IOException("DuckDB snapshot durability frontier has conflicting terms at index %llu",
                              static_cast<unsigned long long>(frontier));
        }
    }
    if (frontier_set.empty()) throw IOException("DuckDB snapshot durability frontier is missing its highest record");
    std::vector<MurreSnapshotObjectCandidate> kept;
    for (auto& candidate : ResolveDuckDBSnapshotObjectCandidates(fs, object_prefix, group_id, catalog_id, tenant_id)) {
        // A manifest alone is not enough. One whose upload stopped before a matching record was
        // written is passed over here.
        if (std::any_of(frontier_set.begin(), frontier_set.end(),
                        [&](const auto& m) { return SameSnapshot(m, candidate.manifest); })) {
            kept.push_back(std::move(candidate));
        }
    }
    if (kept.empty()) throw IOException("DuckDB snapshot durability frontier has no matching verified object manifest");
    MurreEnsureParentDirectory(fs, artifact_dir);
    std::string last_error;
    for (auto& candidate : kept) {
        try {
            // Clears what an earlier candidate left behind. The cleanup after a failure ignores
            // its own errors, so this is where a directory that cannot be removed counts as a
            // failure.
            RemoveDirectoryIfPresent(fs, artifact_dir);
            MurreVerifySnapshotObjectManifest(candidate.manifest, group_id, catalog_id, tenant_id);
            // A bucket's package comes through a scratch copy; a local one is read where it lies.
            auto package_path = MurreSnapshotPackageObjectKey(candidate.prefix, candidate.manifest.artifact_checksum,
                                                              kMurreSnapshotPackageObjectName);
            // Declared outside the if so that the scratch file object lives through unpacking and
            // verification, while `package_path` points at its path.
            std::optional<MurreScratchFile> local;
            if (MurreIsRemoteObjectStorePath(package_path)) {
                local.emplace(fs, UniqueScratchPath(artifact_dir, ".download-package."), true);
                MurreCopySnapshotObjectToFile(fs, package_path, local->Path());
                package_path = local->Path();
            }
            RequireEncryptedPackageFile(fs, package_path);
            const auto unpacked = MurreUnpackDuckDBSnapshotPackageFile(db, fs, package_path, normalized, artifact_dir);
            MurreSnapshotCrashPoint("download-mid-unpack");
            // The manifest and the package are separate objects, so the identity inside the
            // package must match both the caller's ids and this candidate's manifest.
            if (unpacked.group_id != group_id || unpacked.catalog_id != catalog_id || unpacked.tenant_id != tenant_id ||
                unpacked.last_included_index != candidate.manifest.last_included_index ||
                unpacked.artifact_checksum != candidate.manifest.artifact_checksum) {
                throw IOException("DuckDB snapshot encrypted object package identity mismatch");
            }
            // Checks the directory as unpacked, where the test above used only what the unpack
            // call returned.
            const auto verified = MurreVerifySnapshotManifest(fs, artifact_dir, group_id, catalog_id, tenant_id,
                                                              candidate.manifest.last_included_index);
            if (verified.artifact_checksum != candidate.manifest.artifact_checksum) {
                throw IOException("DuckDB snapshot object download checksum mismatch");
            }
            return MurreFormatSnapshotObjectIdentity("ok", verified);
        } catch (const std::exception& e) {
            // Each failure overwrites the one before, so the final exception names the last
            // candidate's error. The text is sanitized before it goes into that message.
            last_error = MurreSanitizeStatusText(Message(e));
            try {
                RemoveDirectoryIfPresent(fs, artifact_dir);
            } catch (...) {
            }
        }
    }
    throw IOException("DuckDB snapshot durability frontier has no fully verified snapshot: %s", last_error);
}

namespace {

// Runs the download, then `install` on the directory it filled. After success the directory is
// removed whatever `keep_on_failure` says; the flag matters only when something throws.
template <class Install>
std::string InstallDownloaded(DatabaseInstance& db, FileSystem& fs, const std::string& object_prefix,
                              const std::string& artifact_dir, const std::string& group_id,
                              const std::string& catalog_id, const std::string& tenant_id, const std::string& key,
                              bool keep_on_failure, Install install) {
    std::string result;
    try {
        MurreDownloadDuckDBSnapshotObjects(db, fs, object_prefix, artifact_dir, group_id, catalog_id, tenant_id, key);
        result = install();
    } catch (...) {
        if (!keep_on_failure) {
            try {
                RemoveDirectoryIfPresent(fs, artifact_dir);
            } catch (...) {
            }
        }
        // Passes on the original exception; an error from the cleanup was swallowed by the inner
        // catch and cannot replace it.
        throw;
    }
    RemoveDirectoryIfPresent(fs, artifact_dir);
    return result;
}

// Takes pointers because an initializer_list of strings would copy each argument.
bool AnyEmpty(std::initializer_list<const std::string*> texts) {
    for (auto* text : texts) {
        if (text->empty()) return true;
    }
    return false;
}

}  // namespace

std::string MurreInstallDuckDBSnapshotObjectsFileSwap(DatabaseInstance& db, FileSystem& fs,
                                                      const std::string& object_prefix, const std::string& artifact_dir,
                                                      const std::string& target, const std::string& group_id,
                                                      const std::string& catalog_id, const std::string& tenant_id,
                                                      const std::string& key) {
    // The key is not in this list; NormalizedKey checks it at the start of the download.
    if (AnyEmpty({&object_prefix, &artifact_dir, &target, &group_id, &catalog_id, &tenant_id})) {
        throw InvalidInputException(
            "DuckDB snapshot object file-swap install requires non-empty object_prefix, artifact_dir, target_db_path, "
            "group_id, catalog_id, and tenant_id");
    }
    // Comes before the download, so a refused target costs no transfer.
    MurreRequireAbsentFileSwapTarget(fs, target);
    return InstallDownloaded(db, fs, object_prefix, artifact_dir, group_id, catalog_id, tenant_id, key, false, [&] {
        return MurreInstallDuckDBSnapshotFileSwap(fs, artifact_dir, target, group_id, catalog_id, tenant_id);
    });
}

// `marker_path` is not part of the emptiness check and goes to the swap as given.
std::string MurreInstallDuckDBSnapshotObjectsQuiescedFileSwap(
    DatabaseInstance& db, FileSystem& fs, const std::string& object_prefix, const std::string& artifact_dir,
    const std::string& target, const std::string& marker_path, const std::string& group_id,
    const std::string& catalog_id, const std::string& tenant_id, const std::string& key) {
    if (AnyEmpty({&object_prefix, &artifact_dir, &target, &group_id, &catalog_id, &tenant_id})) {
        throw InvalidInputException(
            "DuckDB snapshot object quiesced file-swap install requires non-empty object_prefix, artifact_dir, "
            "target_db_path, group_id, catalog_id, and tenant_id");
    }
    return InstallDownloaded(db, fs, object_prefix, artifact_dir, group_id, catalog_id, tenant_id, key, false, [&] {
        return MurreInstallDuckDBSnapshotQuiescedFileSwap(fs, artifact_dir, target, marker_path, group_id, catalog_id,
                                                          tenant_id);
    });
}

std::string MurreInstallDuckDBSnapshotObjectsManagedFileSwap(DatabaseInstance& db, FileSystem& fs,
                                                             const std::string& object_prefix,
                                                             const std::string& artifact_dir, const std::string& target,
                                                             const std::string& group_id, const std::string& catalog_id,
                                                             const std::string& tenant_id, const std::string& key) {
    if (AnyEmpty({&object_prefix, &artifact_dir, &target, &group_id, &catalog_id, &tenant_id})) {
        throw InvalidInputException(
            "DuckDB snapshot object managed file-swap install requires non-empty object_prefix, artifact_dir, "
            "target_db_path, group_id, catalog_id, and tenant_id");
    }
    // Passing true leaves the unpacked artifacts in place when the swap fails. A later download
    // into the same directory is refused until it has been removed.
    return InstallDownloaded(db, fs, object_prefix, artifact_dir, group_id, catalog_id, tenant_id, key, true, [&] {
        return MurreManagedFileSwapInstall(fs, artifact_dir, target, group_id, catalog_id, tenant_id);
    });
}

// Rewrites the group, catalog and tenant components and keeps the rest of the path. With group g1,
// catalog c1, tenant t1, target g2 and a scope name S, "snaps/g1/c1/t1/x" becomes
// "snaps/g2/S/S/x".
std::string MurreDeriveGroupSnapshotObjectPrefix(const std::string& base_prefix, const std::string& base_group_id,
                                                 const std::string& catalog_id, const std::string& tenant_id,
                                                 const std::string& target_group_id) {
    // A separator in the target would turn one component into several and shift the levels of the
    // path.
    if (target_group_id.empty() || target_group_id.find_first_of("/\\") != std::string::npos) {
        throw InvalidInputException(
            "DuckDB dynamic snapshot object prefix requires one non-empty target group path component");
    }
    MurreRequireSnapshotObjectPrefixScope(base_prefix, base_group_id, catalog_id, tenant_id);
    struct Component {
        std::size_t offset, length;
        std::string text;
    };
    std::vector<Component> components;
    // Records where each component lies instead of splitting and joining again, so the separators,
    // doubled ones included, come through unchanged. Runs of separators give no empty components.
    for (std::size_t i = 0; i < base_prefix.size();) {
        if (base_prefix[i] == '/' || base_prefix[i] == '\\') {
            i++;
            continue;
        }
        const auto end = base_prefix.find_first_of("/\\", i);
        const auto stop = end == std::string::npos ? base_prefix.size() : end;
        components.push_back({i, stop - i, base_prefix.substr(i, stop - i)});
        i = stop;
    }
    // Counts the ordered triples; other components may stand between them. "g1/x/c1/t1" has one.
    // "g1/g1/c1/t1" has two and is refused, because it is unclear which g1 to replace.
    std::size_t triples = 0, gi = 0, ci = 0, ti = 0;
    for (std::size_t i = 0; i < components.size(); i++) {
        if (components[i].text != base_group_id) continue;
        for (std::size_t j = i + 1; j < components.size(); j++) {
            if (components[j].text != catalog_id) continue;
            for (std::size_t k = j + 1; k < components.size(); k++) {
                if (components[k].text != tenant_id) continue;
                triples++;
                gi = i, ci = j, ti = k;
            }
        }
    }
    if (triples != 1) {
        throw InvalidInputException(
            "DuckDB dynamic snapshot object prefix requires exactly one ordered base group/catalog/tenant component "
            "sequence");
    }
    const std::string scope = MurreGroupScopeName();
    auto out = base_prefix;
    // Replaced from right to left, since a new length shifts everything after it. In
    // "snaps/g1/c1/t1", putting "group-22" in place of g1 first would move c1 from offset 9 to 15
    // and make the stored offsets wrong.
    out.replace(components[ti].offset, components[ti].length, scope);
    out.replace(components[ci].offset, components[ci].length, scope);
    out.replace(components[gi].offset, components[gi].length, target_group_id);
    // The derived prefix must pass the same scope check as any other, now under the target group
    // and the scope name.
    MurreRequireSnapshotObjectPrefixScope(out, target_group_id, scope, scope);
    return out;
}

}  // namespace duckdb
