#include "extensions/murre/apply/replicated/snapshot_package_functions.hpp"

#include "duckdb/common/exception.hpp"

namespace duckdb {
namespace {

class UnavailableSnapshotPackage final : public MurreSnapshotPackageFunctions {
   public:
    std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> PrepareGroupSnapshot(
        DatabaseInstance&, FileSystem&, const std::string&, const std::string&, uint64_t, const std::string&,
        std::shared_ptr<MurrePhysicalCatalogReadLease>) override {
        Refuse("MurrePrepareDuckDBGroupSnapshot");
    }
    void ValidatePackage(DatabaseInstance&, const std::string&, const std::string&, uint64_t,
                         const std::string&) override {
        Refuse("MurreValidateDuckDBSnapshotPackage");
    }
    std::string InstallPackage(DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                               const std::string&, uint64_t, const std::string&, const std::string&) override {
        Refuse("MurreInstallDuckDBSnapshotPackage");
    }

   private:
    [[noreturn]] static void Refuse(const char* function) {
        throw InvalidInputException("%s is not available in this build", function);
    }
};

}  // namespace

std::shared_ptr<MurreSnapshotPackageFunctions> MurreBuildSnapshotPackageFunctions() {
    static auto functions = std::make_shared<UnavailableSnapshotPackage>();
    return functions;
}

}  // namespace duckdb
