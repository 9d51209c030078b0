/*
 * Writes, reads and seeds one framed snapshot record per group in the log directory. A record
 * wraps a package twice: an inner body with its own head and checksum, and an outer frame whose
 * checksum also covers that body. Reads stream the file through `StreamSeededRecord` and then
 * decode the package to compare its group id with the requested one. Writes go to a staging name
 * next to the target and take effect on `Commit`. Seeding verifies the artifact directory first,
 * then either accepts an existing record that matches it or builds a new one.
 */
#include "extensions/murre/snapshots/seeded_record.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/package_stream.hpp"
#include "extensions/murre/snapshots/scratch_file.hpp"
#include "extensions/murre/snapshots/seeded_persistence.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"

namespace duckdb {

namespace {

// 4 + 2 + 8 + 8 + 8 bytes. The offsets 4, 6, 14 and 22 in `StreamSeededRecord` follow from this
// layout, so a change here has to reach the reader and both writers together.
constexpr std::size_t kHeaderBytes = 30;  // tag, version, index, term, package length
constexpr std::size_t kChecksumBytes = 8;
constexpr std::uint16_t kSeededVersion = 1;
const char* const kLegacyFileName = "raft-snapshot.bin";

// Atomic, so two threads of one process never draw the same staging suffix. It starts again at 0
// with each process, which is why seeding sweeps old staging names before it picks one.
std::atomic<std::uint64_t> staging_counter{0};

// Lowest byte first, whatever the host's byte order: 0x0102 is written as 02 01.
void AppendU16(std::string& out, std::uint16_t v) {
    for (int i = 0; i < 2; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Hashing keeps separators and other awkward characters of the group id out of the file name. Two
// ids with the same hash would share a file; the group id comparison after decoding turns that
// into an error instead of returning another group's snapshot.
std::string RecordFileName(const std::string& group_id) {
    return "raft-snapshot-group-" + std::to_string(qm::fnv1a64(group_id)) + ".bin";
}

// The key alone picks the route; the package bytes are not inspected here to find out whether they
// are encrypted.
MurreSnapshotPackage DecodeByKeyRule(DatabaseInstance& db, const std::string& package, const std::string& key) {
    if (key.empty()) return MurreDecodeSnapshotPackage(package);
    return MurreDecodeNativeSnapshotPackage(MurreDecryptNativeSnapshotPackage(&db, package, key));
}

// Removes the staging files of one record; a failure to remove one is left for the next read.
void SweepStagingFiles(FileSystem& fs, const std::string& log_dir, const std::string& record_name) {
    if (!fs.DirectoryExists(log_dir)) return;
    // The prefix includes ".bin", so sweeping the record of hash 1 does not touch the staging
    // files of hash 12.
    const std::string prefix = record_name + ".preparing.";
    // Names are collected first and removed after the listing ends, so the directory does not
    // change while it is being walked.
    std::vector<std::string> leftovers;
    fs.ListFiles(log_dir, [&](const std::string& name, bool is_dir) {
        if (!is_dir && name.compare(0, prefix.size(), prefix) == 0) leftovers.push_back(name);
    });
    for (auto& name : leftovers) {
        try {
            fs.TryRemoveFile(fs.JoinPath(log_dir, name));
        } catch (...) {
        }
    }
}

constexpr std::size_t kFrameBytes = 10;  // the durable record's magic, version and length
// Upper bound of the read buffer, so memory use while streaming does not grow with the package.
constexpr std::size_t kPieceBytes = 1 << 20;
// The frame stores its length in four bytes; anything larger would be cut off when written.
constexpr std::uint64_t kMaxFramedPayload = 0xFFFFFFFFull;

// Starts at the highest byte and shifts down to the lowest: 8a 00 00 00 gives 0x8a, or 138. The
// cast to unsigned char matters where char is signed, since a byte of 0xff would otherwise widen
// to all ones and overwrite the upper bits. `n` may be at most 8.
std::uint64_t LeBytes(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The frame's and the body's digests over the same bytes, advanced together: two independent
// multiply chains run side by side for about the cost of one.
void AddToBoth(std::uint64_t& outer, std::uint64_t& inner, const char* data, std::size_t n) {
    // Must stay the multiplier that `qm::fnv1a64` uses, because a digest started there is
    // continued here and the outer one is finished there again.
    constexpr std::uint64_t prime = 0x100000001b3ULL;
    // Working on local copies keeps the two references from being reloaded and stored for each
    // byte, as `data` could alias them.
    auto a = outer, b = inner;
    for (std::size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(data[i]);
        a = (a ^ c) * prime;
        b = (b ^ c) * prime;
    }
    outer = a;
    inner = b;
}

using PackageSink = std::function<void(const char* data, std::size_t n)>;

// Reads the framed record at `path` in one pass: the package goes to `sink` in pieces while the
// frame's and the body's checksums are computed, and both are checked before it returns (a
// caller drops what the sink got when it throws). `package_size` is set before the first piece.
// False when there is no file. The errors are those of the whole-record readers.
bool StreamSeededRecord(FileSystem& fs, const std::string& path, std::uint64_t& term, std::uint64_t& package_size,
                        const PackageSink& sink) {
    if (!fs.FileExists(path)) return false;
    unique_ptr<FileHandle> handle;
    std::int64_t size = 0;
    try {
        handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
        size = fs.GetFileSize(*handle);
    } catch (const IOException&) {
        // I/O errors keep their own message; other standard exceptions are turned into the one
        // message below, so callers see a single exception type for a failed open.
        throw;
    } catch (const std::exception&) {
        throw IOException("failed to read durable Raft state");
    }
    // A read may return fewer bytes than asked, so this loops until `n` are in. Zero or a negative
    // count is an error, which also ends the loop when the file gets shorter while it is being
    // read.
    auto read_exact = [&](char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const auto got = fs.Read(*handle, out + done, static_cast<int64_t>(n - done));
            if (got <= 0) throw IOException("failed to read durable Raft state");
            done += static_cast<std::size_t>(got);
        }
    };
    // Compared as signed, so a negative size is refused here, before the conversion to unsigned
    // below.
    if (size < static_cast<std::int64_t>(kFrameBytes)) throw IOException("durable Raft state record is invalid");
    char frame[kFrameBytes];
    read_exact(frame, kFrameBytes);
    if (std::memcmp(frame, "GOLM", 4) != 0 || LeBytes(frame + 4, 2) != 1) {
        throw IOException("durable Raft state record is invalid");
    }
    const std::uint64_t length = LeBytes(frame + 6, 4);
    const auto file_size = static_cast<std::uint64_t>(size);
    // The size must match exactly, so both a truncated file and one with extra bytes at the end
    // are refused. A 100-byte package gives a length of 30 + 100 + 8 = 138 and a file of 10 + 138
    // + 8 = 156 bytes. The sum is 64-bit and cannot overflow with a four-byte length.
    if (file_size != kFrameBytes + length + 8) throw IOException("durable Raft state record is invalid");
    // `outer` covers the frame and the entire body, `inner` only the body up to its own checksum.
    qm::Fnv1a64 outer, inner;
    outer.add(std::string_view(frame, kFrameBytes));
    // A payload shorter than the head is read as far as it goes: with a length of 5 the head is 5
    // bytes and nothing is left for the loop.
    std::string head(std::min<std::uint64_t>(length, kHeaderBytes), '\0');
    read_exact(head.data(), head.size());
    outer.add(head);
    inner.add(head);
    // The length test has to come first: it short-circuits the comparisons that read fixed offsets
    // of `head`, which may be shorter than that.
    bool malformed = length < kHeaderBytes + kChecksumBytes || std::memcmp(head.data(), "RSSM", 4) != 0 ||
                     LeBytes(head.data() + 4, 2) != kSeededVersion;
    if (!malformed) {
        const auto index = LeBytes(head.data() + 6, 8);
        // `term` and `package_size` are set before any checksum has been compared. They hold good
        // only once the function returns true.
        term = LeBytes(head.data() + 14, 8);
        package_size = LeBytes(head.data() + 22, 8);
        // The subtraction cannot wrap, because a length under 38 was already marked malformed
        // above.
        malformed =
            index == 0 || term == 0 || package_size == 0 || package_size != length - kHeaderBytes - kChecksumBytes;
    }
    // A malformed body is still read through, so that a damaged frame is reported first.
    std::uint64_t left = length - head.size() - (malformed ? 0 : kChecksumBytes);
    // From here the digests are carried as plain values, so each chain can be continued by
    // `AddToBoth` or by `qm::fnv1a64` with a starting value.
    auto outer_hash = outer.value(), inner_hash = inner.value();
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes)));
    while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        read_exact(piece.data(), n);
        // Only the frame's digest matters for a malformed body, and the sink receives nothing.
        if (malformed) {
            outer_hash = qm::fnv1a64(std::string_view(piece.data(), n), outer_hash);
        } else {
            AddToBoth(outer_hash, inner_hash, piece.data(), n);
            sink(piece.data(), n);
        }
        left -= n;
    }
    std::uint64_t stored_inner = 0;
    if (!malformed) {
        char trailer[kChecksumBytes];
        read_exact(trailer, kChecksumBytes);
        // The stored body checksum is itself part of the framed payload, so it goes into the outer
        // digest but not the inner one.
        outer_hash = qm::fnv1a64(std::string_view(trailer, kChecksumBytes), outer_hash);
        stored_inner = LeBytes(trailer, 8);
    }
    char trailer[8];
    read_exact(trailer, 8);
    // The order of these three checks decides the error: disk damage shows up as a frame mismatch,
    // and the body's own complaints appear only when the frame is intact.
    if (outer_hash != LeBytes(trailer, 8)) throw IOException("durable Raft state checksum mismatch");
    if (malformed) throw IOException("NuRaft seeded snapshot record is malformed");
    if (inner_hash != stored_inner) throw IOException("NuRaft seeded snapshot record checksum mismatch");
    return true;
}

