/*
 * Settles which local state a base control group starts from by comparing the applied frontier in
 * its physical catalog file with the snapshot seed kept in the log directory. Both are read before
 * anything is decided, and damage in either comes back as error text, so a restore can still
 * replace it. Agreement between the two, or between the catalog and the Raft log, is accepted
 * before the policy is looked at. The two paths that replace the catalog build in a scratch
 * directory under the work directory, swap the result over the target and then inspect the target
 * again before they report success.
 */
#include "extensions/murre/snapshots/base_control_bootstrap.hpp"

#include <filesystem>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/storage/database_files.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace duckdb {

namespace {

// Thrown by the checks below and caught in MurreInspectBaseControlPhysicalTarget. It does not
// derive from std::exception, so its fixed text reaches the report unchanged, while other
// exceptions go through the status-text sanitizer.
struct TargetError {
    std::string text;
};

// Schema and table are pasted into the SQL text unescaped, so callers must pass literals, as both
// do. The lookup is limited to the current database, because information_schema also lists tables
// of other attached catalogs.
std::uint64_t CountTable(Connection& connection, const std::string& schema, const std::string& table,
                         const char* failed, const char* no_result) {
    auto result = connection.Query(
        "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_catalog = system.main.current_database() "
        "AND "
        "table_schema = '" +
        schema + "' AND table_name = '" + table + "'");
    if (!result || result->HasError()) throw TargetError{failed};
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0) throw TargetError{no_result};
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

// The single row of a query whose answer must be exactly one row: the first chunk holds one,
// any further chunk none.
enum class Rows { kOne, kNotOne, kMore };
// The caller must test for kNotOne before it reads `first`, which may then be null or empty. Two
// rows in the first chunk give kNotOne; kMore needs a first chunk of exactly one row followed by
// another non-empty one.
Rows SingleRow(QueryResult& result, unique_ptr<DataChunk>& first) {
    first = result.Fetch();
    if (!first || first->size() != 1) return Rows::kNotOne;
    auto next = result.Fetch();
    return next && next->size() > 0 ? Rows::kMore : Rows::kOne;
}

// Checks group identity, then the applied frontier, then the catalog owner, and fills the report
// in its last two lines. A throw on the way therefore leaves `authoritative` false and the
// frontier 0.
void Inspect(Connection& connection, const std::string& group_id, const std::string& catalog_id,
             const std::string& owner, MurreBaseControlPhysicalTargetReport& report) {
    // The identity table is optional: without it this check is skipped, and the group is still
    // proven by the group_id in the applied-state row further down.
    if (CountTable(connection, "murre_local", "physical_catalog_identity",
                   "base-control physical target group-identity lookup failed",
                   "base-control physical target group-identity lookup returned no result") > 0) {
        auto identity = connection.Query("SELECT group_id FROM murre_local.physical_catalog_identity");
        if (!identity || identity->HasError()) {
            throw TargetError{"base-control physical target has no readable group identity"};
        }
        unique_ptr<DataChunk> chunk;
        const auto rows = SingleRow(*identity, chunk);
        if (rows == Rows::kNotOne || chunk->GetValue(0, 0).ToString() != group_id) {
            throw TargetError{"base-control physical target belongs to a different Raft group"};
        }
        if (rows == Rows::kMore) throw TargetError{"base-control physical target contains duplicate group identity"};
    }
    // A catalog without the applied-state table is accepted if it is still a fresh install target.
    // The report then says present, not authoritative and no error, which the bootstrap treats
    // like a missing catalog rather than an invalid one.
    if (CountTable(connection, "murre_internal", "raft_applied_state",
                   "base-control physical target applied-state lookup failed",
                   "base-control physical target applied-state lookup returned no result") == 0) {
        if (!MurreIsFreshSnapshotInstallTarget(connection)) {
            throw TargetError{"base-control physical target has data without an applied frontier"};
        }
        return;
    }
    auto frontier = connection.Query("SELECT group_id, applied_index FROM murre_internal.raft_applied_state");
    if (!frontier || frontier->HasError()) {
        throw TargetError{"base-control physical target applied frontier is unreadable"};
    }
    unique_ptr<DataChunk> chunk;
    const auto rows = SingleRow(*frontier, chunk);
    if (rows == Rows::kNotOne)
        throw TargetError{"base-control physical target must contain one exact applied frontier"};
    const auto applied = chunk->GetValue(1, 0);
    // An applied index of 0 or NULL is refused, so an authoritative report carries a non-zero
    // frontier.
    if (rows == Rows::kMore || chunk->GetValue(0, 0).ToString() != group_id || applied.IsNull() ||
        applied.GetValue<uint64_t>() == 0) {
        throw TargetError{"base-control physical target has a missing or conflicting applied frontier"};
    }
    auto owners = connection.Query(
        "SELECT tenant_id FROM murre_internal.catalog_group_identities WHERE group_id = $1 AND catalog_id = $2",
        group_id, catalog_id);
    if (!owners || owners->HasError()) {
        throw TargetError{"base-control physical target catalog owner identity is unreadable"};
    }
    unique_ptr<DataChunk> owner_chunk;
    // The owner is compared as text, so its spelling matters: "7" and "07" would not match. The
    // bootstrap lets through canonical decimal owners alone for this reason.
    if (SingleRow(*owners, owner_chunk) != Rows::kOne || owner_chunk->GetValue(0, 0).ToString() != owner) {
        throw TargetError{"base-control physical target does not contain the authoritative catalog owner identity"};
    }
    report.authoritative = true;
    report.applied_frontier = applied.GetValue<uint64_t>();
}

// Accepts 36 characters with dashes at positions 8, 13, 18 and 23 and lowercase hex elsewhere.
// Uppercase is refused because the id is later compared as text; the version and variant digits
// are not looked at.
bool IsCanonicalUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Ten digits at most keep the sum far below the 64-bit limit, so the u32 range can be tested
// afterwards: 4294967295 passes and 4294967296 fails. Refusing a leading zero leaves one spelling
// per number.
bool IsCanonicalOwner(const std::string& text) {
    if (text.empty() || text.size() > 10 || text[0] == '0') return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v >= 1 && v <= 0xFFFFFFFFull;
}

// Looks at the last seven path components, so whatever bucket or directory stands in front does
// not matter. With epoch 3, group g, catalog c and owner 7 the prefix must end in
// epochs/3/groups/g/c/7/x, where the final component x may be anything.
bool PrefixMatches(const std::string& prefix, std::uint64_t epoch, const std::string& group_id,
                   const std::string& catalog_id, const std::string& owner) {
    if (epoch == 0) return false;
    const auto parts = MurreSplitPathComponents(prefix);
    if (parts.size() < 7) return false;
    const auto* last = &parts[parts.size() - 7];
    return last[0] == "epochs" && last[1] == std::to_string(epoch) && last[2] == "groups" && last[3] == group_id &&
           last[4] == catalog_id && last[5] == owner;
}

// Best effort: the error code is dropped, so a cleanup that fails cannot replace the exception
// being rethrown around it.
void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Has three states: absent (`present` false, `error` empty), usable (`present` true) and
// unreadable (`present` false, `error` set). `package` keeps the encoded bytes, which recover()
// later installs.
struct RetainedSeed {
    bool present = false;
    std::uint64_t index = 0, term = 0;
    std::string package;
    std::string error;
};

RetainedSeed ReadRetainedSeed(DatabaseInstance& db, FileSystem& fs, const std::string& log_dir,
                              const std::string& group_id, const std::string& catalog_id, const std::string& owner,
                              const std::string& key) {
    RetainedSeed seed;
    try {
        seed.present = MurreReadNuRaftSeededSnapshotPayload(db, fs, log_dir, group_id, key, false, seed.index,
                                                            seed.term, seed.package);
        if (seed.present) {
            // The decoded package serves the identity check alone. A seed of another group,
            // catalog or owner is turned into an error here, before anything could install it.
            const auto package = key.empty() ? MurreDecodeSnapshotPackage(seed.package)
                                             : MurreDecodeSnapshotPackageWithKey(db, seed.package, key);
            if (package.group_id != group_id || package.catalog_id != catalog_id || package.tenant_id != owner) {
                throw IOException("base-control retained seed identity does not match the requested control scope");
            }
        }
    } catch (const std::exception& e) {
        // The read may have set `present`, index or package before the failure, so the whole
        // struct is reset; a seed with an error must not look usable.
        seed = RetainedSeed{};
        seed.error = MurreSanitizeStatusText(ErrorData(e).RawMessage());
    }
    return seed;
}

// `invalid` takes one %s and `frontier` two %llu, the frontier found first and the expected one
// second. Both install paths use it to prove that the swapped-in catalog stands at exactly the
// snapshot's index.
void RequireAuthoritative(const MurreBaseControlPhysicalTargetReport& report, std::uint64_t expected,
                          const char* invalid, const char* frontier) {
    if (!report.authoritative) {
        throw IOException(invalid, report.error.empty() ? std::string("missing authoritative state") : report.error);
    }
    if (report.applied_frontier != expected) {
        throw IOException(frontier, static_cast<unsigned long long>(report.applied_frontier),
                          static_cast<unsigned long long>(expected));
    }
}

}  // namespace

