#pragma once
// Keeping catalog groups resident under the node's ceiling: residency intents written through
// the base group, the runtime's convergence to them, and the lifecycle read fence. The
// operations are members of the service (shared_runtime_service.hpp); this header keeps the
// request identities they write.
#include <cstdint>
#include <string>

namespace duckdb {

std::string MurreResidencyIntentRequestId(const std::string& catalog_group, std::uint64_t generation, bool resident,
                                          std::uint64_t ceiling, std::uint64_t ceiling_refusals);
std::string MurreResidencyProbeRequestId(const std::string& catalog_group, std::uint64_t generation, bool resident,
                                         std::uint64_t ceiling);
std::string MurreLifecycleFenceRequestId(const std::string& catalog_group, std::uint64_t generation, bool resident,
                                         const std::string& instance_id, std::uint64_t sequence);

}  // namespace duckdb
