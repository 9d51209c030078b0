#pragma once
// The snapshot-package and artifact functions the metadata state machine calls, behind one
// replaceable table so that a test can stand in for the packages. The defaults are the shared
// snapshot helpers.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"

namespace duckdb {

class Connection;
class DatabaseInstance;

struct MurreMetaSnapshotFunctions {
    std::function<std::string(DatabaseInstance&, FileSystem&, const std::string& dir, const std::string& key)>
        build_package;
    std::function<std::string(DatabaseInstance&, const std::string& bytes, const std::string& key)> decrypt_package;
    std::function<MurreSnapshotPackage(const std::string& plain)> decode_package;
    std::function<MurreSnapshotPackage(DatabaseInstance&, FileSystem&, const std::string& bytes, const std::string& key,
                                       const std::string& dir)>
        unpack_package;
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& dir, const std::string& group_id,
                       const std::string& catalog_id, const std::string& tenant_id)>
        install_artifacts;
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& dir, const std::string& group_id,
                       const std::string& catalog_id, const std::string& tenant_id, std::uint64_t index,
                       std::uint64_t term)>
        export_artifacts;
    std::function<void(DatabaseInstance&, FileSystem&, const std::string& dir, const std::string& group_id,
                       std::uint64_t index, std::uint64_t term)>
        export_group;
    std::function<std::vector<MurreSnapshotIdentity>(Connection&, const std::string& group_id)> lookup_identity;
    std::function<void(const std::string& bytes, std::uint64_t& index, std::vector<std::string>& payloads)>
        decode_artifact;
    std::function<std::string(std::uint64_t index, const std::vector<std::string>& payloads)> encode_artifact;
    std::function<void(FileSystem&, const std::string& path, const std::string& bytes)> write_artifact_file;
};

// The table in use. Replace it before any state machine runs; a member left empty takes the default.
const MurreMetaSnapshotFunctions& MurreCurrentMetaSnapshotFunctions();
void MurreSetMetaSnapshotFunctions(MurreMetaSnapshotFunctions functions);
MurreMetaSnapshotFunctions MurreDefaultMetaSnapshotFunctions();

}  // namespace duckdb