MurreBaseControlPhysicalTargetReport MurreInspectBaseControlPhysicalTarget(const std::string& target,
                                                                           const std::string& group_id,
                                                                           const std::string& catalog_id,
                                                                           const std::string& owner, FileSystem& fs) {
    MurreBaseControlPhysicalTargetReport report;
    try {
        MurreRecoverInterruptedFileSwap(fs, target);
        if (!MurreDuckDBFileSetExists(fs, target)) return report;
        report.present = true;
        auto database = MurreOpenGroupDatabaseFile(target);
        Connection connection(*database);
        Inspect(connection, group_id, catalog_id, owner, report);
    } catch (const TargetError& e) {
        report.error = e.text;
    } catch (const std::exception& e) {
        // Swap recovery can throw before `present` was set. Setting it here keeps such a target
        // from passing for a missing one, which would let a policy start the group from nothing.
        report.present = true;
        report.error = MurreSanitizeStatusText(ErrorData(e).RawMessage());
    }
    return report;
}

// With a catalog at frontier 40, a seed at 40 returns "retained_local,40" and a seed at 55 is
// installed and returns "recovered_seed,55". A seed at 30, or none, keeps the catalog if the log
// still holds entry 40; otherwise the policy decides. The argument checks come before the first
// file access, so a refused call changes nothing.
std::string MurreBaseControlSnapshotBootstrap(DatabaseInstance& db, FileSystem& fs, const std::string& log_dir,
                                              const std::string& group_id, const std::string& catalog_id,
                                              const std::string& owner, std::uint64_t recovery_epoch,
                                              const std::string& object_prefix, const std::string& work_dir,
                                              const std::string& key, const std::string& policy) {
    if (log_dir.empty() || group_id.empty() || catalog_id.empty() || owner.empty() || object_prefix.empty() ||
        work_dir.empty() || key.empty()) {
        throw InvalidInputException(
            "base-control snapshot bootstrap requires log directory, group, catalog, owner, object prefix, work "
            "directory, and encryption key");
    }
    if (!IsCanonicalUuid(catalog_id)) {
        throw InvalidInputException("base-control snapshot bootstrap requires a canonical catalog UUID");
    }
    if (!IsCanonicalOwner(owner)) {
        throw InvalidInputException("base-control snapshot bootstrap requires a canonical non-zero u32 owner");
    }
    if (policy != "inspect" && policy != "join_live_peer" && policy != "initialize_new" &&
        policy != "restore_from_object") {
        throw InvalidInputException(
            "base-control snapshot bootstrap policy must be inspect, join_live_peer, initialize_new, or "
            "restore_from_object");
    }
    // Both directories are handled through std::filesystem calls, which work on local paths alone.
    if (MurreIsRemoteObjectStorePath(log_dir) || MurreIsRemoteObjectStorePath(work_dir)) {
        throw InvalidInputException("base-control snapshot bootstrap log and work directories must be local storage");
    }
    if (!PrefixMatches(object_prefix, recovery_epoch, group_id, catalog_id, owner)) {
        throw InvalidInputException(
            "base-control snapshot restore object prefix does not match the requested recovery epoch and identity");
    }
    const auto catalogs = fs.JoinPath(log_dir, "catalogs");
    const auto target = MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, catalogs, group_id);
    // The scratch directory names carry a hash in place of the group id, so separators or odd
    // characters in the id cannot alter the path.
    const auto hash = std::to_string(qm::fnv1a64(group_id));
    const auto report = MurreInspectBaseControlPhysicalTarget(target, group_id, catalog_id, owner, fs);
    auto seed = ReadRetainedSeed(db, fs, log_dir, group_id, catalog_id, owner, key);
    // An unreadable seed counts too, so that a restore removes a damaged seed file as well.
    const bool had_seed = seed.present || !seed.error.empty();

    auto recover = [&]() -> std::string {
        std::filesystem::create_directories(work_dir);
        std::filesystem::create_directories(catalogs);
        const auto recovery = fs.JoinPath(work_dir, "base-control-seed-recovery-" + hash);
        // The directory name is the same on each run for a group, so the remains of an interrupted
        // run are cleared before the package is unpacked.
        RemoveTree(recovery);
        try {
            MurreInstallDuckDBSnapshotPackageManagedFileSwap(db, fs, seed.package, recovery, target, group_id,
                                                             seed.index, key);
        } catch (...) {
            RemoveTree(recovery);
            throw;
        }
        RemoveTree(recovery);
        RequireAuthoritative(MurreInspectBaseControlPhysicalTarget(target, group_id, catalog_id, owner, fs), seed.index,
                             "base-control retained seed recovery published an invalid physical target: %s",
                             "base-control retained seed recovery published frontier %llu, expected %llu");
        return "recovered_seed," + std::to_string(seed.index);
    };

    auto restore = [&]() -> std::string {
        std::filesystem::create_directories(catalogs);
        std::filesystem::create_directories(work_dir);
        const auto dir =
            fs.JoinPath(work_dir, "base-control-restore-" + hash + "-epoch-" + std::to_string(recovery_epoch));
        RemoveTree(dir);
        try {
            MurreDownloadDuckDBSnapshotObjects(db, fs, object_prefix, dir, group_id, catalog_id, owner, key);
            const auto manifest = MurreVerifySnapshotArtifactsAgainstManifest(fs, dir, group_id, catalog_id, owner);
            // A restore may not move the group backwards: a manifest at 30 over a retained
            // frontier of 40 throws, while an equal index passes. A catalog that is not
            // authoritative sets no lower bound.
            if (report.authoritative && manifest.last_included_index < report.applied_frontier) {
                throw IOException("base-control object restore frontier is older than the retained physical frontier");
            }
            // The old seed goes after the download and the manifest check have succeeded, so a
            // failed download leaves it in place.
            if (had_seed) {
                try {
                    fs.TryRemoveFile(MurreNuRaftSeededSnapshotPath(fs, log_dir, group_id));
                } catch (...) {
                }
            }
            // The Raft metadata is written before the catalog is swapped. A seed ahead of the
            // catalog is a state that the decisions below settle through recover().
            MurreSeedNuRaftSnapshotMetadata(db, fs, dir, log_dir, group_id, catalog_id, owner, key);
            MurreManagedFileSwapInstall(fs, dir, target, group_id, catalog_id, owner);
            RequireAuthoritative(MurreInspectBaseControlPhysicalTarget(target, group_id, catalog_id, owner, fs),
                                 manifest.last_included_index,
                                 "base-control object restore published an invalid physical target: %s",
                                 "base-control object restore published frontier %llu, expected %llu");
            RemoveTree(dir);
            return "restore_from_object," + std::to_string(manifest.last_included_index);
        } catch (...) {
            RemoveTree(dir);
            throw;
        }
    };

    // This block comes before the policy checks, so matching local state is kept even under
    // restore_from_object.
    if (report.authoritative && seed.error.empty()) {
        if (seed.present && seed.index == report.applied_frontier) {
            return "retained_local," + std::to_string(report.applied_frontier);
        }
        if (seed.present && seed.index > report.applied_frontier) return recover();
        if (MurreMultiRaftDuckDBLogRetainsAppliedEntry(fs, log_dir, key, group_id, report.applied_frontier)) {
            return "retained_local," + std::to_string(report.applied_frontier);
        }
    }
    const bool seed_behind = seed.present && report.authoritative && seed.index < report.applied_frontier;
    // A usable seed that gets here has no authoritative catalog beside it, because seeds at or
    // ahead of a valid frontier have returned above. It is installed under each policy, inspect
    // included.
    if (seed.present && !seed_behind) return recover();
    // A present catalog without an error is a fresh one and passes. When both catalog and seed are
    // damaged, the catalog's error is the one reported.
    if (!seed.present && report.present && !report.authoritative && !report.error.empty() &&
        policy != "restore_from_object") {
        throw IOException("base-control physical target is invalid: %s", report.error);
    }
    if (!seed.error.empty() && policy != "restore_from_object") {
        throw IOException("base-control retained seed is invalid: %s", seed.error);
    }
    // The catalog is valid here, but neither a seed nor the log reaches its frontier, so Raft
    // could not continue from it. Joining or initializing over it is refused.
    if (report.authoritative && policy != "restore_from_object") {
        throw IOException("base-control physical frontier has no matching durable consensus state");
    }
    if (policy == "restore_from_object") return restore();
    if (policy == "inspect") return "missing,0";
    // Only join_live_peer and initialize_new get here. No state has been prepared; the returned
    // word tells the caller to do that step itself.
    return policy + ",0";
}

}  // namespace duckdb