// Builds the package of the artifact straight into the framed record at `staging`: the frame
// and the body's head first, then the package (decoded as it is written), then both checksums,
// taken in the loop of the package's own; synced.
MurreSnapshotPackage WriteSeededRecordFromArtifact(DatabaseInstance& db, FileSystem& fs, const std::string& staging,
                                                   MurreSnapshotPackageBuild& build, const std::string& key,
                                                   std::uint64_t index, std::uint64_t term) {
    // The size has to be known before the first byte is written, since both the frame's length and
    // the body's package length precede the package.
    const auto package_size = MurrePackageFileWriter::PackageSize(key, build.PlainLength());
    const auto length = kHeaderBytes + package_size + kChecksumBytes;
    if (length > kMaxFramedPayload) throw InvalidInputException("durable Raft state payload exceeds 4 GiB");
    std::string head = "GOLM";
    AppendU16(head, 1);
    // Four bytes are enough because of the limit checked above.
    for (int i = 0; i < 4; i++) head.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    std::string body = "RSSM";
    AppendU16(body, kSeededVersion);
    AppendU64(body, index);
    AppendU64(body, term);
    AppendU64(body, package_size);
    head += body;
    MurrePackageWriterOptions options;
    options.head = head;
    options.sync = true;
    options.record_chains = true;
    // Each chain starts from the bytes written before the package: the outer one from all 40 bytes
    // of `head`, the inner one from the 30 bytes of `body`. Swapping the two would produce a
    // record that `StreamSeededRecord` rejects.
    options.record_chain_starts[0] = qm::fnv1a64(head);
    options.record_chain_starts[1] = qm::fnv1a64(body);
    return MurreBuildFramedVerifiedDuckDBSnapshotPackageFile(db, fs, build, key, staging, std::move(options),
                                                             [](std::uint64_t outer, std::uint64_t inner) {
                                                                 std::string trailers;
                                                                 AppendU64(trailers, inner);
                                                                 // The hash argument is computed before the append,
                                                                 // so it covers just the 8 bytes of the inner
                                                                 // checksum and continues the outer chain over them,
                                                                 // as the reader does.
                                                                 AppendU64(trailers, qm::fnv1a64(trailers, outer));
                                                                 return trailers;
                                                             });
}

