#include "extensions/murre/snapshots/seeded_record.hpp"

#include <atomic>
#include <cstring>
#include <vector>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/seeded_persistence.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"

namespace duckdb {

namespace {

constexpr std::size_t kHeaderBytes = 30;  // tag, version, index, term, package length
constexpr std::size_t kChecksumBytes = 8;
constexpr std::uint16_t kSeededVersion = 1;
const char* const kLegacyFileName = "raft-snapshot.bin";

std::atomic<std::uint64_t> staging_counter{0};

void AppendU16(std::string& out, std::uint16_t v) {
    for (int i = 0; i < 2; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void AppendU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t ReadU64At(const std::string& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::string RecordFileName(const std::string& group_id) {
    return "raft-snapshot-group-" + std::to_string(qm::fnv1a64(group_id)) + ".bin";
}

MurreSnapshotPackage DecodeByKeyRule(DatabaseInstance& db, const std::string& package, const std::string& key) {
    if (key.empty()) return MurreDecodeSnapshotPackage(package);
    return MurreDecodeNativeSnapshotPackage(MurreDecryptNativeSnapshotPackage(&db, package, key));
}

// Removes the staging files of one record; a failure to remove one is left for the next read.
void SweepStagingFiles(FileSystem& fs, const std::string& log_dir, const std::string& record_name) {
    if (!fs.DirectoryExists(log_dir)) return;
    const std::string prefix = record_name + ".preparing.";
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

std::string SeedResult(const MurreSnapshotManifest& manifest) {
    return MurreFormatSnapshotObjectIdentity("seeded", manifest);
}

std::string SeedWithInstance(DatabaseInstance& db, FileSystem& fs, const std::string& artifact_dir,
                             const std::string& log_dir, const std::string& group_id, const std::string& catalog_id,
                             const std::string& tenant_id, const std::string& key,
                             const MurreSnapshotManifest& manifest) {
    const auto target = MurreNuRaftSeededSnapshotPath(fs, log_dir, group_id);
    if (fs.FileExists(target)) {
        std::uint64_t index = 0, term = 0;
        std::string package;
        if (!MurreReadNuRaftSeededSnapshotPayload(db, fs, log_dir, group_id, key, false, index, term, package)) {
            throw IOException("NuRaft snapshot metadata seed target disappeared for group '%s'", group_id);
        }
        const auto existing = DecodeByKeyRule(db, package, key);
        if (index == manifest.last_included_index && term == manifest.term && existing.group_id == group_id &&
            existing.catalog_id == catalog_id && existing.tenant_id == tenant_id &&
            existing.artifact_checksum == manifest.artifact_checksum) {
            return SeedResult(manifest);
        }
        throw IOException("NuRaft snapshot metadata seed target conflicts with verified artifact for group '%s'",
                          group_id);
    }
    const auto package = MurreBuildDuckDBSnapshotPackage(db, fs, artifact_dir, key);
    const auto built = DecodeByKeyRule(db, package, key);
    if (built.group_id != group_id || built.catalog_id != catalog_id || built.tenant_id != tenant_id ||
        built.last_included_index != manifest.last_included_index ||
        built.artifact_checksum != manifest.artifact_checksum) {
        throw IOException("NuRaft snapshot metadata seed package diverged from verified artifact");
    }
    auto prepared = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(
        db, fs, log_dir, group_id, built.last_included_index, manifest.term, package, key);
    prepared->Publish();
    return SeedResult(manifest);
}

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
    if (manifest.last_included_index == 0 || manifest.term == 0) {
        throw IOException("NuRaft snapshot metadata seed requires a non-zero snapshot index and term");
    }
    if (!fs.DirectoryExists(log_dir)) fs.CreateDirectory(log_dir);
    if (db) return SeedWithInstance(*db, fs, artifact_dir, log_dir, group_id, catalog_id, tenant_id, key, manifest);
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
    if (allow_legacy && !fs.FileExists(path)) path = fs.JoinPath(log_dir, kLegacyFileName);
    std::string body;
    if (!MurreReadChecksummedDurableRecord(fs, path, body)) {
        index = 0;
        term = 0;
        payload.clear();
        return false;
    }
    if (body.size() < 6 || body.size() < kHeaderBytes || std::memcmp(body.data(), "RSSM", 4) != 0 ||
        (static_cast<unsigned char>(body[4]) | (static_cast<unsigned char>(body[5]) << 8)) != kSeededVersion) {
        throw IOException("NuRaft seeded snapshot record is malformed");
    }
    const auto body_index = ReadU64At(body, 6);
    const auto body_term = ReadU64At(body, 14);
    const auto length = ReadU64At(body, 22);
    if (body_index == 0 || body_term == 0 || length == 0 || length > body.size() ||
        body.size() - length != kHeaderBytes + kChecksumBytes) {
        throw IOException("NuRaft seeded snapshot record is malformed");
    }
    std::string package = body.substr(kHeaderBytes, length);
    if (qm::fnv1a64(std::string_view(body.data(), body.size() - kChecksumBytes)) !=
        ReadU64At(body, body.size() - kChecksumBytes)) {
        throw IOException("NuRaft seeded snapshot record checksum mismatch");
    }
    const auto decoded = DecodeByKeyRule(db, package, key);
    if (decoded.group_id != group_id || decoded.last_included_index == 0) {
        throw IOException("NuRaft seeded snapshot identity mismatch for group '%s'", group_id);
    }
    index = decoded.last_included_index;
    term = body_term;
    payload = std::move(package);
    return true;
}

std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence> MurrePrepareNuRaftSeededSnapshotPayloadPersistence(
    DatabaseInstance& db, FileSystem& fs, const std::string& log_dir, const std::string& group_id, std::uint64_t index,
    std::uint64_t term, const std::string& package, const std::string& key) {
    if (index == 0 || term == 0 || package.empty()) {
        throw InvalidInputException("NuRaft snapshot persistence requires a non-zero index/term and non-empty payload");
    }
    const auto decoded = DecodeByKeyRule(db, package, key);
    if (decoded.group_id != group_id || decoded.last_included_index != index) {
        throw IOException("NuRaft snapshot persistence identity mismatch for group '%s' at index %llu", group_id,
                          static_cast<unsigned long long>(index));
    }
    const auto target = MurreNuRaftSeededSnapshotPath(fs, log_dir, group_id);
    fs.CreateDirectoriesRecursive(log_dir);
    const auto staging = target + ".preparing." + std::to_string(staging_counter.fetch_add(1));
    std::string body;
    body.reserve(package.size() + kHeaderBytes + kChecksumBytes);
    body.append("RSSM", 4);
    AppendU16(body, kSeededVersion);
    AppendU64(body, index);
    AppendU64(body, term);
    AppendU64(body, package.size());
    body.append(package);
    AppendU64(body, qm::fnv1a64(body));
    return std::make_unique<PreparedNuRaftSeededSnapshotPersistence>(fs, log_dir, target, staging, group_id, body);
}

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
    return Seed(&db, fs, artifact_dir, log_dir, group_id, catalog_id, tenant_id, MurreNormalizeLogEncryptionKey(key));
}

}  // namespace duckdb
