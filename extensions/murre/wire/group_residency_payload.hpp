#pragma once
// The residency intent of a dynamic catalog group ("MGR2" framing): the payload of a
// DYNAMIC_GROUP_RESIDENCY replicated entry.
#include <cstdint>
#include <string>

namespace duckdb {

struct MurreGroupResidencyIntent {
    std::string catalog_group;      // 1..512 bytes
    uint64_t generation = 0;        // never 0
    bool desired_resident = false;  // resident or hibernated
    uint64_t ceiling = 0;           // 1..1024 when resident, 0 when hibernated
};

// "MGR2", generation, resident byte, ceiling (little-endian 64-bit), name length (32-bit), name.
std::string MurreEncodeGroupResidencyIntent(const MurreGroupResidencyIntent& intent);
MurreGroupResidencyIntent MurreDecodeDynamicGroupResidencyPayload(const std::string& payload);

}  // namespace duckdb
