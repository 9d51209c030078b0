#include "extensions/murre/cluster/service/residency_admission.hpp"

#include "extensions/murre/cluster/service/shared_runtime_service.hpp"

namespace duckdb {

std::string MurreRestartCatalogGroupForAdmission(const std::shared_ptr<MurreClusterRuntime>&, const std::string&,
                                                 std::chrono::steady_clock::time_point) {
    return "RestartCatalogGroupForAdmission is not available in this build";
}

std::string MurrePublishDynamicGroupWarmAdmission(const std::shared_ptr<MurreClusterRuntime>&, const std::string&,
                                                  const std::string&, std::chrono::steady_clock::time_point) {
    return "PublishDynamicGroupWarmAdmission is not available in this build";
}

std::string MurreSharedRuntimeClusterRaftService::SetCatalogGroupResidencyForTesting(const std::string&, std::uint64_t,
                                                                                     bool) {
    return "SetCatalogGroupResidencyForTesting is not available in this build";
}

std::string MurreSharedRuntimeClusterRaftService::FenceCatalogGroupResidencyReadForTesting(const std::string&,
                                                                                           std::uint64_t, bool) {
    return "FenceCatalogGroupResidencyReadForTesting is not available in this build";
}

}  // namespace duckdb
