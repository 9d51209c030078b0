/*
 * Joins the snapshot package interface to the snapshot layer's free functions: each override
 * passes its arguments on in the same order and hands back what the function returns. The object
 * holds no state of its own, so one instance can serve every group and database, and an exception
 * from the layer reaches the caller unchanged.
 */
#include "extensions/murre/apply/replicated/snapshot_package_functions.hpp"

namespace duckdb {
namespace {

class NativeSnapshotPackage final : public MurreSnapshotPackageFunctions {
   public:
    std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> PrepareGroupSnapshot(
        DatabaseInstance& database, FileSystem& fs, const std::string& artifact_directory, const std::string& group_id,
        uint64_t index, const std::string& key, std::shared_ptr<MurrePhysicalCatalogReadLease> lease) override {
        // Moving the lease gives up this wrapper's reference instead of adding one, so the
        // forwarding itself does not prolong the lease.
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
