#pragma once
// What the apply target runner needs of the snapshot package: export a group's database into an
// artifact directory, turn that export into package bytes, check a package, install one. The
// runner calls them through this one interface, so that tests can stand in for the packages;
// the snapshot layer defines the functions of this build.
#include <cstdint>
#include <memory>
#include <string>

namespace duckdb {

class DatabaseInstance;
class FileSystem;
class MurrePhysicalCatalogReadLease;

class MurrePreparedDuckDBGroupSnapshot {
   public:
    virtual ~MurrePreparedDuckDBGroupSnapshot() = default;
    // At most once: commits the prepared transaction and creates the artifact directory.
    virtual std::string MaterializePackage() = 0;
    // The same, the package written to `package_path`; returns its size.
    virtual std::uint64_t MaterializePackageFile(const std::string& package_path) = 0;
};

class MurreSnapshotPackageFunctions {
   public:
    virtual ~MurreSnapshotPackageFunctions() = default;
    virtual std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> PrepareGroupSnapshot(
        DatabaseInstance& database, FileSystem& fs, const std::string& artifact_directory, const std::string& group_id,
        uint64_t index, const std::string& key, std::shared_ptr<MurrePhysicalCatalogReadLease> lease) = 0;
    virtual void ValidatePackage(DatabaseInstance& database, const std::string& package, const std::string& group_id,
                                 uint64_t index, const std::string& key) = 0;
    virtual std::string InstallPackage(DatabaseInstance& database, FileSystem& fs, const std::string& package,
                                       const std::string& staging_directory, const std::string& group_id,
                                       uint64_t index, const std::string& key, const std::string& catalog_alias) = 0;
};

// The snapshot package functions of this build.
std::shared_ptr<MurreSnapshotPackageFunctions> MurreBuildSnapshotPackageFunctions();

}  // namespace duckdb