// The file counterpart of `DecodeByKeyRule`; with an empty key no database is passed on.
MurreSnapshotPackage DecodeFileByKeyRule(DatabaseInstance& db, FileSystem& fs, const std::string& path,
                                         const std::string& key) {
    return MurreDecodeSnapshotPackageFile(key.empty() ? nullptr : &db, fs, path, key);
}

std::string SeedResult(const MurreSnapshotManifest& manifest) {
    return MurreFormatSnapshotObjectIdentity("seeded", manifest);
}

std::string SeedWithInstance(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                             const std::string& log_dir, const std::string& group_id, const std::string& catalog_id,
                             const std::string& tenant_id, const std::string& key,
                             const MurreSnapshotManifest& manifest) {
    const auto target = MurreNuRaftSeededSnapshotPath(fs, log_dir, group_id);
    // Runs before this call creates its own staging names, which carry the same prefix.
    SweepStagingFiles(fs, log_dir, RecordFileName(group_id));
    // Scratch and staging names fall under the staging sweep, so a seed stopped midway leaves
    // nothing the next read keeps.
    const auto staging = target + ".preparing." + std::to_string(staging_counter.fetch_add(1));
    if (fs.FileExists(target)) {
        // The existing package is copied out of its frame to a file and decoded from there, so it
        // is not held in memory whole. Decoding starts only after `StreamSeededRecord` has
        // returned and both checksums have matched.
        MurreScratchFile package_file(fs, staging + ".package", true);
        std::uint64_t term = 0, size = 0;
        bool found = false;
        {
            auto out =
                fs.OpenFile(package_file.Path(), FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
            found = StreamSeededRecord(fs, target, term, size, [&](const char* data, std::size_t n) {
                MurreWriteAll(fs, *out, data, n, "NuRaft seeded snapshot package write made no progress");
            });
            out->Close();
        }
        // The file existed a moment ago, so false means it was removed in between.
        if (!found) throw IOException("NuRaft snapshot metadata seed target disappeared for group '%s'", group_id);
        const auto existing = DecodeFileByKeyRule(db, fs, package_file.Path(), key);
        if (existing.group_id != group_id || existing.last_included_index == 0) {
            throw IOException("NuRaft seeded snapshot identity mismatch for group '%s'", group_id);
        }
        // A repeated seed succeeds only if index, term, catalog, tenant and artifact checksum all
        // agree; a differing record is never overwritten here. The term comes from the record's
        // body, the other values from the decoded package.
        if (existing.last_included_index == manifest.last_included_index && term == manifest.term &&
            existing.catalog_id == catalog_id && existing.tenant_id == tenant_id &&
            existing.artifact_checksum == manifest.artifact_checksum) {
            return SeedResult(manifest);
        }
        throw IOException("NuRaft snapshot metadata seed target conflicts with verified artifact for group '%s'",
                          group_id);
    }
    // The package is built into the staging record; a package that diverges from the artifact
    // leaves with its staging file.
    MurreSnapshotPackageBuild build(fs, artifact_dir);
    fs.CreateDirectoriesRecursive(log_dir);
    PreparedNuRaftSeededSnapshotPersistence prepared(
        fs, log_dir, target, staging, group_id, [&](const std::string& path) {
            const auto built =
                WriteSeededRecordFromArtifact(db, fs, path, build, key, manifest.last_included_index, manifest.term);
            // The term is not compared because it does not come from the build: `manifest.term`
            // was passed in and written to the body directly.
            if (built.group_id != group_id || built.catalog_id != catalog_id || built.tenant_id != tenant_id ||
                built.last_included_index != manifest.last_included_index ||
                built.artifact_checksum != manifest.artifact_checksum) {
                throw IOException("NuRaft snapshot metadata seed package diverged from verified artifact");
            }
        });
    prepared.Commit();
    return SeedResult(manifest);
}

// Shared by both public forms; a null `db` marks the one without a key. Arguments and artifact are
// checked before the log directory is created, so a refused seed leaves no directory behind.
std::string Seed(DatabaseInstance* db, FileSystem& fs, const std::string& artifact_dir, const std::string& log_dir,
                 const std::string& group_id, const std::string& catalog_id, const std::string& tenant_id,
                 const std::string& key) {
    if (artifact_dir.empty() || log_dir.empty() || group_id.empty() || catalog_id.empty() || tenant_id.empty()) {
        throw InvalidInputException(
            "NuRaft snapshot metadata seed requires non-empty artifact_dir, raft_log_dir, group_id, catalog_id, and "
            "tenant_id");
    }
    if (!db && !key.empty()) {
        throw InvalidInputException("encrypted NuRaft snapshot metadata seed requires a database encryption utility");
    }
    const auto manifest =
        MurreVerifySnapshotArtifactsAgainstManifest(fs, artifact_dir, group_id, catalog_id, tenant_id);
    // `StreamSeededRecord` treats a zero index or term as malformed, so such a record could be
    // written but never read back.
    if (manifest.last_included_index == 0 || manifest.term == 0) {
        throw IOException("NuRaft snapshot metadata seed requires a non-zero snapshot index and term");
    }
    if (!fs.DirectoryExists(log_dir)) fs.CreateDirectory(log_dir);
    if (db) return SeedWithInstance(*db, fs, artifact_dir, log_dir, group_id, catalog_id, tenant_id, key, manifest);
    // `SeedWithInstance` needs an instance by reference even for a plain package. A null path
    // opens an in-memory database that lasts until this call returns.
    DuckDB scratch(nullptr);
    return SeedWithInstance(*scratch.instance, fs, artifact_dir, log_dir, group_id, catalog_id, tenant_id, key,
                            manifest);
}

}  // namespace

