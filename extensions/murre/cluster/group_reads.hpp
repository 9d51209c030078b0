#pragma once
// The fixed answers of the per-group read services for a node without a runtime and for a
// group it does not publish.
#include <cstdint>

#include "extensions/murre/runtime/group_records.hpp"

namespace duckdb {

inline constexpr const char* MURRE_READ_RUNTIME_NOT_ACTIVE = "runtime-not-active";
inline constexpr const char* MURRE_READ_GROUP_NOT_REGISTERED = "raft_group_id is not registered";

// Refused (2), nothing served, every other field zero.
MurreReadServeResult MurreReadRefusal(const char* reason);

// The consensus adapter's current lease proof, as the test probe reports it.
struct MurreReadLeaseProof {
    bool leader = false;
    std::uint64_t term = 0;
    bool fresh = false;
};

}  // namespace duckdb
