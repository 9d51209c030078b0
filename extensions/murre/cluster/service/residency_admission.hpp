#pragma once
// Keeping catalog groups resident under the node's ceiling. The durable residency intents and
// their lifecycle arrive with their own subsystem; until then every step says it is missing.
#include <chrono>
#include <memory>
#include <string>

namespace duckdb {

class MurreClusterRuntime;

std::string MurreRestartCatalogGroupForAdmission(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                                 const std::string& catalog_group,
                                                 std::chrono::steady_clock::time_point deadline);
std::string MurrePublishDynamicGroupWarmAdmission(const std::shared_ptr<MurreClusterRuntime>& runtime,
                                                  const std::string& catalog_group, const std::string& group,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace duckdb