std::string MurreNuRaftSeededSnapshotPath(FileSystem& fs, const std::string& log_dir, const std::string& group_id) {
    if (log_dir.empty() || group_id.empty()) {
        throw InvalidInputException("NuRaft seeded snapshot path requires a log directory and group id");
    }
    return fs.JoinPath(log_dir, RecordFileName(group_id));
}

bool MurreReadNuRaftSeededSnapshotPayload(DatabaseInstance& db, FileSystem& fs, const std::string& log_dir,
                                          const std::string& group_id, const std::string& key, bool allow_legacy,
                                          std::uint64_t& index, std::uint64_t& term, std::string& payload) {
    auto path = MurreNuRaftSeededSnapshotPath(fs, log_dir, group_id);
    SweepStagingFiles(fs, log_dir, RecordFileName(group_id));
    // The fallback applies only when the group has no record of its own. The legacy name does not
    // carry a group, so a file of another group fails the identity check below and is not reported
    // as absent.
    if (allow_legacy && !fs.FileExists(path)) path = fs.JoinPath(log_dir, kLegacyFileName);
    std::string package;
    std::uint64_t body_term = 0, size = 0;
    bool found = false;
    try {
        found = StreamSeededRecord(fs, path, body_term, size, [&](const char* data, std::size_t n) {
            // `size` is set before the first piece arrives, so one reservation is enough for the
            // whole package.
            if (package.empty()) package.reserve(static_cast<std::size_t>(size));
            package.append(data, n);
        });
    } catch (...) {
        package.clear();
        throw;
    }
    if (!found) {
        index = 0;
        term = 0;
        payload.clear();
        return false;
    }
    const auto decoded = DecodeByKeyRule(db, package, key);
    if (decoded.group_id != group_id || decoded.last_included_index == 0) {
        throw IOException("NuRaft seeded snapshot identity mismatch for group '%s'", group_id);
    }
    // The outputs are assigned only after decoding and the identity check, so a throw leaves the
    // caller's values untouched. The index is taken from the package and the term from the
    // record's body.
    index = decoded.last_included_index;
    term = body_term;
    payload = std::move(package);
    return true;
}

