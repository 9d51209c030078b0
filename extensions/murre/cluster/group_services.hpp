#pragma once
// Fixed answers of the per-group leadership, membership, snapshot and test services.
#include <cstdint>

namespace duckdb {

inline constexpr const char* MURRE_SERVICE_GROUP_NOT_FOUND = "raft_group_not_found";
inline constexpr const char* MURRE_SERVICE_RUNTIME_NOT_ACTIVE = "multi-group runtime is not active";
inline constexpr const char* MURRE_SERVICE_GROUP_NOT_REGISTERED = "raft_group_id is not registered";
inline constexpr const char* MURRE_HOLD_RUNTIME_NOT_ACTIVE = "runtime-not-active";
inline constexpr const char* MURRE_HOLD_GROUP_NOT_REGISTERED = "raft-group-not-registered";
// 0, 1 and 2 are the runtime's own stop dispositions.
inline constexpr std::uint8_t MURRE_STOP_DISPOSITION_NO_GROUP = 3;

}  // namespace duckdb
