/*
 * Holds one process-wide table of snapshot functions, through which callers reach the real export,
 * install and package code. The table starts with the defaults and can be replaced as a whole, for
 * example with a few functions swapped out. MurreSetMetaSnapshotFunctions fills the gaps, so the
 * members it handles are never left empty.
 */
#include "extensions/murre/meta/meta_snapshot_functions.hpp"

#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"

namespace duckdb {
namespace {

// The table is built on first use, which C++ makes thread-safe. Later reads and the replacement
// take no lock, so a swap must not overlap with use on another thread.
MurreMetaSnapshotFunctions& Table() {
    static MurreMetaSnapshotFunctions table = MurreDefaultMetaSnapshotFunctions();
    return table;
}

}  // namespace

// Builds a new set on each call. The lambdas capture nothing and get the database and file system
// as arguments, so the set can outlive any one database.
MurreMetaSnapshotFunctions MurreDefaultMetaSnapshotFunctions() {
    MurreMetaSnapshotFunctions f;
    f.build_package = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& key) {
        return MurreBuildDuckDBSnapshotPackage(db, fs, dir, key);
    };
    f.decrypt_package = [](DatabaseInstance& db, const std::string& bytes, const std::string& key) {
        return MurreDecryptNativeSnapshotPackage(&db, bytes, key);
    };
    f.decode_package = [](const std::string& plain) { return MurreDecodeNativeSnapshotPackage(plain); };
    f.unpack_package = [](DatabaseInstance& db, FileSystem& fs, const std::string& bytes, const std::string& key,
                          const std::string& dir) { return MurreUnpackDuckDBSnapshotPackage(db, fs, bytes, key, dir); };
    // The state machine holds the database's catalog mutex exclusively while it installs.
    f.install_artifacts = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& group,
                             const std::string& catalog, const std::string& tenant) {
        MurreInstallDuckDBSnapshotArtifacts(db, fs, dir, group, catalog, tenant, "", true);
    };
    f.export_artifacts = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& group,
                            const std::string& catalog, const std::string& tenant, std::uint64_t index,
                            std::uint64_t term) {
        MurreExportDuckDBSnapshotArtifacts(db, fs, dir, group, catalog, tenant, index, term);
    };
    f.export_group = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& group,
                        std::uint64_t index,
                        std::uint64_t term) { MurreExportGroupSnapshot(db, fs, dir, group, index, term); };
    f.lookup_identity = [](Connection& connection, const std::string& group) {
        return MurreLookupGroupSnapshotIdentity(connection, group, false);
    };
    // Index and payloads are output parameters that the caller must own.
    f.decode_artifact = [](const std::string& bytes, std::uint64_t& index, std::vector<std::string>& payloads) {
        MurreDecodeSnapshotArtifact(bytes, index, payloads);
    };
    f.encode_artifact = [](std::uint64_t index, const std::vector<std::string>& payloads) {
        MurreSnapshotArtifact artifact;
        artifact.last_included_index = index;
        artifact.payloads = payloads;
        return MurreEncodeSnapshotArtifact(artifact);
    };
    f.write_artifact_file = [](FileSystem& fs, const std::string& path, const std::string& bytes) {
        MurreWriteSnapshotArtifactFile(fs, path, bytes);
    };
    return f;
}

// Returns a reference to the live table, not a copy, so a reference kept by the caller shows a
// later replacement too.
const MurreMetaSnapshotFunctions& MurreCurrentMetaSnapshotFunctions() {
    return Table();
}

// Gaps are filled from the defaults, not from the table in use, so replacements do not add up:
// setting only decode_artifact and then only export_group leaves decode_artifact at its default.
// Passing an empty set restores every default.
void MurreSetMetaSnapshotFunctions(MurreMetaSnapshotFunctions functions) {
    auto defaults = MurreDefaultMetaSnapshotFunctions();
    // A member added to the struct needs its own fill line below; without one, a caller that
    // leaves it out would install an empty function.
    auto fill = [](auto& member, auto& fallback) {
        if (!member) member = std::move(fallback);
    };
    fill(functions.build_package, defaults.build_package);
    fill(functions.decrypt_package, defaults.decrypt_package);
    fill(functions.decode_package, defaults.decode_package);
    fill(functions.unpack_package, defaults.unpack_package);
    fill(functions.install_artifacts, defaults.install_artifacts);
    fill(functions.export_artifacts, defaults.export_artifacts);
    fill(functions.export_group, defaults.export_group);
    fill(functions.lookup_identity, defaults.lookup_identity);
    fill(functions.decode_artifact, defaults.decode_artifact);
    fill(functions.encode_artifact, defaults.encode_artifact);
    fill(functions.write_artifact_file, defaults.write_artifact_file);
    // Assigned last, once every gap is filled, so an exception while the defaults are built leaves
    // the old table in place.
    Table() = std::move(functions);
}

}  // namespace duckdb