std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence> MurrePrepareNuRaftSeededSnapshotPayloadPersistence(
    DatabaseInstance& db, FileSystem& fs, const std::string& log_dir, const std::string& group_id, std::uint64_t index,
    std::uint64_t term, const std::string& package, const std::string& key) {
    // The same zero rules as in the reader, applied before anything is written.
    if (index == 0 || term == 0 || package.empty()) {
        throw InvalidInputException("NuRaft snapshot persistence requires a non-zero index/term and non-empty payload");
    }
    const auto decoded = DecodeByKeyRule(db, package, key);
    // The caller's index must equal the package's own, because a later read returns the package's
    // index.
    if (decoded.group_id != group_id || decoded.last_included_index != index) {
        throw IOException("NuRaft snapshot persistence identity mismatch for group '%s' at index %llu", group_id,
                          static_cast<unsigned long long>(index));
    }
    const auto target = MurreNuRaftSeededSnapshotPath(fs, log_dir, group_id);
    fs.CreateDirectoriesRecursive(log_dir);
    const auto staging = target + ".preparing." + std::to_string(staging_counter.fetch_add(1));
    std::string body;
    // Exactly the final size: the package plus 38 bytes.
    body.reserve(package.size() + kHeaderBytes + kChecksumBytes);
    body.append("RSSM", 4);
    AppendU16(body, kSeededVersion);
    AppendU64(body, index);
    AppendU64(body, term);
    AppendU64(body, package.size());
    body.append(package);
    // The hash is evaluated before its 8 bytes are appended, so it covers the head and the
    // package, the same range as the reader's `inner`.
    AppendU64(body, qm::fnv1a64(body));
    return std::make_unique<PreparedNuRaftSeededSnapshotPersistence>(fs, log_dir, target, staging, group_id, body);
}

// Goes through the decrypt step even with an empty key, unlike `DecodeByKeyRule`.
MurreSnapshotPackage MurreDecodeSnapshotPackageWithKey(DatabaseInstance& db, const std::string& package,
                                                       const std::string& key) {
    return MurreDecodeNativeSnapshotPackage(MurreDecryptNativeSnapshotPackage(&db, package, key));
}

std::string MurreSeedNuRaftSnapshotMetadata(FileSystem& fs, const std::string& artifact_dir, const std::string& log_dir,
                                            const std::string& group_id, const std::string& catalog_id,
                                            const std::string& tenant_id) {
    return Seed(nullptr, fs, artifact_dir, log_dir, group_id, catalog_id, tenant_id, "");
}

std::string MurreSeedNuRaftSnapshotMetadata(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                                            const std::string& log_dir, const std::string& group_id,
                                            const std::string& catalog_id, const std::string& tenant_id,
                                            const std::string& key) {
    // Normalising happens before `Seed`, so the key that encrypts a new package is the same one
    // that decodes an existing record.
    return Seed(&db, fs, artifact_dir, log_dir, group_id, catalog_id, tenant_id, MurreNormalizeLogEncryptionKey(key));
}

}  // namespace duckdb
